/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/stream_records.h"
#include "song/links.h"
#include "song/song.h"

#include <cstdint>

// The route the packer takes through a song's blocks, worked out without
// playing: whether playback ends by itself, where it loops, and when each
// of its moments comes. Every question about it walks the route with
// ForEachRouteBlock and times it with one RouteClock (song/block_records.h),
// so they all agree with the packer. The records are read as a packer
// with buffers of `bufferSize` bytes writes them (a player's bufferSize).

struct SongRoute {
    // Something along the route is written to the device.
    bool sendsEvents;
    // The packer's route falls into a loop it follows for ever, one in
    // which time passes.
    bool loops;
    // Where that loop begins (the block a backward jump lands on) and the
    // block whose end jumps back; both -1 when the song ends.
    std::int32_t loopFirstBlock;
    std::int32_t loopLastBlock;
};

// Only while the song is loaded.
SongRoute WalkSongRoute(const SongImage& song, std::uint32_t bufferSize);

// Calls `visit(block, pass)` for each block of the route in the order the
// packer plays it: a song that ends to its end (pass 0), a looping one
// through its intro (pass 0) and `passes` passes of its loop (1, 2, ...).
template <typename Visit>
void ForEachRouteBlock(const SongImage& song, const SongRoute& route, std::uint32_t passes, Visit visit) {
    const auto blockCount = static_cast<std::int32_t>(song.blockCount);
    std::uint32_t pass = 0;
    // A route that does not loop reaches the end with no block twice
    // (WalkSongRoute), so this walk ends too.
    for (std::int32_t block = 0; block < blockCount; block = PlaybackNextBlock(song, block)) {
        if (block == route.loopFirstBlock && ++pass > passes) return;
        visit(block, pass);
    }
}

// --- The route in time -------------------------------------------------

// The moments of the route in stream time, as the stream engine times what
// it plays (RouteClock), and with them the one record of the song's loop.
struct RouteTimes {
    // The route follows a loop for ever, and a pass of it takes time.
    bool loops;
    std::uint32_t division;  // the song's timebase, the unit of the remainders
    // The last event written: a song that ends stops PLAYER_END_DELAY_MS
    // after it. For a loop that takes no time, the loop's own moment.
    StreamTime lastEvent;
    // Looping songs: when the route first reaches the loop's first block,
    // and when it makes its first and its second backward jump. Every pass
    // after the first lasts as long as the second, since the tempo it
    // starts with is the one the pass before ended with; the first may
    // differ, when the loop changes the tempo it begins with.
    StreamTime loopStart;
    StreamTime firstJump;
    StreamTime secondJump;
};

// Only while the song is loaded.
RouteTimes WalkRouteTimes(const SongImage& song, std::uint32_t bufferSize);

// The moment of the n-th backward jump (n from 1: the intro and n passes of
// the loop) of a looping route. Saturates at UINT64_MAX microseconds.
StreamTime RouteJumpTime(const RouteTimes& times, std::uint32_t n);

// How long the loop's first pass lasts, and each later one, in whole
// microseconds of the moments above.
inline std::uint64_t LoopFirstPassUs(const RouteTimes& times) { return times.firstJump.us - times.loopStart.us; }
inline std::uint64_t LoopPassUs(const RouteTimes& times) { return times.secondJump.us - times.firstJump.us; }

// The pass through the loop that `us` into the playback falls in, from 1
// (the intro counts with the first pass); 0 for a song that ends.
std::uint32_t LoopPassAt(const RouteTimes& times, std::uint64_t us);

// How many notes sound at once, on average over the intro and one pass of
// the loop (or the whole song): how dense the music is.
double AverageNotesSounding(const SongImage& song, std::uint32_t bufferSize);

// The same, of the one song as the one player packs it: only while a song
// is loaded and the player is initialised.
SongRoute WalkSongRoute();
RouteTimes WalkRouteTimes();
double AverageNotesSounding();
