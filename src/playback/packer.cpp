#include "playback/player.h"
#include "playback/route.h"
#include "base/stream_events.h"
#include "song/song.h"

#include <cstring>

namespace {

// A loop that writes nothing would be followed for ever. The landing
// blocks of backward jumps made without writing are a deterministic
// sequence, so a repeat among them (found the way Brent's cycle search
// finds one) means the song has nothing more to play.
struct IdleLoopWatch {
    std::int32_t anchor = -1;
    std::uint32_t steps = 0;
    std::uint32_t limit = 1;

    void Wrote() {
        anchor = -1;
        steps = 0;
        limit = 1;
    }
    bool Repeats(std::int32_t landing) {
        if (landing == anchor) return true;
        if (anchor < 0 || ++steps == limit) {
            anchor = landing;
            limit *= 2;
            steps = 0;
        }
        return false;
    }
};

}  // namespace

// Block end: a link to a block earlier in the file loops back to the first
// block carrying that id; anything else goes on in file order. Only the
// blocks before the current one can be such a target, so the search from
// index 0 stops there: a first match at or after it means "go on" as well.
std::int32_t NextBlockAfter(std::int32_t current) {
    std::uint32_t linkId = ReadLe32(BlockAt(static_cast<std::uint32_t>(current)) + BLOCK_HEADER_LINK);
    for (std::int32_t i = 0; i < current; ++i) {
        if (ReadLe32(BlockAt(static_cast<std::uint32_t>(i)) + BLOCK_HEADER_ID) == linkId) return i;
    }
    return current + 1;
}

bool BlockWritesEvents(std::int32_t index) {
    const std::uint8_t* block = BlockAt(static_cast<std::uint32_t>(index));
    const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
    const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
    std::uint32_t offset = 0;
    while (length - offset >= STREAM_EVENT_SIZE) {
        const std::uint32_t eventWord = ReadLe32(events + offset + 8);
        const std::uint32_t params = (eventWord & MEVT_F_LONG) ? PaddedParameterBytes(eventWord) : 0;
        if (params > length - offset - STREAM_EVENT_SIZE) return false;
        const std::uint32_t recordSize = STREAM_EVENT_SIZE + params;
        if ((eventWord & 0xFFu) != 0xFFu && recordSize <= playerState.bufferSize) return true;
        offset += recordSize;
    }
    return false;
}

std::uint32_t FillStreamBuffer(std::uint8_t* buffer) {
    PlayerState& p = playerState;
    const std::uint32_t size = p.bufferSize;
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    std::uint32_t written = 0;
    std::uint32_t carry = p.cursorCarry;
    p.cursorCarry = 0;
    IdleLoopWatch watch;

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
            watch.Wrote();
        }

        const std::int32_t next = NextBlockAfter(p.cursorBlock);
        const bool backward = next <= p.cursorBlock;
        p.cursorBlock = next;
        p.cursorOffset = 0;
        if (backward && watch.Repeats(next)) {
            p.cursorBlock = blockCount;
        }
    }
    return written;
}
