// SPDX-License-Identifier: BSD-3-Clause
// Rendering a song with the synthesizer into an audio file: a librqv
// handle read from start to end into the audio-file writer, as each song
// of a collection is.
#include "cli/audio_file.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/outputs.h"
#include "cli/render_text.h"
#include "cli/settings_file.h"
#include "cli/text.h"
#include "rqv/rqv.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// What one read asks for: whole synthesizer blocks, as many as
// FluidSynth's mixer takes in one go, so that its threads have work to
// share.
constexpr std::size_t CHUNK_FRAMES = 8192;
// FluidSynth shares only voices among its threads, and only from eight
// voices on; its reverb and chorus stay on one. A short render takes one
// thread (starting more would cost more than they win back); a longer one
// takes up to this many (bench/render_vs_fluidsynth.py). The samples are
// the same either way.
constexpr std::uint32_t MAX_DEFAULT_THREADS = 4;
constexpr double THREADS_MIN_SECONDS = 20.0;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(200);

// Set by the handler, which may run on any of the process's threads: a
// lock-free atomic, safe there and free of races; the render looks at it
// between reads.
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);
void OnSignal(int sig) { signalled.store(sig); }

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

// The options on the handle; RQV_OK, or the code of the one refused.
int SetUp(const Options& options, std::uint32_t rate, rqv_song* song) {
    int code = rqv_set_sample_rate(song, rate);
    if (code == RQV_OK && options.loops) code = rqv_set_loops(song, *options.loops);
    if (code == RQV_OK && options.fadeSeconds) code = rqv_set_fade(song, *options.fadeSeconds);
    if (code == RQV_OK && options.maxMs) code = rqv_set_time_limit(song, *options.maxMs);
    if (code == RQV_OK && options.loopPoints) code = rqv_set_loop_points(song, 1);
    const double gain = options.gain.value_or(SettingsFileGain().value_or(RQV_DEFAULT_GAIN));
    if (code == RQV_OK) code = rqv_set_gain(song, gain);
    if (code == RQV_OK) code = rqv_set_sound_font(song, options.soundFont.c_str());
    return code;
}

// The synthesizer's threads: as asked, else by the render's length.
std::uint32_t ChooseThreads(const Options& options, std::uint64_t frames, std::uint32_t rate) {
    if (options.threads) return *options.threads;
    if (static_cast<double>(frames) < THREADS_MIN_SECONDS * rate) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_DEFAULT_THREADS);
}

enum class Rendered { Done, Failed, Stopped };

struct Progress {
    bool shown = false;
    std::uint64_t total = 0;
    std::uint32_t rate = 0;
    std::chrono::steady_clock::time_point started, shownAt;
};

// Reads the song into the file until the end, a failure or a signal.
Rendered WriteSamples(const char* path, rqv_song* song, AudioFile* file, Progress& progress) {
    std::vector<float> samples(CHUNK_FRAMES * 2);
    std::uint64_t done = 0;
    while (signalled.load() == 0) {
        const std::int64_t got = rqv_render_read_float(song, samples.data(), CHUNK_FRAMES);
        if (got < 0) {
            FailOnLibrary(path, static_cast<int>(-got), song);
            return Rendered::Failed;
        }
        // A write that failed is said when the file closes.
        if (got == 0 || !WriteAudioFrames(file, samples.data(), static_cast<std::size_t>(got))) return Rendered::Done;
        done += static_cast<std::uint64_t>(got);
        if (progress.shown) {
            const auto now = std::chrono::steady_clock::now();
            if (now - progress.shownAt < PROGRESS_EVERY) continue;
            progress.shownAt = now;
            const std::chrono::duration<double> spent = now - progress.started;
            ShowProgress(done, progress.total, progress.rate, spent.count());
        }
    }
    return Rendered::Stopped;
}

}  // namespace

int RunRender(const Options& options) {
    const std::string outPath = options.words[0];
    const char* path = options.words[1].c_str();
    const AudioFormat format = options.format;
    if (!AudioFormatAvailable(format)) {
        return UsageError(std::string("this libsndfile cannot write ") + AudioFormatName(format));
    }
    const std::uint32_t rate = options.rate.value_or(format == AudioFormat::Opus ? 48000 : RQV_DEFAULT_SAMPLE_RATE);
    // What the render reads is never what it writes.
    const InputFile inputs[] = {{path, "the song"}, {SoundFontPath(options), "the sound font"}};
    if (outPath != "-") {
        if (int refused = CheckOutputTarget(outPath, inputs, options.force, RQV_ERROR_FILE)) return refused;
    }
    rqv_song* song = nullptr;
    if (int code = rqv_open_file(path, &song, nullptr); code != RQV_OK) return Fail(path, code);
    auto close = [&song](int status) {
        rqv_close(song);
        return status;
    };
    if (int failed = CheckSoundFont(options)) return close(failed);
    rqv_info info{};
    info.struct_size = sizeof info;
    if (int code = rqv_get_info(song, &info); code != RQV_OK) return close(FailOnLibrary(path, code, song));
    if (options.loopPoints && !info.loops) {
        return close(UsageError(std::string(path) + " does not loop: --loop-points needs a song that loops"));
    }

    // What the file holds: the work and the loop's passes are checked
    // here, before anything is made.
    std::uint64_t frames = 0, framesAtMost = 0;
    int code = SetUp(options, rate, song);
    if (code == RQV_OK) code = rqv_render_length(song, &frames, &framesAtMost);
    if (code != RQV_OK) return close(FailOnLibrary(path, code, song));
    AudioFileSettings wanted;
    wanted.path = outPath;
    wanted.format = format;
    wanted.sampleRate = rate;
    wanted.normalize = options.normalize;
    wanted.plannedFrames = framesAtMost;
    if (info.title) wanted.title = info.title;
    if (info.game) wanted.album = info.game;
    if (options.loopPoints) {
        code = rqv_render_loop_frames(song, &wanted.loopStart, &wanted.loopLength);
        if (code != RQV_OK) return close(FailOnLibrary(path, code, song));
    }
    // Too long for the format: said before anything is written.
    if (framesAtMost > AudioFormatMaxFrames(format)) {
        return close(FailBecause(outPath + ": " + AudioFormatName(format) + " holds at most " +
                                     Duration(AudioFormatMaxFrames(format), rate) + ", the render would last " +
                                     Duration(framesAtMost, rate),
                                 RQV_ERROR_FILE));
    }
    code = rqv_set_synth_threads(song, ChooseThreads(options, framesAtMost, rate));
    if (code != RQV_OK) return close(FailOnLibrary(path, code, song));

    CatchRenderSignals(OnSignal);
    {
        // The synthesizer's threads leave the stop signals to this one.
        HeldStopSignals heldSignals;
        heldSignals.Hold();
        code = rqv_render_start(song);
    }
    if (code != RQV_OK) return close(FailOnLibrary(path, code, song));

    OutputFile out;
    out.path = outPath;
    out.code = RQV_ERROR_FILE;
    // The loop points are written into the finished file by its name.
    out.reopened = options.loopPoints;
    if (outPath != "-") {
        if (int failed = BeginOutputFile(outPath, inputs, options.force, &out)) return close(failed);
        wanted.path = OutputWritePath(out);
        wanted.fd = fileno(out.stream);
    }
    auto giveUp = [&](int status) {
        if (outPath != "-") DiscardOutputFile(&out);
        return close(status);
    };
    // A WAV's size is known, and one that cannot fit is refused; what the
    // compressed formats take depends on the music, so a render that may
    // not fit is only warned of (and stops if the disk fills), unless not
    // even silence would.
    const AudioFileSize size = AudioFormatExpectedSize(format, rate, framesAtMost);
    if (std::uint64_t space = FreeSpaceFor(out); size.bytes > space) {
        const std::string what = outPath + ": the render would last " + Duration(framesAtMost, rate);
        if (size.least > space) {
            return giveUp(FailBecause(what + " and need " + (size.known ? "up to " : "at least ") + Bytes(size.least) +
                                          ", and " + Bytes(space) + " are free there",
                                      RQV_ERROR_FILE));
        }
        std::fprintf(stderr, "rqvplay: %s and may take about %s, and %s are free there; rendering all the same\n",
                     what.c_str(), Bytes(size.bytes).c_str(), Bytes(space).c_str());
    }

    std::string error;
    AudioFile* file = nullptr;
    {
        // So do the writer's.
        HeldStopSignals heldSignals;
        heldSignals.Hold();
        file = CreateAudioFile(wanted, &error);
    }
    if (!file) return giveUp(FailBecause(outPath + ": " + error, RQV_ERROR_FILE));
    Progress progress;
    progress.shown = isatty(STDERR_FILENO) != 0;
    progress.total = frames;
    progress.rate = rate;
    progress.started = progress.shownAt = std::chrono::steady_clock::now();
    const Rendered rendered = WriteSamples(path, song, file, progress);
    rqv_close(song);
    song = nullptr;
    AudioFileSummary summary;
    const bool closed = CloseAudioFile(file, &summary, &error);
    if (progress.shown) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - progress.started;
        ShowProgress(summary.frames, summary.frames, rate, spent.count());
        std::fputc('\n', stderr);
    }
    // A render that stopped on a signal keeps what it has, as a valid file.
    if (rendered == Rendered::Failed) return giveUp(1);
    if (!closed) return giveUp(FailBecause(outPath + ": " + error, RQV_ERROR_FILE));
    if (outPath != "-") {
        if (int failed = CommitOutputFile(&out)) return failed;
    }
    if (summary.clippedSamples) {
        std::fprintf(stderr, "rqvplay: %s: %llu samples clipped (peak %+.1f dBFS); --gain %s would avoid it\n",
                     outPath.c_str(), static_cast<unsigned long long>(summary.clippedSamples),
                     20.0 * std::log10(summary.peak),
                     GainAvoidingClipping(options.gain.value_or(RQV_DEFAULT_GAIN), summary.peak).c_str());
    }
    if (const int sig = signalled.load()) return 128 + sig;
    return 0;
}
