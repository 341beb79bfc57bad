/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// The sound font the synthesizer loads: `chosen` when one was given, else
// the first General MIDI font of the system's that exists; empty when
// there is none.
std::string FindSoundFont(const std::string& chosen);

// The system's fonts, in the order they are tried.
extern const char* const systemSoundFonts[3];
