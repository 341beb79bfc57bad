// SPDX-License-Identifier: BSD-3-Clause
#include "playback/route_layout.h"

#include "playback/player.h"

#include <utility>

// Turns one walk over a song's route into two answers: the full list of blocks, or only the ends.
// Both hand WalkRouteLayout a visitor, so they see the same blocks in the same order, and take the
// loop flag, last record and record total from the layout it returns.
RouteLayout LayOutRoute(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes) {
    std::vector<RouteBlock> blocks;
    RouteLayout layout =
        WalkRouteLayout(song, bufferSize, passes, [&blocks](const RouteBlock& b) { blocks.push_back(b); });
    // The walk leaves this list empty.
    layout.blocks = std::move(blocks);
    return layout;
}

RouteLayoutEnds LayOutRouteEnds(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes) {
    RouteLayoutEnds ends{false, 0, 0, 0, {0, 0}, 0};
    bool lastPassFound = false;
    const RouteLayout layout = WalkRouteLayout(song, bufferSize, passes, [&](const RouteBlock& b) {
        // Later blocks of the last pass carry the same number, so without the flag they would
        // overwrite its start.
        if (b.pass == passes && !lastPassFound) {
            ends.lastPassRecord = b.firstRecord;
            ends.lastPassTick = b.startTick;
            lastPassFound = true;
        }
        ends.endTick = b.endTick;
    });
    ends.loops = layout.loops;
    ends.lastRecord = layout.lastRecord;
    ends.records = layout.records;
    return ends;
}

RouteLayout LayOutRoute(std::uint32_t passes) { return LayOutRoute(songImage, playerState.bufferSize, passes); }
