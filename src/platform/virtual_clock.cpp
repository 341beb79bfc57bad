// SPDX-License-Identifier: BSD-3-Clause
#include "platform/virtual_clock.h"

#include <atomic>
#include <chrono>

namespace {

// Keeps a simulated time in microseconds that moves only when a caller advances it, waits for a
// deadline or sleeps. The clock's mutex guards the time and the sleep counters, and its gate wakes
// both held sleeps and whoever waits for one. The stream clock carries its VirtualClock as the
// context, while the clock service's functions take no context and reach theirs through
// serviceClock.
std::uint64_t VirtualNow(void* context) { return VirtualClockNowUs(static_cast<VirtualClock*>(context)); }

// Waiting for a deadline is just moving the clock there, so the condition variable and the
// caller's lock go unused.
void VirtualWaitUntil(void* context, std::uint64_t deadlineUs, std::condition_variable&,
                      std::unique_lock<std::mutex>&) {
    VirtualClockAdvanceTo(static_cast<VirtualClock*>(context), deadlineUs);
}

std::atomic<VirtualClock*> serviceClock{nullptr};

std::uint32_t VirtualTickCount() {
    VirtualClock* clock = serviceClock.load();
    // Whole milliseconds, rounded down (1999 us reads as 1), wrapping at 32 bits.
    return clock ? static_cast<std::uint32_t>(VirtualClockNowUs(clock) / 1000u) : 0;
}

void VirtualSleep(std::uint32_t milliseconds) {
    if (VirtualClock* clock = serviceClock.load())
        VirtualClockSleep(clock, static_cast<std::uint64_t>(milliseconds) * 1000u);
}

const ClockService virtualClockService{VirtualTickCount, VirtualSleep};

}  // namespace

std::uint64_t VirtualClockNowUs(VirtualClock* clock) {
    std::lock_guard<std::mutex> lock(clock->m);
    return clock->nowUs;
}

void VirtualClockAdvanceTo(VirtualClock* clock, std::uint64_t us) {
    std::lock_guard<std::mutex> lock(clock->m);
    if (us > clock->nowUs) clock->nowUs = us;
}

void VirtualClockAdvanceBy(VirtualClock* clock, std::uint64_t us) {
    std::lock_guard<std::mutex> lock(clock->m);
    clock->nowUs += us;
}

void VirtualClockSleep(VirtualClock* clock, std::uint64_t us) {
    std::unique_lock<std::mutex> lock(clock->m);
    // Fixed before any hold: a sleep of 500 begun at 1000 is due at 1500, and if the clock reaches
    // 2000 meanwhile it stays there.
    std::uint64_t due = clock->nowUs + us;
    if (clock->holdSleeps) {
        ++clock->sleepsHeld;
        clock->gate.notify_all();
        clock->gate.wait(lock, [clock] { return clock->sleepsLetThrough > 0 || !clock->holdSleeps; });
        // When the end of the hold woke this sleep there may be no permit to use up, and the count
        // must not go below 0.
        if (clock->sleepsLetThrough > 0) --clock->sleepsLetThrough;
        --clock->sleepsHeld;
    }
    if (due > clock->nowUs) clock->nowUs = due;
}

void VirtualClockHoldSleeps(VirtualClock* clock, bool hold) {
    std::lock_guard<std::mutex> lock(clock->m);
    clock->holdSleeps = hold;
    clock->sleepsLetThrough = 0;
    clock->gate.notify_all();
}

bool VirtualClockWaitForHeldSleep(VirtualClock* clock, int timeoutMs) {
    std::unique_lock<std::mutex> lock(clock->m);
    // A sleep let through counts as held until its thread wakes, so permits are set against it:
    // one held and one permit is no held sleep.
    return clock->gate.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [clock] { return clock->sleepsHeld > clock->sleepsLetThrough; });
}

void VirtualClockLetSleepThrough(VirtualClock* clock) {
    std::lock_guard<std::mutex> lock(clock->m);
    ++clock->sleepsLetThrough;
    clock->gate.notify_all();
}

StreamClock VirtualStreamClock(VirtualClock* clock) { return {clock, VirtualNow, VirtualWaitUntil, nullptr}; }

const ClockService* InstallVirtualClockService(VirtualClock* clock) {
    // Set before the service goes in, so that the first call through it finds the clock.
    serviceClock.store(clock);
    SetClockService(&virtualClockService);
    return &virtualClockService;
}

void UninstallVirtualClockService() {
    SetClockService(nullptr);
    serviceClock.store(nullptr);
}
