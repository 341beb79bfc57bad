#pragma once

#include "platform/clock.h"
#include "platform/stream_engine.h"

#include <cstdint>
#include <mutex>

// Time that passes only when something waits for it: an engine waiting
// for an event's moment, or a sleep, moves it on at once. Streams on it
// play as fast as they can be computed, with exact times.
struct VirtualClock {
    std::mutex m;
    std::uint64_t nowUs = 0;
};

std::uint64_t VirtualClockNowUs(VirtualClock* clock);
// Moves the clock on to `us`; never back.
void VirtualClockAdvanceTo(VirtualClock* clock, std::uint64_t us);
void VirtualClockAdvanceBy(VirtualClock* clock, std::uint64_t us);

// The clock for a stream engine.
StreamClock VirtualStreamClock(VirtualClock* clock);

// The clock service on a virtual clock (ticks are its milliseconds), so
// that the player's own waits pass in virtual time as well. One at a time.
const ClockService* InstallVirtualClockService(VirtualClock* clock);
void UninstallVirtualClockService();
