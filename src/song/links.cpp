// SPDX-License-Identifier: BSD-3-Clause
#include "song/links.h"

#include "base/stream_events.h"
#include "song/block_records.h"

#include <algorithm>

namespace {

// Sorting (id, index) pairs puts the first block of each id at the front
// of its run, so one binary search per link finds it.
void SortIds(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* ids) {
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        ids[i] = (static_cast<std::uint64_t>(ReadLe32(data + table[i] + BLOCK_HEADER_ID)) << 32) | i;
    }
    std::sort(ids, ids + blockCount);
}

// The first block with the id `link` names, or -1.
std::int64_t FirstWithId(const std::uint64_t* ids, std::uint32_t blockCount, std::uint32_t link) {
    const std::uint64_t* end = ids + blockCount;
    const std::uint64_t* first = std::lower_bound(ids, end, static_cast<std::uint64_t>(link) << 32);
    if (first == end || (*first >> 32) != link) return -1;
    return static_cast<std::uint32_t>(*first);
}

std::uint32_t LinkOf(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t i) {
    return ReadLe32(data + table[i] + BLOCK_HEADER_LINK);
}

}  // namespace

void LinkBlocks(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* scratch,
                std::int32_t* next) {
    SortIds(data, table, blockCount, scratch);
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        const std::int64_t first = FirstWithId(scratch, blockCount, LinkOf(data, table, i));
        const bool loopsBack = first >= 0 && first < i;
        next[i] = static_cast<std::int32_t>(loopsBack ? first : i + 1);
    }
}

std::vector<std::int32_t> FindLinkTargets(const SongImage& song) {
    std::vector<std::uint64_t> ids(song.blockCount);
    SortIds(song.fileData, song.blockTable, song.blockCount, ids.data());
    std::vector<std::int32_t> targets(song.blockCount);
    for (std::uint32_t i = 0; i < song.blockCount; ++i) {
        targets[i] = static_cast<std::int32_t>(
            FirstWithId(ids.data(), song.blockCount, LinkOf(song.fileData, song.blockTable, i)));
    }
    return targets;
}

// The route from block 0 depends on the block alone, so after blockCount
// steps it has either ended or is inside the loop it keeps to. Its first
// block is where a walker from block 0 meets one a loop's length ahead.
// The way there and a first turn round the loop leave the held-back ticks
// and the tempo with which every later turn begins; the second turn is
// then what repeats for ever.
std::int32_t FindIdleLoopEnd(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount,
                             const std::int32_t* next, std::uint32_t bufferSize) {
    const auto count = static_cast<std::int32_t>(blockCount);
    std::int32_t at = 0;
    for (std::int32_t i = 0; i < count && at < count; ++i) at = next[at];
    if (at >= count) return -1;
    std::int32_t length = 1;
    for (std::int32_t b = next[at]; b != at; b = next[b]) ++length;
    std::int32_t first = 0;
    std::int32_t ahead = 0;
    for (std::int32_t i = 0; i < length; ++i) ahead = next[ahead];
    RouteClock clock = StartRouteClock(ReadLe32(data + SONG_HEADER_TIMEBASE));
    while (first != ahead) {
        FollowBlock(clock, data + table[first], bufferSize);
        first = next[first];
        ahead = next[ahead];
    }
    std::int32_t last = first;
    for (int turn = 0; turn < 2; ++turn) {
        clock.moved = false;
        std::int32_t b = first;
        do {
            FollowBlock(clock, data + table[b], bufferSize);
            last = b;
            b = next[b];
        } while (b != first);
    }
    return clock.moved ? -1 : last;
}

std::int32_t NextBlockAfter(std::int32_t block) { return NextBlockAfter(songImage, block); }
std::int32_t PlaybackNextBlock(std::int32_t block) { return PlaybackNextBlock(songImage, block); }
