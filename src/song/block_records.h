/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "base/stream_events.h"
#include "platform/stream_records.h"
#include "song/song.h"

#include <cstdint>

// A block's records as the packer reads them, for every walk that must
// agree with it: a record or its parameters cut short by the block's end
// end the block; a record held back (its event word ends in 0xFF) or too
// long for a buffer of `bufferSize` bytes is not written, and its ticks go
// to the next record that is.
struct PackedRecord {
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    const std::uint8_t* parameters;  // a long event's padded bytes, else null
    std::uint32_t size;              // the record and its padded parameters
    bool written;
};

// Calls `visit(const PackedRecord&)` for each record of the block that
// begins at `block` (its BlockHeader), in order.
template <typename Visit>
void ForEachPackedRecord(const std::uint8_t* block, std::uint32_t bufferSize, Visit visit) {
    const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
    const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
    std::uint32_t offset = 0;
    while (length - offset >= STREAM_EVENT_SIZE) {
        const std::uint8_t* at = events + offset;
        const std::uint32_t eventWord = ReadLe32(at + STREAM_EVENT_WORD);
        const std::uint32_t params = RecordParameterBytes(eventWord);
        if (params > length - offset - STREAM_EVENT_SIZE) return;
        const std::uint32_t size = STREAM_EVENT_SIZE + params;
        const bool written = (eventWord & 0xFFu) != 0xFFu && size <= bufferSize;
        visit(PackedRecord{ReadLe32(at + STREAM_EVENT_DELTA), eventWord, params ? at + STREAM_EVENT_SIZE : nullptr,
                           size, written});
        offset += size;
    }
}

// The device's clock along the records the packer writes, as the stream
// engine times what it plays: delta ticks at the tempo of the tempo events
// written so far, a held-back record's ticks added to the next record
// written, exact to a fraction of a microsecond. Every walk of the route
// in time keeps one of these.
struct RouteClock {
    std::uint32_t division;  // the song's timebase
    std::uint32_t tempo;
    std::uint32_t carry;  // held back, not yet sent; 32 bits, as the packer carries them
    StreamTime last;      // when the last record written plays
    std::uint64_t tick;   // its ticks since the start
    std::uint64_t records;
    // Whether a record written has moved the time on: its ticks, its own
    // and those held back before it, at a tempo above 0. Walks that ask it
    // clear it themselves.
    bool moved;
};

inline RouteClock StartRouteClock(std::uint32_t division) {
    return {division, STREAM_START_TEMPO, 0, {0, 0}, 0, 0, false};
}

// This point of the route: the last record's time and the ticks since.
inline StreamTime RouteClockNow(const RouteClock& clock) {
    return StreamTimeAfter(clock.last, clock.carry, clock.tempo, clock.division);
}

inline std::uint64_t RouteClockTick(const RouteClock& clock) { return clock.tick + clock.carry; }

// Walks one block's records with the clock; `written(const PackedRecord&,
// const RouteClock&)` is called for each record written, once the clock
// stands at its time.
template <typename Written>
void FollowBlock(RouteClock& clock, const std::uint8_t* block, std::uint32_t bufferSize, Written written) {
    ForEachPackedRecord(block, bufferSize, [&clock, &written](const PackedRecord& r) {
        if (!r.written) {
            clock.carry += r.deltaTicks;
            return;
        }
        const std::uint32_t sent = r.deltaTicks + clock.carry;
        clock.moved = clock.moved || (sent != 0 && clock.tempo != 0);
        clock.last = StreamTimeAfter(clock.last, sent, clock.tempo, clock.division);
        clock.tick += sent;
        clock.carry = 0;
        ++clock.records;
        if (EventType(r.eventWord) == MEVT_TEMPO) clock.tempo = EventParameter(r.eventWord);
        written(r, clock);
    });
}

inline void FollowBlock(RouteClock& clock, const std::uint8_t* block, std::uint32_t bufferSize) {
    FollowBlock(clock, block, bufferSize, [](const PackedRecord&, const RouteClock&) {});
}
