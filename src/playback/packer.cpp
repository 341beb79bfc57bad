#include "playback/player.h"
#include "playback/route.h"
#include "song/bytes.h"
#include "song/song.h"

#include <algorithm>
#include <cstring>

namespace {

// A loop that writes nothing, or in which no time passes, would be
// followed for ever (in the second case at one instant, flooding the
// device). Progress is an event written and a delta read, in either order.
// Without it the landing blocks of backward jumps are a deterministic
// sequence, so a repeat among them (found the way Brent's cycle search
// finds one) means the song has nothing more to play.
bool EndsIdleLoop(IdleLoopWatch& w, std::int32_t landing) {
    if (w.wrote && w.timed) w = {};
    if (w.anchored && landing == w.anchor) return true;
    if (!w.anchored || ++w.steps == w.limit) {
        w.anchored = true;
        w.anchor = landing;
        w.limit = w.limit == 0 ? 2 : w.limit * 2;
        w.steps = 0;
    }
    return false;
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

BlockContent ScanBlock(std::int32_t index) {
    const std::uint8_t* block = BlockAt(static_cast<std::uint32_t>(index));
    const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
    const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
    BlockContent content{false, false};
    std::uint32_t offset = 0;
    while (length - offset >= STREAM_EVENT_SIZE) {
        const std::uint32_t eventWord = ReadLe32(events + offset + 8);
        const std::uint32_t params = (eventWord & MEVT_F_LONG) ? PaddedParameterBytes(eventWord) : 0;
        if (params > length - offset - STREAM_EVENT_SIZE) break;
        const std::uint32_t recordSize = STREAM_EVENT_SIZE + params;
        content.writes = content.writes || ((eventWord & 0xFFu) != 0xFFu && recordSize <= playerState.bufferSize);
        content.takesTime = content.takesTime || ReadLe32(events + offset) != 0;
        offset += recordSize;
    }
    return content;
}

std::uint32_t FillStreamBuffer(std::uint8_t* buffer) {
    PlayerState& p = playerState;
    const std::uint32_t size = p.bufferSize;
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    std::uint32_t written = 0;
    std::uint32_t carry = p.cursorCarry;
    p.cursorCarry = 0;
    IdleLoopWatch& watch = p.loopWatch;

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
                watch.timed = watch.timed || delta != 0;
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
                watch.timed = watch.timed || delta != 0;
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
            watch.wrote = true;
            watch.timed = watch.timed || delta != 0;
        }

        const std::int32_t next = NextBlockAfter(p.cursorBlock);
        const bool backward = next <= p.cursorBlock;
        p.cursorBlock = next;
        p.cursorOffset = 0;
        if (backward && EndsIdleLoop(watch, next)) {
            p.cursorBlock = blockCount;
        }
    }
    return written;
}

void RewindPacker() {
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    playerState.loopWatch = {};
}
