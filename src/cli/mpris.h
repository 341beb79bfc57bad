/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The desktop's media controls: while rqvplay plays, it is the MPRIS
// player org.mpris.MediaPlayer2.rqvplay on the session bus (with
// ".instance<pid>" after it when another rqvplay has the name), so media
// keys and desktop widgets see the song and control it. Without a session
// bus none of this is there and play goes on.

enum class MprisStatus { Playing, Paused, Stopped };

struct MprisTrack {
    std::string path;
    std::string title;  // UTF-8; the file's name when the catalogue has none
    std::string album;  // the game
    std::uint64_t lengthUs;
    std::uint32_t number;  // in the list, from 1
    std::string artUrl;    // the song's map, "" until it is drawn
};

// What the desktop asked for.
enum class MprisRequest {
    Play,
    Pause,
    PlayPause,
    Stop,
    Next,
    Previous,
    Quit,
    SeekBy,
    SeekTo,
    Volume,
    LoopStatus,
    Shuffle
};
// LoopStatus: None, the track (a looping song for ever), the playlist (--repeat).
enum class MprisLoop { None = 0, Track = 1, Playlist = 2 };
struct MprisCall {
    MprisRequest what;
    // SeekBy, SeekTo: microseconds; Volume: percent; LoopStatus: an
    // MprisLoop; Shuffle: 0 or 1
    std::int64_t value;
};

// Connects and takes the name; false when there is no session bus.
bool MprisStart();
void MprisStop();

// For the play's wait: the bus connection's file descriptor (-1 without
// one), the poll events it waits for, and the longest wait (ms) before
// MprisProcess must run again (-1: none).
int MprisFd();
short MprisEvents();
int MprisTimeoutMs();
// Handles what has come in; the requests are appended to `calls`.
void MprisProcess(std::vector<MprisCall>* calls);

// What the desktop sees; each change is signalled.
void MprisSetTrack(const MprisTrack& track, bool canGoNext, bool canGoPrevious);
void MprisSetStatus(MprisStatus status);
void MprisSetVolume(std::uint32_t percent);
void MprisSetLoopStatus(MprisLoop loop);
void MprisSetShuffle(bool shuffle);
// The position is read when asked; a jump is signalled.
void MprisSetPosition(std::uint64_t us);
void MprisSeeked(std::uint64_t us);
