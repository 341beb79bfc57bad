// SPDX-License-Identifier: BSD-3-Clause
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
// The music the threads are measured on, and by how much they must win.
constexpr std::uint64_t THREADS_MEASURED_US = 1'000'000;
constexpr int THREADS_WIN_PERCENT = 85;

struct Rendering {
    std::mutex m;
    std::condition_variable heldSignal;
    bool held = false;
    bool closed = false;
    bool active = false;
    VirtualClock clock;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;  // the one that renders
    // While the threads are measured: `synth` with threadsToTry threads,
    // and `single` with one, sharing its sound font and taking the same
    // events; the faster renders on alone.
    fluid_synth_t* owner = nullptr;  // the sound font's
    fluid_settings_t* singleSettings = nullptr;
    fluid_synth_t* single = nullptr;
    bool measuring = false;
    std::uint64_t measuredFrames = 0;
    std::uint64_t measuredWrites = 0;
    std::chrono::steady_clock::duration threadedTime{}, singleTime{};
    std::vector<float> singleSamples;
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

// Threads win when they are faster by more than a machine's noise; the
// other synthesizer stops there.
void ChooseThreads() {
    Rendering& r = rendering;
    r.measuring = false;
    if (r.threadedTime * 100 < r.singleTime * THREADS_WIN_PERCENT) {
        DeleteSharingSynth(r.single);
        r.single = nullptr;
    } else {
        r.synth = r.single;  // the owner stays, idle, until the end
        r.renderer.synth = r.single;
    }
}

// Renders `count` frames into the sample buffer; while the threads are
// measured, the one-thread synthesizer renders the same frames beside it.
void Synthesize(std::uint64_t count) {
    Rendering& r = rendering;
    float* data = r.samples.data();
    if (!r.measuring || !r.renderer.synthStarted) {
        SynthesizeFrames(r.renderer, data, count);
        return;
    }
    auto timed = [](auto&& write) {
        const auto start = std::chrono::steady_clock::now();
        write();
        return std::chrono::steady_clock::now() - start;
    };
    // Each first by turns, so that neither always finds the caches warm.
    const bool threadedFirst = r.measuredWrites++ % 2 == 0;
    float* other = r.singleSamples.data();
    auto threaded = [&] { r.threadedTime += timed([&] { SynthesizeFrames(r.renderer, data, count); }); };
    if (threadedFirst) threaded();
    r.singleTime +=
        timed([&] { fluid_synth_write_float(r.single, static_cast<int>(count), other, 0, 2, other, 1, 2); });
    if (!threadedFirst) threaded();
    r.measuredFrames += count;
    if (r.measuredFrames >= RenderFrameAt(THREADS_MEASURED_US, r.renderer.rate)) ChooseThreads();
}

// Renders up to frame `until`, never past the plan's end.
void RenderUntil(std::uint64_t until) {
    until = std::min(until, rendering.renderer.endFrame);
    while (rendering.renderer.frames < until && !Cancelled()) {
        std::uint64_t count = std::min(until - rendering.renderer.frames, CHUNK_FRAMES);
        Synthesize(count);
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
    if (rendering.measuring) SynthShortMessage(rendering.single, message);
}

void RenderSysex(void*, const std::uint8_t* bytes, std::uint32_t size) {
    if (Cancelled()) return;
    ReachEvent(false);
    SynthSysex(rendering.synth, bytes, size);
    if (rendering.measuring) SynthSysex(rendering.single, bytes, size);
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
    if (rendering.single) DeleteSharingSynth(rendering.single);
    if (rendering.owner) delete_fluid_synth(rendering.owner);
    if (rendering.singleSettings) delete_fluid_settings(rendering.singleSettings);
    if (rendering.settings) delete_fluid_settings(rendering.settings);
    rendering.synth = rendering.owner = rendering.single = nullptr;
    rendering.settings = rendering.singleSettings = nullptr;
    rendering.measuring = false;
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
    const bool measure = plan.threads == 0 && plan.threadsToTry > 1;
    const int threads = measure ? plan.threadsToTry : std::max(1, plan.threads);
    fluid_settings_setnum(r.settings, "synth.sample-rate", plan.file.sampleRate);
    fluid_settings_setint(r.settings, "synth.cpu-cores", threads);
    r.owner = r.synth = NewSynth(r.settings, error);
    if (!r.synth) {
        EndRendering();
        return RESULT_DEVICE_BUSY;
    }
    r.measuring = false;
    r.measuredFrames = r.measuredWrites = 0;
    r.threadedTime = r.singleTime = {};
    if (measure) {
        r.singleSettings = new_fluid_settings();
        if (r.singleSettings) {
            fluid_settings_setnum(r.singleSettings, "synth.sample-rate", plan.file.sampleRate);
            fluid_settings_setint(r.singleSettings, "synth.cpu-cores", 1);
            std::string ignored;  // without it, the threads render untimed
            r.single = NewSharingSynth(r.singleSettings, r.owner, &ignored);
        }
        r.measuring = r.single != nullptr;
        r.singleSamples.assign(std::size_t{CHUNK_FRAMES} * 2u, 0.0f);
    }
    const std::string& name = plan.name.empty() ? plan.file.path : plan.name;
    std::string why;
    r.file = CreateAudioFile(plan.file, &why);
    if (!r.file) {
        *error = name + ": " + why;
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

ResultCode FinishRendering(RenderEnd end, AudioFileSummary* summary, std::string* error) {
    Rendering& r = rendering;
    if (end == RenderEnd::SongEnded) {
        // The player's stop came after its wait: what is left of that, then the release.
        RenderUntil(RenderFrameAt(VirtualClockNowUs(&r.clock), r.renderer.rate));
        RenderRelease();
    } else if (end == RenderEnd::PlanEnd && r.renderer.endFrame != RENDER_NO_TIME) {
        RenderUntil(r.renderer.endFrame);
    }
    std::string why;
    bool ok = CloseAudioFile(r.file, summary, &why);
    r.file = nullptr;
    if (!ok) *error = (r.plan.name.empty() ? r.plan.file.path : r.plan.name) + ": " + why;
    EndRendering();
    return ok ? RESULT_OK : RESULT_FILE_ERROR;
}
