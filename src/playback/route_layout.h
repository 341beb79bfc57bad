/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/stream_records.h"
#include "playback/route.h"
#include "song/block_records.h"
#include "song/song.h"

#include <cstdint>
#include <vector>

// The packer's route through a song laid out block by block, without
// playing: the blocks it plays in order, how many records it writes from
// each, and when each block begins and ends as the stream engine times
// them (playback/route.h). A looping song is laid out through its intro
// and a number of passes through the loop.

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

struct RouteLayout {
    bool loops;  // as WalkSongRoute says
    std::vector<RouteBlock> blocks;
    // When the last record within the layout plays; {0, 0} when none does.
    StreamTime lastRecord;
    std::uint64_t records;  // written within the layout
};

// While the song is loaded. `passes` counts only for a looping song; a
// song whose route comes back to a block without looping (its loop writes
// nothing) is laid out up to that block.
RouteLayout LayOutRoute(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes);

// Works the layout out as LayOutRoute does, handing each block to
// `visit(const RouteBlock&)` as it comes rather than keeping it: the
// layout answered has no blocks, and memory does not grow with them.
template <typename Visit>
RouteLayout WalkRouteLayout(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, Visit visit) {
    const SongRoute route = WalkSongRoute(song, bufferSize);
    RouteLayout layout{route.loops, {}, {0, 0}, 0};
    RouteClock clock = StartRouteClock(song.timebase);
    ForEachRouteBlock(song, route, passes, [&](std::int32_t block, std::uint32_t pass) {
        RouteBlock b{block, pass, clock.records, 0, RouteClockTick(clock), 0, RouteClockNow(clock), {0, 0}};
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize,
                    [&b](const PackedRecord&, const RouteClock&) { ++b.records; });
        b.endTick = RouteClockTick(clock);
        b.end = RouteClockNow(clock);
        visit(static_cast<const RouteBlock&>(b));
    });
    layout.lastRecord = clock.last;
    layout.records = clock.records;
    return layout;
}

// What a layout tells of its ends, without its blocks: memory that does
// not grow with the song.
struct RouteLayoutEnds {
    bool loops;
    // The first block of the last pass: the records written before it and
    // its start; 0 when the layout has no last pass.
    std::uint64_t lastPassRecord;
    std::uint64_t lastPassTick;
    std::uint64_t endTick;  // of the last block; 0 when there is none
    StreamTime lastRecord;
    std::uint64_t records;
};

// LayOutRoute's answer without its blocks.
RouteLayoutEnds LayOutRouteEnds(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes);

// The same, of the one song as the one player packs it.
RouteLayout LayOutRoute(std::uint32_t passes);
