/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_output.h"

// The ALSA sequencer's writable ports, in the system's order; none when
// the sequencer cannot be opened. Opening one connects a client of our
// own to it, and events go to it direct.
extern const MidiOutputDriver alsaPortDriver;
