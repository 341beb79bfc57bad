/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "song/song.h"

#include <cstdint>
#include <optional>
#include <string>

// The catalogue's names of a song, in UTF-8; none when it does not know
// them. A row without a module type has an empty name for it: unknown, as
// for a song that is not in the catalogue at all.
struct SongNames {
    std::optional<std::string> game;
    std::optional<std::string> title;
    std::optional<std::string> type;
};

// Only while the song is loaded. Costs a CRC of the file, no walk of it.
SongNames FindSongNames(const SongImage& song);

// What --info --json and --scan tell of a loaded song, gathered once for
// every form that tells it.
struct SongFacts : SongNames {
    std::uint32_t size;
    std::uint32_t crc32;
    std::uint32_t timebase;
    std::uint32_t totalMs;  // one pass through the file: TOTALTIME
    std::uint32_t blocks;
    // The route falls into a loop it follows for ever; when that first
    // begins and how long its first pass lasts, timed as the device plays
    // the events (0 for a song that ends).
    bool loops;
    std::uint64_t loopStartUs;
    std::uint64_t loopLengthUs;
};

// Only while the song is loaded; the route as a player with buffers of
// `bufferSize` bytes packs it.
SongFacts GatherSongFacts(const SongImage& song, std::uint32_t bufferSize);

// "Game - Title", "Game", or "" when the catalogue has no game: the name
// of a song's MIDI file track.
std::string SongTrackName(const SongNames& names);
