// SPDX-License-Identifier: BSD-3-Clause
// Rendering a song with the synthesizer into an audio file.
#include "cli/commands.h"
#include "cli/player_song.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/outputs.h"
#include "cli/render_text.h"
#include "cli/text.h"
#include "forms/song_facts.h"
#include "platform/clock.h"
#include "platform/posix/audio_file.h"
#include "platform/posix/soundfont.h"
#include "platform/posix/synth.h"
#include "platform/posix/synth_render.h"
#include "playback/player.h"
#include "playback/render_span.h"
#include "playback/route.h"
#include "song/song.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

namespace {

const MidiOutputDriver* const renderDrivers[] = {&synthRenderDriver};

constexpr std::uint32_t DEFAULT_LOOPS = 2;
constexpr double DEFAULT_FADE_SECONDS = 8.0;
// FluidSynth shares only voices among its threads, and only from eight
// voices on; its reverb and chorus stay on one. Whether threads make a
// render faster depends on the music and on what else the machine runs
// (bench/render_vs_fluidsynth.py): a long render measures them on its
// first second. The samples are the same either way.
constexpr std::uint32_t MAX_DEFAULT_THREADS = 4;

// Set by the handler, which may run on any of the process's threads: a
// lock-free atomic, safe there and free of races.
std::atomic<int> signalled{0};
void OnSignal(int sig) {
    signalled.store(sig);
    CancelRendering();
}

std::uint64_t Add(std::uint64_t a, std::uint64_t b) { return b > RENDER_NO_TIME - a ? RENDER_NO_TIME : a + b; }
std::uint64_t Microseconds(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e6)); }

// The free space where the file goes; max when it cannot be told, or when
// it is written to a device.
std::uint64_t FreeSpaceFor(const OutputFile& out) {
    struct statvfs vfs {};
    int r = -1;
    if (out.path == "-") {
        struct stat st {};
        r = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? fstatvfs(STDOUT_FILENO, &vfs)
                                                                  : statvfs(P_tmpdir, &vfs);
    } else if (out.unnamed || !out.tempPath.empty()) {
        r = fstatvfs(fileno(out.stream), &vfs);
    }
    if (r != 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// On a terminal: "rqvplay: rendering 1:02.3 of 4:10.0 [#####.....] 41x".
void ShowProgress(std::uint64_t frames, std::uint64_t total, std::uint32_t rate, double seconds) {
    const std::string bar = ProgressBar(frames, total);
    double speed = seconds > 0 ? static_cast<double>(frames) / rate / seconds : 0;
    std::fprintf(stderr, "\rrqvplay: rendering %s of %s [%s] %.0fx\x1b[K", Duration(frames, rate).c_str(),
                 Duration(total, rate).c_str(), bar.c_str(), speed);
    std::fflush(stderr);
}

}  // namespace

int RunRender(const Options& options) {
    const std::string outPath = options.words[0];
    const char* path = options.words[1].c_str();
    const AudioFormat format = options.format;
    if (!AudioFormatAvailable(format)) {
        return UsageError(std::string("this libsndfile cannot write ") + AudioFormatName(format));
    }
    const std::uint32_t rate = options.rate.value_or(format == AudioFormat::Opus ? 48000 : RENDER_SAMPLE_RATE);
    // What the render reads is never what it writes.
    const InputFile inputs[] = {{path, "the song"}, {FindSoundFont(options.soundFont), "the sound font"}};
    if (outPath != "-") {
        if (int refused = CheckOutputTarget(outPath, inputs, options.force, RESULT_FILE_ERROR)) return refused;
    }
    SynthOptions synthOptions;
    synthOptions.soundFont = options.soundFont;
    SetSynthOptions(synthOptions);
    SetMidiOutputDrivers(renderDrivers, 1);
    if (int failed = LoadSongOrFail(path)) return failed;
    ChooseSynthSound(options);
    if (int failed = CheckSoundFont()) {
        PlayerShutdown();
        return failed;
    }

    // What the file holds.
    const SongRoute route = WalkSongRoute();
    const RouteTimes times = WalkRouteTimes();
    RenderPlan plan;
    plan.file.path = outPath;
    plan.file.format = format;
    plan.file.sampleRate = rate;
    plan.file.normalize = options.normalize;
    const SongNames names = FindSongNames(songImage);
    if (names.title) plan.file.title = *names.title;
    if (names.game) plan.file.album = *names.game;
    const std::uint64_t maxUs = options.maxMs ? *options.maxMs * 1000u : RENDER_NO_TIME;
    std::uint64_t shownFrames = 0;  // what the progress counts to
    if (options.loopPoints && !times.loops) {
        PlayerShutdown();
        return UsageError(std::string(path) + " does not loop: --loop-points needs a song that loops");
    }
    if (options.loopPoints) {
        // The intro, then the loop's second pass: the one that follows a
        // pass of itself, as every later one does, so the loop is seamless.
        std::uint64_t start = RenderFrameAt(times.loopStart.us, rate);
        std::uint64_t first = RenderFrameAt(times.firstJump.us, rate);
        std::uint64_t second = RenderFrameAt(times.secondJump.us, rate);
        plan.endUs = times.secondJump.us;
        plan.skipFromFrame = start;
        plan.skipToFrame = first;
        plan.file.loopStart = start;
        plan.file.loopLength = second - first;
        shownFrames = second;
        plan.file.plannedFrames = start + (second - first);
    } else if (times.loops) {
        std::uint64_t jumpUs = RouteJumpTime(times, options.loops.value_or(DEFAULT_LOOPS)).us;
        std::uint64_t fadeEnd = Add(jumpUs, Microseconds(options.fadeSeconds.value_or(DEFAULT_FADE_SECONDS)));
        plan.fadeStartUs = jumpUs;
        plan.endUs = std::min(fadeEnd, maxUs);
        // A fade too short to hear is a cut, with a cut's fade.
        plan.endIsCut = maxUs < fadeEnd || fadeEnd - jumpUs < RENDER_CUT_FADE_US;
        shownFrames = plan.file.plannedFrames = RenderFrameAt(plan.endUs, rate);
    } else {
        // To the last event, the player's wait and the release; a limit cuts.
        std::uint64_t stopUs = Add(times.lastEvent.us, std::uint64_t{PLAYER_END_DELAY_MS} * 1000u);
        plan.endUs = maxUs;
        plan.endIsCut = maxUs != RENDER_NO_TIME;
        shownFrames = RenderFrameAt(std::min(stopUs, maxUs), rate);
        plan.file.plannedFrames = RenderFrameAt(std::min(Add(stopUs, RENDER_RELEASE_MAX_US), maxUs), rate);
    }
    // The library's bounds: the work (playback/work_budget.h), then the
    // passes of the loop, counted exactly.
    if (int refused = RefuseOverBudget(path, times.loops ? plan.endUs : RENDER_NO_TIME)) return refused;
    if (times.loops) {
        std::uint64_t passUs = times.secondJump.us - times.firstJump.us;
        if (SpanPlaysLoopTooOften(times, RenderSpan{plan.endUs, plan.endIsCut, plan.fadeStartUs, RENDER_NO_TIME})) {
            PlayerShutdown();
            return FailBecause(std::string(path) + ": a pass of its loop lasts " + std::to_string(passUs) +
                                   " us, too short to be played for " + Duration(plan.file.plannedFrames, rate),
                               RESULT_BAD_RQV);
        }
    }
    // Too long for the format or the disk: said before anything is written.
    if (plan.file.plannedFrames > AudioFormatMaxFrames(format)) {
        PlayerShutdown();
        return FailBecause(outPath + ": " + AudioFormatName(format) + " holds at most " +
                               Duration(AudioFormatMaxFrames(format), rate) + ", the render would last " +
                               Duration(plan.file.plannedFrames, rate),
                           RESULT_FILE_ERROR);
    }
    if (options.threads) {
        plan.threads = static_cast<int>(*options.threads);
    } else {
        plan.threads = plan.file.plannedFrames >= RenderFrameAt(RENDER_MEASURED_THREADS_MIN_US, rate) ? 0 : 1;
        plan.threadsToTry = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, MAX_DEFAULT_THREADS));
    }

    OutputFile out;
    out.path = outPath;
    out.code = RESULT_FILE_ERROR;
    // The loop points are written into the finished file by its name.
    out.reopened = options.loopPoints;
    if (outPath != "-") {
        if (int failed = BeginOutputFile(outPath, inputs, options.force, &out)) {
            PlayerShutdown();
            return failed;
        }
        plan.file.path = OutputWritePath(out);
        plan.file.fd = fileno(out.stream);
        plan.name = outPath;
    }
    auto giveUp = [&](int status) {
        if (outPath != "-") DiscardOutputFile(&out);
        PlayerShutdown();
        return status;
    };
    // A WAV's size is known, and one that cannot fit is refused; what the
    // compressed formats take depends on the music, so a render that may
    // not fit is only warned of (and stops if the disk fills), unless not
    // even silence would.
    const AudioFileSize size = AudioFormatExpectedSize(format, rate, plan.file.plannedFrames);
    if (std::uint64_t space = FreeSpaceFor(out); size.bytes > space) {
        const std::string what = outPath + ": the render would last " + Duration(plan.file.plannedFrames, rate);
        if (size.least > space) {
            return giveUp(FailBecause(what + " and need " + (size.known ? "up to " : "at least ") + Bytes(size.least) +
                                          ", and " + Bytes(space) + " are free there",
                                      RESULT_FILE_ERROR));
        }
        std::fprintf(stderr, "rqvplay: %s and may take about %s, and %s are free there; rendering all the same\n",
                     what.c_str(), Bytes(size.bytes).c_str(), Bytes(space).c_str());
    }

    CatchRenderSignals(OnSignal);

    // The threads the render starts (the synthesizer's, the writer's, the
    // clock's) leave the stop signals to this one.
    HeldStopSignals heldSignals;
    heldSignals.Hold();

    std::string error;
    ResultCode r = BeginRendering(plan, &error);
    if (r != RESULT_OK) {
        heldSignals.Release();
        return giveUp(r == RESULT_OUT_OF_MEMORY ? Fail(path, r) : FailBecause(error, r));
    }
    const bool progress = isatty(STDERR_FILENO) != 0;
    const auto started = std::chrono::steady_clock::now();
    bool held = false;
    if (route.sendsEvents && plan.endUs != 0) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    } else if (!route.sendsEvents) {
        // Nothing to play: the player's wait alone, in the rendering's time.
        heldSignals.Release();
        SleepMilliseconds(PLAYER_END_DELAY_MS);
    } else {
        held = true;  // --max-ms 0
    }
    heldSignals.Release();
    // Waits in real time (the clock service is the rendering's own now),
    // until the stream holds at the plan's end or closes.
    RenderStream stream = RenderStream::Running;
    while (r == RESULT_OK && !held && stream == RenderStream::Running && IsPlaying() && signalled.load() == 0) {
        stream = WaitRendering(progress ? 200 : 500);
        held = stream == RenderStream::Held;
        if (progress) {
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            ShowProgress(RenderingProgressFrames(), shownFrames, rate, spent.count());
        }
    }
    const RenderEnd end = r != RESULT_OK || signalled.load() != 0 ? RenderEnd::Stopped
                          : held                                  ? RenderEnd::PlanEnd
                                                                  : RenderEnd::SongEnded;
    PlayerShutdown();
    AudioFileSummary summary;
    ResultCode finished = FinishRendering(end, &summary, &error);
    if (progress) {
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        ShowProgress(summary.frames, summary.frames, rate, spent.count());
        std::fputc('\n', stderr);
    }
    // A render that stopped on a signal keeps what it has, as a valid file.
    auto discard = [&](int status) {
        if (outPath != "-") DiscardOutputFile(&out);
        return status;
    };
    if (r != RESULT_OK) return discard(FailOpen(path, r));
    if (finished != RESULT_OK) return discard(FailBecause(error, finished));
    if (outPath != "-") {
        if (int failed = CommitOutputFile(&out)) return failed;
    }
    if (summary.clippedSamples) {
        std::fprintf(stderr, "rqvplay: %s: %llu samples clipped (peak %+.1f dBFS); --gain %s would avoid it\n",
                     outPath.c_str(), static_cast<unsigned long long>(summary.clippedSamples),
                     20.0 * std::log10(summary.peak),
                     GainAvoidingClipping(options.gain.value_or(SYNTH_DEFAULT_GAIN), summary.peak).c_str());
    }
    if (const int sig = signalled.load()) return 128 + sig;
    return 0;
}
