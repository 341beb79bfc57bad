/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct rqv_song;

// Live play through the synthesizer: one audio output for the whole run,
// whose thread pulls the frames of the song at hand from its library
// handle. A seek, a pause or a change of volume acts on the next read;
// the song at hand is swapped in whole, so the output's thread never
// waits for the listener's (it only tries the lock, and plays silence
// the moment it is held).

inline constexpr std::uint32_t LIVE_AUDIO_RATE = 44100;

// Opens the output through `driver` (empty: the first that opens, never
// "file"). "file" writes fluidsynth.wav in the working folder, in real
// time, as FluidSynth's file output does. Where none opens and none was
// chosen, the songs play on in real time to no output (LiveAudioSilent),
// and LiveAudioNotice says so. False with the reason when the chosen one
// does not open.
bool OpenLiveAudio(const std::string& driver, std::string* error);
// Stops the output's thread; the song at hand, if any, is the caller's
// to close.
void CloseLiveAudio();
bool LiveAudioSilent();
std::string LiveAudioNotice();

// Makes `song` (rendering, at its position) the one the output plays,
// from its next read, playing or paused; the one it played before is
// given back (the caller closes it, off the output's thread). Null:
// silence.
rqv_song* SwapLiveAudioSong(rqv_song* song, bool paused);

// The output's thread's read: the song at hand's next frames into `left`
// and `right`, which are silent on entry, and left so while it is paused
// or while the listener's thread holds it. Allocates nothing and never
// waits.
void PullLiveAudioFrames(float* left, float* right, std::size_t frames);

// On the song at hand, while the output's thread waits. Each answers the
// library's code; RQV_ERROR_NOT_RENDERING when no song is at hand.
// A seek leaves it paused or playing as asked.
int SeekLiveAudioMs(std::uint64_t ms, bool paused);
// A pause plays silence without reading; going on again seeks to where
// it paused, so that the notes held there sound again.
int PauseLiveAudio(bool paused);
int SetLiveAudioLoops(std::uint32_t loops);
int FadeLiveAudioNow(double seconds);
// The synthesizer's gain, taken by the output's thread before its next
// read (no lock).
void SetLiveAudioGain(double gain);

// As of the output's last read of the song at hand.
std::uint64_t LiveAudioFrame();
std::uint32_t LiveAudioTempo();
// Where the song is planned to end, in frames (UINT64_MAX: never).
std::uint64_t LiveAudioEnd();
// The song at hand has given its last frame.
bool LiveAudioEnded();

// For the tests' recording: when (CLOCK_MONOTONIC, µs; 0: never) the
// output's thread last read the first frames of a stream (a swap, a seek,
// a resume), read its first frame that is not silent, played silence for
// a pause, and took a new gain.
struct LiveAudioMoments {
    std::uint64_t readUs;
    std::uint64_t soundUs;
    std::uint64_t silenceUs;
    std::uint64_t gainUs;
};
LiveAudioMoments LiveAudioMomentsSeen();
