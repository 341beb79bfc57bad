// SPDX-License-Identifier: BSD-3-Clause
// Songs opened in the window, played through Wine's own MIDI stream engine
// and the MIDI mapper to the logging driver: what arrives, in which order
// and when, how a song loops or ends, and that stopping silences it.

#include "midi_log.h"
#include "playback_schedule.h"
#include "program_test.h"

#include "resource_ids.h"
#include "app/app_state.h"

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Wine's stream engine and its timers keep to a few milliseconds; this
// leaves room for a loaded machine.
constexpr double TOLERANCE_MS = 30;

const std::vector<std::uint8_t> GM_SYSTEM_ON = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

// Plays once and ends: a tempo change half way, a held event whose time
// still counts, a forward link, notes on two channels.
std::vector<std::uint8_t> SongThatEnds() {
    return BuildSong(
        96,
        {{1,
          0,
          {Long(0, GM_SYSTEM_ON), Short(0, 0xC0, 19), Short(0, 0x90, 60, 100), Short(0, 0x99, 36, 90),
           Short(96, 0x80, 60), Tempo(0, 250000), Short(0, 0x90, 64, 100), Short(96, 0x80, 64)}},
         {2, 7, {Held(48), Short(0, 0x90, 67, 100), Short(0, 0xB0, 7, 100), Short(96, 0x80, 67), Short(0, 0x89, 36)}}});
}

// A lead-in, then two blocks of which the second links back to the first:
// one second per pass.
std::vector<std::uint8_t> SongThatLoops() {
    return BuildSong(
        96, {{1, 0, {Short(0, 0xC0, 5), Short(0, 0xB0, 10, 30)}},
             {2, 0, {Short(0, 0x90, 60, 100), Short(48, 0x80, 60), Short(0, 0x90, 62, 100), Short(48, 0x80, 62)}},
             {3, 2, {Short(0, 0x90, 64, 100), Short(48, 0x80, 64), Held(48)}}});
}

// Notes that sound for a long time, one of them under the sustain pedal.
std::vector<std::uint8_t> SongThatHolds() {
    return BuildSong(96, {{1,
                           0,
                           {Short(0, 0xB0, 64, 127), Short(0, 0x90, 60, 100), Short(0, 0x93, 67, 90),
                            Short(3840, 0x80, 60), Short(0, 0x83, 67)}}});
}

std::string Write(const std::vector<std::uint8_t>& bytes) {
    const std::string path = FreshFolder() + "\\SONG.RQV";
    WriteWholeFile(path, bytes);
    return path;
}

std::vector<MidiLogEntry> DataOf(const std::vector<MidiLogEntry>& entries, int device) {
    std::vector<MidiLogEntry> data;
    for (const MidiLogEntry& entry : entries)
        if (entry.message == "DATA" && entry.device == device) data.push_back(entry);
    return data;
}

std::vector<ScheduledMessage> ShortsOf(const std::vector<ScheduledMessage>& schedule) {
    std::vector<ScheduledMessage> shorts;
    for (const ScheduledMessage& message : schedule)
        if (!message.isLong) shorts.push_back(message);
    return shorts;
}

// The logged messages are the scheduled ones, in order, each on time
// relative to the first.
void ExpectInOrderAndOnTime(const std::vector<MidiLogEntry>& logged, const std::vector<ScheduledMessage>& expected) {
    ASSERT_FALSE(expected.empty());
    ASSERT_GE(logged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(logged[i].bytes, expected[i].bytes) << "message " << i;
        const double at = MillisecondsBetween(logged[0].microseconds, logged[i].microseconds);
        EXPECT_NEAR(at, expected[i].milliseconds - expected[0].milliseconds, TOLERANCE_MS) << "message " << i;
    }
}

bool HasMessage(const std::vector<MidiLogEntry>& entries, std::vector<std::uint8_t> bytes) {
    return std::any_of(entries.begin(), entries.end(), [&](const MidiLogEntry& entry) { return entry.bytes == bytes; });
}

// After a stop: the pedal is let go, the sounding notes end and every
// channel hears all-notes-off; the song says nothing more, and the
// stream closes.
void ExpectSilenced(const std::vector<MidiLogEntry>& afterStop) {
    const std::vector<MidiLogEntry> data = DataOf(afterStop, 0);
    EXPECT_TRUE(HasMessage(data, {0xB0, 64, 0}));
    EXPECT_TRUE(HasMessage(data, {0x80, 60, 0}));
    EXPECT_TRUE(HasMessage(data, {0x83, 67, 0}));
    for (std::uint8_t channel = 0; channel < 16; ++channel)
        EXPECT_TRUE(HasMessage(data, {static_cast<std::uint8_t>(0xB0 | channel), 123, 0})) << "channel " << +channel;
    EXPECT_FALSE(std::any_of(data.begin(), data.end(), IsNoteOn));
    EXPECT_FALSE(Only(afterStop, "CLOSE").empty());
}

class Playback : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartProgram());
    }
};

TEST_F(Playback, PlaysTheSongInOrderAndOnTimeThroughTheMapper) {
    const std::vector<std::uint8_t> song = SongThatEnds();
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(Write(song)));
    ASSERT_TRUE(WaitUntil([&] { return !Only(ReadMidiLog(mark), "CLOSE").empty(); }, 5000));
    const std::vector<MidiLogEntry> entries = ReadMidiLog(mark);

    const std::vector<ScheduledMessage> expected = ShortsOf(PlaybackSchedule(song, 1e9));
    ExpectInOrderAndOnTime(DataOf(entries, 0), expected);
    // The mapper hands the system-exclusive message to each channel's device.
    const std::vector<MidiLogEntry> sysex = Only(entries, "LONGDATA");
    ASSERT_EQ(sysex.size(), 16u);
    for (const MidiLogEntry& entry : sysex) EXPECT_EQ(entry.bytes, GM_SYSTEM_ON);
    EXPECT_LE(sysex.back().microseconds, DataOf(entries, 0).front().microseconds);
}

TEST_F(Playback, PlaysADemoSongInOrderAndOnTime) {
    const std::string path = SongPath("DEMO03.RQV");
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(path));
    // Its notes begin after two seconds.
    PumpMessagesFor(4500);
    program.Command(IDC_STOP_BUTTON);
    const std::vector<MidiLogEntry> data = DataOf(ReadMidiLog(mark), 0);
    ASSERT_FALSE(data.empty());
    const double played = MillisecondsBetween(data.front().microseconds, data.back().microseconds);
    // What was sent before the stop, less a margin for the stop's own messages.
    std::vector<ScheduledMessage> expected = ShortsOf(PlaybackSchedule(ReadWholeFile(path), played + 1000));
    const double first = expected.front().milliseconds;
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const ScheduledMessage& m) { return m.milliseconds - first > played - 300; }),
                   expected.end());
    ASSERT_GT(expected.size(), 20u);
    ExpectInOrderAndOnTime(data, expected);
}

TEST_F(Playback, EndsByItselfWhereNoLinkLeadsBack) {
    const std::vector<std::uint8_t> song = SongThatEnds();
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(Write(song)));
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME : 00:00");
    ASSERT_TRUE(WaitUntil([&] { return !Only(ReadMidiLog(mark), "CLOSE").empty(); }, 5000));
    const std::uint64_t closedAt = MicrosecondsNow();
    ASSERT_TRUE(WaitUntil([&] { return program.Text(IDC_TIME_LABEL) == "TIME :"; }, 1000));
    const double noticed = MillisecondsBetween(closedAt, MicrosecondsNow());
    EXPECT_LE(noticed, 100 + TOLERANCE_MS * 3);
    EXPECT_EQ(program.StatusText(), "");

    // The stop comes 400 ms after the last buffer, which ends with the song.
    const std::vector<MidiLogEntry> entries = ReadMidiLog(mark);
    const std::vector<MidiLogEntry> data = DataOf(entries, 0);
    const std::size_t songMessages = ShortsOf(PlaybackSchedule(song, 1e9)).size();
    ASSERT_GT(data.size(), songMessages);
    const double pause =
        MillisecondsBetween(data[songMessages - 1].microseconds, Only(entries, "CLOSE").front().microseconds);
    EXPECT_GE(pause, 400 - TOLERANCE_MS);
    EXPECT_LE(pause, 400 + 4 * TOLERANCE_MS);
    // A later Play starts it again from the beginning.
    const std::uint64_t again = MidiLogEnd();
    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.StatusText(), Cp932("再生中"));
    ASSERT_TRUE(WaitUntil([&] { return DataOf(ReadMidiLog(again), 0).size() >= 2; }, 3000));
    EXPECT_EQ(DataOf(ReadMidiLog(again), 0)[0].bytes, (std::vector<std::uint8_t>{0xC0, 19, 0}));
}

TEST_F(Playback, LoopsWhereTheLinksLeadBackUntilStopped) {
    const std::vector<std::uint8_t> song = SongThatLoops();
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(Write(song)));
    PumpMessagesFor(2500);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME : 00:02");
    const std::uint64_t stopped = MicrosecondsNow();
    program.Command(IDC_STOP_BUTTON);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");
    EXPECT_EQ(program.StatusText(), "");

    const std::vector<MidiLogEntry> played = DataOf(ReadMidiLog(mark), 0);
    std::vector<MidiLogEntry> beforeStop;
    for (const MidiLogEntry& entry : played)
        if (entry.microseconds < stopped) beforeStop.push_back(entry);
    // Two leading messages, then six a pass: at least two passes and a half.
    ASSERT_GE(beforeStop.size(), 2u + 6u * 2u + 3u);
    std::vector<ScheduledMessage> expected = ShortsOf(PlaybackSchedule(song, 3000));
    expected.resize(beforeStop.size());
    ExpectInOrderAndOnTime(beforeStop, expected);
}

TEST_F(Playback, StopSilencesTheSoundingNotes) {
    ASSERT_NO_FATAL_FAILURE(Open(Write(SongThatHolds())));
    PumpMessagesFor(500);
    const std::uint64_t mark = MidiLogEnd();
    program.Command(IDC_STOP_BUTTON);
    ExpectSilenced(ReadMidiLog(mark));
    PumpMessagesFor(300);
    EXPECT_TRUE(DataOf(ReadMidiLog(MidiLogEnd()), 0).empty());
}

TEST_F(Playback, ExitSilencesTheSoundingNotes) {
    ASSERT_NO_FATAL_FAILURE(Open(Write(SongThatHolds())));
    PumpMessagesFor(500);
    const std::uint64_t mark = MidiLogEnd();
    program.PostCommand(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    ExpectSilenced(ReadMidiLog(mark));
}

// In a process of its own: after a stream open has failed, Wine's own
// bookkeeping of its streams is damaged (it frees the stream without
// forgetting it), so this process opens no stream successfully after.
class BusyDevice : public ProgramTest {};

TEST_F(BusyDevice, IsToldAndEachPlayTriesTheDeviceAgain) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    // Straight to the device, which takes one client at a time.
    appState.outputDevice = 0;
    HMIDIOUT other = nullptr;
    ASSERT_EQ(midiOutOpen(&other, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    const std::string path = Write(SongThatLoops());
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(path));
    const std::string busy = Cp932("既に他のプログラムによって MIDI デバイスがオープンされています");
    EXPECT_EQ(program.StatusText(), busy);
    EXPECT_EQ(program.Text(IDC_FILE_LABEL), path);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");

    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.StatusText(), busy);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");
    std::vector<MidiLogEntry> refused;
    for (const MidiLogEntry& entry : Only(ReadMidiLog(mark), "OPEN"))
        if (entry.refused) refused.push_back(entry);
    EXPECT_EQ(refused.size(), 2u);
    EXPECT_TRUE(DataOf(ReadMidiLog(mark), 0).empty());
    midiOutClose(other);
}

}  // namespace
