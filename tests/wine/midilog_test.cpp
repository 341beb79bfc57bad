// SPDX-License-Identifier: BSD-3-Clause
// The logging driver itself, through the plain MIDI output functions: the
// rest of the Wine tests rely on what it reports.

#include "midi_log.h"

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Exercises a MIDI output driver from the client's side and then from its log. The tests open a
// device, send short and long messages, and check return codes, header flags and callbacks. Those
// that look at the log call MidiLogEnd first and pass that mark to ReadMidiLog afterwards, so
// earlier entries stay out of the result. Callbacks reach the test's own variables through the
// instance value given to midiOutOpen, so those variables must outlive the open handle. The suites
// expect two, no and three devices, so they cannot all pass under one device list.
struct CallbackRecord {
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> dones{0};
    std::atomic<DWORD_PTR> lastDone{0};
};

void CALLBACK RecordCallback(HMIDIOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* record = reinterpret_cast<CallbackRecord*>(instance);
    if (message == MOM_OPEN) ++record->opens;
    if (message == MOM_CLOSE) ++record->closes;
    if (message == MOM_DONE) {
        // The header pointer is stored before the count goes up, so code that sees the new count
        // also finds the header that belongs to it.
        record->lastDone = param1;
        ++record->dones;
    }
}

std::string DeviceName(UINT device) {
    MIDIOUTCAPSA caps{};
    // A failed query becomes a marker text, which lets a test check that a device number is out of
    // range with the same comparison it uses for names.
    if (midiOutGetDevCapsA(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return "<none>";
    return caps.szPname;
}

// Keeps the log's order, so comparing the result with a list checks the sequence as well as the
// content.
std::vector<std::string> Messages(const std::vector<MidiLogEntry>& entries, int device) {
    std::vector<std::string> names;
    for (const MidiLogEntry& entry : entries)
        if (entry.device == device) names.push_back(entry.message);
    return names;
}

TEST(MidiLogDriver, OffersTwoNamedDevicesByDefault) {
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    EXPECT_EQ(DeviceName(0), "MIDI Log 1");
    EXPECT_EQ(DeviceName(1), "MIDI Log 2");
    EXPECT_EQ(DeviceName(2), "<none>");
}

TEST(MidiLogDriver, LogsEachMessageOfAClientInOrder) {
    CallbackRecord record;
    HMIDIOUT out = nullptr;
    // Taken before the open, because the OPEN entry is part of the expected sequence.
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_EQ(midiOutOpen(&out, 1, reinterpret_cast<DWORD_PTR>(RecordCallback), reinterpret_cast<DWORD_PTR>(&record),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(record.opens, 1);

    // A short message is packed with its status in the lowest byte: 0x00403C91 gives 0x91, 0x3C,
    // 0x40, the three bytes expected in the log below.
    EXPECT_EQ(midiOutShortMsg(out, 0x00403C91), MMSYSERR_NOERROR);
    char sysex[] = {'\xF0', '\x7E', '\x7F', '\x09', '\x01', '\xF7'};
    MIDIHDR header{};
    header.lpData = sysex;
    header.dwBufferLength = sizeof sysex;
    // The header has to be prepared before it is sent, and both it and the buffer must stay in
    // place until it is unprepared.
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_NE(header.dwFlags & MHDR_PREPARED, 0u);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    // Done before the call returns, and told through the callback.
    EXPECT_NE(header.dwFlags & MHDR_DONE, 0u);
    EXPECT_EQ(header.dwFlags & MHDR_INQUEUE, 0u);
    EXPECT_EQ(record.dones, 1);
    EXPECT_EQ(record.lastDone, reinterpret_cast<DWORD_PTR>(&header));
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(record.closes, 1);

    const std::vector<MidiLogEntry> entries = ReadMidiLog(mark);
    EXPECT_EQ(Messages(entries, 1),
              (std::vector<std::string>{"OPEN", "DATA", "PREPARE", "LONGDATA", "UNPREPARE", "RESET", "CLOSE"}));
    // Only device 1 was opened, so an entry for device 0 would mean that the log mixes up its
    // devices.
    EXPECT_TRUE(Messages(entries, 0).empty());
    const std::vector<MidiLogEntry> data = Only(entries, "DATA");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, (std::vector<std::uint8_t>{0x91, 0x3C, 0x40}));
    const std::vector<MidiLogEntry> sysexEntries = Only(entries, "LONGDATA");
    ASSERT_EQ(sysexEntries.size(), 1u);
    EXPECT_EQ(sysexEntries[0].bytes, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    // Neighbours may carry equal times, since two calls can fall within the same microsecond; only
    // a step backwards fails.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].microseconds, entries[i].microseconds);
}

// Here the instance value points to a result variable and, for MOM_DONE, the first parameter is
// the finished header. The unprepare call runs while midiOutLongMsg is still in progress, so a
// driver that held a lock across the callback could hang here.
void CALLBACK UnprepareWhenDone(HMIDIOUT out, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (message != MOM_DONE) return;
    *reinterpret_cast<MMRESULT*>(instance) =
        midiOutUnprepareHeader(out, reinterpret_cast<MIDIHDR*>(param1), sizeof(MIDIHDR));
}

TEST(MidiLogDriver, LetsAClientCallItAgainFromTheCallback) {
    // Starts as an error, so the success expected below can only come from the callback having
    // run.
    MMRESULT unprepared = MMSYSERR_ERROR;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, reinterpret_cast<DWORD_PTR>(UnprepareWhenDone),
                          reinterpret_cast<DWORD_PTR>(&unprepared), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    char sysex[] = {'\xF0', '\x43', '\x10', '\x4C', '\x00', '\x00', '\x7E', '\x00', '\xF7'};
    MIDIHDR header{};
    header.lpData = sysex;
    header.dwBufferLength = sizeof sysex;
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(unprepared, MMSYSERR_NOERROR);
    EXPECT_EQ(header.dwFlags & MHDR_PREPARED, 0u);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST(MidiLogDriver, TakesOneClientPerDevice) {
    HMIDIOUT first = nullptr;
    HMIDIOUT second = nullptr;
    HMIDIOUT other = nullptr;
    ASSERT_EQ(midiOutOpen(&first, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Device 0 is still held by the first client and refuses a second, while device 1 opens
    // independently. Closing the first client frees device 0 again.
    EXPECT_EQ(midiOutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(midiOutOpen(&other, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(first), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(second), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(other), MMSYSERR_NOERROR);
}

TEST(MidiLogDriver, RefusesAnUnpreparedLongMessage) {
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    char sysex[] = {'\xF0', '\x7E', '\x7F', '\x09', '\x01', '\xF7'};
    MIDIHDR header{};
    header.lpData = sysex;
    header.dwBufferLength = sizeof sysex;
    // Taken after the open, with nothing prepared, so the refused long message is the sole
    // LONGDATA entry expected.
    const std::uint64_t mark = MidiLogEnd();
    EXPECT_EQ(midiOutLongMsg(out, &header, sizeof header), MIDIERR_UNPREPARED);
    EXPECT_EQ(header.dwFlags & MHDR_DONE, 0u);
    midiOutClose(out);
    const std::vector<MidiLogEntry> refused = Only(ReadMidiLog(mark), "LONGDATA");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].refused);
}

TEST(MidiLogNoDevice, OffersNoDeviceWhenTheListIsEmpty) {
    EXPECT_EQ(midiOutGetNumDevs(), 0u);
    HMIDIOUT out = nullptr;
    EXPECT_NE(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HMIDISTRM stream = nullptr;
    UINT device = MIDI_MAPPER;
    EXPECT_NE(midiStreamOpen(&stream, &device, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
}

// The capability record has room for 32 characters including the terminator, so the third name is
// expected to stop after 31, in the middle of a word.
TEST(MidiLogNamedDevices, OffersTheDevicesNamedInItsList) {
    ASSERT_EQ(midiOutGetNumDevs(), 3u);
    EXPECT_EQ(DeviceName(0), "Alpha Synth");
    EXPECT_EQ(DeviceName(1), "Beta");
    // Names are cut to what the capability record holds.
    EXPECT_EQ(DeviceName(2), "A device name longer than thirt");
}

}  // namespace
