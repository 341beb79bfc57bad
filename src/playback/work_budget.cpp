// SPDX-License-Identifier: BSD-3-Clause
#include "playback/work_budget.h"

#include "playback/player.h"
#include "playback/route_layout.h"
#include "song/block_records.h"

#include <algorithm>
#include <limits>

namespace {

// Measures how many events and note-ons a song sends and in what time, and words a complaint when
// that exceeds the budget. CountSongWork fills a SongWork by walking the route, and WorkOverBudget
// then tests it. A looping song is walked through one pass and through two, and the difference
// stands for each later pass, so a long playback is calculated and not walked. Large products are
// formed in Wide and come back through Saturated. NO_TIME serves both as the largest 64-bit value
// and as an end time meaning no end.
constexpr std::uint64_t NO_TIME = std::numeric_limits<std::uint64_t>::max();

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Wide;
#else
// A target without 128-bit integers (32-bit Windows, whose program counts
// no work): the widest type there is, exact to 64 bits.
typedef long double Wide;
#endif

// Caps what does not fit, since a plain cast from 128 bits would drop the upper bits and make a
// huge count look small.
std::uint64_t Saturated(Wide value) { return value > NO_TIME ? NO_TIME : static_cast<std::uint64_t>(value); }

struct Count {
    std::uint64_t events = 0;
    std::uint64_t noteOns = 0;
};

// The records and note-ons of the route through `passes` passes.
Count CountRoute(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes) {
    const SongRoute route = WalkSongRoute(song, bufferSize);
    Count count;
    RouteClock clock = StartRouteClock(song.timebase);
    ForEachRouteBlock(song, route, passes, [&](std::int32_t block, std::uint32_t) {
        FollowBlock(clock, BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize,
                    [&count](const PackedRecord& record, const RouteClock&) {
                        ++count.events;
                        const std::uint32_t word = record.eventWord;
                        // A note-on with velocity 0 acts as a note-off, so it counts as an event
                        // but not as a note: 0x643C90 adds to noteOns, 0x003C90 does not.
                        if (!(word & MEVT_F_LONG) && EventType(word) == MEVT_SHORTMSG && (word & 0xF0u) == 0x90u &&
                            (word & 0x7F0000u) != 0) {
                            ++count.noteOns;
                        }
                    });
    });
    return count;
}

// A stream time in 1/division microseconds.
Wide Fine(const StreamTime& t, std::uint64_t division) { return static_cast<Wide>(t.us) * division + t.remainder; }

}  // namespace

SongWork CountSongWork(const SongImage& song, std::uint32_t bufferSize, const RouteTimes& times, std::uint64_t endUs) {
    if (!times.loops) {
        const Count all = CountRoute(song, bufferSize, 1);
        const std::uint64_t stopUs = times.lastEvent.us + std::uint64_t{PLAYER_END_DELAY_MS} * 1000u;
        // No loop: the pass counts are 0 and its time and division 1, so the loop's rates come to
        // 0 and the divisor stays valid.
        return {all.events, all.noteOns, stopUs, 0, 0, 1, 1};
    }
    const Count first = CountRoute(song, bufferSize, 1);
    const Count two = CountRoute(song, bufferSize, 2);
    // If one pass through gives 500 events and two give 800, a pass adds 300 and the intro
    // accounts for the other 200.
    const Count pass{two.events - first.events, two.noteOns - first.noteOns};
    const std::uint64_t division = times.division ? times.division : 1;
    // Kept in 1/division microseconds so that the remainders count. At least 1, because it is a
    // divisor below.
    const Wide passFine = std::max<Wide>(Fine(times.secondJump, division) - Fine(times.firstJump, division), 1);
    SongWork work{first.events, first.noteOns, std::max<std::uint64_t>(times.firstJump.us, 1),
                  pass.events,  pass.noteOns,  Saturated(passFine),
                  division};
    // With no end, the totals stay those of the intro and first pass, and the loop is judged by
    // its rate alone.
    if (endUs == NO_TIME) return work;
    // The passes after the first begun before the end.
    const Wide endFine = static_cast<Wide>(endUs) * division;
    const Wide firstJump = Fine(times.firstJump, division);
    // Integer division rounds up here, so a pass begun counts in full. With the first jump at 10,
    // a pass of 4 and the end at 15, (5 + 3) / 4 gives 2 passes, begun at 10 and 14; with the end
    // at 14 it gives 1.
    const Wide later = endFine > firstJump ? (endFine - firstJump + passFine - 1) / passFine : 0;
    work.events = Saturated(first.events + later * pass.events);
    work.noteOns = Saturated(first.noteOns + later * pass.noteOns);
    // The first pass is counted whole even when the end falls inside it, so the time must not be
    // shorter than that pass.
    work.us = std::max(endUs, work.us);
    return work;
}

namespace {

// Whether `n` in `fineUs` / `division` microseconds is more than `rate` a
// second.
bool OverRate(std::uint64_t n, std::uint64_t fineUs, std::uint64_t division, std::uint64_t rate) {
    // Multiplied across instead of divided, so no fraction is lost; a rate exactly at the limit
    // passes. For 3000 events in 500000 microseconds, division 1 and rate 5000, 3000000000 exceeds
    // 2500000000.
    return static_cast<Wide>(n) * 1'000'000u * division > static_cast<Wide>(rate) * std::max<std::uint64_t>(fineUs, 1);
}

std::uint64_t PerSecond(std::uint64_t n, std::uint64_t fineUs, std::uint64_t division) {
    return Saturated(static_cast<Wide>(n) * 1'000'000u * division / std::max<std::uint64_t>(fineUs, 1));
}

}  // namespace

std::string WorkOverBudget(const SongWork& work) {
    const std::string over = "too much work: the song sends ";
    if (work.events > WORK_EVENTS_TOTAL) {
        return over + std::to_string(work.events) + " events, more than " + std::to_string(WORK_EVENTS_TOTAL) +
               " in all";
    }
    const struct {
        std::uint64_t n, fineUs, division, rate;
        const char* what;
        const char* where;
    } rates[] = {
        {work.events, work.us, 1, WORK_EVENTS_PER_SECOND, " events a second", ""},
        {work.noteOns, work.us, 1, WORK_NOTE_ONS_PER_SECOND, " notes a second", ""},
        {work.passEvents, work.passFineUs, work.division, WORK_EVENTS_PER_SECOND, " events a second", " in its loop"},
        {work.passNoteOns, work.passFineUs, work.division, WORK_NOTE_ONS_PER_SECOND, " notes a second", " in its loop"},
    };
    for (const auto& r : rates) {
        if (OverRate(r.n, r.fineUs, r.division, r.rate)) {
            return over + std::to_string(PerSecond(r.n, r.fineUs, r.division)) + r.what + r.where + ", more than " +
                   std::to_string(r.rate);
        }
    }
    // An empty answer means that the work is within the budget.
    return {};
}
