/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cmath>
#include <numbers>

// The fade-out every output uses: a raised cosine from full level at
// `progress` 0 to silence at 1, without a step in level or slope at either
// end, and exactly 0 from the end on.
inline double FadeGain(double progress) {
    if (progress <= 0.0) return 1.0;
    if (progress >= 1.0) return 0.0;
    return 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
}
