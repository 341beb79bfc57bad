// SPDX-License-Identifier: BSD-3-Clause
#include "forms/midi_file.h"

#include "platform/stream_records.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// The largest delta a variable-length number of four bytes holds.
constexpr std::uint64_t MAX_SMF_DELTA = 0x0FFFFFFF;
// The empty text event that fills a wait too long for one delta, with the
// delta before it.
constexpr std::uint64_t FILLER_BYTES = 4 + 3;
// The header chunk and the track chunk's own header.
constexpr std::uint64_t CHUNK_HEADERS = 14 + 8;

// Appends to the bytes kept, growing them by half again at least: with
// realloc, which moves a large block by remapping its pages, so that the
// file is never held twice.
void Keep(MidiFileBuild& m, const std::uint8_t* b, std::size_t n) {
    if (n > m.capacity - m.used) {
        const std::size_t capacity = std::max({m.used + n, m.capacity + m.capacity / 2, std::size_t{4096}});
        auto* grown = static_cast<std::uint8_t*>(std::realloc(m.bytes.get(), capacity));
        if (!grown) throw std::bad_alloc();
        static_cast<void>(m.bytes.release());
        m.bytes.reset(grown);
        m.capacity = capacity;
    }
    std::memcpy(m.bytes.get() + m.used, b, n);
    m.used += n;
}

void Drop(MidiFileBuild& m) {
    m.bytes.reset();
    m.used = m.capacity = 0;
}

// The track of a build, its events each at its absolute tick. Past
// `maxBytes` only their size is counted on, so that a song whose waits
// last for ages cannot fill memory with the empty events that cut them.
struct Track {
    MidiFileBuild& m;

    bool Fits() const { return m.size <= m.maxBytes; }
    void Put(std::initializer_list<std::uint8_t> b) { Put(b.begin(), b.size()); }
    void Put(const std::uint8_t* b, std::size_t n) {
        m.size += n;
        if (Fits()) {
            Keep(m, b, n);
        } else if (m.bytes) {
            Drop(m);
        }
    }

    void Number(std::uint64_t value) {
        std::uint8_t digits[4];
        int n = 0;
        do {
            digits[n++] = static_cast<std::uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value && n < 4);
        while (n > 1) Put({static_cast<std::uint8_t>(digits[--n] | 0x80)});
        Put({digits[0]});
    }
    void At(std::uint64_t at) {
        // A wait too long for one delta is cut by empty text events. So
        // many that the track cannot hold them are only counted.
        std::uint64_t& tick = m.written;
        const std::uint64_t fillers = at - tick > MAX_SMF_DELTA ? (at - tick - 1) / MAX_SMF_DELTA : 0;
        if (m.size + fillers * FILLER_BYTES > m.maxBytes) {
            m.size += fillers * FILLER_BYTES;
            Drop(m);
            tick += fillers * MAX_SMF_DELTA;
        }
        while (at - tick > MAX_SMF_DELTA) {
            Number(MAX_SMF_DELTA);
            Put({0xFF, 0x01, 0x00});
            tick += MAX_SMF_DELTA;
        }
        Number(at - tick);
        tick = at;
    }
    void Meta(std::uint64_t at, std::uint8_t type, const std::string& data) {
        At(at);
        Put({0xFF, type});
        Number(data.size());
        Put(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    // A system-exclusive message F0 ... F7, or other bytes sent as they
    // are (an F7 escape).
    void Sysex(std::uint64_t at, std::uint8_t status, const std::uint8_t* data, std::uint32_t count) {
        At(at);
        Put({status});
        Number(count);
        Put(data, count);
    }
    void Message(std::uint64_t at, std::uint32_t message) {
        const auto status = static_cast<std::uint8_t>(message);
        const std::uint32_t length = MidiMessageLength(status);
        if (length == 0) return;  // a data byte or a lone F0/F7: nothing a device takes
        std::uint8_t b[3] = {status, static_cast<std::uint8_t>((message >> 8) & 0x7F),
                             static_cast<std::uint8_t>((message >> 16) & 0x7F)};
        if (status >= 0xF0) {
            // System messages have no place of their own in a file.
            Sysex(at, 0xF7, b, length);
            return;
        }
        At(at);
        Put(b, length);
    }
};

void Put32(std::uint8_t* out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<std::uint8_t>(v >> shift);
}

void MarkLoop(MidiFileBuild* build) {
    Track track{*build};
    track.Meta(build->frame.loopStartTick, 0x06, "loopStart");
    track.Message(build->frame.loopStartTick, 0xB0u | (111u << 8));
    build->loopMarked = true;
}

}  // namespace

void StartMidiFile(MidiFileBuild* build, const MidiFileFrame& frame, const std::string& name,
                   std::uint64_t maxFileBytes) {
    MidiFileBuild& m = *build;
    m.frame = frame;
    Drop(m);
    m.size = 0;
    m.maxBytes = maxFileBytes - std::min(maxFileBytes, CHUNK_HEADERS);
    m.written = 0;
    m.tick = 0;
    m.records = 0;
    m.loopMarked = !frame.loops;
    ClearSoundingNotes(&m.sounding);
    // Room for the headers, written at the end.
    const std::uint8_t room[CHUNK_HEADERS] = {};
    Keep(m, room, sizeof room);
    if (!name.empty()) Track{m}.Meta(0, 0x03, name);
}

void AddMidiFileEvent(MidiFileBuild* build, std::uint32_t deltaTicks, std::uint32_t eventWord,
                      const std::uint8_t* parameters, std::uint32_t parameterBytes) {
    MidiFileBuild& m = *build;
    Track track{m};
    m.tick += deltaTicks;
    const std::uint64_t tick = m.tick;
    // A looping song's last pass is the loop a game engine repeats.
    if (!m.loopMarked && m.records == m.frame.loopRecord) MarkLoop(build);
    ++m.records;
    const std::uint32_t type = EventType(eventWord);
    if (type == MEVT_SHORTMSG) {
        TrackSoundingNotes(&m.sounding, EventParameter(eventWord));
        track.Message(tick, EventParameter(eventWord));
    } else if (type == MEVT_TEMPO) {
        const std::uint32_t tempo = EventParameter(eventWord);
        track.Meta(tick, 0x51,
                   {static_cast<char>(tempo >> 16), static_cast<char>(tempo >> 8), static_cast<char>(tempo)});
    } else if (type == MEVT_LONGMSG && parameters && parameterBytes > 0) {
        SplitLongMessage(
            parameters, parameterBytes,
            [&](std::uint32_t message) {
                TrackSoundingNotes(&m.sounding, message);
                track.Message(tick, message);
            },
            [&](const std::uint8_t* sysex, std::uint32_t size) { track.Sysex(tick, 0xF0, sysex + 1, size - 1); });
    }
}

std::uint8_t* FinishMidiFile(MidiFileBuild* build, std::uint32_t division, std::uint64_t* fileSize) {
    MidiFileBuild& m = *build;
    Track track{m};
    if (!m.loopMarked) MarkLoop(build);

    // Nothing sounds past the end: a note still on there is let go.
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t note = 0; note < 128; ++note) {
            if (m.sounding.notes[ch][note]) track.Message(m.tick, 0x80u | ch | (note << 8));
        }
    }
    const std::uint64_t end = std::max(m.frame.endTick, m.tick);
    if (m.frame.loops) track.Meta(end, 0x06, "loopEnd");
    track.Meta(end, 0x2F, "");

    if (fileSize) *fileSize = CHUNK_HEADERS + m.size;
    if (!track.Fits() || !m.bytes) {
        Drop(m);
        return nullptr;
    }
    std::uint8_t* smf = m.bytes.get();
    const std::uint8_t head[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    std::memcpy(smf, head, sizeof head);
    smf[12] = static_cast<std::uint8_t>(division >> 8);
    smf[13] = static_cast<std::uint8_t>(division);
    std::memcpy(smf + 14, "MTrk", 4);
    Put32(smf + 18, static_cast<std::uint32_t>(m.used - CHUNK_HEADERS));
    // The room left over goes back.
    if (auto* fitted = static_cast<std::uint8_t*>(std::realloc(smf, m.used))) smf = fitted;
    static_cast<void>(m.bytes.release());
    Drop(m);
    return smf;
}
