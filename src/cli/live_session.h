/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "cli/playlist_walk.h"

#include "playback/route.h"

#include <cstdint>
#include <optional>
#include <string>

// Live play of a list of songs, with the listener's controls: keys on a
// terminal, the desktop's media controls, one status line.

// For the whole list, before its first song: the terminal's keys, the
// desktop's controls and the status line's output name. `repeat`: the
// list has a next and a previous song at either end; `synthesizer`: the
// device is the synthesizer, which may play in silence; `quiet`: no
// status line.
// How looping songs end, as the listener may change it while they play.
struct LiveLoops {
    bool endless;         // a looping song plays until the listener goes on
    std::uint32_t count;  // else the intro and this many passes, then the fade
    std::uint64_t fadeUs;
};
void BeginLiveSession(std::uint32_t deviceId, bool repeat, bool shuffle, bool synthesizer, bool quiet,
                      const LiveLoops& loops, const std::string& soundFont);
// After the last song, once the player is shut down.
void EndLiveSession();

// A song's fade-out after its last loop (--loops), in the song's time:
// its stream ends where the fade does. Planned for each song before it starts.
struct SongFade {
    bool active;
    std::uint64_t startUs;
    std::uint64_t lengthUs;
};
void PlanSongFade(const SongFade& fade);
// The fade the loops ask for, of a song with these times.
SongFade LoopFadeOf(const RouteTimes& times);
// Before a playback that starts at `us` of the song (its start, or a seek):
// the fade in that stream's time. False when the fade has ended by then.
bool ArmSongFadeFrom(std::uint64_t us);

// While the song plays (started `startUs` into it, its fade planned):
// the controls, until it ends or the listener moves on. The song is
// number `number` (from 1) of `count`. The playback may be stopped or
// running when it returns.
// `next` names the song that follows (empty: none).
SongEnd FollowSong(const char* path, std::uint32_t number, std::uint32_t count, std::uint64_t startUs,
                   const std::string& next);

// A change of the list's order or repeat the desktop asked for while the
// song played, for the list to take before the next song; each only once.
std::optional<bool> TakeShuffleChange();
bool SessionRepeats();
