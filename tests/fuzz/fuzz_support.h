/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "result_code.h"

#include <cstddef>
#include <cstdint>

// What the fuzz targets share. A broken promise aborts the run, so that
// libFuzzer keeps the input that broke it.
[[noreturn]] void FuzzFailure(const char* what, const char* file, int line);
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : FuzzFailure(#condition, __FILE__, __LINE__))

// Loads the bytes as the current song, through a file that lives in
// memory only; LoadSong's answer.
ResultCode LoadSongFromBytes(const std::uint8_t* data, std::size_t size);

// The loader's verdict on a file, worked out independently of it.
ResultCode ExpectedLoadResult(const std::uint8_t* data, std::size_t size);
