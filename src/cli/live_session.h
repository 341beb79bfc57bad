#pragma once

#include "cli/options.h"

#include <cstdint>

// Live play of a list of songs, with the listener's controls: keys on a
// terminal, the desktop's media controls, one status line.

// How one song's playback came to an end.
enum class SongEnd { Ended, Next, Previous, Quit, Failed };

// The whole list that `options.words` names, one song after another, each
// by PlaySong. Answers the exit status: 1 when any song or list failed.
int RunPlaylist(const Options& options, std::uint32_t deviceId);

// One song, from loading it to its end or the listener's next step
// (play.cpp). The song is number `number` (from 1) of `count`.
SongEnd PlaySong(const char* path, std::uint32_t deviceId, std::uint32_t number, std::uint32_t count);

// A song's fade-out after its last loop (--loops), in the song's time:
// its stream ends where the fade does. Set by PlaySong for each song.
struct SongFade {
    bool active;
    std::uint64_t startUs;
    std::uint64_t lengthUs;
};
void PlanSongFade(const SongFade& fade);
// Before a playback that starts at `us` of the song (its start, or a seek):
// the fade in that stream's time. False when the fade has ended by then.
bool ArmSongFadeFrom(std::uint64_t us);

// While the song plays (started by PlaySong from its beginning): the
// controls, until it ends or the listener moves on. The playback may be
// stopped or running when it returns.
SongEnd FollowSong(const char* path, std::uint32_t number, std::uint32_t count);
