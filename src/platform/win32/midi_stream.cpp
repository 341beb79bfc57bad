// SPDX-License-Identifier: BSD-3-Clause
#include "platform/midi_stream.h"
#include "base/stream_events.h"

#include <cstdint>

namespace {
// The system's headers define these names as macros; keep the portable
// values to check them against.
constexpr std::uint32_t portableMomOpen = MOM_OPEN;
constexpr std::uint32_t portableMomClose = MOM_CLOSE;
constexpr std::uint32_t portableMomDone = MOM_DONE;
constexpr std::uint32_t portableMidiMapper = MIDI_MAPPER;
// The order matters: the flag check below picks these by index.
constexpr std::uint32_t portableHeaderFlags[] = {MHDR_DONE, MHDR_PREPARED, MHDR_INQUEUE};
}  // namespace

#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

// The portable header is handed to the system as its own record.
static_assert(sizeof(MidiHeader) == sizeof(MIDIHDR));
// The size alone would not show two fields of equal width in swapped places, so each offset is
// checked too.
static_assert(offsetof(MidiHeader, lpData) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHeader, dwBufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHeader, dwBytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHeader, dwUser) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHeader, dwFlags) == offsetof(MIDIHDR, dwFlags));
static_assert(offsetof(MidiHeader, lpNext) == offsetof(MIDIHDR, lpNext));
static_assert(offsetof(MidiHeader, reserved) == offsetof(MIDIHDR, reserved));
static_assert(offsetof(MidiHeader, dwOffset) == offsetof(MIDIHDR, dwOffset));
static_assert(offsetof(MidiHeader, dwReserved) == offsetof(MIDIHDR, dwReserved));
static_assert(sizeof(MidiHeader::dwReserved) == sizeof(MIDIHDR::dwReserved));
static_assert(portableMomOpen == MM_MOM_OPEN && portableMomClose == MM_MOM_CLOSE && portableMomDone == MM_MOM_DONE);
static_assert(portableMidiMapper == static_cast<UINT>(MIDI_MAPPER));
static_assert(portableHeaderFlags[0] == MHDR_DONE && portableHeaderFlags[1] == MHDR_PREPARED &&
              portableHeaderFlags[2] == MHDR_INQUEUE);
static_assert(sizeof(MIDIPROPTIMEDIV) == 8 && sizeof(MIDIPROPTEMPO) == 8);
// Win32DeviceName writes the whole of szPname, so the portable name size has to match it.
static_assert(MIDI_DEVICE_NAME_SIZE == sizeof(MIDIOUTCAPSA::szPname));

namespace {

// One stream is open at a time; the system's callback reaches the
// caller's through these.
std::atomic<MidiStreamCallback> streamCallback{nullptr};
std::atomic<std::uintptr_t> streamInstance{0};

// Every (channel, key) that a queued buffer has struck since the stream
// was opened. The system's stop leaves silencing to the driver, so the
// stop sends a note-off for each of these itself.
constexpr std::size_t KEY_WORDS = 16 * 128 / 32;
// One bit for each pair, at channel * 128 + key: channel 9, key 60 is bit 1212, which is bit 28 of
// word 37.
std::array<std::atomic<std::uint32_t>, KEY_WORDS> struckKeys{};

HMIDISTRM Stream(MidiStream stream) { return static_cast<HMIDISTRM>(stream); }
// The system lets a stream handle stand in for an output handle in the midiOut calls.
HMIDIOUT Output(MidiStream stream) { return reinterpret_cast<HMIDIOUT>(stream); }
MIDIHDR* Header(MidiHeader* header) { return reinterpret_cast<MIDIHDR*>(header); }

// The system calls this on its own terms, with the instance 0 given at the open; the caller's
// instance comes from streamInstance instead.
void CALLBACK StreamProc(HMIDIOUT output, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
    (void)instance;
    // Loaded once, so that the null check and the call use the same pointer.
    MidiStreamCallback callback = streamCallback.load();
    if (callback) callback(output, message, streamInstance.load(), param1, param2);
}

// Walks the recorded bytes record by record and sets the bit of each key struck by a short
// message. A long event is stepped over together with its padded parameters, and the walk ends
// when no whole record header is left.
void NoteStruckKeys(const MidiHeader* header) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
    std::uint32_t length = header->dwBytesRecorded;
    std::uint32_t at = 0;
    while (at + STREAM_EVENT_SIZE <= length) {
        std::uint32_t event = ReadLe32(data + at + 8);
        at += STREAM_EVENT_SIZE;
        if (event & MEVT_F_LONG) {
            at += PaddedParameterBytes(event);
            continue;
        }
        if (MEVT_EVENTTYPE(event) != MEVT_SHORTMSG) continue;
        std::uint32_t status = event & 0xFFu;
        std::uint32_t velocity = (event >> 16) & 0x7Fu;
        // A note-on with velocity 0 is a note-off in MIDI, so it strikes nothing.
        if ((status & 0xF0u) != 0x90u || velocity == 0) continue;
        std::uint32_t bit = (status & 0x0Fu) * 128u + ((event >> 8) & 0x7Fu);
        // A later note-off in the buffer does not clear the bit, because a stop may come between
        // the two and leave the note sounding.
        struckKeys[bit / 32].fetch_or(1u << (bit % 32), std::memory_order_relaxed);
    }
}

// Packs the message with the status lowest: 0x90, 60, 100 becomes 0x00643C90.
void SendShort(MidiStream stream, std::uint32_t status, std::uint32_t data1, std::uint32_t data2) {
    midiOutShortMsg(Output(stream), status | (data1 << 8) | (data2 << 16));
}

// A pause keeps the keys: the buffers still queued may have struck them.
void Silence(MidiStream stream, bool forgetKeys = true) {
    // For each channel the order is sustain off, the note-offs of its struck keys, then all notes
    // off, for at most 130 messages.
    for (std::uint32_t channel = 0; channel < 16; ++channel) {
        SendShort(stream, 0xB0u | channel, 64, 0);  // sustain off first, or the note-offs would be held
        for (std::uint32_t key = 0; key < 128; ++key) {
            std::uint32_t bit = channel * 128u + key;
            if (struckKeys[bit / 32].load(std::memory_order_relaxed) & (1u << (bit % 32))) {
                SendShort(stream, 0x80u | channel, key, 0);
            }
        }
        SendShort(stream, 0xB0u | channel, 123, 0);  // all notes off
    }
    if (!forgetKeys) return;
    for (auto& word : struckKeys) word.store(0, std::memory_order_relaxed);
}

// The device id goes both ways: the system gets the caller's value, and whatever it leaves there
// is handed back even when the open fails. The stream handle is written only on success.
std::uint32_t Win32Open(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                        std::uintptr_t instance) {
    // These are set before the open because the system's open message can reach StreamProc before
    // midiStreamOpen returns.
    streamCallback.store(callback);
    streamInstance.store(instance);
    for (auto& word : struckKeys) word.store(0, std::memory_order_relaxed);
    HMIDISTRM handle = nullptr;
    UINT device = *deviceId;
    // The count of device ids must be 1.
    MMRESULT result =
        midiStreamOpen(&handle, &device, 1, reinterpret_cast<DWORD_PTR>(&StreamProc), 0, CALLBACK_FUNCTION);
    *deviceId = device;
    if (result != MMSYSERR_NOERROR) return result;
    *stream = handle;
    return MMSYSERR_NOERROR;
}

std::uint32_t Win32Prepare(MidiStream stream, MidiHeader* header) {
    return midiOutPrepareHeader(Output(stream), Header(header), sizeof(MIDIHDR));
}

// The system refuses with MIDIERR_STILLPLAYING while the buffer is still queued, so a header is
// unprepared only after it is done.
std::uint32_t Win32Unprepare(MidiStream stream, MidiHeader* header) {
    return midiOutUnprepareHeader(Output(stream), Header(header), sizeof(MIDIHDR));
}

// The system takes a new time division only while the stream is stopped.
std::uint32_t Win32TimeDivision(MidiStream stream, std::uint32_t timeDivision) {
    MIDIPROPTIMEDIV property{};
    // The system reads the record's size from here, so it must be set before the call.
    property.cbStruct = sizeof property;
    property.dwTimeDiv = timeDivision;
    return midiStreamProperty(Stream(stream), reinterpret_cast<LPBYTE>(&property), MIDIPROP_SET | MIDIPROP_TIMEDIV);
}

// 500000 microseconds per quarter is 120 quarters a minute.
std::uint32_t Win32Tempo(MidiStream stream, std::uint32_t microsecondsPerQuarter) {
    MIDIPROPTEMPO property{};
    property.cbStruct = sizeof property;
    property.dwTempo = microsecondsPerQuarter;
    return midiStreamProperty(Stream(stream), reinterpret_cast<LPBYTE>(&property), MIDIPROP_SET | MIDIPROP_TEMPO);
}

std::uint32_t Win32Queue(MidiStream stream, MidiHeader* header) {
    // Noted before the buffer is handed over, so that a stop right after the queueing already
    // knows its keys. If the queueing fails the keys stay noted, which only adds note-offs to the
    // next stop.
    NoteStruckKeys(header);
    return midiStreamOut(Stream(stream), Header(header), sizeof(MIDIHDR));
}

// A stream opens paused, so this also starts the first playback, not just one resumed after a
// pause.
std::uint32_t Win32Restart(MidiStream stream) { return midiStreamRestart(Stream(stream)); }

// The system's pause keeps the position but leaves the notes sounding.
std::uint32_t Win32Pause(MidiStream stream) {
    // The stream is halted before the silencing, or its next events could strike notes again
    // behind the note-offs. The result returned is the pause's own.
    MMRESULT result = midiStreamPause(Stream(stream));
    Silence(stream, false);
    return result;
}

std::uint32_t Win32Stop(MidiStream stream) {
    // The stop also gives back the buffers still queued, so their keys can be forgotten once
    // silenced.
    MMRESULT result = midiStreamStop(Stream(stream));
    Silence(stream);
    return result;
}

std::uint32_t Win32Close(MidiStream stream) { return midiStreamClose(Stream(stream)); }

std::uint32_t Win32DeviceCount() { return midiOutGetNumDevs(); }

// The name buffer must hold MIDI_DEVICE_NAME_SIZE bytes; on failure it is left untouched.
std::uint32_t Win32DeviceName(std::uint32_t deviceId, char* name) {
    MIDIOUTCAPSA caps{};
    MMRESULT result = midiOutGetDevCapsA(deviceId, &caps, sizeof caps);
    if (result != MMSYSERR_NOERROR) return result;
    std::memcpy(name, caps.szPname, sizeof caps.szPname);
    // Ends the text even if the driver filled the whole field.
    name[sizeof caps.szPname - 1] = '\0';
    return MMSYSERR_NOERROR;
}

const MidiStreamService win32Midi{Win32Open,  Win32Prepare, Win32Unprepare,   Win32TimeDivision,
                                  Win32Tempo, Win32Queue,   Win32Restart,     Win32Pause,
                                  Win32Stop,  Win32Close,   Win32DeviceCount, Win32DeviceName};

}  // namespace

const MidiStreamService& PlatformMidiStreamService() { return win32Midi; }
