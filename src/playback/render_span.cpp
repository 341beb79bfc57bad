#include "playback/render_span.h"

#include "playback/player.h"

#include <algorithm>

namespace {

__extension__ typedef unsigned __int128 Wide;

std::uint64_t Add(std::uint64_t a, std::uint64_t b) { return b > SPAN_NO_TIME - a ? SPAN_NO_TIME : a + b; }

}  // namespace

RenderSpan PlanRenderSpan(const RouteTimes& times, std::uint32_t loops, std::uint64_t fadeUs, std::uint64_t maxUs) {
    RenderSpan span{SPAN_NO_TIME, false, SPAN_NO_TIME, SPAN_NO_TIME};
    if (times.loops) {
        const std::uint64_t jumpUs = RouteJumpTime(times, loops).us;
        const std::uint64_t fadeEnd = Add(jumpUs, fadeUs);
        span.fadeStartUs = jumpUs;
        span.endUs = std::min(fadeEnd, maxUs);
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
    // The same in units of 1/division microsecond.
    const Wide division = times.division ? times.division : 1;
    const Wide pass = (static_cast<Wide>(times.secondJump.us) * division + times.secondJump.remainder) -
                      (static_cast<Wide>(times.firstJump.us) * division + times.firstJump.remainder);
    return static_cast<Wide>(span.endUs) * division > pass * SPAN_MAX_LOOP_PASSES;
}
