// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/synth_live.h"

#include "platform/posix/soundfont.h"
#include "platform/posix/synth.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#if RQV_HAVE_ALSA_HEADERS
#include <alsa/asoundlib.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

#if RQV_HAVE_ALSA_HEADERS
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
#endif

// FluidSynth's own ALSA audio driver reports on stderr unless ALSA is told
// otherwise.
void QuietAudioLogs() {
    QuietSynthLogs();
#if RQV_HAVE_ALSA_HEADERS
    snd_lib_error_set_handler(QuietAlsa);
#endif
}

// The stream's thread applies the fade's levels, the front end's the
// listener's volume (at once, not at the song's next event): both set
// the gain from the two, which stay atomic for that.
struct LiveSynth {
    fluid_synth_t* synth;
    double gain;                        // the synthesizer's own (--gain), at 100 %
    std::atomic<std::uint32_t> volume;  // the listener's volume applied
    std::atomic<double> fadeGain;       // a fade's level, 1 without one
};

// The synthesizer and its audio output outlive the streams that play to
// them: making them loads the sound font (a large one takes a second or
// more) and probes the audio drivers, which a seek, a restart or the next
// song must not wait for. A stream that opens takes them over as the last
// one left them, reset. FluidSynth reads the bank-select mode only when a
// synthesizer is made, so each mode the songs ask for gets one of its own,
// all playing the one sound font the first loaded; the audio output moves
// to the one that plays, through the driver that opened first. Another
// sound font or audio driver makes everything anew. Where no audio output
// opens, that is found once and the run plays in silence, without a
// synthesizer.
struct ModeSynth {
    std::string bankSelect;
    fluid_synth_t* synth;
};

struct KeptSynth {
    std::mutex lock;    // opens and releases come from the player's threads
    bool made = false;  // what follows was made for the font and driver below
    std::string font;
    std::string audioDriver;  // as chosen; empty: the first that opens
    std::string opened;       // the driver that opened; empty: silence
    fluid_settings_t* settings = nullptr;
    std::vector<ModeSynth> synths;  // the first loaded the font
    fluid_synth_t* sounding = nullptr;
    fluid_audio_driver_t* driver = nullptr;  // plays `sounding`
    // Where the driver takes its samples through RenderPlaying: the
    // synthesizer it renders, which a song of another mode changes with
    // the output left open.
    bool callback = false;
    std::atomic<fluid_synth_t*> playing{nullptr};
    LiveSynth* live = nullptr;  // the open stream's, for the volume
    bool inUse = false;
    bool exitHook = false;
};

// Never destroyed: the audio driver's thread may still render from it
// while the process exits.
KeptSynth& Kept() {
    static auto* kept = new KeptSynth;
    return *kept;
}

// The audio output first, then the synthesizers that share the font, then
// the one that loaded it.
void DeleteKept(KeptSynth& k) {
    if (k.driver) delete_fluid_audio_driver(k.driver);
    for (std::size_t i = k.synths.size(); i-- > 1;) DeleteSharingSynth(k.synths[i].synth);
    if (!k.synths.empty()) delete_fluid_synth(k.synths[0].synth);
    if (k.settings) delete_fluid_settings(k.settings);
    k.driver = nullptr;
    k.sounding = nullptr;
    k.playing.store(nullptr);
    k.callback = false;
    k.synths.clear();
    k.settings = nullptr;
    k.opened.clear();
    k.made = false;
}

// At exit (or when the front end is done), the audio driver stops before
// the synthesizer it plays goes.
void DeleteKeptAtExit() {
    KeptSynth& k = Kept();
    std::lock_guard<std::mutex> lock(k.lock);
    if (!k.inUse) DeleteKept(k);
}

std::mutex noticeLock;
std::string notice;

void SetNotice(const std::string& text) {
    std::lock_guard<std::mutex> lock(noticeLock);
    notice = text;
}

void ApplyGain(LiveSynth* live) {
    fluid_synth_set_gain(live->synth, static_cast<float>(live->gain * static_cast<double>(live->volume.load()) / 100.0 *
                                                         live->fadeGain.load()));
}

// The listener's volume as the synthesizer's gain, taken up as the song
// plays (a volume set some other way than ApplySynthLiveVolume).
void FollowVolume(LiveSynth* live) {
    std::uint32_t volume = MidiOutputVolume();
    if (volume == live->volume.load()) return;
    live->volume.store(volume);
    ApplyGain(live);
}

void LiveShort(void* context, std::uint32_t message) {
    auto* live = static_cast<LiveSynth*>(context);
    FollowVolume(live);
    SynthShortMessage(live->synth, message);
}
void LiveSysex(void* context, const std::uint8_t* bytes, std::uint32_t size) {
    auto* live = static_cast<LiveSynth*>(context);
    FollowVolume(live);
    SynthSysex(live->synth, bytes, size);
}
// A fade lowers the synthesizer's gain; it smooths each step over its
// next block of samples.
void LiveLevel(void* context, double gain, std::uint64_t) {
    auto* live = static_cast<LiveSynth*>(context);
    live->fadeGain = gain;
    ApplyGain(live);
}

// The stream has closed: the synthesizer waits for the next one, its
// notes left to ring out.
void ReleaseLive(void* context) {
    auto* live = static_cast<LiveSynth*>(context);
    KeptSynth& k = Kept();
    {
        std::lock_guard<std::mutex> lock(k.lock);
        k.inUse = false;
        k.live = nullptr;
    }
    delete live;
}

void ReleaseSilent(void*) {
    KeptSynth& k = Kept();
    std::lock_guard<std::mutex> lock(k.lock);
    k.inUse = false;
}

// JACK's client library writes to stderr when there is no server, past
// any log hook; the player reports the outcome itself.
struct StderrSilenced {
    int saved = -1;
    StderrSilenced() {
        (void)std::fflush(stderr);
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0) return;
        saved = ::dup(STDERR_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~StderrSilenced() {
        if (saved < 0) return;
        (void)std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
};

// FluidSynth's SDL2 driver leaves starting SDL's audio to the program.
// libSDL2 is in the process already, as FluidSynth's own dependency: it is
// looked up there rather than linked for this one call.
void StartSdlAudio() {
    constexpr std::uint32_t SDL_AUDIO = 0x10;  // SDL_INIT_AUDIO
    void* start = dlsym(RTLD_DEFAULT, "SDL_InitSubSystem");
    if (!start) return;
    int (*startSubsystem)(std::uint32_t) = nullptr;
    std::memcpy(&startSubsystem, &start, sizeof start);
    startSubsystem(SDL_AUDIO);
}

// The audio driver's own thread: the synthesizer that plays now, its
// reverb and chorus mixed into the two channels as FluidSynth's own
// rendering mixes them. The driver has cleared the buffers.
int RenderPlaying(void* data, int frames, int, float**, int channels, float** out) {
    fluid_synth_t* synth = static_cast<KeptSynth*>(data)->playing.load(std::memory_order_acquire);
    if (!synth) return FLUID_OK;
    return fluid_synth_process(synth, frames, channels, out, channels, out);
}

// The drivers that can take their samples from a function of ours
// (FluidSynth's new_fluid_audio_driver2); the others play one synthesizer.
bool TakesCallback(const std::string& name) {
    return name == "pulseaudio" || name == "alsa" || name == "jack" || name == "oss";
}

fluid_audio_driver_t* TryAudioDriver(fluid_settings_t* settings, fluid_synth_t* synth, const std::string& name) {
    if (name == "sdl2") StartSdlAudio();
    fluid_settings_setstr(settings, "audio.driver", name.c_str());
    StderrSilenced quiet;
    KeptSynth& k = Kept();
    k.callback = TakesCallback(name);
    if (!k.callback) return new_fluid_audio_driver(settings, synth);
    k.playing.store(synth, std::memory_order_release);
    return new_fluid_audio_driver2(settings, RenderPlaying, &k);
}

// PulseAudio first (it shares the sound card, and PipeWire serves it),
// then FluidSynth's own default, then the rest. Never the "file" driver
// unless chosen: a live player does not leave files behind.
fluid_audio_driver_t* StartAudioDriver(fluid_settings_t* settings, fluid_synth_t* synth,
                                       std::vector<std::string>* tried) {
    char* defaultDriver = nullptr;
    std::string fallback = "alsa";
    if (fluid_settings_dupstr(settings, "audio.driver", &defaultDriver) == FLUID_OK && defaultDriver) {
        fallback = defaultDriver;
        fluid_free(defaultDriver);
    }
    for (const std::string& name : {std::string("pulseaudio"), fallback, std::string("alsa"), std::string("jack"),
                                    std::string("sdl2"), std::string("oss")}) {
        bool seen = false;
        for (const std::string& t : *tried) seen = seen || t == name;
        if (seen || name == "file" || !SynthHasAudioDriver(name)) continue;
        tried->push_back(name);
        if (fluid_audio_driver_t* driver = TryAudioDriver(settings, synth, name)) return driver;
    }
    return nullptr;
}

std::uint32_t LiveCount() { return 1; }

// Makes the first synthesizer and its audio output for `options`, into
// `k`. MMSYSERR_NOERROR, also when no audio output opens and none was
// chosen (k.opened stays empty: silence); else why not, kept for the front
// end.
std::uint32_t MakeKept(KeptSynth& k, const SynthOptions& options, const std::string& font) {
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return MMSYSERR_NOMEM;
    std::string error;
    fluid_synth_t* synth = NewSynth(settings, &error);
    if (!synth) {
        SetMidiOutputError(error.c_str());
        delete_fluid_settings(settings);
        return MMSYSERR_ALLOCATED;
    }
    fluid_audio_driver_t* driver = nullptr;
    std::vector<std::string> tried;
    TakeSynthError();
    if (!options.audioDriver.empty()) {
        driver = TryAudioDriver(settings, synth, options.audioDriver);
        if (!driver) {
            std::string why = TakeSynthError();
            std::string text =
                "audio output " + options.audioDriver + ": " + (why.empty() ? "it could not be opened" : why);
            SetMidiOutputError(text.c_str());
            delete_fluid_synth(synth);
            delete_fluid_settings(settings);
            return MMSYSERR_ALLOCATED;
        }
        tried.push_back(options.audioDriver);
    } else {
        driver = StartAudioDriver(settings, synth, &tried);
    }
    k.made = true;
    k.font = font;
    k.audioDriver = options.audioDriver;
    if (!driver) {
        // Nothing to hear, but the songs still play in real time: their
        // time lines, their ends and a stop behave as with sound.
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        std::string names;
        for (const std::string& t : tried) names += (names.empty() ? "" : ", ") + t;
        SetNotice("no audio output could be opened (tried " + (names.empty() ? std::string("none") : names) +
                  "): playing on in silence; --render OUT.wav FILE writes the song to a file, "
                  "--audio-driver NAME chooses an output");
        return MMSYSERR_NOERROR;
    }
    k.opened = tried.back();
    k.settings = settings;
    k.synths.push_back({options.bankSelect, synth});
    k.sounding = synth;
    k.driver = driver;
    return MMSYSERR_NOERROR;
}

// The kept synthesizer for the options' bank-select mode, made when there
// is none yet, with the audio output moved to it; null when that fails,
// with the reason kept.
fluid_synth_t* SoundingSynth(KeptSynth& k, const SynthOptions& options) {
    fluid_synth_t* synth = nullptr;
    for (const ModeSynth& m : k.synths) {
        if (m.bankSelect == options.bankSelect) synth = m.synth;
    }
    if (!synth) {
        std::string error;
        synth = NewSharingSynth(k.settings, k.synths[0].synth, &error);
        if (!synth) {
            SetMidiOutputError(error.c_str());
            return nullptr;
        }
        k.synths.push_back({options.bankSelect, synth});
    }
    if (synth == k.sounding) return synth;
    // One output for the whole run where the driver allows it: only what
    // it renders changes.
    if (k.callback) {
        k.playing.store(synth, std::memory_order_release);
        k.sounding = synth;
        return synth;
    }
    delete_fluid_audio_driver(k.driver);
    k.driver = nullptr;
    k.sounding = nullptr;
    TakeSynthError();
    k.driver = TryAudioDriver(k.settings, synth, k.opened);
    if (!k.driver) {
        std::string why = TakeSynthError();
        std::string text = "audio output " + k.opened + ": " + (why.empty() ? "it could not be opened again" : why);
        SetMidiOutputError(text.c_str());
        // Made anew at the next open.
        DeleteKept(k);
        return nullptr;
    }
    k.sounding = synth;
    return synth;
}

std::uint32_t OpenLive(std::uint32_t, MidiOutput* output) {
    QuietAudioLogs();
    // A missing JACK server must not be started on our behalf.
    setenv("JACK_NO_START_SERVER", "1", 0);
    const SynthOptions& options = CurrentSynthOptions();
    const std::string font = FindSoundFont(options.soundFont);
    KeptSynth& k = Kept();
    std::lock_guard<std::mutex> lock(k.lock);
    if (k.inUse) {
        SetMidiOutputError("the synthesizer is playing another stream");
        return MMSYSERR_ALLOCATED;
    }
    if (!k.made || k.font != font || k.audioDriver != options.audioDriver) {
        DeleteKept(k);
        SetNotice("");
        if (std::uint32_t r = MakeKept(k, options, font); r != MMSYSERR_NOERROR) return r;
        if (!k.exitHook) k.exitHook = std::atexit(DeleteKeptAtExit) == 0;
    }
    if (k.opened.empty()) {
        k.inUse = true;
        *output = LiveMidiOutput({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, ReleaseSilent);
        return MMSYSERR_NOERROR;
    }
    fluid_synth_t* synth = SoundingSynth(k, options);
    if (!synth) return MMSYSERR_ALLOCATED;
    // As a new one: every channel, controller and voice at its start.
    fluid_synth_system_reset(synth);
    k.inUse = true;
    auto* live = new LiveSynth{synth, options.gain, MidiOutputVolume(), 1.0};
    ApplyGain(live);
    k.live = live;
    // Owned by the stream from here: ReleaseLive frees it once it closes.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    *output = LiveMidiOutput({live, LiveShort, LiveSysex, nullptr, nullptr, nullptr, LiveLevel}, ReleaseLive);
    return MMSYSERR_NOERROR;
}

}  // namespace

bool SynthDeviceName(std::uint32_t index, char* name) {
    if (index != 0) return false;
    std::memcpy(name, SYNTH_DEVICE_NAME, sizeof SYNTH_DEVICE_NAME);
    return true;
}

void CloseSynthLive() { DeleteKeptAtExit(); }

void ApplySynthLiveVolume() {
    KeptSynth& k = Kept();
    std::lock_guard<std::mutex> lock(k.lock);
    if (!k.live) return;
    k.live->volume.store(MidiOutputVolume());
    ApplyGain(k.live);
}

bool SynthLiveSilent() {
    KeptSynth& k = Kept();
    std::lock_guard<std::mutex> lock(k.lock);
    return k.made && k.opened.empty();
}

std::string SynthLiveNotice() {
    std::lock_guard<std::mutex> lock(noticeLock);
    return notice;
}

const MidiOutputDriver synthLiveDriver{"FluidSynth synthesizer", LiveCount, SynthDeviceName, OpenLive};
