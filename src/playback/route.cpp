// SPDX-License-Identifier: BSD-3-Clause
#include "playback/route.h"

#include "playback/packer.h"
#include "playback/player.h"
#include "song/block_records.h"

#include <limits>
#include <vector>

SongRoute WalkSongRoute(const SongImage& song, std::uint32_t bufferSize) {
    const auto blockCount = static_cast<std::int32_t>(song.blockCount);
    // The next block depends on the current one alone, so the route either
    // reaches the end or comes back to a block it has seen: that block
    // begins the loop, and the one before it jumps back.
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    std::int32_t block = 0;
    std::int32_t previous = -1;
    bool sends = false;
    while (block < blockCount && !seen[static_cast<std::size_t>(block)]) {
        seen[static_cast<std::size_t>(block)] = true;
        sends = sends || BlockWritesEvents(song, bufferSize, block);
        previous = block;
        block = PlaybackNextBlock(song, block);
    }
    // A loop in which no time would pass is an end (PlaybackNextBlock), so
    // a loop reached here is one the packer follows for ever.
    if (block >= blockCount) return {sends, false, -1, -1};
    return {sends, true, block, previous};
}

// --- The route in time -------------------------------------------------

namespace {

constexpr std::uint64_t TIME_MAX = std::numeric_limits<std::uint64_t>::max();

bool SameTime(StreamTime a, StreamTime b) { return a.us == b.us && a.remainder == b.remainder; }

std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) { return b > TIME_MAX - a ? TIME_MAX : a + b; }

}  // namespace

RouteTimes WalkRouteTimes(const SongImage& song, std::uint32_t bufferSize) {
    const SongRoute route = WalkSongRoute(song, bufferSize);
    RouteClock clock = StartRouteClock(song.timebase);
    RouteTimes times{};
    times.division = song.timebase;
    // A song that ends is walked to its end; one that loops to its second
    // jump.
    ForEachRouteBlock(song, route, 2, [&](std::int32_t block, std::uint32_t pass) {
        if (block == route.loopFirstBlock && pass == 1) times.loopStart = RouteClockNow(clock);
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize);
        if (block == route.loopLastBlock) (pass == 1 ? times.firstJump : times.secondJump) = RouteClockNow(clock);
    });
    times.lastEvent = clock.last;
    // A loop in which no time passes cannot be followed: it ends the song.
    times.loops = route.loops && !SameTime(times.firstJump, times.secondJump);
    return times;
}

StreamTime RouteJumpTime(const RouteTimes& times, std::uint32_t n) {
    if (n <= 1) return times.firstJump;
    const std::uint64_t division = times.division ? times.division : 1;
    const StreamTime a = times.firstJump;
    const StreamTime b = times.secondJump;
    // One pass: b - a, in whole microseconds and a remainder below division.
    const bool borrow = b.remainder < a.remainder;
    const std::uint64_t passUs = b.us - a.us - (borrow ? 1u : 0u);
    const std::uint64_t passRemainder = borrow ? b.remainder + division - a.remainder : b.remainder - a.remainder;
    const std::uint64_t k = n - 1u;
    // passRemainder < division ≤ 2^32 and k < 2^32: the product fits.
    const std::uint64_t remainders = passRemainder * k;
    std::uint64_t us = passUs != 0 && k > TIME_MAX / passUs ? TIME_MAX : passUs * k;
    us = AddSaturating(us, remainders / division);
    std::uint64_t remainder = a.remainder + remainders % division;
    us = AddSaturating(AddSaturating(us, a.us), remainder / division);
    return {us, us == TIME_MAX ? 0 : remainder % division};
}

std::uint32_t LoopPassAt(const RouteTimes& times, std::uint64_t us) {
    if (!times.loops) return 0;
    const std::uint64_t passUs = LoopPassUs(times);
    if (us < times.firstJump.us || passUs == 0) return 1;
    std::uint64_t later = (us - times.firstJump.us) / passUs;
    return later >= 0xFFFFFFFDu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(later) + 2;
}

double AverageNotesSounding(const SongImage& song, std::uint32_t bufferSize) {
    // The notes written: when each sounding one began (NO_NOTE when it does
    // not sound), and how long those that ended sounded, added up.
    constexpr std::uint64_t NO_NOTE = TIME_MAX;
    std::vector<std::uint64_t> noteStarts(std::size_t{16} * 128, NO_NOTE);
    std::uint64_t noteUs = 0;
    auto note = [&](const PackedRecord& r, const RouteClock& clock) {
        if (EventType(r.eventWord) != MEVT_SHORTMSG) return;
        const std::uint32_t message = EventParameter(r.eventWord);
        const std::uint32_t status = message & 0xF0u;
        if (status != 0x80 && status != 0x90) return;
        std::uint64_t& start = noteStarts[(message & 0x0Fu) * 128u + ((message >> 8) & 0x7Fu)];
        if (start != NO_NOTE) noteUs += clock.last.us - start;
        start = status == 0x90 && (message & 0x7F0000u) ? clock.last.us : NO_NOTE;
    };
    RouteClock clock = StartRouteClock(song.timebase);
    ForEachRouteBlock(song, WalkSongRoute(song, bufferSize), 1, [&](std::int32_t block, std::uint32_t) {
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize, note);
    });
    const std::uint64_t end = RouteClockNow(clock).us;
    for (std::uint64_t start : noteStarts) {
        if (start != NO_NOTE) noteUs += end - start;
    }
    return end ? static_cast<double>(noteUs) / static_cast<double>(end) : 0.0;
}

SongRoute WalkSongRoute() { return WalkSongRoute(songImage, playerState.bufferSize); }
RouteTimes WalkRouteTimes() { return WalkRouteTimes(songImage, playerState.bufferSize); }
double AverageNotesSounding() { return AverageNotesSounding(songImage, playerState.bufferSize); }
