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
StreamClock PosixStreamClock();

inline constexpr int STREAM_THREAD_PRIORITY = 40;

// Whether the calling thread runs with real-time scheduling.
bool StreamThreadIsRealtime();
