/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>
#include <vector>

// The songs the command line names, in playing order: each word is a
// song, a folder (its RQV files in name order; with `recursive`, those of
// its folders too) or an M3U playlist (its entries, relative to its own
// folder; lines beginning with # are comments).
struct Playlist {
    std::vector<std::string> songs;
    // Folders without songs and lists that cannot be read, each said on
    // standard error already.
    int failures = 0;
};

Playlist ExpandPlaylist(const std::vector<std::string>& words, bool recursive);
