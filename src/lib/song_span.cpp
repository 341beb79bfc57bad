// SPDX-License-Identifier: BSD-3-Clause
// How much of a song a rendering holds: worked out without a synthesizer,
// so that a build without one tells it too.
#include "lib/song_rendering.h"

#include "platform/posix/frames.h"
#include "playback/work_budget.h"
#include "rqv/rqv.h"

#include <algorithm>
#include <cmath>

namespace {

// A release after the player's stop lasts at most this long.
constexpr std::uint64_t RELEASE_MAX_US = 5'000'000;

// Both bounds are allowed; NaN and the infinities are refused, which the rounding in
// SpanOfSettings relies on.
bool InRange(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

bool PlayingSettingsValid(std::uint32_t loops, double fadeSeconds) {
    return ((loops >= 1 && loops <= 1000) || loops == RENDER_LOOPS_FOREVER) && InRange(fadeSeconds, 0, 3600);
}

LoopPointFrames LoopPointsOf(const RouteTimes& times, std::uint32_t rate) {
    return {FrameAtUs(times.loopStart.us, rate), FrameAtUs(times.firstJump.us, rate),
            FrameAtUs(times.secondJump.us, rate)};
}

// Loop points are tested first because they override loops, fade and limit alike. A song without a
// loop always falls through to the last line.
RenderSpan SpanOfSettings(const RouteTimes& times, const RenderSettings& settings) {
    if (times.loops && settings.loopPoints) return {times.secondJump.us, false, SPAN_NO_TIME, SPAN_NO_TIME};
    if (times.loops && settings.loops == RENDER_LOOPS_FOREVER) {
        // For ever, unless a limit cuts it.
        return {settings.maxUs, settings.maxUs != SPAN_NO_TIME, SPAN_NO_TIME, SPAN_NO_TIME};
    }
    // Settings must have passed PlayingSettingsValid: a negative or non-finite fade would not
    // survive the cast. 8.0 seconds gives 8000000; the longest fade, 3600 seconds, needs more than
    // 32 bits.
    const auto fadeUs = static_cast<std::uint64_t>(std::llround(settings.fadeSeconds * 1e6));
    // Only a song without a loop gets here with RENDER_LOOPS_FOREVER; 1 keeps the marker from
    // being taken as a number of passes.
    return PlanRenderSpan(times, settings.loops == RENDER_LOOPS_FOREVER ? 1 : settings.loops, fadeUs, settings.maxUs);
}

int PlanSongSpan(const SongImage& song, std::uint32_t bufferSize, const RenderSettings& settings, RouteTimes* times,
                 RenderSpan* span, std::string* why) {
    if (settings.rate < 8000 || settings.rate > 96000 || !PlayingSettingsValid(settings.loops, settings.fadeSeconds) ||
        !InRange(settings.gain, 0, 10)) {
        // Returns before `times`, `span` or `why` is written; RQV_ERROR_TOO_LONG below leaves the
        // first two filled.
        return RQV_ERROR_INVALID_ARGUMENT;
    }
    *times = WalkRouteTimes(song, bufferSize);
    *span = SpanOfSettings(*times, settings);
    std::string refusal = WorkOverBudget(CountSongWork(song, bufferSize, *times, span->endUs));
    // Asked only when the budget raised no objection, so its reason is kept, and only of a span
    // that has an end.
    if (refusal.empty() && span->endUs != SPAN_NO_TIME && SpanPlaysLoopTooOften(*times, *span)) {
        refusal = "a pass of its loop is too short to be played that long";
    }
    if (refusal.empty()) return RQV_OK;
    if (why) *why = refusal;
    return RQV_ERROR_TOO_LONG;
}

void SpanFrames(const RouteTimes& times, const RenderSpan& span, const RenderSettings& settings, std::uint64_t* frames,
                std::uint64_t* framesAtMost) {
    const std::uint32_t rate = settings.rate;
    if (times.loops && settings.loopPoints) {
        // With start 100, first 500 and second 900, the reader gets 100 + 400 = 500 frames.
        const LoopPointFrames loop = LoopPointsOf(times, rate);
        *frames = *framesAtMost = loop.start + (loop.second - loop.first);
        return;
    }
    if (times.loops) {
        *frames = *framesAtMost = FrameAtUs(span.endUs, rate);
        return;
    }
    // A limit cuts the song, and its release.
    const std::uint64_t limit = FrameAtUs(span.endUs, rate);
    // With the stop at 60 s and the limit at 62 s, `frames` covers 60 s and `framesAtMost` 62 s,
    // not 65; a limit at 50 s makes both 50 s.
    const std::uint64_t stop = FrameAtUs(span.stopUs, rate);
    *frames = std::min(stop, limit);
    *framesAtMost = std::min(stop + FrameAtUs(RELEASE_MAX_US, rate), limit);
}
