#pragma once

#include <fluidsynth.h>

#include <cstdint>
#include <string>

// What the embedded synthesizer shares between live play and rendering:
// its settings from the command line, the sound font, and the mapping of
// MIDI messages onto its calls.

struct SynthOptions {
    std::string soundFont;  // empty: the first of the system's
};

// Set by the front end before any stream opens.
void SetSynthOptions(const SynthOptions& options);
const SynthOptions& CurrentSynthOptions();

// FluidSynth, and ALSA under its audio driver, report to stderr by
// default; the player shows its own errors.
void QuietSynthLogs();

// A synthesizer with the chosen sound font; null when it cannot be had,
// with the reason in `error`.
fluid_synth_t* NewSynth(fluid_settings_t* settings, std::string* error);

void SynthShortMessage(fluid_synth_t* synth, std::uint32_t message);
// One message, F0 to F7 inclusive.
void SynthSysex(fluid_synth_t* synth, const std::uint8_t* bytes, std::uint32_t size);
