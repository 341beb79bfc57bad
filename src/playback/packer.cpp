#include "playback/block_records.h"
#include "playback/player.h"
#include "playback/route.h"
#include "base/stream_events.h"
#include "song/song.h"

#include <algorithm>
#include <cstring>

namespace {

// The device's time along the records the packer reads: the delta ticks
// held back, the tempo in force (the player starts each stream at
// PLAYER_TEMPO, and tempo events sent change it), and whether a record
// written has moved the time on: delta ticks, its own and those held back
// before it, at a tempo above 0.
struct DeviceTime {
    std::uint32_t carry = 0;
    std::uint32_t tempo = PLAYER_TEMPO;
    bool moved = false;
};

void FollowTime(const std::uint8_t* block, DeviceTime& time) {
    ForEachPackedRecord(block, [&time](const PackedRecord& r) {
        if (!r.written) {
            time.carry += r.deltaTicks;
            return;
        }
        time.moved = time.moved || (r.deltaTicks + time.carry != 0 && time.tempo != 0);
        time.carry = 0;
        if (EventType(r.eventWord) == MEVT_TEMPO) time.tempo = EventParameter(r.eventWord);
    });
}

}  // namespace

// Block end: a link to a block earlier in the file loops back to the first
// block carrying that id; anything else goes on in file order. The loader
// has worked this out for every block.
std::int32_t NextBlockAfter(std::int32_t current) { return songImage.nextBlock[current]; }

// Sorting (id, index) pairs puts the first block of each id at the front
// of its run, so one binary search per link finds it.
void LinkBlocks(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* scratch,
                std::int32_t* next) {
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        scratch[i] = (static_cast<std::uint64_t>(ReadLe32(data + table[i] + BLOCK_HEADER_ID)) << 32) | i;
    }
    std::uint64_t* const end = scratch + blockCount;
    std::sort(scratch, end);
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        const std::uint32_t linkId = ReadLe32(data + table[i] + BLOCK_HEADER_LINK);
        const std::uint64_t* first = std::lower_bound(scratch, end, static_cast<std::uint64_t>(linkId) << 32);
        const bool loopsBack = first != end && (*first >> 32) == linkId && static_cast<std::uint32_t>(*first) < i;
        next[i] = static_cast<std::int32_t>(loopsBack ? static_cast<std::uint32_t>(*first) : i + 1);
    }
}

// The route from block 0 depends on the block alone, so after blockCount
// steps it has either ended or is inside the loop it keeps to. Its first
// block is where a walker from block 0 meets one a loop's length ahead.
// The way there and a first turn round the loop leave the held-back ticks
// and the tempo with which every later turn begins; the second turn is
// then what repeats for ever.
std::int32_t FindIdleLoopEnd(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount,
                             const std::int32_t* next) {
    const auto count = static_cast<std::int32_t>(blockCount);
    std::int32_t at = 0;
    for (std::int32_t i = 0; i < count && at < count; ++i) at = next[at];
    if (at >= count) return -1;
    std::int32_t length = 1;
    for (std::int32_t b = next[at]; b != at; b = next[b]) ++length;
    std::int32_t first = 0;
    std::int32_t ahead = 0;
    for (std::int32_t i = 0; i < length; ++i) ahead = next[ahead];
    DeviceTime time;
    while (first != ahead) {
        FollowTime(data + table[first], time);
        first = next[first];
        ahead = next[ahead];
    }
    std::int32_t last = first;
    for (int turn = 0; turn < 2; ++turn) {
        time.moved = false;
        std::int32_t b = first;
        do {
            FollowTime(data + table[b], time);
            last = b;
            b = next[b];
        } while (b != first);
    }
    return time.moved ? -1 : last;
}

std::int32_t PlaybackNextBlock(std::int32_t block) {
    return block == songImage.idleLoopEnd ? static_cast<std::int32_t>(songImage.blockCount) : NextBlockAfter(block);
}

bool BlockWritesEvents(std::int32_t index) {
    bool writes = false;
    ForEachPackedRecord(BlockAt(static_cast<std::uint32_t>(index)),
                        [&writes](const PackedRecord& r) { writes = writes || r.written; });
    return writes;
}

std::uint32_t FillStreamBuffer(std::uint8_t* buffer) {
    PlayerState& p = playerState;
    const std::uint32_t size = p.bufferSize;
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    std::uint32_t written = 0;
    std::uint32_t carry = p.cursorCarry;
    p.cursorCarry = 0;

    while (p.cursorBlock < blockCount) {
        const std::uint8_t* block = BlockAt(static_cast<std::uint32_t>(p.cursorBlock));
        const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
        const std::uint8_t* events = block + BLOCK_HEADER_SIZE;

        while (p.cursorOffset < length) {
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
                    p.cursorCarry = carry;
                    return written;
                }
                carry += delta;
                p.cursorOffset += recordSize;
                continue;
            }
            std::uint8_t* out = buffer + written;
            WriteLe32(out, delta + carry);
            WriteLe32(out + 4, 0);
            WriteLe32(out + 8, eventWord);
            std::memcpy(out + STREAM_EVENT_SIZE, record + STREAM_EVENT_SIZE, params);
            written += recordSize;
            p.cursorOffset += recordSize;
            carry = 0;
        }

        p.cursorBlock = PlaybackNextBlock(p.cursorBlock);
        p.cursorOffset = 0;
    }
    return written;
}
