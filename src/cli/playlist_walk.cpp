// SPDX-License-Identifier: BSD-3-Clause
#include "cli/playlist_walk.h"

// Walks a song list by index alone: SongToPlay settles on a playable index, and StepPlaylist,
// called once that song has ended, moves on from it. Both share the PlaylistWalk, whose failure
// count must match its flags, since a full count is what ends a repeating list with nothing
// playable.
PlaylistWalk BeginPlaylistWalk(std::uint32_t count, bool repeat) {
    PlaylistWalk walk;
    walk.count = count;
    walk.repeat = repeat;
    walk.failed.assign(count, false);
    return walk;
}

std::optional<std::uint32_t> SongToPlay(PlaylistWalk* walk) {
    const std::int64_t count = walk->count;
    while (!walk->quit && walk->failures < walk->count) {
        if (walk->at >= count || walk->at < 0) {
            if (!walk->repeat && walk->at >= count) return std::nullopt;
            // Back before the first song without --repeat is the first
            // song again, and the list goes on forwards from there.
            walk->at = walk->at < 0 ? (walk->repeat ? count - 1 : 0) : 0;
            // Without this, a failed first song reached backwards would step to -1 and be put back
            // to 0 for ever.
            if (walk->at == 0) walk->step = 1;
        }
        const auto index = static_cast<std::uint32_t>(walk->at);
        if (!walk->failed[index]) return index;
        walk->at += walk->step;
    }
    return std::nullopt;
}

void StepPlaylist(PlaylistWalk* walk, SongEnd end) {
    switch (end) {
        case SongEnd::Failed:
            // `at` must still be the index SongToPlay returned; `step` stays, so going back from 3
            // to a failing 2 leads on to 1.
            walk->failed[static_cast<std::size_t>(walk->at)] = true;
            ++walk->failures;
            walk->at += walk->step;
            break;
        case SongEnd::Ended:
        case SongEnd::Next:
            walk->step = 1;
            ++walk->at;
            break;
        case SongEnd::Previous:
            walk->step = -1;
            --walk->at;
            break;
        case SongEnd::Quit: walk->quit = true; break;
    }
}
