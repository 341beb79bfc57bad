/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/clock.h"
#include "platform/stream_engine.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Time that passes only when something waits for it: an engine waiting
// for an event's moment, or a sleep, moves it on at once. Streams on it
// play as fast as they can be computed, with exact times.
struct VirtualClock {
    std::mutex m;
    std::condition_variable gate;
    std::uint64_t nowUs = 0;
    // Tests can hold sleeps open: a sleep then waits (in real time) until
    // it is let through, and only then moves the clock on, to the moment it
    // was due from its start.
    bool holdSleeps = false;
    int sleepsHeld = 0;
    int sleepsLetThrough = 0;
};

std::uint64_t VirtualClockNowUs(VirtualClock* clock);
// Moves the clock on to `us`; never back.
void VirtualClockAdvanceTo(VirtualClock* clock, std::uint64_t us);
void VirtualClockAdvanceBy(VirtualClock* clock, std::uint64_t us);
// A sleep on the clock: `us` from now, held first while sleeps are held.
void VirtualClockSleep(VirtualClock* clock, std::uint64_t us);

void VirtualClockHoldSleeps(VirtualClock* clock, bool hold);
// Waits (in real time, at most timeoutMs) until a sleep is held; true
// when one is.
bool VirtualClockWaitForHeldSleep(VirtualClock* clock, int timeoutMs);
// Lets one held sleep (or the next one) through.
void VirtualClockLetSleepThrough(VirtualClock* clock);

// The clock for a stream engine.
StreamClock VirtualStreamClock(VirtualClock* clock);

// The clock service on a virtual clock (ticks are its milliseconds), so
// that the player's own waits pass in virtual time as well. One at a time.
const ClockService* InstallVirtualClockService(VirtualClock* clock);
void UninstallVirtualClockService();
