// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/synth_renderer.h"

#include "platform/stream_fade.h"

#include <algorithm>
#include <cmath>

namespace {

// The release is looked at in small steps, to end soon after it is silent.
constexpr std::uint64_t RELEASE_CHUNK_FRAMES = 1024;
// Half a step of 16 bits: what rounds to digital silence.
constexpr float SILENT_LEVEL = 0.5f / 32767.0f;

// Needs `frame` at or after `start`, since the subtraction is unsigned. A fade of no length counts
// as finished (1.0), which also avoids dividing by zero. From 1000 to 2000, frame 1250 gives 0.25.
double Progress(std::uint64_t frame, std::uint64_t start, std::uint64_t end) {
    return end > start ? static_cast<double>(frame - start) / static_cast<double>(end - start) : 1.0;
}

bool Silent(const float* samples, std::uint64_t count) {
    for (std::uint64_t i = 0; i < 2 * count; ++i) {
        if (std::fabs(samples[i]) >= SILENT_LEVEL) return false;
    }
    return true;
}

}  // namespace

void StartRenderer(SynthRenderer& r, fluid_synth_t* synth, std::uint32_t rate, std::uint64_t firstFrame,
                   std::uint64_t endUs, std::uint64_t fadeStartUs, bool endIsCut, std::uint64_t cutFadeUs) {
    r.synth = synth;
    r.rate = rate;
    r.endFrame = FrameAtUs(endUs, rate);
    r.fadeStartFrame = std::min(FrameAtUs(fadeStartUs, rate), r.endFrame);
    r.cutStartFrame = r.cutEndFrame = RENDERER_NO_FRAME;
    r.endIsCut = endIsCut;
    if (endIsCut) {
        r.cutEndFrame = r.endFrame;
        // The fade is capped at the length before the end, so the unsigned subtraction cannot
        // wrap: with a fade of 882 frames and an end at frame 500, it starts at 0.
        r.cutStartFrame = r.endFrame - std::min(r.endFrame, FrameAtUs(cutFadeUs, rate));
    }
    r.frames = firstFrame;
    r.synthStarted = false;
    r.synthStartFrame = firstFrame;
}

std::uint64_t FrameBeforeMessage(const SynthRenderer& r, std::uint64_t frame, bool noteOn) {
    std::uint64_t until = r.frames;
    if (!r.synthStarted) {
        if (noteOn) until = frame;  // a silent synthesizer takes anything else at once
    } else {
        std::uint64_t since = frame - std::min(frame, r.synthStartFrame);
        // Rounds to the nearest block boundary counted from the synthesizer's start. Started at
        // frame 1000, a message at 1090 gives (90 + 32) / 64 = 1 block, so 1064; one at 1100 gives
        // 2 blocks, so 1128.
        until = r.synthStartFrame + (since + RENDERER_BLOCK_FRAMES / 2) / RENDERER_BLOCK_FRAMES * RENDERER_BLOCK_FRAMES;
    }
    // Frames already counted cannot be taken back, so the answer is never below r.frames and a
    // caller can subtract the two.
    return std::max(r.frames, std::min(until, r.endFrame));
}

void TakeMessageAt(SynthRenderer& r, bool noteOn) {
    if (r.synthStarted || !noteOn) return;
    r.synthStarted = true;
    // Takes the output's position, not the message's frame, so the output must have reached
    // FrameBeforeMessage's answer first, or the block grid starts in the wrong place.
    r.synthStartFrame = r.frames;
}

void SynthesizeFrames(SynthRenderer& r, float* samples, std::uint64_t count) {
    if (r.synthStarted) {
        // Left samples go to the even places and right ones to the odd. The synthesizer moves on
        // while r.frames does not, so each stretch that is kept must go through FadeAndCount once,
        // in order.
        fluid_synth_write_float(r.synth, static_cast<int>(count), samples, 0, 2, samples, 1, 2);
    } else {
        std::fill(samples, samples + 2 * count, 0.0f);
    }
}

void FadeAndCount(SynthRenderer& r, float* samples, std::uint64_t count) {
    const std::uint64_t first = r.frames;
    const std::uint64_t last = first + count;
    // Stretches that end before both fades skip the loop. Where the two overlap, their gains
    // multiply.
    if (last > r.fadeStartFrame || last > r.cutStartFrame) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t frame = first + i;
            double gain = 1.0;
            if (frame >= r.fadeStartFrame) gain *= FadeGain(Progress(frame, r.fadeStartFrame, r.endFrame));
            if (frame >= r.cutStartFrame) gain *= FadeGain(Progress(frame, r.cutStartFrame, r.cutEndFrame));
            samples[2 * i] = static_cast<float>(samples[2 * i] * gain);
            samples[2 * i + 1] = static_cast<float>(samples[2 * i + 1] * gain);
        }
    }
    r.frames = last;
}

void BeginRelease(SynthRenderer& r, RendererRelease& release, std::uint64_t stop, std::uint64_t maxFrames,
                  std::uint64_t cutFadeFrames) {
    std::uint64_t limit = std::min(r.endFrame, std::max(r.frames, stop + maxFrames));
    // The plan's own cut fade stays only when the release may run right up to that cut. Otherwise
    // the short fade moves to the new limit: a stop at frame 100000 with at most 220500 frames
    // gives 320500, if the plan ends later.
    if (limit < r.endFrame || !r.endIsCut) {
        r.cutEndFrame = limit;
        r.cutStartFrame = limit - std::min(limit, cutFadeFrames);
    }
    release.limit = limit;
    release.held.clear();
    release.heldFrames = 0;
    release.done = false;
}

void ReserveRelease(RendererRelease& release, std::vector<float>* out) {
    release.held.reserve(std::size_t{RELEASE_CHUNK_FRAMES} * 2u);
    release.stretch.reserve(std::size_t{RELEASE_CHUNK_FRAMES} * 2u);
    // Twice the room of one stretch, because a held silent stretch and the sounding one after it
    // can go out together.
    out->reserve(std::size_t{RELEASE_CHUNK_FRAMES} * 4u);
}

bool NextReleaseFrames(SynthRenderer& r, RendererRelease& release, std::vector<float>* out) {
    // Copies and swaps, so that every buffer keeps its room: a caller that
    // reserved it allocates nothing here.
    out->clear();
    while (!release.done) {
        // Held frames are synthesized but not yet counted, so they are added here and taken off
        // the next stretch's length below.
        if (r.frames + release.heldFrames >= release.limit) {
            // The limit comes: a silent stretch waiting is the last.
            release.done = true;
            if (release.heldFrames == 0) break;
            out->assign(release.held.begin(), release.held.end());
            FadeAndCount(r, out->data(), release.heldFrames);
            release.heldFrames = 0;
            return true;
        }
        std::uint64_t count = std::min(release.limit - r.frames - release.heldFrames, RELEASE_CHUNK_FRAMES);
        std::vector<float>& data = release.stretch;
        data.resize(static_cast<std::size_t>(count) * 2u);
        SynthesizeFrames(r, data.data(), count);
        if (Silent(data.data(), count)) {
            if (release.heldFrames) {
                // Both silent stretches are dropped uncounted, so r.frames stays at the end of the
                // last frames handed out.
                release.done = true;  // two silent stretches: the song is over
                break;
            }
            release.held.swap(data);
            release.heldFrames = count;
            continue;
        }
        const std::uint64_t held = release.heldFrames;
        if (held) {
            // The held stretch is faded and counted before the new one, because FadeAndCount takes
            // its position from r.frames.
            FadeAndCount(r, release.held.data(), held);
            out->assign(release.held.begin(), release.held.end());
            release.heldFrames = 0;
        }
        FadeAndCount(r, data.data(), count);
        out->insert(out->end(), data.begin(), data.end());
        return true;
    }
    return false;
}
