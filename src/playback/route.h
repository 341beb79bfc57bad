#pragma once

#include <cstdint>

// The route the packer takes through the loaded song's blocks, worked out
// without playing: whether playback ends by itself and where it loops.
// The packer and these questions share one link rule.

// The block that follows `block` when its end is reached: the first block
// carrying its link id when that one lies before it (a loop back), else
// the next block in file order. blockCount means the song has ended.
std::int32_t NextBlockAfter(std::int32_t block);

// Whether the packer writes anything from this block (a whole record that
// is not held back and fits a buffer).
bool BlockWritesEvents(std::int32_t block);

struct SongRoute {
    // Something along the route is written to the device.
    bool sendsEvents;
    // The packer's route falls into a loop it follows for ever.
    bool loops;
    // Where that loop begins (the block a backward jump lands on) and the
    // block whose end jumps back; both -1 when the song ends.
    std::int32_t loopFirstBlock;
    std::int32_t loopLastBlock;
};

// Only while a song is loaded.
SongRoute WalkSongRoute();
