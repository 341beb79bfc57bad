/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "song/song.h"

#include <cstdint>
#include <vector>

// The link rule: where the packer goes at the end of each block. Worked
// out from the file's bytes alone, once, by the loader.

// Works out the rule for every block at once: `table` holds the offsets
// of the blocks of `data`, `scratch` has room for blockCount 64-bit words,
// and `next` receives each block's follower: the first block carrying its
// link id when that one lies before it (a loop back), else the next block
// in file order; blockCount means the song ends. Time n log n, whatever
// the ids.
void LinkBlocks(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* scratch,
                std::int32_t* next);

// A loop in which no time would pass, at one instant for ever (no delta
// ticks sent, or none at a tempo above 0), ends the song instead where it
// would begin again, at the end of the loop's last block: each block of
// the route plays once. A loop that writes nothing is one of these. Found
// for the loader, from the same inputs as LinkBlocks with `next` filled,
// the records read as a packer with buffers of `bufferSize` bytes writes
// them: that block, or -1 when the route ends by itself or loops with time
// passing.
std::int32_t FindIdleLoopEnd(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount,
                             const std::int32_t* next, std::uint32_t bufferSize);

// The block that follows `block` when its end is reached, as LinkBlocks
// found it.
inline std::int32_t NextBlockAfter(const SongImage& song, std::int32_t block) { return song.nextBlock[block]; }

// The block playback goes on with after `block`: NextBlockAfter's, or the
// end of the song at the end of a loop in which no time passes.
inline std::int32_t PlaybackNextBlock(const SongImage& song, std::int32_t block) {
    return block == song.idleLoopEnd ? static_cast<std::int32_t>(song.blockCount) : NextBlockAfter(song, block);
}

// The first block carrying each block's link id, wherever it lies (-1 when
// none does): the loop backs that NextBlockAfter follows and the links to
// later blocks it does not, for a picture of the song.
std::vector<std::int32_t> FindLinkTargets(const SongImage& song);

// The same, of the one song.
std::int32_t NextBlockAfter(std::int32_t block);
std::int32_t PlaybackNextBlock(std::int32_t block);
