// SPDX-License-Identifier: BSD-3-Clause
// Rendering a collection: each song of a list into a file of its own in
// one folder, several songs at once. Each job is a librqv handle on a
// thread of its own, which renders what `rqvplay --render` of that song
// alone gives; the files go through the audio-file writer and the output
// file, as the single render's do.
#include "cli/audio_file.h"
#include "cli/collection_names.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/outputs.h"
#include "cli/playlist.h"
#include "cli/render_text.h"
#include "cli/text.h"
#include "rqv/rqv.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_FRAMES = 4096;
// The most synthesizer threads one song takes (bench/collection_render.py):
// FluidSynth's voice threads win less with each one added.
constexpr std::uint32_t MAX_SONG_THREADS = 8;
// A song is given threads for this many times its share of the cores by
// its length: a thread gives less than a core's speed.
constexpr double THREADS_SPREAD = 2.5;

// Set by the handler, which may run on any thread: each job looks at it
// between chunks.
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);
void OnSignal(int sig) { signalled.store(sig); }

struct CollectionSong {
    std::string path;
    std::string target;  // the file it becomes
    std::string title;   // the catalogue's, UTF-8, for the file's tags
    std::string album;
    std::uint64_t frames = 0;  // what the progress counts to
    std::uint64_t framesAtMost = 0;
};

struct Collection {
    const Options* options = nullptr;
    // What each handle is set to.
    std::uint32_t rate = RQV_DEFAULT_SAMPLE_RATE;
    std::uint32_t loops = RQV_DEFAULT_LOOPS;
    double fadeSeconds = RQV_DEFAULT_FADE_SECONDS;
    double gain = RQV_DEFAULT_GAIN;
    std::string soundFont;  // the one found, for the check of each target
    std::vector<CollectionSong> songs;
    // The order the jobs take the songs in: the longest first, so that
    // no long song is left to render alone at the end.
    std::vector<std::size_t> order;
    // The cores the songs share: each song renders on threads of its own,
    // one, or more out of those idle for a song long against what is
    // left, and for the last songs when fewer are left than cores idle.
    // Every job renders while songs are left, so a song never waits for
    // another's threads. Under `output`.
    std::uint32_t cores = 1;
    std::uint32_t busyThreads = 0;
    std::size_t next = 0;
    std::uint64_t framesLeft = 0;  // of the songs not taken yet
    std::atomic<std::uint64_t> framesDone{0};
    std::atomic<std::uint32_t> failed{0};
    // Messages and the progress line share standard error; `songDone`
    // wakes the line and the jobs at each song's end.
    bool progress = false;
    std::mutex output;
    std::condition_variable songDone;
    std::uint32_t finished = 0;  // songs done or failed, under `output`
    std::size_t startsDone = 0;  // songs whose synthesizer was made or refused, under `output`
};

// A message of a job's, on a line of its own even while the progress
// line shows.
template <typename Say>
void Report(Collection& c, Say say) {
    std::lock_guard<std::mutex> lock(c.output);
    if (c.progress) std::fputs("\r\x1b[K", stderr);
    say();
}

// "rqvplay: rendering 3 of 12 songs, 1:02.3 of 40:10.0 [#####.....] 41x".
void ShowProgress(Collection& c, double seconds) {
    std::uint64_t total = 0;
    for (const CollectionSong& s : c.songs) total += s.frames;
    const std::uint64_t done = std::min(c.framesDone.load(), total);
    const std::uint32_t rate = c.rate;
    const double speed = seconds > 0 ? static_cast<double>(done) / rate / seconds : 0;
    std::fprintf(stderr, "\rrqvplay: rendering %u of %zu songs, %s of %s [%s] %.0fx\x1b[K", c.finished, c.songs.size(),
                 Duration(done, rate).c_str(), Duration(total, rate).c_str(), ProgressBar(done, total).c_str(), speed);
    std::fflush(stderr);
}

enum class Rendered { Done, Failed, Stopped };

// Reads the song's samples into its audio file until the end, a failure
// or a signal.
Rendered WriteSamples(Collection& c, const CollectionSong& s, rqv_song* song, AudioFile* file) {
    std::vector<float> samples(CHUNK_FRAMES * 2);
    while (signalled.load() == 0) {
        const std::int64_t got = rqv_render_read_float(song, samples.data(), CHUNK_FRAMES);
        if (got < 0) {
            Report(c, [&] { FailBecause(s.path + ": " + rqv_last_message(song), static_cast<int>(-got)); });
            return Rendered::Failed;
        }
        if (got == 0) return Rendered::Done;
        if (!WriteAudioFrames(file, samples.data(), static_cast<std::size_t>(got))) return Rendered::Done;
        c.framesDone.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
    return Rendered::Stopped;
}

// The collection's settings on a handle; RQV_OK, or the code of the one
// refused.
int SetUp(const Collection& c, rqv_song* song) {
    int code = rqv_set_sample_rate(song, c.rate);
    if (code == RQV_OK) code = rqv_set_loops(song, c.loops);
    if (code == RQV_OK) code = rqv_set_fade(song, c.fadeSeconds);
    if (code == RQV_OK) code = rqv_set_gain(song, c.gain);
    if (code == RQV_OK) code = rqv_set_sound_font(song, c.options->soundFont.c_str());
    return code;
}

void MarkStartDone(Collection& c) {
    std::lock_guard<std::mutex> lock(c.output);
    ++c.startsDone;
    c.songDone.notify_all();
}

Rendered RenderSong(Collection& c, const CollectionSong& s, std::uint32_t threads) {
    rqv_song* song = nullptr;
    if (int code = rqv_open_file(s.path.c_str(), &song, nullptr); code != RQV_OK) {
        Report(c, [&] { Fail(s.path.c_str(), code); });
        MarkStartDone(c);
        return Rendered::Failed;
    }
    int code = SetUp(c, song);
    if (code == RQV_OK) code = rqv_set_synth_threads(song, threads);
    if (code == RQV_OK) code = rqv_render_start(song);
    MarkStartDone(c);
    if (code != RQV_OK) {
        const std::string why = rqv_last_message(song);
        Report(c, [&] { FailBecause(why.empty() ? s.path + ": " + rqv_error_string(code) : why, code); });
        rqv_close(song);
        return Rendered::Failed;
    }
    const InputFile inputs[] = {{s.path, "the song"}, {c.soundFont, "the sound font"}};
    OutputFile out;
    out.code = RQV_ERROR_FILE;
    // A link planted in the folder is replaced, never written through.
    out.followLinks = false;
    int refused = 0;
    {
        // BeginOutputFile says why it refuses.
        std::lock_guard<std::mutex> lock(c.output);
        if (c.progress) std::fputs("\r\x1b[K", stderr);
        refused = BeginOutputFile(s.target, inputs, c.options->force, &out);
    }
    if (refused) {
        rqv_close(song);
        return Rendered::Failed;
    }
    AudioFileSettings wanted;
    wanted.path = OutputWritePath(out);
    wanted.fd = fileno(out.stream);
    wanted.format = c.options->format;
    wanted.sampleRate = c.rate;
    wanted.title = s.title;
    wanted.album = s.album;
    wanted.normalize = c.options->normalize;
    wanted.plannedFrames = s.framesAtMost;
    std::string error;
    AudioFile* file = CreateAudioFile(wanted, &error);
    if (!file) {
        DiscardOutputFile(&out);
        rqv_close(song);
        Report(c, [&] { FailBecause(s.target + ": " + error, RQV_ERROR_FILE); });
        return Rendered::Failed;
    }
    Rendered rendered = WriteSamples(c, s, song, file);
    rqv_close(song);
    AudioFileSummary summary;
    const bool closed = CloseAudioFile(file, &summary, &error);
    if (rendered == Rendered::Done && !closed) {
        Report(c, [&] { FailBecause(s.target + ": " + error, RQV_ERROR_FILE); });
        rendered = Rendered::Failed;
    }
    // A song a signal stopped leaves nothing: the files are whole or none.
    if (rendered != Rendered::Done) {
        DiscardOutputFile(&out);
        return rendered;
    }
    int failed = 0;
    {
        std::lock_guard<std::mutex> lock(c.output);
        if (c.progress) std::fputs("\r\x1b[K", stderr);
        failed = CommitOutputFile(&out);
    }
    if (failed) return Rendered::Failed;
    if (summary.clippedSamples) {
        Report(c, [&] {
            std::fprintf(stderr, "rqvplay: %s: %llu samples clipped (peak %+.1f dBFS); --gain %s would avoid it\n",
                         s.target.c_str(), static_cast<unsigned long long>(summary.clippedSamples),
                         20.0 * std::log10(summary.peak), GainAvoidingClipping(c.gain, summary.peak).c_str());
        });
    }
    return Rendered::Done;
}

// The threads for the song taken next, with `output` held: its share of
// the cores by its length against what is left (the samples are the
// same whatever the threads), at least the idle cores shared among the
// songs left when they are fewer, at most the idle cores.
std::uint32_t ThreadsFor(Collection& c, const CollectionSong& s) {
    const std::uint64_t left = c.framesLeft;  // this song's and the rest's
    c.framesLeft -= std::min(c.framesLeft, s.framesAtMost);
    const std::uint32_t idle = c.cores - std::min(c.cores, c.busyThreads);
    const double share = left ? static_cast<double>(s.framesAtMost) * c.cores / static_cast<double>(left) : 1.0;
    auto threads = static_cast<std::uint32_t>(std::min(std::ceil(share * THREADS_SPREAD), double{MAX_SONG_THREADS}));
    const std::size_t after = c.order.size() - c.next;  // the songs not taken after this one
    if (after < idle) threads = std::max(threads, static_cast<std::uint32_t>(idle / (after + 1)));
    return std::clamp(threads, 1u, std::clamp(idle, 1u, MAX_SONG_THREADS));
}

// One job: the next song not taken, until none is left or a signal came.
void RunJob(Collection& c) {
    for (;;) {
        std::size_t i = 0;
        std::uint32_t threads = 1;
        {
            std::lock_guard<std::mutex> lock(c.output);
            if (c.next >= c.order.size() || signalled.load() != 0) return;
            i = c.next++;
            threads = ThreadsFor(c, c.songs[c.order[i]]);
            c.busyThreads += threads;
        }
        const Rendered rendered = RenderSong(c, c.songs[c.order[i]], threads);
        if (rendered == Rendered::Failed) c.failed.fetch_add(1);
        std::lock_guard<std::mutex> lock(c.output);
        c.busyThreads -= threads;
        if (rendered != Rendered::Stopped) ++c.finished;
        c.songDone.notify_all();
    }
}

std::string FileStem(const std::string& path) { return fs::path(path).stem().string(); }

using FileId = std::pair<dev_t, ino_t>;

// What each song of the list will be: its catalogue facts, its length and
// its file's name. A song that cannot be opened or rendered that long is
// said and left out; the answer counts them.
std::uint32_t PlanSongs(Collection& c, const std::vector<std::string>& paths, const std::string& folder) {
    std::uint32_t failures = 0;
    const auto count = static_cast<std::uint32_t>(paths.size());
    const AudioFormat format = c.options->format;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string& path = paths[i];
        rqv_song* song = nullptr;
        if (int code = rqv_open_file(path.c_str(), &song, nullptr); code != RQV_OK) {
            Fail(path.c_str(), code);
            ++failures;
            continue;
        }
        rqv_info info{};
        info.struct_size = sizeof info;
        CollectionSong s;
        s.path = path;
        int code = rqv_get_info(song, &info);
        if (code == RQV_OK) code = SetUp(c, song);
        if (code == RQV_OK) code = rqv_render_length(song, &s.frames, &s.framesAtMost);
        if (code != RQV_OK) {
            FailBecause(path + ": " + rqv_last_message(song), code);
            rqv_close(song);
            ++failures;
            continue;
        }
        SongNameFields fields;
        fields.name = FileStem(path);
        if (info.title) s.title = fields.title = info.title;
        if (info.game) s.album = fields.game = info.game;
        fields.n = i + 1;
        fields.count = count;
        rqv_close(song);
        s.target = folder + CollectionFileName(c.options->namePattern, fields);
        if (s.framesAtMost > AudioFormatMaxFrames(format)) {
            FailBecause(s.target + ": " + AudioFormatName(format) + " holds at most " +
                            Duration(AudioFormatMaxFrames(format), c.rate) + ", " + path + " would last " +
                            Duration(s.framesAtMost, c.rate),
                        RQV_ERROR_FILE);
            ++failures;
            continue;
        }
        c.songs.push_back(std::move(s));
    }
    return failures;
}

// Two songs for one file, or a file that may not be written: each said,
// and true, before anything is written.
bool NamesCollide(const Collection& c) {
    std::map<std::string, const CollectionSong*> byTarget;
    bool collide = false;
    for (const CollectionSong& s : c.songs) {
        auto [at, added] = byTarget.emplace(s.target, &s);
        if (added) continue;
        std::fprintf(stderr, "rqvplay: %s would be both %s and %s\n", ShownName(s.target).c_str(),
                     ShownName(at->second->path).c_str(), ShownName(s.path).c_str());
        collide = true;
    }
    return collide;
}

bool TargetsRefused(const Collection& c) {
    // Every song of the list is an input of every file.
    std::set<FileId> inputs;
    for (const CollectionSong& s : c.songs) {
        struct stat st {};
        if (stat(s.path.c_str(), &st) == 0) inputs.insert({st.st_dev, st.st_ino});
    }
    bool refused = false;
    for (const CollectionSong& s : c.songs) {
        struct stat st {};
        if (stat(s.target.c_str(), &st) == 0 && inputs.count({st.st_dev, st.st_ino})) {
            FailBecause(s.target + ": that is a song of the list itself; write into another folder", RQV_ERROR_FILE);
            refused = true;
            continue;
        }
        const InputFile own[] = {{s.path, "the song"}, {c.soundFont, "the sound font"}};
        refused = CheckOutputTarget(s.target, own, c.options->force, RQV_ERROR_FILE) != 0 || refused;
    }
    return refused;
}

// What the songs may take against what is free in the folder: a line
// when it plainly does not fit (what the compressed formats take depends
// on the music, so it is warned of, not refused; each file stops if the
// disk fills, and leaves nothing).
void WarnOfSpace(const Collection& c, const std::string& folder) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0) return;
    const std::uint64_t space = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    std::uint64_t bytes = 0;
    for (const CollectionSong& s : c.songs) {
        bytes += AudioFormatExpectedSize(c.options->format, c.rate, s.framesAtMost).bytes;
    }
    if (bytes <= space) return;
    std::fprintf(stderr,
                 "rqvplay: %s: the %zu songs may take about %s, and %s are free there; rendering all the same\n",
                 ShownName(folder).c_str(), c.songs.size(), Bytes(bytes).c_str(), Bytes(space).c_str());
}

}  // namespace

int RunRenderCollection(const Options& options) {
    const AudioFormat format = options.format;
    if (!AudioFormatAvailable(format)) {
        return UsageError(std::string("this libsndfile cannot write ") + AudioFormatName(format));
    }
    std::string folder = options.words[0];
    if (folder.back() != '/') folder += '/';
    const std::vector<std::string> words(options.words.begin() + 1, options.words.end());
    const Playlist list = ExpandPlaylist(words, options.recursive);

    // A sound font that will not do fails every song: said once, first.
    if (int failed = CheckSoundFont(options)) return failed;

    Collection c;
    c.options = &options;
    c.rate = options.rate.value_or(format == AudioFormat::Opus ? 48000 : c.rate);
    c.loops = options.loops.value_or(c.loops);
    c.fadeSeconds = options.fadeSeconds.value_or(c.fadeSeconds);
    c.gain = options.gain.value_or(c.gain);
    c.soundFont = SoundFontPath(options);

    const std::uint32_t refused = PlanSongs(c, list.songs, folder);
    if (NamesCollide(c)) {
        return UsageError("--name \"" + options.namePattern +
                          "\" gives two songs one file: tell them apart, as {n} does");
    }
    if (TargetsRefused(c)) return 1;
    if (!c.songs.empty()) {
        std::error_code error;
        if (!fs::is_directory(folder, error) && !fs::create_directories(folder, error) && error) {
            return FailSystem(options.words[0], error.value());
        }
        WarnOfSpace(c, folder);
    }

    CatchRenderSignals(OnSignal);

    for (std::size_t i = 0; i < c.songs.size(); ++i) c.order.push_back(i);
    std::stable_sort(c.order.begin(), c.order.end(),
                     [&c](std::size_t x, std::size_t y) { return c.songs[x].framesAtMost > c.songs[y].framesAtMost; });
    const std::uint32_t cores = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_JOBS);
    // --jobs N: N songs at once, and their threads out of N cores.
    c.cores = options.jobs.value_or(cores);
    for (const CollectionSong& s : c.songs) c.framesLeft += s.framesAtMost;
    const std::size_t jobs = std::min<std::size_t>(c.cores, c.songs.size());
    c.progress = isatty(STDERR_FILENO) != 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs; ++i) {
        {
            // The jobs, and the synthesizers' threads they start, leave
            // the stop signals to this thread.
            HeldStopSignals heldSignals;
            heldSignals.Hold();
            try {
                threads.emplace_back(RunJob, std::ref(c));
            } catch (const std::system_error&) {
                break;  // as many jobs as the system gives
            }
        }
        // Synthesizers are made one at a time: each job begins once the
        // one before has made its own, so that the longest songs, which
        // the others must not keep waiting, start first.
        std::unique_lock<std::mutex> lock(c.output);
        while (c.startsDone <= i && c.next < c.order.size() && c.busyThreads < c.cores && signalled.load() == 0) {
            c.songDone.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    if (threads.empty()) RunJob(c);
    if (c.progress) {
        std::unique_lock<std::mutex> lock(c.output);
        while (c.finished < c.songs.size() && signalled.load() == 0) {
            c.songDone.wait_for(lock, std::chrono::milliseconds(200));
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            ShowProgress(c, spent.count());
        }
    }
    for (std::thread& t : threads) t.join();
    if (c.progress) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        ShowProgress(c, spent.count());
        std::fputc('\n', stderr);
    }
    if (const int sig = signalled.load()) return 128 + sig;
    if (list.failures || refused || c.failed.load()) {
        std::fprintf(stderr, "rqvplay: %zu of %zu songs rendered into %s\n", c.songs.size() - c.failed.load(),
                     list.songs.size(), ShownName(folder).c_str());
        return 1;
    }
    return 0;
}
