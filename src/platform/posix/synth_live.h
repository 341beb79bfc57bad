/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_output.h"

#include <cstdint>
#include <string>

// The embedded synthesizer, live: one device, "FluidSynth". It plays
// through the audio driver the options name, else the first of FluidSynth's
// that opens; where none opens, it plays on in real time to a silent
// output, as a media player does on a machine without sound, and says so
// in SynthLiveNotice. A chosen driver that does not open is an error.
// The synthesizer, its sound font and its audio output are made once and
// kept from one stream to the next (a seek, a restart, the next song)
// while the options they were made for stay the same; one stream plays
// to them at a time.
extern const MidiOutputDriver synthLiveDriver;

inline constexpr char SYNTH_DEVICE_NAME[] = "FluidSynth";

// The synthesizer's one device name, live or rendering.
bool SynthDeviceName(std::uint32_t index, char* name);

// Closes the kept synthesizer and its audio output once no stream plays
// to them; the next open makes them anew. Also done at exit.
void CloseSynthLive();

// The listener's volume (MidiOutputVolume) as the playing synthesizer's
// gain now, rather than at the song's next event.
void ApplySynthLiveVolume();

// Whether the synthesizer plays to no audio output, since none opened.
bool SynthLiveSilent();

// After an open: what the user should know about the output it chose (no
// audio output, and what to do instead), in one line; "" when nothing.
std::string SynthLiveNotice();
