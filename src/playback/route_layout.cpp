// SPDX-License-Identifier: BSD-3-Clause
#include "playback/route_layout.h"

#include "playback/player.h"
#include "playback/route.h"
#include "song/block_records.h"

RouteLayout LayOutRoute(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes) {
    const SongRoute route = WalkSongRoute(song, bufferSize);
    RouteLayout layout{route.loops, {}, {0, 0}, 0};
    RouteClock clock = StartRouteClock(song.timebase);
    ForEachRouteBlock(song, route, passes, [&](std::int32_t block, std::uint32_t pass) {
        RouteBlock b{block, pass, clock.records, 0, RouteClockTick(clock), 0, RouteClockNow(clock), {0, 0}};
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize,
                    [&b](const PackedRecord&, const RouteClock&) { ++b.records; });
        b.endTick = RouteClockTick(clock);
        b.end = RouteClockNow(clock);
        layout.blocks.push_back(b);
    });
    layout.lastRecord = clock.last;
    layout.records = clock.records;
    return layout;
}

RouteLayoutEnds LayOutRouteEnds(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes) {
    const SongRoute route = WalkSongRoute(song, bufferSize);
    RouteLayoutEnds ends{route.loops, 0, 0, 0, {0, 0}, 0};
    RouteClock clock = StartRouteClock(song.timebase);
    bool lastPassFound = false;
    ForEachRouteBlock(song, route, passes, [&](std::int32_t block, std::uint32_t pass) {
        if (pass == passes && !lastPassFound) {
            ends.lastPassRecord = clock.records;
            ends.lastPassTick = RouteClockTick(clock);
            lastPassFound = true;
        }
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize,
                    [](const PackedRecord&, const RouteClock&) {});
        ends.endTick = RouteClockTick(clock);
    });
    ends.lastRecord = clock.last;
    ends.records = clock.records;
    return ends;
}

RouteLayout LayOutRoute(std::uint32_t passes) { return LayOutRoute(songImage, playerState.bufferSize, passes); }
