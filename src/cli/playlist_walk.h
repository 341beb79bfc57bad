/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The order a list of songs is played in, as the listener steps through
// it: no playing, no files, so that it can be followed case by case.

// How one song's playback came to an end.
enum class SongEnd { Ended, Next, Previous, Quit, Failed };

struct PlaylistWalk {
    std::uint32_t count = 0;
    bool repeat = false;  // past either end of the list is its other end
    // A song that failed is said once and then passed over in either
    // direction.
    std::vector<bool> failed;
    std::uint32_t failures = 0;
    // The song at hand; before the first or after the last while it steps
    // past an end.
    std::int64_t at = 0;
    int step = 1;  // the direction the listener last went
    bool quit = false;
};

PlaylistWalk BeginPlaylistWalk(std::uint32_t count, bool repeat);

// The song to play now (from 0), passing over those that failed; none
// once the list is done.
std::optional<std::uint32_t> SongToPlay(PlaylistWalk* walk);

// After the song SongToPlay gave has come to `end`.
void StepPlaylist(PlaylistWalk* walk, SongEnd end);
