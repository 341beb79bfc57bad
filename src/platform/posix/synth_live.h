#pragma once

#include "platform/midi_output.h"

// The embedded synthesizer, live on the first audio driver that starts:
// one device, "FluidSynth".
extern const MidiOutputDriver synthLiveDriver;

inline constexpr char SYNTH_DEVICE_NAME[] = "FluidSynth";
