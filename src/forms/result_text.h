/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>

#include "result_code.h"

// The reason each result code stands for, in the words every front end
// prints ("the file does not exist"); "failed" for any other number.
const char* ResultCodeText(ResultCode code);

// The MIDI stream plays timebases of 1 to 0x7FFF ticks a quarter note; of
// another, why it refuses the song, in the words every front end uses.
inline bool StreamTakesTimebase(std::uint32_t timebase) { return timebase != 0 && timebase <= 0x7FFF; }
std::string StreamRefusalText(std::uint32_t timebase);
