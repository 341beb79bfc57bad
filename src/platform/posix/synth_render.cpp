#include "platform/posix/synth_render.h"

#include "platform/posix/synth.h"
#include "platform/posix/synth_live.h"
#include "platform/stream_fade.h"
#include "platform/virtual_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 Wide;

// Renders in chunks of whole synthesizer blocks, as large as FluidSynth's
// mixer takes in one go, so that its threads have work to share.
constexpr std::uint64_t CHUNK_FRAMES = 8192;
// The release is looked at in smaller steps, to end soon after it is silent.
constexpr std::uint64_t RELEASE_CHUNK_FRAMES = 1024;
// Half a step of 16 bits: what rounds to digital silence.
constexpr float SILENT_LEVEL = 0.5f / 32767.0f;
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
    std::uint32_t rate = RENDER_SAMPLE_RATE;
    // In frames of the rendering (the file's, but for what skipFrom..skipTo
    // leaves out).
    std::uint64_t endFrame = RENDER_NO_TIME;
    std::uint64_t fadeStartFrame = RENDER_NO_TIME;
    std::uint64_t cutStartFrame = RENDER_NO_TIME;
    std::uint64_t cutEndFrame = RENDER_NO_TIME;
    std::uint64_t frames = 0;  // rendered so far
    // The synthesizer starts at the first note, so that its block grid
    // puts that note at its exact frame; until then the output is silence.
    bool synthStarted = false;
    std::uint64_t synthStartFrame = 0;
    std::vector<float> samples;
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> progress{0};
};

Rendering rendering;

bool Cancelled() { return rendering.cancelled.load(std::memory_order_relaxed); }

double Progress(std::uint64_t frame, std::uint64_t start, std::uint64_t end) {
    return end > start ? static_cast<double>(frame - start) / static_cast<double>(end - start) : 1.0;
}

// The fades of the plan applied to the frames from `first` on, then the
// frames the file keeps handed to it.
void Emit(float* samples, std::uint64_t count) {
    Rendering& r = rendering;
    const std::uint64_t first = r.frames;
    const std::uint64_t last = first + count;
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
    // The part outside [skipFrom, skipTo).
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
    r.frames = last;
    r.progress.store(last, std::memory_order_relaxed);
}

void Write(fluid_synth_t* synth, std::uint64_t count, float* data) {
    fluid_synth_write_float(synth, static_cast<int>(count), data, 0, 2, data, 1, 2);
}

std::chrono::steady_clock::duration TimedWrite(fluid_synth_t* synth, std::uint64_t count, float* data) {
    const auto start = std::chrono::steady_clock::now();
    Write(synth, count, data);
    return std::chrono::steady_clock::now() - start;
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
    }
}

// Renders `count` frames into the sample buffer: silence before the
// synthesizer starts.
float* Synthesize(std::uint64_t count) {
    Rendering& r = rendering;
    float* data = r.samples.data();
    if (!r.synthStarted) {
        std::fill(data, data + 2 * count, 0.0f);
    } else if (r.measuring) {
        // Each first by turns, so that neither always finds the caches warm.
        const bool threadedFirst = r.measuredWrites++ % 2 == 0;
        float* other = r.singleSamples.data();
        if (threadedFirst) r.threadedTime += TimedWrite(r.synth, count, data);
        r.singleTime += TimedWrite(r.single, count, other);
        if (!threadedFirst) r.threadedTime += TimedWrite(r.synth, count, data);
        r.measuredFrames += count;
        if (r.measuredFrames >= RenderFrameAt(THREADS_MEASURED_US, r.rate)) ChooseThreads();
    } else {
        Write(r.synth, count, data);
    }
    return data;
}

// Renders up to frame `until`, never past the plan's end.
void RenderUntil(std::uint64_t until) {
    until = std::min(until, rendering.endFrame);
    while (rendering.frames < until && !Cancelled()) {
        std::uint64_t count = std::min(until - rendering.frames, CHUNK_FRAMES);
        Emit(Synthesize(count), count);
    }
}

// Before the synthesizer takes an event: the output up to the event's
// moment. The first note starts the synthesizer, at the note's exact
// frame; after that an event takes effect at the start of the block
// nearest its frame, the best FluidSynth can do (within 32 frames).
void ReachEvent(bool noteOn) {
    std::uint64_t frame = RenderFrameAt(VirtualClockNowUs(&rendering.clock), rendering.rate);
    if (!rendering.synthStarted) {
        if (!noteOn) return;  // a silent synthesizer takes it at once
        RenderUntil(frame);
        rendering.synthStarted = true;
        rendering.synthStartFrame = rendering.frames;
        return;
    }
    std::uint64_t since = frame - std::min(frame, rendering.synthStartFrame);
    RenderUntil(rendering.synthStartFrame + (since + SYNTH_BLOCK_FRAMES / 2) / SYNTH_BLOCK_FRAMES * SYNTH_BLOCK_FRAMES);
}

void RenderShort(void*, std::uint32_t message) {
    if (Cancelled()) return;
    ReachEvent((message & 0xF0u) == 0x90 && (message & 0x7F0000u) != 0);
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

bool Silent(const float* samples, std::uint64_t count) {
    for (std::uint64_t i = 0; i < 2 * count; ++i) {
        if (std::fabs(samples[i]) >= SILENT_LEVEL) return false;
    }
    return true;
}

// After the end of a song: the notes' release and the reverb's tail, until
// two stretches of the output in a row are silent (a released voice can
// go on below a 16-bit step for seconds), at most RENDER_RELEASE_MAX_US (a
// cut with its short fade) and never past the plan's end.
void RenderRelease() {
    Rendering& r = rendering;
    std::uint64_t stop = RenderFrameAt(VirtualClockNowUs(&r.clock), r.rate);
    std::uint64_t limit = std::min(r.endFrame, std::max(r.frames, stop + RenderFrameAt(RENDER_RELEASE_MAX_US, r.rate)));
    if (limit < r.endFrame || !r.plan.endIsCut) {
        r.cutEndFrame = limit;
        r.cutStartFrame = limit - std::min(limit, RenderFrameAt(RENDER_CUT_FADE_US, r.rate));
    }
    // A silent stretch waits here until the next one shows whether it ends the song.
    std::vector<float> silent;
    std::uint64_t silentCount = 0;
    while (r.frames + silentCount < limit && !Cancelled()) {
        std::uint64_t count = std::min(limit - r.frames - silentCount, RELEASE_CHUNK_FRAMES);
        float* data = Synthesize(count);
        if (Silent(data, count)) {
            if (silentCount) break;
            silent.assign(data, data + 2 * count);
            silentCount = count;
            continue;
        }
        if (silentCount) {
            std::vector<float> next(data, data + 2 * count);
            Emit(silent.data(), silentCount);
            silentCount = 0;
            Emit(next.data(), count);
        } else {
            Emit(data, count);
        }
    }
    if (silentCount && r.frames + silentCount >= limit) Emit(silent.data(), silentCount);
}

}  // namespace

const MidiOutputDriver synthRenderDriver{"FluidSynth synthesizer, rendering", RenderCount, SynthDeviceName, OpenRender};

std::uint64_t RenderFrameAt(std::uint64_t us, std::uint32_t rate) {
    if (us == RENDER_NO_TIME) return RENDER_NO_TIME;
    Wide frames = static_cast<Wide>(us) * rate / 1'000'000u;
    return frames >= RENDER_NO_TIME ? RENDER_NO_TIME - 1 : static_cast<std::uint64_t>(frames);
}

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
    r.rate = plan.file.sampleRate;
    r.endFrame = RenderFrameAt(plan.endUs, r.rate);
    r.fadeStartFrame = std::min(RenderFrameAt(plan.fadeStartUs, r.rate), r.endFrame);
    r.cutStartFrame = r.cutEndFrame = RENDER_NO_TIME;
    if (plan.endIsCut) {
        r.cutEndFrame = r.endFrame;
        r.cutStartFrame = r.endFrame - std::min(r.endFrame, RenderFrameAt(RENDER_CUT_FADE_US, r.rate));
    }
    r.samples.assign(std::size_t{CHUNK_FRAMES} * 2u, 0.0f);
    {
        std::lock_guard<std::mutex> lock(r.clock.m);
        r.clock.nowUs = 0;
    }
    r.frames = 0;
    r.synthStarted = false;
    r.synthStartFrame = 0;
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
        RenderUntil(RenderFrameAt(VirtualClockNowUs(&r.clock), r.rate));
        RenderRelease();
    } else if (end == RenderEnd::PlanEnd && r.endFrame != RENDER_NO_TIME) {
        RenderUntil(r.endFrame);
    }
    std::string why;
    bool ok = CloseAudioFile(r.file, summary, &why);
    r.file = nullptr;
    if (!ok) *error = (r.plan.name.empty() ? r.plan.file.path : r.plan.name) + ": " + why;
    EndRendering();
    return ok ? RESULT_OK : RESULT_FILE_ERROR;
}
