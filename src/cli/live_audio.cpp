// SPDX-License-Identifier: BSD-3-Clause
#include "cli/live_audio.h"

#include "rqv/rqv.h"

#include <SDL.h>
#include <fluidsynth.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The most frames one library read gives the output's thread; a longer
// period is read in pieces.
constexpr std::size_t READ_FRAMES = 1024;
// The output of our own (the file, or none) renders this many frames at
// a time, paced by the clock.
constexpr std::size_t PACED_FRAMES = 256;
// Later than this behind the clock (the process was stopped), the paced
// output leaves the time out rather than catch up at once.
constexpr std::uint64_t PACED_LAG_FRAMES = LIVE_AUDIO_RATE / 5;
// A relative name, so the file lands in the current folder.
constexpr char FILE_NAME[] = "fluidsynth.wav";

// Time from a clock that setting the system's date does not move, so pacing and the recorded
// moments can be subtracted from one another.
std::uint64_t MonotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

// What the listener's thread and the output's thread share. `lock` guards the song, its pause, the
// applied gain and `buffer`; the atomics carry requests and results across without it, so reading
// the position never has to wait for a render.
struct LiveAudio {
    // Held by the listener's thread for a swap, a seek or a pause; the
    // output's thread only tries it.
    std::mutex lock;
    // Borrowed: the caller gets it back from SwapLiveAudioSong, and nothing here closes it.
    rqv_song* song = nullptr;
    bool paused = false;
    double gainApplied = -1;  // on `song`; the output's thread's own
    // Interleaved left and right, hence twice the frames. Allocated once, so the output's thread
    // need not allocate while it plays.
    std::vector<float> buffer = std::vector<float>(2 * READ_FRAMES);

    // The gain asked for; a pull compares it with `gainApplied` and sets it on the song when they
    // differ.
    std::atomic<double> gain{RQV_DEFAULT_GAIN};
    // Position, tempo and end are copies of the song's own values, renewed after each pull that
    // reads and after each change made under the lock.
    std::atomic<std::uint64_t> frame{0};
    std::atomic<std::uint32_t> tempo{0};
    std::atomic<std::uint64_t> end{0};
    std::atomic<bool> ended{false};
    // What the output's thread last saw happen, for the tests' recording.
    std::atomic<bool> awaitingRead{false};
    // The listener's thread sets an awaiting flag, and the first pull that sees the thing happen
    // clears it and stores the time.
    std::atomic<bool> awaitingSound{false};
    std::atomic<bool> awaitingSilence{false};
    // MonotonicUs times; 0 until the moment has been seen once.
    std::atomic<std::uint64_t> readAtUs{0};
    std::atomic<std::uint64_t> soundedAtUs{0};
    std::atomic<std::uint64_t> silencedAtUs{0};
    std::atomic<std::uint64_t> gainAtUs{0};

    fluid_settings_t* settings = nullptr;
    fluid_audio_driver_t* driver = nullptr;
    // Our own paced output: to the file, or to nothing.
    std::thread paced;
    // Asks RunPaced to return; StartPaced resets it.
    std::atomic<bool> stopPaced{false};
    // SDL's audio device, where the SDL2 output was chosen: FluidSynth's
    // own plays a synthesizer only.
    SDL_AudioDeviceID sdl = 0;
    // The pull fills two separate channels while SDL takes them interleaved, so PullForSdl gathers
    // them here first.
    std::vector<float> sdlLeft = std::vector<float>(READ_FRAMES);
    std::vector<float> sdlRight = std::vector<float>(READ_FRAMES);
    std::FILE* file = nullptr;
    // Frames written so far, which the header needs when the file is closed.
    std::uint64_t fileFrames = 0;
    bool open = false;
    bool silent = false;
    std::string notice;
    // Guarded by `errorLock`, not by `lock`.
    std::string lastError;  // FluidSynth's, while a driver opens
};

// The only instance: the audio callbacks reach it directly and take no context pointer.
LiveAudio audio;

// FluidSynth's audio thread: the buffers come cleared.
int PullForDriver(void*, int len, int, float**, int nout, float** out) {
    // Fewer than two output channels leave nowhere to put stereo, so the cleared buffers stay as
    // they are.
    if (len <= 0 || nout < 2) return FLUID_OK;
    PullLiveAudioFrames(out[0], out[1], static_cast<std::size_t>(len));
    return FLUID_OK;
}

// Lowest byte first, as WAV wants, whatever the machine's own order: 0x1234 in 2 bytes is 34 12.
void PutLittle(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 16-bit stereo WAV header for `frames` frames.
void WriteWavHeader(std::FILE* file, std::uint64_t frames) {
    // A frame is 4 bytes, two channels of 2. The limit leaves room for the 36 header bytes that
    // the RIFF size adds, so that sum cannot wrap past 32 bits in a very long recording.
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames * 4, 0xFFFFFFFFu - 36));
    // The fixed fields are set here: a format block of 16 bytes, PCM, 2 channels. The rest is
    // filled in below.
    std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                          'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
    PutLittle(h + 4, 36 + data, 4);
    PutLittle(h + 24, LIVE_AUDIO_RATE, 4);
    // Bytes per second, then bytes per frame and bits per sample; the three must agree with the
    // 16-bit stereo that RunPaced writes.
    PutLittle(h + 28, LIVE_AUDIO_RATE * 4, 4);
    PutLittle(h + 32, 4, 2);
    PutLittle(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLittle(h + 40, data, 4);
    // Called with 0 frames to reserve the space and again at the close with the true count. The
    // position goes back to the end so that samples follow the header.
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file);
    std::fseek(file, 0, SEEK_END);
}

// Our own output's thread: the frames as the clock asks for them, to the
// file or to nothing.
void RunPaced() {
    std::vector<float> left(PACED_FRAMES), right(PACED_FRAMES);
    std::vector<std::int16_t> samples(2 * PACED_FRAMES);
    std::uint64_t start = MonotonicUs();
    std::uint64_t played = 0;
    while (!audio.stopPaced.load()) {
        // The frames the clock has reached plus one block of lead: at time 0 that is 256, so the
        // first block is rendered without waiting.
        const std::uint64_t due = (MonotonicUs() - start) * LIVE_AUDIO_RATE / 1'000'000u + PACED_FRAMES;
        if (due > played + PACED_LAG_FRAMES) start += (due - played - PACED_FRAMES) * 1'000'000u / LIVE_AUDIO_RATE;
        // The stop flag is looked at before each block too, so a close does not have to wait for
        // all the frames that are due.
        while (played + PACED_FRAMES <= due && !audio.stopPaced.load()) {
            // The pull leaves the buffers alone when it has nothing to give, so an old block would
            // be heard again without this.
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            PullLiveAudioFrames(left.data(), right.data(), PACED_FRAMES);
            played += PACED_FRAMES;
            // With no file the frames are thrown away, but the song has moved on in real time.
            if (!audio.file) continue;
            for (std::size_t i = 0; i < PACED_FRAMES; ++i) {
                for (int c = 0; c < 2; ++c) {
                    const float v = c ? right[i] : left[i];
                    // Clamped before scaling so that a loud sample cannot wrap to the other sign:
                    // 1.5 becomes 32767, and -1.0 becomes -32767.
                    const long s = std::lround(std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0);
                    samples[2 * i + static_cast<std::size_t>(c)] = static_cast<std::int16_t>(s);
                }
            }
            std::fwrite(samples.data(), sizeof samples[0], samples.size(), audio.file);
            std::fflush(audio.file);
            audio.fileFrames += PACED_FRAMES;
        }
        // The sleep need not be exact: the next round counts the due frames from the clock, not
        // from the time slept.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Separate from the song's lock, so that logging an error does not have to wait for a render.
std::mutex errorLock;

// Each message replaces the one before, so the last error is the one reported. OpenSdl stores
// SDL's errors through it as well.
void KeepError(int, const char* message, void*) {
    std::lock_guard<std::mutex> hold(errorLock);
    if (message) audio.lastError = message;
}

std::string LastError() {
    std::lock_guard<std::mutex> hold(errorLock);
    return audio.lastError;
}

// libSDL2 is in the process already, as FluidSynth's own dependency: its
// functions are looked up there rather than linked for these few calls.
template <typename Function>
Function* SdlFunction(const char* name) {
    // Null when the process has no such function; callers must check before calling.
    void* found = dlsym(RTLD_DEFAULT, name);
    Function* function = nullptr;
    // The bytes are copied because C++ does not promise a cast from an object pointer to a
    // function pointer.
    if (found) std::memcpy(&function, &found, sizeof found);
    return function;
}

// SDL's audio thread: `bytes` of interleaved stereo floats.
void PullForSdl(void*, Uint8* stream, int bytes) {
    auto* out = reinterpret_cast<float*>(stream);
    // A frame is two floats, 8 bytes, so 8192 bytes are 1024 frames.
    const std::size_t frames = bytes > 0 ? static_cast<std::size_t>(bytes) / (2 * sizeof(float)) : 0;
    for (std::size_t done = 0; done < frames;) {
        // The two scratch channels hold READ_FRAMES, so a longer request goes in pieces: 2500
        // frames take 1024, 1024 and 452.
        const std::size_t n = std::min(frames - done, READ_FRAMES);
        // Cleared and then copied out whole, so the frames of a pull that gives nothing, or ends
        // early, reach SDL as silence.
        std::fill_n(audio.sdlLeft.begin(), n, 0.0f);
        std::fill_n(audio.sdlRight.begin(), n, 0.0f);
        PullLiveAudioFrames(audio.sdlLeft.data(), audio.sdlRight.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * (done + i)] = audio.sdlLeft[i];
            out[2 * (done + i) + 1] = audio.sdlRight[i];
        }
        done += n;
    }
}

bool OpenSdl() {
    auto* start = SdlFunction<decltype(SDL_InitSubSystem)>("SDL_InitSubSystem");
    auto* open = SdlFunction<decltype(SDL_OpenAudioDevice)>("SDL_OpenAudioDevice");
    auto* play = SdlFunction<decltype(SDL_PauseAudioDevice)>("SDL_PauseAudioDevice");
    auto* why = SdlFunction<decltype(SDL_GetError)>("SDL_GetError");
    // SDL_GetError may be absent: then only the reason for a failure is lost.
    if (!start || !open || !play) return false;
    if (start(SDL_INIT_AUDIO) != 0) {
        if (why) KeepError(FLUID_ERR, why(), nullptr);
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(LIVE_AUDIO_RATE);
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 2;
    wanted.samples = 1024;
    wanted.callback = PullForSdl;
    SDL_AudioSpec got{};
    // The last 0 allows SDL no change of format, so the callback gets the stereo floats it was
    // written for, and `got` need not be checked.
    audio.sdl = open(nullptr, 0, &wanted, &got, 0);
    if (audio.sdl == 0) {
        if (why) KeepError(FLUID_ERR, why(), nullptr);
        return false;
    }
    // A device opens paused; the callbacks begin only with this.
    play(audio.sdl, 0);
    return true;
}

void CloseSdl() {
    // 0 stands for no device, which makes the call harmless with another output or a second time.
    if (audio.sdl == 0) return;
    if (auto* close = SdlFunction<decltype(SDL_CloseAudioDevice)>("SDL_CloseAudioDevice")) close(audio.sdl);
    audio.sdl = 0;
}

// JACK's client library writes to stderr when there is no server, past
// any log hook; the player reports the outcome itself.
struct StderrSilenced {
    // Stays -1 when nothing was redirected, and the destructor then leaves stderr alone.
    int saved = -1;
    // Text already buffered is flushed first so that it still reaches the real stderr. The
    // redirection holds for the whole process, other threads included, so the object should live
    // only as long as the driver's opening.
    StderrSilenced() {
        (void)std::fflush(stderr);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        saved = ::dup(STDERR_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    // The flush comes before stderr is put back, so whatever was buffered meanwhile goes to
    // /dev/null too.
    ~StderrSilenced() {
        if (saved < 0) return;
        (void)std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrSilenced(const StderrSilenced&) = delete;
    StderrSilenced& operator=(const StderrSilenced&) = delete;
};

// Whether this FluidSynth offers the driver at all, found by walking the options of its
// audio.driver setting.
bool HasDriver(fluid_settings_t* settings, const std::string& name) {
    struct Search {
        const std::string* name;
        bool found;
    } search{&name, false};
    // The C callback can capture nothing, so the name and the answer travel through `data`.
    fluid_settings_foreach_option(settings, "audio.driver", &search, [](void* data, const char*, const char* option) {
        auto* s = static_cast<Search*>(data);
        s->found = s->found || *s->name == option;
    });
    return search.found;
}

// Tries one output; the reason for a failure is left for LastError.
bool TryDriver(const std::string& name) {
    {
        std::lock_guard<std::mutex> hold(errorLock);
        // Cleared first, so an earlier driver's message is not reported as this one's.
        audio.lastError.clear();
    }
    if (name == "sdl2") return OpenSdl();
    fluid_settings_setstr(audio.settings, "audio.driver", name.c_str());
    StderrSilenced quiet;
    // The "2" form takes a callback in place of a synthesizer, which lets the song's own frames be
    // played. `quiet` covers the call and puts stderr back on return.
    audio.driver = new_fluid_audio_driver2(audio.settings, PullForDriver, nullptr);
    return audio.driver != nullptr;
}

void StartPaced() {
    // Reset before the thread starts, or a flag left from an earlier close would end it at once.
    audio.stopPaced.store(false);
    audio.paced = std::thread(RunPaced);
}

}  // namespace

// The song at hand's next frames into `left` and `right`, which are
// silent on entry; silence while the listener's thread holds the song.
void PullLiveAudioFrames(float* left, float* right, std::size_t frames) {
    // The output's thread must not wait on the listener's, or the sound card would run dry. A try
    // that fails costs this period only: the song is not read and so loses no frames.
    std::unique_lock<std::mutex> hold(audio.lock, std::try_to_lock);
    if (!hold.owns_lock() || !audio.song) return;
    // The song is not read while paused, so its position stands still. The first silent pull after
    // the pause records the moment.
    if (audio.paused) {
        if (audio.awaitingSilence.exchange(false)) audio.silencedAtUs.store(MonotonicUs());
        return;
    }
    rqv_song* song = audio.song;
    const double gain = audio.gain.load(std::memory_order_relaxed);
    // A gain the library refuses leaves `gainApplied` as it was, so the next pull tries again.
    if (gain != audio.gainApplied && rqv_set_gain(song, gain) == RQV_OK) {
        // A song's first gain is no change of the listener's.
        if (audio.gainApplied >= 0) audio.gainAtUs.store(MonotonicUs());
        audio.gainApplied = gain;
    }
    bool sound = false;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t want = std::min(frames - done, READ_FRAMES);
        const std::int64_t got = rqv_render_read_float(song, audio.buffer.data(), want);
        // Nothing read and an error both count as the end; the rest of the buffers stays silent.
        if (got <= 0) {
            audio.ended.store(true);
            break;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            left[done + i] = audio.buffer[2 * i];
            right[done + i] = audio.buffer[2 * i + 1];
            sound = sound || audio.buffer[2 * i] != 0.0f || audio.buffer[2 * i + 1] != 0.0f;
        }
        // A read may give fewer frames than asked for, so the loop moves on by what came and asks
        // again.
        done += static_cast<std::size_t>(got);
    }
    // The first read after a swap, a seek or a resume counts even if it was silent; the sounded
    // moment below waits for a sample that is not zero.
    if (audio.awaitingRead.exchange(false)) audio.readAtUs.store(MonotonicUs());
    if (sound && audio.awaitingSound.load(std::memory_order_relaxed)) {
        audio.soundedAtUs.store(MonotonicUs());
        audio.awaitingSound.store(false);
    }
    // Taken after the reads, so they describe the end of the frames just handed over, which the
    // device may not have played yet.
    audio.frame.store(rqv_render_position(song));
    audio.tempo.store(rqv_render_tempo(song));
    audio.end.store(rqv_render_end(song));
}

bool OpenLiveAudio(const std::string& driver, std::string* error) {
    // A second call keeps the output that is open, whatever driver it names.
    if (audio.open) return true;
    // A missing JACK server must not be started on our behalf.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // Errors are kept for our own message; the lower levels have no handler and so print nothing
    // over the status line.
    for (int level : {FLUID_PANIC, FLUID_ERR}) fluid_set_log_function(level, KeepError, nullptr);
    for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG}) fluid_set_log_function(level, nullptr, nullptr);
    if (driver == "file") {
        audio.file = std::fopen(FILE_NAME, "wb");
        if (!audio.file) {
            *error = std::string("audio output file: ") + FILE_NAME + ": " + std::strerror(errno);
            return false;
        }
        // A header for no frames holds the place until CloseLiveAudio knows the length.
        WriteWavHeader(audio.file, 0);
        audio.open = true;
        StartPaced();
        return true;
    }
    audio.settings = new_fluid_settings();
    if (!audio.settings) {
        *error = "audio output: out of memory";
        return false;
    }
    // The callback hands the frames over unconverted, so the driver has to run at the rate they
    // are rendered for.
    fluid_settings_setnum(audio.settings, "synth.sample-rate", LIVE_AUDIO_RATE);
    // A driver chosen by name has no substitute: if it fails, the caller gets the error instead of
    // another output.
    if (!driver.empty()) {
        if (!TryDriver(driver)) {
            const std::string why = LastError();
            *error = "audio output " + driver + ": " + (why.empty() ? std::string("it could not be opened") : why);
            // Released here because CloseLiveAudio does nothing while `open` is false.
            delete_fluid_settings(audio.settings);
            audio.settings = nullptr;
            return false;
        }
        audio.open = true;
        return true;
    }
    // PulseAudio first (it shares the sound card, and PipeWire serves it),
    // then FluidSynth's own default, then the rest.
    char* fallback = nullptr;
    // Stands in when FluidSynth names no default of its own.
    std::string defaultDriver = "alsa";
    if (fluid_settings_dupstr(audio.settings, "audio.driver", &fallback) == FLUID_OK && fallback) {
        defaultDriver = fallback;
        fluid_free(fallback);
    }
    std::vector<std::string> tried;
    for (const std::string& name : {std::string("pulseaudio"), defaultDriver, std::string("alsa"), std::string("jack"),
                                    std::string("sdl2"), std::string("oss")}) {
        // As a default, "file" would write a file nobody asked for. A name met twice is tried
        // once: with a default of alsa, the later alsa is skipped.
        if (name == "file" || std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
        // Drivers this FluidSynth lacks are not counted as tried, so the notice names only real
        // attempts.
        if (!HasDriver(audio.settings, name)) continue;
        tried.push_back(name);
        if (TryDriver(name)) {
            audio.open = true;
            return true;
        }
    }
    delete_fluid_settings(audio.settings);
    audio.settings = nullptr;
    // Nothing to hear, but the songs still play in real time: their time
    // lines, their ends and a stop behave as with sound.
    std::string names;
    for (const std::string& t : tried) names += (names.empty() ? "" : ", ") + t;
    audio.notice = "no audio output could be opened (tried " + (names.empty() ? std::string("none") : names) +
                   "): playing on in silence; --render OUT.wav FILE writes the song to a file, "
                   "--audio-driver NAME chooses an output";
    // This case answers true and leaves `error` alone; the caller learns of it from
    // LiveAudioSilent and LiveAudioNotice.
    audio.silent = true;
    audio.open = true;
    StartPaced();
    return true;
}

// The order matters: the outputs that call the pull stop first, the settings go after the driver
// that was made from them, and the paced thread is joined before its file is closed.
void CloseLiveAudio() {
    if (!audio.open) return;
    CloseSdl();
    if (audio.driver) delete_fluid_audio_driver(audio.driver);
    audio.driver = nullptr;
    if (audio.settings) delete_fluid_settings(audio.settings);
    audio.settings = nullptr;
    if (audio.paced.joinable()) {
        audio.stopPaced.store(true);
        audio.paced.join();
    }
    if (audio.file) {
        // Read after the join, so the count is final, and the header now gives the real length.
        WriteWavHeader(audio.file, audio.fileFrames);
        std::fclose(audio.file);
        audio.file = nullptr;
    }
    audio.open = false;
}

bool LiveAudioSilent() { return audio.silent; }

std::string LiveAudioNotice() { return audio.notice; }

// Gives `song` to the output and returns the one before. A pull holds the lock while it reads, so
// once this returns the output's thread no longer touches the old song and the caller may close
// it. Null takes the song away.
rqv_song* SwapLiveAudioSong(rqv_song* song, bool paused) {
    std::lock_guard<std::mutex> hold(audio.lock);
    rqv_song* before = audio.song;
    audio.song = song;
    audio.paused = paused;
    // Forces the next pull to set the gain on the new song, and marks that as no change of the
    // listener's.
    audio.gainApplied = -1;
    audio.ended.store(false);
    audio.awaitingRead.store(song != nullptr);
    audio.awaitingSound.store(song != nullptr);
    audio.frame.store(rqv_render_position(song));
    audio.tempo.store(rqv_render_tempo(song));
    audio.end.store(rqv_render_end(song));
    return before;
}

int SeekLiveAudioMs(std::uint64_t ms, bool paused) {
    std::lock_guard<std::mutex> hold(audio.lock);
    if (!audio.song) return RQV_ERROR_NOT_RENDERING;
    audio.paused = paused;
    const int r = rqv_render_seek_ms(audio.song, ms);
    // Cleared so that a seek back from the end is not still taken for an ended song.
    audio.ended.store(false);
    audio.awaitingRead.store(true);
    audio.awaitingSound.store(true);
    // Only a seek that stays paused has a silence to wait for; any other drops a wait left from
    // before.
    audio.awaitingSilence.store(paused);
    audio.frame.store(rqv_render_position(audio.song));
    audio.tempo.store(rqv_render_tempo(audio.song));
    audio.end.store(rqv_render_end(audio.song));
    return r;
}

// Resuming goes through a seek to the position the song already stands at, and the result of that
// seek is the answer. A call that changes nothing returns early and so makes no seek.
int PauseLiveAudio(bool paused) {
    std::lock_guard<std::mutex> hold(audio.lock);
    if (!audio.song) return RQV_ERROR_NOT_RENDERING;
    if (paused == audio.paused) return RQV_OK;
    audio.paused = paused;
    audio.awaitingSilence.store(paused);
    if (paused) return RQV_OK;
    audio.awaitingRead.store(true);
    audio.awaitingSound.store(true);
    return rqv_render_seek(audio.song, rqv_render_position(audio.song));
}

int SetLiveAudioLoops(std::uint32_t loops) {
    std::lock_guard<std::mutex> hold(audio.lock);
    if (!audio.song) return RQV_ERROR_NOT_RENDERING;
    const int r = rqv_set_loops(audio.song, loops);
    // Another loop count can move the end. It is published here because a paused song's pulls
    // return before they would renew it.
    audio.end.store(rqv_render_end(audio.song));
    return r;
}

int FadeLiveAudioNow(double seconds) {
    std::lock_guard<std::mutex> hold(audio.lock);
    if (!audio.song) return RQV_ERROR_NOT_RENDERING;
    const int r = rqv_render_fade_out_now(audio.song, seconds);
    audio.end.store(rqv_render_end(audio.song));
    return r;
}

// Takes no lock: the next pull that reads the song applies it, so a change made during a pause
// waits for the resume.
void SetLiveAudioGain(double gain) { audio.gain.store(gain); }

std::uint64_t LiveAudioFrame() { return audio.frame.load(); }

std::uint32_t LiveAudioTempo() { return audio.tempo.load(); }

std::uint64_t LiveAudioEnd() { return audio.end.load(); }

// Stays true until a swap or a seek clears it; a new loop count does not.
bool LiveAudioEnded() { return audio.ended.load(); }

// Four separate loads, so a pull running meanwhile may renew one of the times between them.
LiveAudioMoments LiveAudioMomentsSeen() {
    return {audio.readAtUs.load(), audio.soundedAtUs.load(), audio.silencedAtUs.load(), audio.gainAtUs.load()};
}
