/*
 * Turns the loop's start and the route's first two backward jumps into pass lengths, and finds the
 * pass at a given moment from them.
 */
#include "playback/timeline.h"

#include "playback/route.h"

SongTimeline ComputeSongTimeline() {
    // The route's own times: where the loop begins, and its first and
    // second backward jumps.
    const RouteTimes times = WalkRouteTimes();
    SongTimeline t{};
    if (!times.loops) {
        t.endUs = times.lastEvent.us;
        return t;
    }
    t.loops = true;
    t.loopStartUs = times.loopStart.us;
    t.firstPassUs = times.firstJump.us - times.loopStart.us;
    t.passUs = times.secondJump.us - times.firstJump.us;
    return t;
}

std::uint32_t LoopPassAt(const SongTimeline& t, std::uint64_t us) {
    if (!t.loops) return 0;
    std::uint64_t secondStarts = t.loopStartUs + t.firstPassUs;
    if (us < secondStarts || t.passUs == 0) return 1;
    std::uint64_t later = (us - secondStarts) / t.passUs;
    // With the second pass starting at 10 s and passes of 4 s, 19 s gives later = 2, so pass 4.
    return later >= 0xFFFFFFFDu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(later) + 2;
}
