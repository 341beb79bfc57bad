// SPDX-License-Identifier: BSD-3-Clause
#include "forms/midi_file.h"

#include "platform/stream_records.h"

#include <algorithm>
#include <initializer_list>

namespace {

// The largest delta a variable-length number of four bytes holds.
constexpr std::uint64_t MAX_SMF_DELTA = 0x0FFFFFFF;
// The empty text event that fills a wait too long for one delta, with the
// delta before it.
constexpr std::uint64_t FILLER_BYTES = 4 + 3;
// The header chunk and the track chunk's own header.
constexpr std::uint64_t CHUNK_HEADERS = 14 + 8;

// One track's events, each at its absolute tick. Past `maxBytes` only
// their size is counted on, so that a song whose waits last for
// ages cannot fill memory with the empty events that cut them.
struct Track {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    std::uint64_t tick = 0;
    std::uint64_t maxBytes = MIDI_FILE_MAX_BYTES - CHUNK_HEADERS;

    bool Fits() const { return size <= maxBytes; }
    void Put(std::initializer_list<std::uint8_t> b) { Put(b.begin(), b.size()); }
    void Put(const std::uint8_t* b, std::size_t n) {
        size += n;
        if (Fits()) {
            bytes.insert(bytes.end(), b, b + n);
        } else if (!bytes.empty()) {
            std::vector<std::uint8_t>().swap(bytes);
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
        const std::uint64_t fillers = at - tick > MAX_SMF_DELTA ? (at - tick - 1) / MAX_SMF_DELTA : 0;
        if (size + fillers * FILLER_BYTES > maxBytes) {
            size += fillers * FILLER_BYTES;
            std::vector<std::uint8_t>().swap(bytes);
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
        std::uint8_t m[3] = {status, static_cast<std::uint8_t>((message >> 8) & 0x7F),
                             static_cast<std::uint8_t>((message >> 16) & 0x7F)};
        if (status >= 0xF0) {
            // System messages have no place of their own in a file.
            Sysex(at, 0xF7, m, length);
            return;
        }
        At(at);
        Put(m, length);
    }
};

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::vector<std::uint8_t> BuildMidiFile(const RouteLayout& layout, const std::vector<SimulatedEvent>& events,
                                        std::uint32_t passes, const std::string& name, std::uint32_t division,
                                        std::uint64_t* fileSize, std::uint64_t maxFileBytes) {
    Track track;
    track.maxBytes = maxFileBytes - std::min(maxFileBytes, CHUNK_HEADERS);
    if (!name.empty()) track.Meta(0, 0x03, name);

    // A looping song's last pass is the loop a game engine repeats.
    std::uint64_t loopRecord = 0, loopStartTick = 0;
    bool loopMarked = !layout.loops;
    for (const RouteBlock& b : layout.blocks) {
        if (b.pass == passes) {
            loopRecord = b.firstRecord;
            loopStartTick = b.startTick;
            break;
        }
    }
    auto markLoop = [&] {
        track.Meta(loopStartTick, 0x06, "loopStart");
        track.Message(loopStartTick, 0xB0u | (111u << 8));
        loopMarked = true;
    };

    SoundingNotes sounding;
    ClearSoundingNotes(&sounding);
    std::uint64_t tick = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const SimulatedEvent& e = events[i];
        tick += e.deltaTicks;
        if (!loopMarked && i == loopRecord) markLoop();
        const std::uint32_t type = EventType(e.eventWord);
        if (type == MEVT_SHORTMSG) {
            TrackSoundingNotes(&sounding, EventParameter(e.eventWord));
            track.Message(tick, EventParameter(e.eventWord));
        } else if (type == MEVT_TEMPO) {
            const std::uint32_t tempo = EventParameter(e.eventWord);
            track.Meta(tick, 0x51,
                       {static_cast<char>(tempo >> 16), static_cast<char>(tempo >> 8), static_cast<char>(tempo)});
        } else if (type == MEVT_LONGMSG && !e.parameters.empty()) {
            SplitLongMessage(
                e.parameters.data(), static_cast<std::uint32_t>(e.parameters.size()),
                [&](std::uint32_t message) {
                    TrackSoundingNotes(&sounding, message);
                    track.Message(tick, message);
                },
                [&](const std::uint8_t* sysex, std::uint32_t size) { track.Sysex(tick, 0xF0, sysex + 1, size - 1); });
        }
    }
    if (!loopMarked) markLoop();

    // Nothing sounds past the end: a note still on there is let go.
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t note = 0; note < 128; ++note) {
            if (sounding.notes[ch][note]) track.Message(tick, 0x80u | ch | (note << 8));
        }
    }
    std::uint64_t end = layout.blocks.empty() ? 0 : layout.blocks.back().endTick;
    if (end < tick) end = tick;
    if (layout.loops) track.Meta(end, 0x06, "loopEnd");
    track.Meta(end, 0x2F, "");

    if (fileSize) *fileSize = CHUNK_HEADERS + track.size;
    if (!track.Fits()) return {};
    std::vector<std::uint8_t> smf = {'M', 'T', 'h', 'd'};
    Put32(smf, 6);
    smf.insert(smf.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
    smf.insert(smf.end(), {'M', 'T', 'r', 'k'});
    Put32(smf, static_cast<std::uint32_t>(track.bytes.size()));
    smf.insert(smf.end(), track.bytes.begin(), track.bytes.end());
    return smf;
}
