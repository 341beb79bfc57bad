// SPDX-License-Identifier: BSD-3-Clause
#include "cli/outputs.h"

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/settings_file.h"
#include "rqv/rqv.h"
#include "platform/midi_output.h"
#include "platform/posix/live_outputs.h"
#include "cli/recording_output.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>

#if RQV_WITH_FLUIDSYNTH
#include "platform/posix/soundfont.h"
#include "platform/posix/synth.h"
#include "platform/posix/synth_live.h"
#endif

namespace {

// For the end-to-end tests only: RQVPLAY_TEST_RECORDER=FILE makes the
// recording output the one device of live play, so that what rqvplay sends
// can be checked (RQVPLAY_TEST_RECORDER_CRASH_AFTER=N: it crashes at the
// Nth message; RQVPLAY_TEST_RECORDER_THROUGH=synth: it passes everything
// on to the synthesizer, which then plays as device 0 does).
const MidiOutputDriver* const recorderOnly[] = {&recordingDriver};

// A variable set to nothing counts as unset, so callers need only test for null.
const char* RecorderPath() {
    const char* path = std::getenv("RQVPLAY_TEST_RECORDER");
    return path && *path ? path : nullptr;
}

// The live driver the recorder passes messages on to, if any.
const MidiOutputDriver* RecorderThrough() {
#if RQV_WITH_FLUIDSYNTH
    const char* through = std::getenv("RQVPLAY_TEST_RECORDER_THROUGH");
    if (through && std::string(through) == "synth") return &synthLiveDriver;
#endif
    return nullptr;
}

// The option wins over the environment variable, and an empty result means that neither named a
// driver, which CheckAudioDriver lets pass.
std::string ChosenAudioDriver(const Options& options) {
    if (!options.audioDriver.empty()) return options.audioDriver;
    const char* forced = std::getenv("RQVPLAY_AUDIO_DRIVER");
    return forced ? forced : "";
}

// The drivers live play opens its devices from, as UseLiveOutputs chose them.
const MidiOutputDriver* const* liveDrivers = nullptr;
// Zero until UseLiveOutputs has run, so OpenLiveDevice before that finds no device and answers
// MMSYSERR_BADDEVICEID.
std::size_t liveDriverCount = 0;

}  // namespace

// Device ids run through the drivers in list order. With drivers of 1 and 3 devices, id 2 is past
// the first, becomes 2 - 1 = 1, and opens the second driver's device 1; id 4 is left over after
// both and is refused.
std::uint32_t OpenLiveDevice(std::uint32_t deviceId, MidiOutput* output) {
    std::uint32_t id = deviceId == MIDI_MAPPER ? 0 : deviceId;
    for (std::size_t i = 0; i < liveDriverCount; ++i) {
        const std::uint32_t devices = liveDrivers[i]->count();
        if (id < devices) return liveDrivers[i]->open(id, output);
        id -= devices;
    }
    return MMSYSERR_BADDEVICEID;
}

std::string AudioDriverOf(const Options& options) { return ChosenAudioDriver(options); }

// Null unless both variables are set: a recorder that passes nothing on is not a recording of the
// synthesizer.
const char* SynthRecorderPath() { return RecorderThrough() ? RecorderPath() : nullptr; }

// Asks LiveOutputDrivers rather than liveDrivers, so the names are the same before UseLiveOutputs
// and when the recorder stands in for the devices.
std::string BuiltOutputNames() {
    std::size_t count = 0;
    const MidiOutputDriver* const* drivers = LiveOutputDrivers(&count);
    std::string names;
    for (std::size_t i = 0; i < count; ++i) names += (i ? ", " : "") + std::string(drivers[i]->name);
    return names.empty() ? "none" : names;
}

bool HasSynthesizer() { return RQV_WITH_FLUIDSYNTH != 0; }

void UseLiveOutputs([[maybe_unused]] const Options& options) {
#if RQV_WITH_FLUIDSYNTH
    // Stored before any driver is chosen; CheckSoundFont() reads this font back through
    // CurrentSynthOptions.
    SynthOptions synth;
    synth.soundFont = options.soundFont;
    SetSynthOptions(synth);
#endif
    if (const char* path = RecorderPath()) {
        const char* crash = std::getenv("RQVPLAY_TEST_RECORDER_CRASH_AFTER");
        // Without the crash variable, or with one that is no number, the count passed is 0.
        SetRecordingOutput(path, crash ? std::strtoul(crash, nullptr, 10) : 0, RecorderThrough());
        SetMidiOutputDrivers(recorderOnly, 1);
        // The same list goes to SetMidiOutputDrivers and liveDrivers, here and below, so that an
        // id means the same device to both.
        liveDrivers = recorderOnly;
        liveDriverCount = 1;
        return;
    }
    std::size_t count = 0;
    const MidiOutputDriver* const* drivers = LiveOutputDrivers(&count);
    SetMidiOutputDrivers(drivers, count);
    liveDrivers = drivers;
    liveDriverCount = count;
}

// Relies on the synthesizer being device 0 whenever it is built in. A recorder with nothing behind
// it takes that place, so then no id is the synthesizer.
bool IsSynthesizer(std::uint32_t id) {
    return HasSynthesizer() && (!RecorderPath() || RecorderThrough()) && (id == MIDI_MAPPER || id == 0);
}

std::string SoundFontPath([[maybe_unused]] const Options& options) {
#if RQV_WITH_FLUIDSYNTH
    return FindSoundFont(options.soundFont);
#else
    return "";
#endif
}

// Needs UseLiveOutputs first, as RunPlay does, since the font comes from the options stored there.
int CheckSoundFont() {
#if RQV_WITH_FLUIDSYNTH
    Options options;
    options.soundFont = CurrentSynthOptions().soundFont;
    return CheckSoundFont(options);
#else
    return 0;
#endif
}

int CheckSoundFont([[maybe_unused]] const Options& options) {
#if RQV_WITH_FLUIDSYNTH
    std::string font = FindSoundFont(options.soundFont);
    if (font.empty()) {
        std::fputs(
            "rqvplay: no General MIDI sound font found: install timgm6mb-soundfont or "
            "fluid-soundfont-gm, or give --soundfont FILE\n",
            stderr);
        return 1;
    }
    // Checked before loading, so that a missing file is reported as not found and not as a
    // synthesizer error.
    struct stat st {};
    if (stat(font.c_str(), &st) != 0) return Fail(font.c_str(), RQV_ERROR_FILE_NOT_FOUND);
    std::string error;
    if (!CheckSoundFontFile(font, &error)) return FailBecause(error, RQV_ERROR_SYNTHESIZER);
#endif
    return 0;
}

int CheckAudioDriver([[maybe_unused]] const Options& options) {
#if RQV_WITH_FLUIDSYNTH
    std::string driver = ChosenAudioDriver(options);
    if (!driver.empty() && !SynthHasAudioDriver(driver)) {
        // Names the setting the driver came from, in the same precedence as ChosenAudioDriver.
        const char* from = options.audioDriver.empty() ? "RQVPLAY_AUDIO_DRIVER" : "--audio-driver";
        return UsageError(std::string(from) + ": FluidSynth has no audio driver \"" + driver + "\"; it has " +
                          SynthAudioDriverNames());
    }
#endif
    return 0;
}
