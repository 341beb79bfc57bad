#include "platform/posix/synth_live.h"

#include "platform/posix/synth.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct LiveSynth {
    fluid_settings_t* settings;
    fluid_synth_t* synth;
    fluid_audio_driver_t* driver;
    float gain;            // the synthesizer's own, at 100 %
    std::uint32_t volume;  // the listener's volume applied
};

// The listener's volume as the synthesizer's gain, taken up as the song
// plays.
void FollowVolume(LiveSynth* live) {
    std::uint32_t volume = MidiOutputVolume();
    if (volume == live->volume) return;
    live->volume = volume;
    fluid_synth_set_gain(live->synth, live->gain * static_cast<float>(volume) / 100.0f);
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

void ReleaseLive(void* context) {
    auto* live = static_cast<LiveSynth*>(context);
    delete_fluid_audio_driver(live->driver);
    delete_fluid_synth(live->synth);
    delete_fluid_settings(live->settings);
    delete live;
}

bool HasAudioDriver(fluid_settings_t* settings, const std::string& name) {
    bool found = false;
    struct Look {
        const std::string* name;
        bool* found;
    } look{&name, &found};
    fluid_settings_foreach_option(settings, "audio.driver", &look, [](void* data, const char*, const char* option) {
        auto* l = static_cast<Look*>(data);
        if (*l->name == option) *l->found = true;
    });
    return found;
}

// PulseAudio first (it shares the sound card), then FluidSynth's own
// default, then the rest. Never the "file" driver: a live player does not
// leave files behind.
fluid_audio_driver_t* StartAudioDriver(fluid_settings_t* settings, fluid_synth_t* synth) {
    char* defaultDriver = nullptr;
    std::string fallback = "alsa";
    if (fluid_settings_dupstr(settings, "audio.driver", &defaultDriver) == FLUID_OK && defaultDriver) {
        fallback = defaultDriver;
        fluid_free(defaultDriver);
    }
    // A missing JACK server must not be started on our behalf.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // RQVPLAY_AUDIO_DRIVER names the one driver to use, "file" included
    // (it writes where FluidSynth's audio.file.name says).
    if (const char* forced = std::getenv("RQVPLAY_AUDIO_DRIVER"); forced && *forced) {
        fluid_settings_setstr(settings, "audio.driver", forced);
        return new_fluid_audio_driver(settings, synth);
    }
    std::vector<std::string> tried;
    for (const std::string& name : {std::string("pulseaudio"), fallback, std::string("alsa"), std::string("jack"),
                                    std::string("sdl2"), std::string("oss")}) {
        bool seen = false;
        for (const std::string& t : tried) seen = seen || t == name;
        if (seen || name == "file" || !HasAudioDriver(settings, name)) continue;
        tried.push_back(name);
        fluid_settings_setstr(settings, "audio.driver", name.c_str());
        if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
    }
    return nullptr;
}

std::uint32_t LiveCount() { return 1; }

std::uint32_t OpenLive(std::uint32_t, MidiOutput* output) {
    QuietSynthLogs();
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return MMSYSERR_NOMEM;
    std::string error;
    fluid_synth_t* synth = NewSynth(settings, &error);
    fluid_audio_driver_t* driver = synth ? StartAudioDriver(settings, synth) : nullptr;
    if (!driver) {
        SetMidiOutputError(synth ? "no audio output could be opened" : error.c_str());
        if (synth) delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return MMSYSERR_ALLOCATED;
    }
    auto* live = new LiveSynth{settings, synth, driver, fluid_synth_get_gain(synth), 100};
    FollowVolume(live);
    // Owned by the stream from here: ReleaseLive frees it once it closes.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    *output = LiveMidiOutput({live, LiveShort, LiveSysex, nullptr, nullptr, nullptr}, ReleaseLive);
    return MMSYSERR_NOERROR;
}

}  // namespace

bool SynthDeviceName(std::uint32_t index, char* name) {
    if (index != 0) return false;
    std::memcpy(name, SYNTH_DEVICE_NAME, sizeof SYNTH_DEVICE_NAME);
    return true;
}

const MidiOutputDriver synthLiveDriver{"FluidSynth synthesizer", LiveCount, SynthDeviceName, OpenLive};
