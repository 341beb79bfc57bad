/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <fluidsynth.h>

#include <cstdint>
#include <string>

// What the embedded synthesizer shares between live play and rendering:
// its settings from the command line, the sound font, and the mapping of
// MIDI messages onto its calls.

// FluidSynth's own default gain: renders at the level its command-line
// player gives the same music (bench/render_vs_fluidsynth.py measures it).
inline constexpr double SYNTH_DEFAULT_GAIN = 0.2;
// The device id GS and XG messages of game music address (the modules'
// default, 0x10); FluidSynth also takes those sent to every device (0x7F).
inline constexpr int SYNTH_DEVICE_ID = 0x10;

struct SynthOptions {
    std::string soundFont;  // empty: the first of the system's
    // Live play: FluidSynth's audio driver; empty: the first that opens.
    std::string audioDriver;
    double gain = SYNTH_DEFAULT_GAIN;
    // How bank selects are read until the song's own reset message says
    // otherwise: "gm", "gs" or "xg" (FluidSynth's names).
    std::string bankSelect = "gs";
};

// Set by the front end before any stream opens.
void SetSynthOptions(const SynthOptions& options);
const SynthOptions& CurrentSynthOptions();

// FluidSynth reports to stderr by default; the player shows its own
// errors. FluidSynth's errors are kept for TakeSynthError instead. (ALSA
// under its audio driver is quieted where live play opens one.)
void QuietSynthLogs();
// FluidSynth's last error message since the last call ("" for none).
std::string TakeSynthError();

// The audio drivers this FluidSynth has, by its names.
std::string SynthAudioDriverNames();  // "alsa, file, jack, ..."
bool SynthHasAudioDriver(const std::string& name);

// A synthesizer with the chosen sound font, device id, bank-select mode
// and gain; null when it cannot be had, with the reason in `error`, naming
// the sound font where it is the cause.
fluid_synth_t* NewSynth(fluid_settings_t* settings, std::string* error);
// The same with options of the caller's own rather than the front end's.
fluid_synth_t* NewSynth(fluid_settings_t* settings, const SynthOptions& options, std::string* error);

// Another synthesizer like NewSynth's, with the options' bank-select mode,
// playing the sound font `owner` has loaded rather than loading it again.
// Deleted by DeleteSharingSynth, before `owner` is.
fluid_synth_t* NewSharingSynth(fluid_settings_t* settings, fluid_synth_t* owner, std::string* error);
fluid_synth_t* NewSharingSynth(fluid_settings_t* settings, fluid_synth_t* owner, const SynthOptions& options,
                               std::string* error);
void DeleteSharingSynth(fluid_synth_t* synth);

// Whether the file is a sound font the synthesizer can load; the reason
// in `error` when not.
bool CheckSoundFontFile(const std::string& path, std::string* error);

void SynthShortMessage(fluid_synth_t* synth, std::uint32_t message);
// One message, F0 to F7 inclusive.
void SynthSysex(fluid_synth_t* synth, const std::uint8_t* bytes, std::uint32_t size);
