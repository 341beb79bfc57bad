/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "rqv/rqv.h"

#include <nlohmann/json.hpp>

#include <string>

// What --info --json and --scan tell of a song file.

// An opened song: path, size, crc32 (8 hex digits), timebase, totalMs (as
// TOTALTIME), blocks, loops, loopStartMs and loopLengthMs (null when it
// ends), game, title and type (null when the catalogue has none).
nlohmann::ordered_json SongJson(const std::string& path, const rqv_info& info);
// A file that did not load: path and error {code "0x23", message}.
nlohmann::ordered_json FailedSongJson(const std::string& path, int code);
// The file at `path` opened through the library and told as one of the
// two; `told` says whether it was the first.
nlohmann::ordered_json SongFileJson(const std::string& path, bool* told);

// One line of UTF-8 text; bytes of a path that are not UTF-8 become
// U+FFFD.
std::string JsonLine(const nlohmann::ordered_json& value);
