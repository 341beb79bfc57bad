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
    while (block < blockCount && !seen[static_cast<std::size_t>(block)]) {
        seen[static_cast<std::size_t>(block)] = true;
        previous = block;
        block = NextBlockAfter(block);
    }
    if (block >= blockCount) return {false, -1, -1};
    // A loop that writes nothing, or in which no time passes, is ended by
    // the packer.
    std::int32_t at = block;
    bool writes = false;
    bool takesTime = false;
    do {
        const BlockContent content = ScanBlock(at);
        writes = writes || content.writes;
        takesTime = takesTime || content.takesTime;
        at = NextBlockAfter(at);
    } while (at != block);
    if (!writes || !takesTime) return {false, -1, -1};
    return {true, block, previous};
}
