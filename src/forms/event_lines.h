/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>

// One line of the event listing (--events): the time in microseconds, the
// delta ticks, the event word in 8 hex digits and a long event's bytes in
// hex, then a line end.
void AppendEventLine(std::string& out, std::uint64_t timeUs, std::uint32_t deltaTicks, std::uint32_t eventWord,
                     const std::uint8_t* parameters, std::uint32_t parameterBytes);
