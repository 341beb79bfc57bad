/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_output.h"

#include <cstddef>

// The live outputs of this build, in the order their devices are
// numbered: the synthesizer first (device 0, also the MIDI mapper's), then
// the ALSA sequencer's ports. Either may be left out when configuring.
const MidiOutputDriver* const* LiveOutputDrivers(std::size_t* count);
