/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/stream_engine.h"

// The clock live streams play on: the system's monotonic clock, with the
// engine's thread set up for exact waits. Its timer slack is lowered to
// 1 ns, so a wait ends when it is due rather than up to 50 µs later, and
// it asks for real-time scheduling (SCHED_FIFO at STREAM_THREAD_PRIORITY,
// below an audio server's threads) so that busy cores cannot delay it;
// where the system does not grant that, it runs without. It sleeps
// between events, waking as early as its recent wakes were late (15 to
// 300 µs) and looking at the clock for the rest.
// A process stopped (SIGSTOP, SIGTSTP's default) and continued later than
// a thread of it was due to wake is seen by that thread: the time stopped
// is left out of the clock from then on, and the engine silences what
// sounded before it goes on.
StreamClock PosixStreamClock();

// The same clock, for a front end that shows where the music is.
std::uint64_t StreamClockNowUs();
// A front end's thread woke when it was due, at `dueUs` of the clock (a
// timed wait that ran out): a stop it slept through counts as if a
// stream's thread had seen it. True when this saw a stop.
bool NoteStreamClockAwake(std::uint64_t dueUs);

inline constexpr int STREAM_THREAD_PRIORITY = 40;

// Whether the calling thread runs with real-time scheduling.
bool StreamThreadIsRealtime();
