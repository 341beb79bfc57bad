// SPDX-License-Identifier: BSD-3-Clause
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace {
std::uint32_t PosixTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Summed in 64 bits, then cut to 32, so it wraps cleanly; 2 s and 5000000 ns give 2005.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}
void PosixSleep(std::uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in ts, so the loop waits only for the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}
const ClockService posixClock{PosixTickCount, PosixSleep};
}  // namespace

const ClockService& PlatformClockService() { return posixClock; }
