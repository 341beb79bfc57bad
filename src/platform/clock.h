/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// Milliseconds since some fixed moment; wraps after about 49.7 days.
struct ClockService {
    std::uint32_t (*tickCount)();
    void (*sleep)(std::uint32_t milliseconds);
};

std::uint32_t GetTickCount32();
void SleepMilliseconds(std::uint32_t milliseconds);

void SetClockService(const ClockService* service);
const ClockService& PlatformClockService();
