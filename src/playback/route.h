#pragma once

#include <cstdint>

// The route the packer takes through the loaded song's blocks, worked out
// without playing: whether playback ends by itself and where it loops.
// The packer and these questions share one link rule.

// The block that follows `block` when its end is reached: the first block
// carrying its link id when that one lies before it (a loop back), else
// the next block in file order. blockCount means the song has ended.
std::int32_t NextBlockAfter(std::int32_t block);

// Works that rule out for every block at once, for the loader: `table`
// holds the offsets of the blocks of `data`, `scratch` has room for
// blockCount 64-bit words, and `next` receives each block's follower.
// Time n log n, whatever the ids.
void LinkBlocks(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* scratch,
                std::int32_t* next);

struct BlockContent {
    // The packer writes something from it: a whole record that is not
    // held back and fits a buffer.
    bool writes;
    // A whole record of it, written or not, has delta ticks.
    bool takesTime;
};
BlockContent ScanBlock(std::int32_t block);

struct SongRoute {
    // The packer's route falls into a loop it follows for ever: one that
    // writes something and in which time passes.
    bool loops;
    // Where that loop begins (the block a backward jump lands on) and the
    // block whose end jumps back; both -1 when the song ends.
    std::int32_t loopFirstBlock;
    std::int32_t loopLastBlock;
};

// Only while a song is loaded.
SongRoute WalkSongRoute();
