/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// The audio frame a stream time falls in at `rate` frames a second,
// rounded down. UINT64_MAX (no time) stays so; nothing else reaches it.
inline std::uint64_t FrameAtUs(std::uint64_t us, std::uint32_t rate) {
    constexpr std::uint64_t NONE = ~std::uint64_t{0};
    if (us == NONE) return NONE;
    __extension__ typedef unsigned __int128 Wide;
    const Wide frames = static_cast<Wide>(us) * rate / 1'000'000u;
    return frames >= NONE ? NONE - 1 : static_cast<std::uint64_t>(frames);
}
