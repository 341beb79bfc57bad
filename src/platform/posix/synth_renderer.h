/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/posix/frames.h"

#include <fluidsynth.h>

#include <cstdint>
#include <vector>

// The samples of a rendering: the embedded synthesizer taking events at
// their frames, the fades of a plan and the release after a song's end.
// One record per rendering, so that any number render at once; the
// library hands one's frames to whoever reads them.

inline constexpr std::uint64_t RENDERER_NO_FRAME = UINT64_MAX;
// FluidSynth starts a voice only at the start of one of its blocks.
inline constexpr std::uint32_t RENDERER_BLOCK_FRAMES = 64;

struct SynthRenderer {
    fluid_synth_t* synth = nullptr;
    std::uint32_t rate = 44100;
    // The plan in frames: where it ends (RENDERER_NO_FRAME: where the song
    // ends, its release included), the fade-out that ends there, and the
    // short fade of a cut.
    std::uint64_t endFrame = RENDERER_NO_FRAME;
    std::uint64_t fadeStartFrame = RENDERER_NO_FRAME;
    std::uint64_t cutStartFrame = RENDERER_NO_FRAME;
    std::uint64_t cutEndFrame = RENDERER_NO_FRAME;
    bool endIsCut = false;
    std::uint64_t frames = 0;  // counted so far
    // The synthesizer starts at the first note, so that its block grid
    // puts that note at its exact frame; until then the output is silence.
    bool synthStarted = false;
    std::uint64_t synthStartFrame = 0;
};

// The release after a song's end, step by step (NextReleaseFrames).
struct RendererRelease {
    std::uint64_t limit = 0;
    // A silent stretch waits here until the next one shows whether it
    // ends the song.
    std::vector<float> held;
    std::uint64_t heldFrames = 0;
    std::vector<float> stretch;  // the stretch being made
    bool done = false;
};

// Sets the renderer for a plan at `rate` on `synth` (which stays the
// caller's), counting from `firstFrame`. Times are stream times of the
// rendering; RENDERER_NO_FRAME where the plan has none; `cutFadeUs` is the
// fade of a cut (`endIsCut`).
void StartRenderer(SynthRenderer& r, fluid_synth_t* synth, std::uint32_t rate, std::uint64_t firstFrame,
                   std::uint64_t endUs, std::uint64_t fadeStartUs, bool endIsCut, std::uint64_t cutFadeUs);

// Before the synthesizer takes a message at `frame`: the frame the output
// must reach first, never past the plan's end. The first note starts the
// synthesizer at its exact frame (TakeMessageAt then); after that a
// message takes effect at the start of the block nearest its frame, the
// best FluidSynth can do (within 32 frames). A message before the first
// note needs nothing rendered.
std::uint64_t FrameBeforeMessage(const SynthRenderer& r, std::uint64_t frame, bool noteOn);
// Once the output has reached FrameBeforeMessage's frame: the message's
// effect on the renderer (the synthesizer starting at the first note).
void TakeMessageAt(SynthRenderer& r, bool noteOn);
// Whether a short message is a note that sounds.
inline bool IsNoteOn(std::uint32_t message) { return (message & 0xF0u) == 0x90 && (message & 0x7F0000u) != 0; }

// Renders `count` interleaved frames into `samples`, silence before the
// synthesizer starts, without counting them.
void SynthesizeFrames(SynthRenderer& r, float* samples, std::uint64_t count);
// The plan's fades applied to `count` frames that come next, which are
// then counted.
void FadeAndCount(SynthRenderer& r, float* samples, std::uint64_t count);

// The room NextReleaseFrames needs, in the release and in its output,
// made beforehand for a reader that must not allocate.
void ReserveRelease(RendererRelease& release, std::vector<float>* out);

// After the song's end at frame `stop` (the player's stop rendered): the
// notes' release and the reverb's tail, until two stretches of the
// output in a row are silent, at most `maxFrames` (a cut with its short
// fade, of `cutFadeFrames`) and never past the plan's end.
void BeginRelease(SynthRenderer& r, RendererRelease& release, std::uint64_t stop, std::uint64_t maxFrames,
                  std::uint64_t cutFadeFrames);
// The release's next frames, faded and counted, into `out`; false once it
// has ended (nothing then in `out`).
bool NextReleaseFrames(SynthRenderer& r, RendererRelease& release, std::vector<float>* out);
