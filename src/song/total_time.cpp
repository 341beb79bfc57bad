// SPDX-License-Identifier: BSD-3-Clause
#include "base/stream_events.h"
#include "song/song.h"

#include <limits>

namespace {

// The sum is held in 64 bits so that long songs show their true time; it
// saturates rather than wraps should even that not be enough.
std::uint64_t AddProduct(std::uint64_t sum, std::uint64_t ticks, std::uint64_t factor) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(ticks, factor, &product) || __builtin_add_overflow(sum, product, &sum)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return sum;
}

}  // namespace

std::uint32_t ComputeTotalTime(const SongImage& song) {
    if (!song.fileData) return 0;

    std::uint64_t factor = 10000;  // 500000 us per quarter note / 50
    std::uint64_t ticks = 0;
    std::uint64_t sum = 0;

    for (std::uint32_t i = 0; i < song.blockCount; ++i) {
        const std::uint8_t* block = BlockAt(song, i);
        std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
        const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
        // Records are read only while they lie wholly inside the block; a
        // record cut short by the block's end does not count.
        std::uint32_t offset = 0;
        while (length - offset >= STREAM_EVENT_SIZE) {
            std::uint32_t delta = ReadLe32(events + offset);
            std::uint32_t eventWord = ReadLe32(events + offset + 8);
            offset += STREAM_EVENT_SIZE;
            ticks += delta;
            if (EventType(eventWord) == MEVT_TEMPO) {
                sum = AddProduct(sum, ticks, factor);
                factor = EventParameter(eventWord) / 50;
                ticks = 0;
            } else if (eventWord & MEVT_F_LONG) {
                std::uint32_t skip = PaddedParameterBytes(eventWord);
                if (skip > length - offset) break;
                offset += skip;
            }
        }
    }
    sum = AddProduct(sum, ticks, factor);

    std::uint32_t timebase = song.timebase;
    if (timebase == 0) return 0;
    std::uint64_t ms = sum / 20 / timebase;
    return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(ms);
}

std::uint32_t ComputeTotalTime() { return ComputeTotalTime(songImage); }
