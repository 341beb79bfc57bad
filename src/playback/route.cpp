#include "playback/route.h"

#include "song/song.h"

#include <vector>

SongRoute WalkSongRoute() {
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    // The next block depends on the current one alone, so the route either
    // reaches the end or comes back to a block it has seen: that block
    // begins the loop, and the one before it jumps back.
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    std::int32_t block = 0;
    std::int32_t previous = -1;
    bool sends = false;
    while (block < blockCount && !seen[static_cast<std::size_t>(block)]) {
        seen[static_cast<std::size_t>(block)] = true;
        sends = sends || BlockWritesEvents(block);
        previous = block;
        block = PlaybackNextBlock(block);
    }
    // A loop in which no time would pass is an end (PlaybackNextBlock), so
    // a loop reached here is one the packer follows for ever.
    if (block >= blockCount) return {sends, false, -1, -1};
    return {sends, true, block, previous};
}
