/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// Every operation of the song and playback code answers 0 or one of these.
// The high digit groups the failures: file and memory, song, MIDI device.
using ResultCode = std::int32_t;

inline constexpr ResultCode RESULT_OK = 0;
inline constexpr ResultCode RESULT_PLAYING = 1;
inline constexpr ResultCode RESULT_FILE_NOT_FOUND = 0x11;
inline constexpr ResultCode RESULT_OUT_OF_MEMORY = 0x12;
inline constexpr ResultCode RESULT_FILE_ERROR = 0x13;
inline constexpr ResultCode RESULT_NOT_LOADED = 0x21;
inline constexpr ResultCode RESULT_NOT_RQV = 0x22;
inline constexpr ResultCode RESULT_BAD_RQV = 0x23;
inline constexpr ResultCode RESULT_DEVICE_BUSY = 0x31;
inline constexpr ResultCode RESULT_DEVICE_ERROR = 0x32;
// Playing the song would ask more work than the budget allows
// (playback/work_budget.h); librqv's RQV_ERROR_TOO_LONG.
inline constexpr ResultCode RESULT_TOO_MUCH_WORK = 0x44;

// StopPlayback's answer when nothing was playing; it has no message.
inline constexpr ResultCode RESULT_NOT_PLAYING = 2;
