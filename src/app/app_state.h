/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>

// The one record of what the user chose and what outlives a single window
// message. Only the user-interface thread touches it.
struct AppState {
    void* instance;  // the program's own module (an HINSTANCE on Windows)
    char* lastPath;
    std::int32_t outputDevice;  // -1: the MIDI mapper
    char* openFileName;
    std::int32_t settingsDirty;
    char* iniPath;
    std::int32_t windowX;
    std::int32_t windowY;
};

// Each path buffer: 255 characters and the terminating zero.
inline constexpr std::size_t APP_PATH_SIZE = 256;

extern AppState appState;

// 0 on success, 1 when memory ran out (nothing is left taken then).
std::int32_t AppStateInit();
// Frees the three buffers; only after a successful AppStateInit. Returns 0.
std::int32_t AppStateRelease();
