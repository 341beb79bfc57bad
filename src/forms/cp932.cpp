// SPDX-License-Identifier: BSD-3-Clause
#include "forms/cp932.h"

namespace {

// Converts null-terminated code page 932 text to UTF-8, one character per turn of the loop: ASCII
// is copied, half-width katakana are computed, and a lead and trail byte together look up a 16-bit
// code point, for which three UTF-8 bytes are enough.
void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The row of a lead byte in the table; -1 for a byte that leads none.
int LeadRow(std::uint8_t b) {
    // The two lead ranges share one run of rows: 0x9F gives 30, 0xE0 gives 31 and 0xFC gives 59,
    // the last.
    if (b >= 0x81 && b <= 0x9F) return b - 0x81;
    if (b >= 0xE0 && b <= 0xFC) return b - 0xE0 + 31;
    return -1;
}

}  // namespace

std::string Cp932ToUtf8(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const auto b = static_cast<std::uint8_t>(*p);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        if (b >= 0xA1 && b <= 0xDF) {  // half-width katakana
            AppendUtf8(out, 0xFF61u + (b - 0xA1u));
            continue;
        }
        const int row = LeadRow(b);
        // After the last character this reads the terminating null, which is below 0x40 and so
        // never taken as a trail byte.
        const auto trail = static_cast<std::uint8_t>(p[1]);
        if (row >= 0 && trail >= 0x40 && trail <= 0xFC) {
            if (const std::uint16_t c = CP932_DOUBLE_BYTE[row * 189 + (trail - 0x40)]) {
                AppendUtf8(out, c);
                ++p;
                continue;
            }
        }
        out.push_back('?');
    }
    return out;
}
