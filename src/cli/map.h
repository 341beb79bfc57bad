/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <atomic>
#include <string>

// The song's map (see --map) written to outPath, an SVG when its name ends
// in .svg, else a PNG: 0, or the exit status after one line on standard
// error saying why. `cancel` (may be null), once set from another thread,
// ends the drawing early with 1 and nothing written or said. Any thread.
int WriteSongMap(const char* path, const std::string& outPath, bool force, const std::atomic<bool>* cancel);
