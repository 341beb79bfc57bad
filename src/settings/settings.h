/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>

// The settings file "DURIZAZ.INI" beside the executable, moved to and from
// `appState`.

inline constexpr char SETTINGS_FILE_NAME[] = "DURIZAZ.INI";

// Writes into `directory` the directory part of the command line's first
// token, with its trailing backslash, or the empty text; also the empty
// text when that directory and its terminator would not fit in `capacity`.
void ExeDirectoryFromCommandLine(char* directory, std::size_t capacity, const char* commandLine);

// Builds `iniPath` from the command line (as GetCommandLineA gives it), or
// from the executable's own path when its first token names no folder, and
// reads the file into `appState`. Returns 1.
std::int32_t LoadSettings(const char* commandLine);
// Writes `appState` into the file named by `iniPath`. Returns 1.
std::int32_t SaveSettings();
