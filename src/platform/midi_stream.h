/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>

// The MIDI stream output: buffers of stream events played on one device
// with a time division and a tempo, handed back through a callback.

using MidiStream = void*;

// A buffer header. Its layout is that of the Windows MIDIHDR, so the
// Windows implementation hands it to the system as it is. The system's
// multimedia records are byte-packed, pointers included.
#pragma pack(push, 1)
struct MidiHeader {
    char* lpData;
    std::uint32_t dwBufferLength;
    std::uint32_t dwBytesRecorded;
    std::uintptr_t dwUser;
    std::uint32_t dwFlags;
    MidiHeader* lpNext;
    std::uintptr_t reserved;
    std::uint32_t dwOffset;
    std::uintptr_t dwReserved[8];
};
#pragma pack(pop)

// Windows code that included the system's headers first has these names
// as the system's own macros, of the same values.
#ifndef MIDI_MAPPER
inline constexpr std::uint32_t MIDI_MAPPER = 0xFFFFFFFFu;

// Callback messages.
inline constexpr std::uint32_t MOM_OPEN = 0x3C7;
inline constexpr std::uint32_t MOM_CLOSE = 0x3C8;
inline constexpr std::uint32_t MOM_DONE = 0x3C9;

// Header flags the implementations keep.
inline constexpr std::uint32_t MHDR_DONE = 0x1;
inline constexpr std::uint32_t MHDR_PREPARED = 0x2;
inline constexpr std::uint32_t MHDR_INQUEUE = 0x4;

// What the operations answer when they refuse.
inline constexpr std::uint32_t MMSYSERR_NOERROR = 0;
inline constexpr std::uint32_t MMSYSERR_BADDEVICEID = 2;
inline constexpr std::uint32_t MMSYSERR_ALLOCATED = 4;
inline constexpr std::uint32_t MMSYSERR_INVALHANDLE = 5;
inline constexpr std::uint32_t MMSYSERR_NOMEM = 7;
inline constexpr std::uint32_t MMSYSERR_INVALPARAM = 11;
inline constexpr std::uint32_t MIDIERR_UNPREPARED = 64;
inline constexpr std::uint32_t MIDIERR_STILLPLAYING = 65;
#endif

// Called on the device's own thread. For MOM_DONE, param1 is the address
// of the header that came back.
using MidiStreamCallback = void (*)(MidiStream stream, std::uint32_t message, std::uintptr_t instance,
                                    std::uintptr_t param1, std::uintptr_t param2);

// A device name as the system's capability record holds it.
inline constexpr std::size_t MIDI_DEVICE_NAME_SIZE = 32;

// Every operation answers 0 for success, like the system's own.
struct MidiStreamService {
    std::uint32_t (*open)(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                          std::uintptr_t instance);
    std::uint32_t (*prepareHeader)(MidiStream stream, MidiHeader* header);
    std::uint32_t (*unprepareHeader)(MidiStream stream, MidiHeader* header);
    std::uint32_t (*setTimeDivision)(MidiStream stream, std::uint32_t timeDivision);
    std::uint32_t (*setTempo)(MidiStream stream, std::uint32_t microsecondsPerQuarter);
    std::uint32_t (*queue)(MidiStream stream, MidiHeader* header);
    std::uint32_t (*restart)(MidiStream stream);
    // Output halts where it is: every sounding note is released and
    // sustain lifted, the queued buffers stay, and the next restart goes on
    // from the same event with the stream's time continuing from the pause.
    std::uint32_t (*pause)(MidiStream stream);
    // Output stops, every sounding note is silenced (note-offs, sustain
    // off, all notes off on every channel) and every queued buffer comes
    // back through the callback.
    std::uint32_t (*stop)(MidiStream stream);
    std::uint32_t (*close)(MidiStream stream);
    std::uint32_t (*deviceCount)();
    // Fills `name` (MIDI_DEVICE_NAME_SIZE bytes, NUL-terminated); nonzero
    // when the device cannot be asked, with `name` left as it was.
    std::uint32_t (*deviceName)(std::uint32_t deviceId, char* name);
};

std::uint32_t MidiStreamOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                             std::uintptr_t instance);
std::uint32_t MidiStreamPrepareHeader(MidiStream stream, MidiHeader* header);
std::uint32_t MidiStreamUnprepareHeader(MidiStream stream, MidiHeader* header);
std::uint32_t MidiStreamSetTimeDivision(MidiStream stream, std::uint32_t timeDivision);
std::uint32_t MidiStreamSetTempo(MidiStream stream, std::uint32_t microsecondsPerQuarter);
std::uint32_t MidiStreamQueue(MidiStream stream, MidiHeader* header);
std::uint32_t MidiStreamRestart(MidiStream stream);
std::uint32_t MidiStreamPause(MidiStream stream);
std::uint32_t MidiStreamStop(MidiStream stream);
std::uint32_t MidiStreamClose(MidiStream stream);
std::uint32_t MidiOutputDeviceCount();
std::uint32_t MidiOutputDeviceName(std::uint32_t deviceId, char* name);

void SetMidiStreamService(const MidiStreamService* service);
const MidiStreamService& PlatformMidiStreamService();
