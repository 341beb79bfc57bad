// SPDX-License-Identifier: BSD-3-Clause
#include "platform/clock.h"

#include <windows.h>

namespace {
// Provides the clock service from the system's Sleep and its millisecond tick count, which wraps
// after about 49.7 days.
std::uint32_t Win32TickCount() { return GetTickCount(); }
void Win32Sleep(std::uint32_t milliseconds) { Sleep(milliseconds); }
const ClockService win32Clock{Win32TickCount, Win32Sleep};
}  // namespace

const ClockService& PlatformClockService() { return win32Clock; }
