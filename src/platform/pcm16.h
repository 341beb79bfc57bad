/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// A sample of full scale ±1 in 16 bits: rounded to the nearest step and
// clipped, the same way for every file format that stores integers and
// for librqv's 16-bit reads, so a FLAC holds the WAV's samples.
inline std::int16_t Pcm16Sample(float sample) {
    const float v = std::nearbyint(sample * 32767.0f);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}
