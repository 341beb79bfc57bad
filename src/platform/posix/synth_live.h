#pragma once

#include "platform/midi_output.h"

#include <cstdint>

// The embedded synthesizer, live on the first audio driver that starts:
// one device, "FluidSynth".
extern const MidiOutputDriver synthLiveDriver;

inline constexpr char SYNTH_DEVICE_NAME[] = "FluidSynth";

// The synthesizer's one device name, live or rendering.
bool SynthDeviceName(std::uint32_t index, char* name);
