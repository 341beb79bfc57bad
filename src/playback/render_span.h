/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "playback/route.h"

#include <cstdint>
#include <limits>

// What part of a song's route a rendering holds, in stream time from the
// start: a song that ends, up to where the player stops it and the
// release after; a looping one, its intro and a number of passes of its
// loop, then a fade with the song going on under it; and a cut, when a
// limit comes first.

inline constexpr std::uint64_t SPAN_NO_TIME = std::numeric_limits<std::uint64_t>::max();
// A cut, and a fade too short to hear, fade out over this long.
inline constexpr std::uint64_t SPAN_CUT_FADE_US = 20'000;
// A rendering that would play its loop more often than this has a loop
// that passes in next to no time: it would take hours and sound like
// nothing.
inline constexpr std::uint64_t SPAN_MAX_LOOP_PASSES = 10'000'000;

struct RenderSpan {
    // Where the rendering ends: a fade's end or a cut. SPAN_NO_TIME: where
    // the song ends, its release included.
    std::uint64_t endUs;
    // The end is a cut (or a fade too short to be one), with a fade of
    // SPAN_CUT_FADE_US.
    bool endIsCut;
    // Where the fade begins; SPAN_NO_TIME for none.
    std::uint64_t fadeStartUs;
    // A song that ends: when the player stops it, PLAYER_END_DELAY_MS
    // after its last event (the release follows). SPAN_NO_TIME for a
    // looping song.
    std::uint64_t stopUs;
};

// `loops` passes (from 1) and a fade of `fadeUs`, all cut at `maxUs`
// (SPAN_NO_TIME: no limit).
RenderSpan PlanRenderSpan(const RouteTimes& times, std::uint32_t loops, std::uint64_t fadeUs, std::uint64_t maxUs);

// Whether the span plays a looping song's loop more than
// SPAN_MAX_LOOP_PASSES times, counted in whole microseconds of a pass as
// rqvplay has always counted, and exactly, so that a pass shorter than a
// microsecond counts too.
bool SpanPlaysLoopTooOften(const RouteTimes& times, const RenderSpan& span);
