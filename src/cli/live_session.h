/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "cli/playlist_walk.h"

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
// `library`: the synthesizer plays through the library's rendering (the
// audio output pulls its frames), else the device plays the player's
// stream. `gain`: the synthesizer's at a volume of 100 %.
void BeginLiveSession(std::uint32_t deviceId, bool repeat, bool shuffle, bool synthesizer, bool library, bool quiet,
                      const LiveLoops& loops, const std::string& soundFont, double gain);
// After the last song, once the player is shut down.
void EndLiveSession();

// What the status line and the desktop are told of a song, from a library
// handle of its own (never the one that renders: that one is the audio
// output's thread's).
struct rqv_song;
struct LiveFacts {
    rqv_song* song = nullptr;  // the facts' own handle, which they close
    bool loops = false;
    std::uint64_t loopStartUs = 0;
    std::uint64_t firstJumpUs = 0;  // the end of the loop's first pass
    std::uint64_t passUs = 0;       // each later pass
    std::uint64_t lastEventUs = 0;  // a song that ends
    std::uint32_t totalMs = 0;
    std::string title;
    std::string game;
    std::string mode;  // GM, GS or XG
};
// The facts of `path`, or the library's code with `why` set.
int ReadLiveFacts(const char* path, LiveFacts* facts, std::string* why);
void CloseLiveFacts(LiveFacts* facts);
// When the route makes its `n`-th jump back, the end of its `n`-th pass.
std::uint64_t LiveJumpUs(const LiveFacts& facts, std::uint32_t n);

// A song's fade-out after its last loop (--loops), in the song's time:
// its stream ends where the fade does. Planned for each song before it starts.
struct SongFade {
    bool active;
    std::uint64_t startUs;
    std::uint64_t lengthUs;
};
void PlanSongFade(const SongFade& fade);
// The fade the loops ask for, of a song with these times.
SongFade LoopFadeOf(const LiveFacts& facts);
// Before a playback that starts at `us` of the song (its start, or a seek):
// the fade in that stream's time. False when the fade has ended by then.
bool ArmSongFadeFrom(std::uint64_t us);

// While the song plays (started `startUs` into it, its fade planned):
// the controls, until it ends or the listener moves on. The song is
// number `number` (from 1) of `count`. The playback may be stopped or
// running when it returns.
// `next` names the song that follows (empty: none).
SongEnd FollowSong(const char* path, const LiveFacts& facts, std::uint32_t number, std::uint32_t count,
                   std::uint64_t startUs, const std::string& next);

// How looping songs end, as the listener has it now.
LiveLoops SessionLoops();

// The volume the listener set, in percent.
std::uint32_t LiveVolume();

// A change of the list's order or repeat the desktop asked for while the
// song played, for the list to take before the next song; each only once.
std::optional<bool> TakeShuffleChange();
bool SessionRepeats();
