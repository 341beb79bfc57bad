/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_output.h"
#include "platform/posix/audio_file.h"
#include "result_code.h"

#include <cstdint>
#include <limits>
#include <string>

// The embedded synthesizer rendering into an audio file in virtual time,
// as fast as it can be computed: one device, "FluidSynth", in place of the
// live one.
extern const MidiOutputDriver synthRenderDriver;

inline constexpr std::uint32_t RENDER_SAMPLE_RATE = 44100;
inline constexpr std::uint64_t RENDER_NO_TIME = std::numeric_limits<std::uint64_t>::max();
// After a song that ends: its release is rendered until the output is
// silent, for at most this long.
inline constexpr std::uint64_t RENDER_RELEASE_MAX_US = 5'000'000;
// A cut (--max-ms, or the release's limit) fades out over this long.
inline constexpr std::uint64_t RENDER_CUT_FADE_US = 20'000;

// What one rendering makes. Times are stream times in microseconds.
struct RenderPlan {
    AudioFileSettings file;
    // The file ends here: a fade's end, or a cut with a short fade of its
    // own. RENDER_NO_TIME: where the song ends, its release included.
    std::uint64_t endUs = RENDER_NO_TIME;
    bool endIsCut = false;
    // A fade-out of the samples, ending at endUs.
    std::uint64_t fadeStartUs = RENDER_NO_TIME;
    // Frames of the rendering left out of the file ([from, to)): with loop
    // points, the first pass of the loop, whose place the second takes.
    std::uint64_t skipFromFrame = 0;
    std::uint64_t skipToFrame = 0;
    // Synthesizer threads (synth.cpu-cores); 0: the faster of one and
    // `threadsToTry`, measured on the first second of the music.
    int threads = 1;
    int threadsToTry = 1;
    // What messages call the file; empty: file.path.
    std::string name;
};

// Shorter renders take one thread: measuring would cost more than threads
// could win back.
inline constexpr std::uint64_t RENDER_MEASURED_THREADS_MIN_US = 20'000'000;

// The frame a stream time falls in, rounded down; saturates.
std::uint64_t RenderFrameAt(std::uint64_t us, std::uint32_t rate);

// From here on, the render device renders to the plan; the clock service
// is virtual as well. RESULT_FILE_ERROR when the file cannot be made,
// RESULT_DEVICE_BUSY without a sound font the synthesizer can load; `error`
// says why in either case, naming the file or the font.
ResultCode BeginRendering(const RenderPlan& plan, std::string* error);
// Where the stream is, as a wait for it sees it.
enum class RenderStream {
    Running,  // still rendering
    Held,     // it holds at the plan's end
    Closed,   // it has closed: the song ended, or the player stopped it
};
// Waits (in real time, at most timeoutMs) until the stream holds at the
// plan's end or closes.
RenderStream WaitRendering(int timeoutMs);
// From any thread: the rendering stops as soon as it can (a signal).
void CancelRendering();
// The frames rendered so far, for a progress display; from any thread.
std::uint64_t RenderingProgressFrames();

// How the stream came to its close.
enum class RenderEnd {
    SongEnded,  // the song ended by itself: its release follows
    PlanEnd,    // it held at the plan's end: the file is rendered up to it
    Stopped,    // a signal or a failure: the file keeps what it has
};

// After the stream has closed: renders what is left, completes the file
// and puts the clock back. What the file holds goes to `summary` when it is
// not null; on failure `error` says why.
ResultCode FinishRendering(RenderEnd end, AudioFileSummary* summary, std::string* error);
