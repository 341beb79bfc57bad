#include "platform/posix/synth_live.h"

#include "platform/posix/synth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct LiveSynth {
    fluid_settings_t* settings;
    fluid_synth_t* synth;
    fluid_audio_driver_t* driver;
    double gain;           // the synthesizer's own (--gain), at 100 %
    std::uint32_t volume;  // the listener's volume applied
    double fadeGain;       // a fade's level, 1 without one
};

std::mutex noticeLock;
std::string notice;

void SetNotice(const std::string& text) {
    std::lock_guard<std::mutex> lock(noticeLock);
    notice = text;
}

void ApplyGain(LiveSynth* live) {
    fluid_synth_set_gain(live->synth,
                         static_cast<float>(live->gain * static_cast<double>(live->volume) / 100.0 * live->fadeGain));
}

// The listener's volume as the synthesizer's gain, taken up as the song
// plays.
void FollowVolume(LiveSynth* live) {
    std::uint32_t volume = MidiOutputVolume();
    if (volume == live->volume) return;
    live->volume = volume;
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

void ReleaseLive(void* context) {
    auto* live = static_cast<LiveSynth*>(context);
    delete_fluid_audio_driver(live->driver);
    delete_fluid_synth(live->synth);
    delete_fluid_settings(live->settings);
    delete live;
}

void ReleaseSilent(void*) {}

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

fluid_audio_driver_t* TryAudioDriver(fluid_settings_t* settings, fluid_synth_t* synth, const std::string& name) {
    fluid_settings_setstr(settings, "audio.driver", name.c_str());
    StderrSilenced quiet;
    return new_fluid_audio_driver(settings, synth);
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

std::uint32_t OpenLive(std::uint32_t, MidiOutput* output) {
    QuietSynthLogs();
    SetNotice("");
    // A missing JACK server must not be started on our behalf.
    setenv("JACK_NO_START_SERVER", "1", 0);
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return MMSYSERR_NOMEM;
    std::string error;
    fluid_synth_t* synth = NewSynth(settings, &error);
    if (!synth) {
        SetMidiOutputError(error.c_str());
        delete_fluid_settings(settings);
        return MMSYSERR_ALLOCATED;
    }
    const SynthOptions& options = CurrentSynthOptions();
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
    } else {
        driver = StartAudioDriver(settings, synth, &tried);
    }
    if (!driver) {
        // Nothing to hear, but the song still plays in real time: its time
        // line, its end and a stop behave as with sound.
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        std::string names;
        for (const std::string& t : tried) names += (names.empty() ? "" : ", ") + t;
        SetNotice("no audio output could be opened (tried " + (names.empty() ? std::string("none") : names) +
                  "): playing on in silence; --render OUT.wav FILE writes the song to a file, "
                  "--audio-driver NAME chooses an output");
        *output = LiveMidiOutput({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, ReleaseSilent);
        return MMSYSERR_NOERROR;
    }
    auto* live = new LiveSynth{settings, synth, driver, options.gain, MidiOutputVolume(), 1.0};
    ApplyGain(live);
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

std::string SynthLiveNotice() {
    std::lock_guard<std::mutex> lock(noticeLock);
    return notice;
}

const MidiOutputDriver synthLiveDriver{"FluidSynth synthesizer", LiveCount, SynthDeviceName, OpenLive};
