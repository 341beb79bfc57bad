/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "playback/render_span.h"
#include "playback/route.h"
#include "song/song.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// librqv's rendering of one song, pulled by the reader: the packer's
// events played on the caller's thread (playback/offline_stream.h) into
// a synthesizer of its own (platform/posix/synth_renderer.h), so that it
// gives what rqvplay --render gives. Answers are the library's result
// codes (rqv/rqv.h).

// A loop count that plays the loop for ever (rqv.h's RQV_LOOPS_FOREVER).
inline constexpr std::uint32_t RENDER_LOOPS_FOREVER = 0xFFFFFFFFu;

// A sound font given as bytes, kept once per process for every handle
// given the same bytes; `name` is what FluidSynth knows it by (its sample
// cache shares the samples of loads of one name).
struct FontBytes {
    std::vector<std::uint8_t> bytes;
    std::string name;
};

// Keeps a copy of the font's bytes (or finds the one kept already) after
// checking that they are a SoundFont 2 file. RQV_OK, or why not.
int KeepFontBytes(const std::uint8_t* data, std::size_t size, std::shared_ptr<const FontBytes>* font,
                  std::string* error);
// The font kept by that name, while a handle holds it; null when none.
std::shared_ptr<const FontBytes> FindKeptFontBytes(const std::string& name);

inline constexpr std::uint32_t SYNTH_THREADS_MAX = 256;
// A 16-bit read converts this many frames at a time.
inline constexpr std::size_t S16_CHUNK_FRAMES = 4096;

struct RenderSettings {
    std::uint32_t rate = 44100;
    std::uint32_t loops = 2;  // 1 to 1000, or RENDER_LOOPS_FOREVER
    double fadeSeconds = 8.0;
    double gain = 0.2;
    std::string soundFont;  // empty: the system's, unless fontBytes
    std::shared_ptr<const FontBytes> fontBytes;
    std::uint32_t threads = 1;  // 0: as many as SynthThreadsChosen
    // A cut at this time, with a cut's fade; SPAN_NO_TIME: none.
    std::uint64_t maxUs = SPAN_NO_TIME;
    // A looping song as a file that loops: its intro, then the loop's
    // second pass (which follows a pass of itself, as every later one
    // does) in place of the first; no fade. Loops, fade and maxUs do not
    // apply.
    bool loopPoints = false;
};

// With loop points, the frames of the rendering from the song's start:
// where the loop starts, where its first pass ends and where its second
// ends. The reader gets [0, start) then [first, second): the loop is
// [start, start + second - first) of what is read.
struct LoopPointFrames {
    std::uint64_t start = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};
LoopPointFrames LoopPointsOf(const RouteTimes& times, std::uint32_t rate);

// The threads "automatic" stands for on this machine.
std::uint32_t SynthThreadsChosen();

// The span of the song these settings render, and its length in frames
// (FrameLengths); the settings are checked first, then the work it asks
// (playback/work_budget.h), with the reason in `why` (may be null).
int PlanSongSpan(const SongImage& song, std::uint32_t bufferSize, const RenderSettings& settings, RouteTimes* times,
                 RenderSpan* span, std::string* why);
// The span of the settings' loops and fade on a route walked before; no
// checks.
RenderSpan SpanOfSettings(const RouteTimes& times, const RenderSettings& settings);
// Whether the loops and the fade are in range.
bool PlayingSettingsValid(std::uint32_t loops, double fadeSeconds);
// The frames read, as rqv_render_length gives them.
void SpanFrames(const RouteTimes& times, const RenderSpan& span, const RenderSettings& settings, std::uint64_t* frames,
                std::uint64_t* framesAtMost);

struct SongRendering;

// A rendering of `song` (loaded, and staying so while the rendering
// lives) from its start. Null with the reason in `error` when it fails;
// `font` names the sound font it plays.
int MakeSongRendering(SongImage& song, const RenderSettings& settings, SongRendering** rendering, std::string* error,
                      std::string* font);
void DeleteSongRendering(SongRendering* rendering);

// Up to `frames` interleaved frames; 0 at the end.
int ReadSongRendering(SongRendering* rendering, float* samples, std::size_t frames, std::size_t* got);
int SeekSongRendering(SongRendering* rendering, std::uint64_t frame, std::string* error);
std::uint64_t SongRenderingPosition(const SongRendering* rendering);

// While it plays: new loops and fade (checked first), taking effect from
// the position on (a fade already due starts there); a fade-out of
// `seconds` from the position on. RQV_OK, RQV_ERROR_INVALID_ARGUMENT,
// RQV_ERROR_TOO_LONG.
int ReplanSongRendering(SongRendering* rendering, std::uint32_t loops, double fadeSeconds, std::string* why);
int FadeOutSongRenderingNow(SongRendering* rendering, double seconds);
// The synthesizer's gain (0 to 10) from the next read on, seeks included;
// allocates nothing.
int SetSongRenderingGain(SongRendering* rendering, double gain);
// The frame the rendering ends at as it is planned now (a song that ends:
// where the player stops it); UINT64_MAX while it loops for ever.
std::uint64_t SongRenderingEnd(const SongRendering* rendering);
std::uint32_t SongRenderingRate(const SongRendering* rendering);
std::uint32_t RenderingLoops(const SongRendering* rendering);
double RenderingFadeSeconds(const SongRendering* rendering);
// The tempo (microseconds per quarter) of the stream as far as it has
// been played into the synthesizer.
std::uint32_t SongRenderingTempo(const SongRendering* rendering);

// How many synthesizers the library has made in this process, for the
// tests that check what makes one.
std::uint64_t SynthesizersMade();
