// SPDX-License-Identifier: BSD-3-Clause
#include "forms/event_lines.h"

#include "base/stream_events.h"

#include <cinttypes>
#include <cstdio>

// Appends one event as a line of text, with its parameter bytes as hex pairs only when the word
// has the MEVT_F_LONG bit and there are bytes to write.
void AppendEventLine(std::string& out, std::uint64_t timeUs, std::uint32_t deltaTicks, std::uint32_t eventWord,
                     const std::uint8_t* parameters, std::uint32_t parameterBytes) {
    // The longest text is 20 + 1 + 10 + 1 + 8 characters, 41 bytes with the null.
    char line[64];
    (void)std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, timeUs, deltaTicks, eventWord);
    out += line;
    if ((eventWord & MEVT_F_LONG) && parameters && parameterBytes) {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        out += ' ';
        for (std::uint32_t i = 0; i < parameterBytes; ++i) {
            out += DIGITS[parameters[i] >> 4];
            out += DIGITS[parameters[i] & 0x0F];
        }
    }
    out += '\n';
}
