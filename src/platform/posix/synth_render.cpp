#include "platform/posix/synth_render.h"

#include "platform/posix/audio_file.h"
#include "platform/posix/synth.h"
#include "platform/posix/synth_live.h"
#include "platform/virtual_clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

constexpr std::uint32_t CHUNK_FRAMES = 1024;

struct Rendering {
    std::mutex m;
    std::condition_variable heldSignal;
    bool held = false;
    bool active = false;
    VirtualClock clock;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    AudioFile* file = nullptr;
    std::uint64_t maxUs = 0;
    std::uint64_t framesWritten = 0;
    std::vector<std::int16_t> samples;
};

Rendering rendering;

std::uint64_t FramesAt(std::uint64_t us) {
    // us × rate stays within 64 bits for 13 years of audio; beyond, the cap
    // of maxUs has long applied.
    if (us > std::numeric_limits<std::uint64_t>::max() / RENDER_SAMPLE_RATE) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return us * RENDER_SAMPLE_RATE / 1000000u;
}

// Synthesizes and writes the frames up to `us` on the virtual clock, no
// further than maxUs. Only the stream's thread, or the caller once the
// stream has closed, synthesizes.
void SynthesizeUntil(std::uint64_t us) {
    std::uint64_t target = FramesAt(std::min(us, rendering.maxUs));
    while (rendering.framesWritten < target) {
        std::uint64_t left = target - rendering.framesWritten;
        int frames = static_cast<int>(std::min<std::uint64_t>(left, CHUNK_FRAMES));
        std::int16_t* data = rendering.samples.data();
        fluid_synth_write_s16(rendering.synth, frames, data, 0, 2, data, 1, 2);
        WriteAudioFrames(rendering.file, data, static_cast<std::size_t>(frames));
        rendering.framesWritten += static_cast<std::uint64_t>(frames);
    }
}

void RenderShort(void*, std::uint32_t message) {
    SynthesizeUntil(VirtualClockNowUs(&rendering.clock));
    SynthShortMessage(rendering.synth, message);
}

void RenderSysex(void*, const std::uint8_t* bytes, std::uint32_t size) {
    SynthesizeUntil(VirtualClockNowUs(&rendering.clock));
    SynthSysex(rendering.synth, bytes, size);
}

void RenderHeld(void*) {
    std::lock_guard<std::mutex> lock(rendering.m);
    rendering.held = true;
    rendering.heldSignal.notify_all();
}

void ReleaseRenderOutput(void*) {}

std::uint32_t RenderCount() { return 1; }

std::uint32_t OpenRender(std::uint32_t, MidiOutput* output) {
    if (!rendering.active) return MMSYSERR_ALLOCATED;
    output->sink = {nullptr, RenderShort, RenderSysex, nullptr, nullptr, RenderHeld};
    output->clock = VirtualStreamClock(&rendering.clock);
    output->horizonUs = rendering.maxUs;
    output->context = nullptr;
    output->release = ReleaseRenderOutput;
    return MMSYSERR_NOERROR;
}

void EndRendering() {
    if (rendering.synth) delete_fluid_synth(rendering.synth);
    if (rendering.settings) delete_fluid_settings(rendering.settings);
    rendering.synth = nullptr;
    rendering.settings = nullptr;
    rendering.active = false;
    UninstallVirtualClockService();
}

}  // namespace

const MidiOutputDriver synthRenderDriver{"FluidSynth synthesizer, rendering", RenderCount, SynthDeviceName, OpenRender};

ResultCode BeginRendering(const char* path, std::uint64_t maxUs, std::string* error) {
    QuietSynthLogs();
    rendering.settings = new_fluid_settings();
    if (!rendering.settings) return RESULT_OUT_OF_MEMORY;
    fluid_settings_setnum(rendering.settings, "synth.sample-rate", RENDER_SAMPLE_RATE);
    // Synthesis on the calling thread only, so the result is the same each time.
    fluid_settings_setint(rendering.settings, "synth.cpu-cores", 1);
    rendering.synth = NewSynth(rendering.settings, error);
    if (!rendering.synth) {
        EndRendering();
        return RESULT_DEVICE_BUSY;
    }
    rendering.file = CreateAudioFile(path, RENDER_SAMPLE_RATE, error);
    if (!rendering.file) {
        EndRendering();
        return RESULT_FILE_ERROR;
    }
    rendering.samples.assign(std::size_t{CHUNK_FRAMES} * 2u, 0);
    {
        std::lock_guard<std::mutex> lock(rendering.clock.m);
        rendering.clock.nowUs = 0;
    }
    rendering.maxUs = maxUs;
    rendering.framesWritten = 0;
    rendering.held = false;
    rendering.active = true;
    InstallVirtualClockService(&rendering.clock);
    return RESULT_OK;
}

bool WaitRenderingHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(rendering.m);
    return rendering.heldSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return rendering.held; });
}

ResultCode FinishRendering(std::uint64_t* frames) {
    std::uint64_t now = VirtualClockNowUs(&rendering.clock);
    std::uint64_t tail = static_cast<std::uint64_t>(RENDER_TAIL_MS) * 1000u;
    SynthesizeUntil(now > std::numeric_limits<std::uint64_t>::max() - tail ? now : now + tail);
    bool ok = CloseAudioFile(rendering.file);
    rendering.file = nullptr;
    if (frames) *frames = rendering.framesWritten;
    EndRendering();
    return ok ? RESULT_OK : RESULT_FILE_ERROR;
}
