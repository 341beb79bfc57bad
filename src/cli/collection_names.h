/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The names of a collection's files, made from --name's pattern: the
// fields {name}, {game}, {title} and {n} filled in, the result made safe
// as one file name in the output folder.

struct SongNameFields {
    std::string name;  // the song's file name without its extension
    std::string game;  // the catalogue's, UTF-8; empty when it does not know the song
    std::string title;
    std::uint32_t n = 1;      // the song's place in the list, from 1
    std::uint32_t count = 1;  // the list's length, which sets {n}'s digits
};

// Why `pattern` makes no file name (a field it does not know, a brace
// left open, a /), or none.
std::optional<std::string> CheckNamePattern(const std::string& pattern);

// The song's file name: the pattern filled in, then made safe.
std::string CollectionFileName(const std::string& pattern, const SongNameFields& fields);

// `name` as one name in a folder: / and control characters become _, and
// so does a leading . (no hidden file, no "." or ".."); an empty name is
// "_"; one longer than a folder entry takes is shortened before its
// ending, at a character's boundary.
std::string SafeFileName(const std::string& name);

// "01.wav" to "wav": the ending that chooses the format, lowercase; empty
// when there is none.
std::string NameEnding(const std::string& name);
