/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "result_code.h"

#include <cstdint>

// For the form still on the Windows program's one song and player (the
// single render), until it moves onto the library.

// Initialises the player and loads `path`. 0, or the exit status after
// saying why not (the player is shut down then).
int LoadSongOrFail(const char* path);
// A failed open of the output: the output's own reason where it gave one,
// else the code's text for `path`.
int FailOpen(const char* path, ResultCode code);
// With the song loaded: refuses it, shutting the player down, when
// playing it up to `endUs` (UINT64_MAX: for ever, or to a song's end)
// asks more work than the budget; 0 when it does not.
int RefuseOverBudget(const char* path, std::uint64_t endUs);
