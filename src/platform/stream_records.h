/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "base/stream_events.h"
#include "platform/midi_stream.h"

#include <cstdint>
#include <cstring>

// What every stream device does with a queued buffer: walk its records,
// time them exactly, and remember which notes sound so a stop can silence
// them.

struct StreamRecord {
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    const std::uint8_t* parameters;  // a long event's bytes, else null
    std::uint32_t parameterBytes;
    std::uint32_t size;  // of the whole record, padding included
};

enum class StreamRecordStatus { Record, BufferDone, CutShort };

// The record at `position` in the buffer's recorded bytes. BufferDone when
// no whole record header is left; CutShort when a long event's parameters
// run past the end (the rest of the buffer is not played).
inline StreamRecordStatus ReadStreamRecord(const MidiHeader& header, std::uint32_t position, StreamRecord* record) {
    std::uint32_t recorded = header.dwBytesRecorded;
    if (position > recorded || recorded - position < 12) return StreamRecordStatus::BufferDone;
    const auto* at = reinterpret_cast<const std::uint8_t*>(header.lpData) + position;
    std::uint32_t word = ReadLe32(at + 8);
    std::uint32_t n = (word & MEVT_F_LONG) ? EventParameter(word) : 0;
    std::uint32_t padded = RecordParameterBytes(word);
    if (padded > recorded - position - 12) return StreamRecordStatus::CutShort;
    record->deltaTicks = ReadLe32(at);
    record->eventWord = word;
    record->parameters = n ? at + 12 : nullptr;
    record->parameterBytes = n;
    record->size = 12 + padded;
    return StreamRecordStatus::Record;
}

// Status byte to message length; 0 for bytes that start no message.
inline std::uint32_t MidiMessageLength(std::uint8_t status) {
    if (status < 0x80) return 0;
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
    switch (status) {
        case 0xF1:
        case 0xF3: return 2;
        case 0xF2: return 3;
        case 0xF0:
        case 0xF7: return 0;
        default: return 1;
    }
}

// A long event's bytes as every device sends them: each system-exclusive
// message F0 to F7 whole (an unterminated one ends the bytes), and short
// messages each with its own status byte, as status | data1 << 8 |
// data2 << 16; stray bytes are passed over.
template <typename Short, typename Sysex>
void SplitLongMessage(const std::uint8_t* bytes, std::uint32_t size, Short onShort, Sysex onSysex) {
    std::uint32_t i = 0;
    while (i < size) {
        if (bytes[i] == 0xF0) {
            std::uint32_t end = i + 1;
            while (end < size && bytes[end] != 0xF7) ++end;
            if (end == size) return;
            onSysex(bytes + i, end - i + 1);
            i = end + 1;
            continue;
        }
        std::uint32_t length = MidiMessageLength(bytes[i]);
        if (length == 0 || length > size - i) {
            ++i;
            continue;
        }
        std::uint32_t message = bytes[i];
        for (std::uint32_t k = 1; k < length; ++k)
            message |= static_cast<std::uint32_t>(bytes[i + k] & 0x7F) << (8 * k);
        onShort(message);
        i += length;
    }
}

// A stream position in time: whole microseconds plus a remainder in units
// of 1/division microsecond, so that times add up without rounding drift.
struct StreamTime {
    std::uint64_t us;
    std::uint64_t remainder;
};

// The time `delta` ticks after `from` at `tempo` microseconds per quarter
// and `division` ticks per quarter (0 counts as 1). delta × tempo +
// remainder can pass 64 bits, so it is divided in 32-bit digits; the
// division fits in 32.
inline StreamTime StreamTimeAfter(StreamTime from, std::uint32_t delta, std::uint32_t tempo, std::uint32_t division) {
    std::uint64_t divisor = division ? division : 1;
    std::uint64_t product = static_cast<std::uint64_t>(delta) * tempo;
    std::uint64_t sum = product + from.remainder;
    const std::uint64_t digits[3] = {sum < product ? 1u : 0u, sum >> 32, sum & 0xFFFFFFFFu};
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    for (std::uint64_t digit : digits) {
        std::uint64_t current = (r << 32) | digit;
        q = (q << 32) | (current / divisor);
        r = current % divisor;
    }
    return {from.us + q, r};
}

struct SoundingNotes {
    bool notes[16][128];
    bool sustain[16];
};

inline void ClearSoundingNotes(SoundingNotes* s) { std::memset(s, 0, sizeof *s); }

// Follows one short message (status | data1 << 8 | data2 << 16).
inline void TrackSoundingNotes(SoundingNotes* s, std::uint32_t message) {
    std::uint32_t status = message & 0xFFu;
    std::uint32_t channel = status & 0x0Fu;
    std::uint32_t data1 = (message >> 8) & 0x7Fu;
    std::uint32_t data2 = (message >> 16) & 0x7Fu;
    switch (status & 0xF0u) {
        case 0x90: s->notes[channel][data1] = data2 != 0; break;
        case 0x80: s->notes[channel][data1] = false; break;
        case 0xB0:
            if (data1 == 64) s->sustain[channel] = data2 >= 64;
            if (data1 == 123 || data1 == 120) std::memset(s->notes[channel], 0, sizeof s->notes[channel]);
            break;
        default: break;
    }
}

// Sends what silences the output: a note-off for each sounding note, then
// sustain off and all notes off on every channel. Forgets every note.
template <typename Send>
void SilenceSoundingNotes(SoundingNotes* s, Send send) {
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t note = 0; note < 128; ++note) {
            if (s->notes[ch][note]) send(0x80u | ch | (note << 8));
        }
        send(0xB0u | ch | (64u << 8));
        send(0xB0u | ch | (123u << 8));
    }
    ClearSoundingNotes(s);
}
