// SPDX-License-Identifier: BSD-3-Clause
#include "playback/render_span.h"

#include "playback/player.h"

#include <algorithm>

namespace {

// Works out where a rendering ends, from the route's jump times for a looping song or its last
// event otherwise, and tests whether that span repeats the loop too often. Sums stop at
// SPAN_NO_TIME, since a wrapped one would pass for an early moment.
std::uint64_t Add(std::uint64_t a, std::uint64_t b) { return b > SPAN_NO_TIME - a ? SPAN_NO_TIME : a + b; }

}  // namespace

RenderSpan PlanRenderSpan(const RouteTimes& times, std::uint32_t loops, std::uint64_t fadeUs, std::uint64_t maxUs) {
    RenderSpan span{SPAN_NO_TIME, false, SPAN_NO_TIME, SPAN_NO_TIME};
    if (times.loops) {
        const std::uint64_t jumpUs = RouteJumpTime(times, loops).us;
        const std::uint64_t fadeEnd = Add(jumpUs, fadeUs);
        span.fadeStartUs = jumpUs;
        span.endUs = std::min(fadeEnd, maxUs);
        // A jump at 60 s, a fade of 5 s and a limit of 62 s end at 62 s as a cut; a fade of 0
        // counts as one too.
        span.endIsCut = maxUs < fadeEnd || fadeEnd - jumpUs < SPAN_CUT_FADE_US;
        return span;
    }
    span.stopUs = Add(times.lastEvent.us, std::uint64_t{PLAYER_END_DELAY_MS} * 1000u);
    span.endUs = maxUs;
    span.endIsCut = maxUs != SPAN_NO_TIME;
    return span;
}

bool SpanPlaysLoopTooOften(const RouteTimes& times, const RenderSpan& span) {
    if (!times.loops) return false;
    const std::uint64_t passUs = times.secondJump.us - times.firstJump.us;
    if (span.endUs / std::max<std::uint64_t>(passUs, 1) > SPAN_MAX_LOOP_PASSES) return true;
    // Exactly: a pass of passUs and passRemainder / division microseconds,
    // played more than SPAN_MAX_LOOP_PASSES times in endUs when
    // endUs - MAX * passUs > MAX * passRemainder / division.
    const std::uint64_t division = times.division ? times.division : 1;
    // With division 480, jumps at 10 us remainder 400 and 12 us remainder 100 give a pass of 1 us
    // and 180/480.
    const bool borrow = times.secondJump.remainder < times.firstJump.remainder;
    const std::uint64_t wholeUs = passUs - (borrow ? 1u : 0u);
    const std::uint64_t remainder = (borrow ? division : 0u) + times.secondJump.remainder - times.firstJump.remainder;
    // Past this check the product below is at most endUs, so neither it nor the subtraction can
    // wrap.
    if (wholeUs > span.endUs / SPAN_MAX_LOOP_PASSES) return false;
    // remainder < division < 2^32, so the product fits.
    return span.endUs - SPAN_MAX_LOOP_PASSES * wholeUs > SPAN_MAX_LOOP_PASSES * remainder / division;
}
