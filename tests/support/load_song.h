/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <vector>

// Loads the bytes as the current song through a file in a temporary
// folder; answers LoadSong's answer.
int LoadSongBytes(const std::vector<std::uint8_t>& bytes);
