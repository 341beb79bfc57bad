// SPDX-License-Identifier: BSD-3-Clause
#include "cli/text.h"

#include <cstdint>

namespace {

// The length of the UTF-8 sequence at `at` that encodes a character a
// terminal shows as text, or 0.
std::size_t ShowableSequence(const std::string& s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7F) return 1;
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    // The caller keeps `at` below the size, so the subtraction cannot wrap; a sequence cut off by
    // the end of the name is refused.
    if (length == 0 || s.size() - at < length) return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
    // E3 81 82 starts as 3 and ends as 0x3042.
    std::uint32_t code = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3Fu);
    }
    // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF || code < 0xA0) return 0;
    return length;
}

}  // namespace

std::string ShownName(const std::string& name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        if (std::size_t n = ShowableSequence(name, at)) {
            shown.append(name, at, n);
            at += n;
            continue;
        }
        static constexpr char HEX[] = "0123456789ABCDEF";
        // One byte is escaped and the scan resumes at the next, so the rest of a refused sequence
        // is judged afresh: C2 85, a C1 control, is shown as \xC2\x85.
        const auto b = static_cast<unsigned char>(name[at++]);
        shown += {'\\', 'x', HEX[b >> 4], HEX[b & 0xF]};
    }
    return shown;
}
