#pragma once

#include "platform/stream_records.h"

#include <cstdint>
#include <vector>

// The packer's route through the loaded song laid out in time, without
// playing: the blocks it plays in order, how many records it writes from
// each, and when each block begins and ends as the stream engine times
// them (the player's starting tempo, the timebase as the division, tempo
// events as the device receives them). A looping song is laid out through
// its intro and a number of passes through the loop.

struct RouteBlock {
    std::int32_t block;  // index in file order
    // 0 before the loop (all of a song that ends); 1, 2, ...: the passes
    // through the loop.
    std::uint32_t pass;
    std::uint64_t firstRecord;  // records written before this block
    std::uint64_t records;      // records written from it
    // Ticks since the start, held-back ones included: those of the
    // records written plus those carried to the next one.
    std::uint64_t startTick;
    std::uint64_t endTick;
    StreamTime start;
    StreamTime end;
};

struct SongLayout {
    bool loops;  // as WalkSongRoute says
    std::vector<RouteBlock> blocks;
    // When the last record within the layout plays; {0, 0} when none does.
    StreamTime lastRecord;
    std::uint64_t records;  // written within the layout
};

// While a song is loaded. `passes` counts only for a looping song; a song
// whose route comes back to a block without looping (its loop writes
// nothing) is laid out up to that block.
SongLayout LayOutSongRoute(std::uint32_t passes);

// Where the loaded song's loop lies in time, from a layout of one pass:
// it begins when the route first reaches it and lasts one pass.
struct SongLoopTimes {
    bool loops;
    std::uint64_t startUs;
    std::uint64_t lengthUs;
};
SongLoopTimes FindSongLoopTimes();
