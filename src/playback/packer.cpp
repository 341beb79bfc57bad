// SPDX-License-Identifier: BSD-3-Clause
#include "playback/packer.h"

#include "base/stream_events.h"
#include "playback/player.h"
#include "song/block_records.h"
#include "song/links.h"
#include "song/song.h"

#include <cstring>

// Packs the song's records into stream buffers, one buffer per call, and can tell whether a block
// would put anything in one. The player's cursor (block, offset, carried ticks) lasts between
// calls, so each fill starts where the previous one stopped. The block check leaves that cursor
// alone.
bool BlockWritesEvents(const SongImage& song, std::uint32_t bufferSize, std::int32_t index) {
    bool writes = false;
    ForEachPackedRecord(BlockAt(song, static_cast<std::uint32_t>(index)), bufferSize,
                        [&writes](const PackedRecord& r) { writes = writes || r.written; });
    return writes;
}

std::uint32_t FillStreamBuffer(PlayerState& p, std::uint8_t* buffer) {
    const SongImage& song = *p.song;
    const std::uint32_t size = p.bufferSize;
    const auto blockCount = static_cast<std::int32_t>(song.blockCount);
    std::uint32_t written = 0;
    std::uint32_t carry = p.cursorCarry;
    // The local carry takes this over; both early returns put it back, while reaching the end of
    // the song leaves it 0.
    p.cursorCarry = 0;

    while (p.cursorBlock < blockCount) {
        const std::uint8_t* block = BlockAt(song, static_cast<std::uint32_t>(p.cursorBlock));
        const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
        const std::uint8_t* events = block + BLOCK_HEADER_SIZE;

        while (p.cursorOffset < length) {
            // With 2048 bytes the fill ends here once 2016 are written.
            if (written + 32 >= size) {
                p.cursorCarry = carry;
                return written;
            }
            const std::uint32_t left = length - p.cursorOffset;
            const std::uint8_t* record = events + p.cursorOffset;
            if (left < STREAM_EVENT_SIZE) break;  // a record cut short ends the block
            const std::uint32_t delta = ReadLe32(record);
            const std::uint32_t eventWord = ReadLe32(record + 8);
            const std::uint32_t params = (eventWord & MEVT_F_LONG) ? PaddedParameterBytes(eventWord) : 0;
            // The check above keeps this subtraction from wrapping.
            if (params > left - STREAM_EVENT_SIZE) break;  // so does parameter data cut short
            const std::uint32_t recordSize = STREAM_EVENT_SIZE + params;

            if ((eventWord & 0xFFu) == 0xFFu) {
                carry += delta;
                p.cursorOffset += recordSize;
                continue;
            }
            if (recordSize > size - written) {
                // Too long for what is left of this buffer: it starts the
                // next one, with the time held back before it. One that
                // fits no buffer at all is dropped, its time kept.
                if (recordSize <= size) {
                    // The record fits a whole buffer but not the rest of this one, so written is
                    // above 0 and cannot be taken for the end of the song.
                    p.cursorCarry = carry;
                    return written;
                }
                carry += delta;
                p.cursorOffset += recordSize;
                continue;
            }
            std::uint8_t* out = buffer + written;
            // A held-back delta of 10 before a record of delta 5 goes out as 15.
            WriteLe32(out, delta + carry);
            WriteLe32(out + 4, 0);
            WriteLe32(out + 8, eventWord);
            std::memcpy(out + STREAM_EVENT_SIZE, record + STREAM_EVENT_SIZE, params);
            written += recordSize;
            p.cursorOffset += recordSize;
            carry = 0;
        }

        // carry is not reset, so ticks held back at the end of a block delay the first record
        // written from the next.
        p.cursorBlock = PlaybackNextBlock(song, p.cursorBlock);
        p.cursorOffset = 0;
    }
    return written;
}

std::uint32_t FillStreamBuffer(std::uint8_t* buffer) { return FillStreamBuffer(playerState, buffer); }
