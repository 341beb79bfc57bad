#include "platform/posix/synth_render.h"

#include "platform/posix/synth.h"
#include "platform/posix/synth_live.h"
#include "platform/posix/synth_renderer.h"
#include "platform/virtual_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Renders in chunks of whole synthesizer blocks, as large as FluidSynth's
// mixer takes in one go, so that its threads have work to share.
constexpr std::uint64_t CHUNK_FRAMES = 8192;

struct Rendering {
    std::mutex m;
    std::condition_variable heldSignal;
    bool held = false;
    bool closed = false;
    bool active = false;
    VirtualClock clock;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    AudioFile* file = nullptr;
    RenderPlan plan;
    // Its frames are the rendering's: the file's, but for what
    // skipFrom..skipTo leaves out.
    SynthRenderer renderer;
    std::vector<float> samples;
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> progress{0};
};

Rendering rendering;

bool Cancelled() { return rendering.cancelled.load(std::memory_order_relaxed); }

// Frames the renderer has counted, from `first` on, handed to the file
// but for what the plan leaves out ([skipFrom, skipTo)).
void Keep(const float* samples, std::uint64_t first, std::uint64_t count) {
    Rendering& r = rendering;
    const std::uint64_t last = first + count;
    auto keep = [&](std::uint64_t from, std::uint64_t to) {
        from = std::max(from, first);
        to = std::min(to, last);
        if (from < to) WriteAudioFrames(r.file, samples + 2 * (from - first), static_cast<std::size_t>(to - from));
    };
    if (r.plan.skipFromFrame < r.plan.skipToFrame) {
        keep(first, r.plan.skipFromFrame);
        keep(r.plan.skipToFrame, last);
    } else {
        keep(first, last);
    }
    r.progress.store(last, std::memory_order_relaxed);
}

// The fades of the plan applied to the frames that come next, then kept.
void Emit(float* samples, std::uint64_t count) {
    const std::uint64_t first = rendering.renderer.frames;
    FadeAndCount(rendering.renderer, samples, count);
    Keep(samples, first, count);
}

// Renders up to frame `until`, never past the plan's end.
void RenderUntil(std::uint64_t until) {
    until = std::min(until, rendering.renderer.endFrame);
    while (rendering.renderer.frames < until && !Cancelled()) {
        std::uint64_t count = std::min(until - rendering.renderer.frames, CHUNK_FRAMES);
        SynthesizeFrames(rendering.renderer, rendering.samples.data(), count);
        Emit(rendering.samples.data(), count);
    }
}

// Before the synthesizer takes a message: the output up to its moment.
void ReachEvent(bool noteOn) {
    std::uint64_t frame = RenderFrameAt(VirtualClockNowUs(&rendering.clock), rendering.renderer.rate);
    RenderUntil(FrameBeforeMessage(rendering.renderer, frame, noteOn));
    TakeMessageAt(rendering.renderer, noteOn);
}

void RenderShort(void*, std::uint32_t message) {
    if (Cancelled()) return;
    ReachEvent(IsNoteOn(message));
    SynthShortMessage(rendering.synth, message);
}

void RenderSysex(void*, const std::uint8_t* bytes, std::uint32_t size) {
    if (Cancelled()) return;
    ReachEvent(false);
    SynthSysex(rendering.synth, bytes, size);
}

void RenderHeld(void*) {
    std::lock_guard<std::mutex> lock(rendering.m);
    rendering.held = true;
    rendering.heldSignal.notify_all();
}

// The stream's close: a wait for the stream need not wait any longer.
void ReleaseRenderOutput(void*) {
    std::lock_guard<std::mutex> lock(rendering.m);
    rendering.closed = true;
    rendering.heldSignal.notify_all();
}

std::uint32_t RenderCount() { return 1; }

std::uint32_t OpenRender(std::uint32_t, MidiOutput* output) {
    if (!rendering.active) return MMSYSERR_ALLOCATED;
    output->sink = {nullptr, RenderShort, RenderSysex, nullptr, nullptr, RenderHeld, nullptr};
    output->clock = VirtualStreamClock(&rendering.clock);
    output->horizonUs = rendering.plan.endUs;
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

// After the end of a song: the notes' release and the reverb's tail
// (NextReleaseFrames), at most RENDER_RELEASE_MAX_US.
void RenderRelease() {
    Rendering& r = rendering;
    const std::uint32_t rate = r.renderer.rate;
    RendererRelease release;
    BeginRelease(r.renderer, release, RenderFrameAt(VirtualClockNowUs(&r.clock), rate),
                 RenderFrameAt(RENDER_RELEASE_MAX_US, rate), RenderFrameAt(RENDER_CUT_FADE_US, rate));
    std::vector<float> frames;
    while (!Cancelled() && NextReleaseFrames(r.renderer, release, &frames)) {
        const std::uint64_t count = frames.size() / 2;
        Keep(frames.data(), r.renderer.frames - count, count);
    }
}

}  // namespace

const MidiOutputDriver synthRenderDriver{"FluidSynth synthesizer, rendering", RenderCount, SynthDeviceName, OpenRender};

std::uint64_t RenderFrameAt(std::uint64_t us, std::uint32_t rate) { return FrameAtUs(us, rate); }

ResultCode BeginRendering(const RenderPlan& plan, std::string* error) {
    Rendering& r = rendering;
    QuietSynthLogs();
    r.settings = new_fluid_settings();
    if (!r.settings) return RESULT_OUT_OF_MEMORY;
    fluid_settings_setnum(r.settings, "synth.sample-rate", plan.file.sampleRate);
    fluid_settings_setint(r.settings, "synth.cpu-cores", std::max(1, plan.threads));
    r.synth = NewSynth(r.settings, error);
    if (!r.synth) {
        EndRendering();
        return RESULT_DEVICE_BUSY;
    }
    std::string why;
    r.file = CreateAudioFile(plan.file, &why);
    if (!r.file) {
        *error = plan.file.path + ": " + why;
        EndRendering();
        return RESULT_FILE_ERROR;
    }
    r.plan = plan;
    StartRenderer(r.renderer, r.synth, plan.file.sampleRate, 0, plan.endUs, plan.fadeStartUs, plan.endIsCut,
                  RENDER_CUT_FADE_US);
    r.samples.assign(std::size_t{CHUNK_FRAMES} * 2u, 0.0f);
    {
        std::lock_guard<std::mutex> lock(r.clock.m);
        r.clock.nowUs = 0;
    }
    {
        std::lock_guard<std::mutex> lock(r.m);
        r.held = false;
        r.closed = false;
    }
    r.cancelled.store(false);
    r.progress.store(0);
    r.active = true;
    InstallVirtualClockService(&r.clock);
    return RESULT_OK;
}

RenderStream WaitRendering(int timeoutMs) {
    std::unique_lock<std::mutex> lock(rendering.m);
    rendering.heldSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [] { return rendering.held || rendering.closed; });
    return rendering.held ? RenderStream::Held : rendering.closed ? RenderStream::Closed : RenderStream::Running;
}

void CancelRendering() { rendering.cancelled.store(true); }

std::uint64_t RenderingProgressFrames() { return rendering.progress.load(std::memory_order_relaxed); }

ResultCode FinishRendering(RenderEnd end, std::uint64_t* frames, std::string* error) {
    Rendering& r = rendering;
    if (end == RenderEnd::SongEnded) {
        // The player's stop came after its wait: what is left of that, then the release.
        RenderUntil(RenderFrameAt(VirtualClockNowUs(&r.clock), r.renderer.rate));
        RenderRelease();
    } else if (end == RenderEnd::PlanEnd && r.renderer.endFrame != RENDER_NO_TIME) {
        RenderUntil(r.renderer.endFrame);
    }
    std::uint64_t written = AudioFramesWritten(r.file);
    std::string why;
    bool ok = CloseAudioFile(r.file, &why);
    r.file = nullptr;
    if (frames) *frames = written;
    if (!ok) *error = r.plan.file.path + ": " + why;
    EndRendering();
    return ok ? RESULT_OK : RESULT_FILE_ERROR;
}
