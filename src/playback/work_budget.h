/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "playback/route.h"
#include "song/song.h"

#include <cstdint>
#include <string>

// The one bound on the work a song asks for, in every form that plays it
// (render, events, export, map, live play): counted in the events the
// device receives, not in loop passes, so that a loop of next to no time
// or one of thousands of events at one moment is refused before it
// starts, with one message everywhere. The demo songs send under 100
// events a second and long converted songs a few thousand.

// On average over what is played: events a second of output, and
// note-ons a second among them; and events in all.
inline constexpr std::uint64_t WORK_EVENTS_PER_SECOND = 200'000;
inline constexpr std::uint64_t WORK_NOTE_ONS_PER_SECOND = 50'000;
inline constexpr std::uint64_t WORK_EVENTS_TOTAL = 1'000'000'000;

struct SongWork {
    std::uint64_t events;
    std::uint64_t noteOns;
    std::uint64_t us;  // of output they are spread over
    // A looping song's loop on its own: what one pass after the first
    // sends, in how long (in 1/division microseconds), so that a loop of
    // next to no time is refused however few passes are asked.
    std::uint64_t passEvents;
    std::uint64_t passNoteOns;
    std::uint64_t passFineUs;
    std::uint64_t division;
};

// What playing the route up to `endUs` asks: a looping song, its intro
// and first pass, and the passes begun by then (UINT64_MAX: for ever, the
// loop's own rate alone); a song that ends, all of it. Judged over no less
// than the whole song or its first pass, so that a short window of a song
// is not taken for a dense one. Only while the song is loaded.
SongWork CountSongWork(const SongImage& song, std::uint32_t bufferSize, const RouteTimes& times, std::uint64_t endUs);

// Empty when the work is within the budget; else why not, as every form
// says it ("too much work: ...").
std::string WorkOverBudget(const SongWork& work);
