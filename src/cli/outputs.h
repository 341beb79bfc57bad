/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "cli/options.h"

#include <string>

// The outputs this build of rqvplay plays to, each optional when it is
// configured: the embedded synthesizer and the ALSA sequencer's ports.

// Their names, for --help and --list-devices ("none" without any).
std::string BuiltOutputNames();
bool HasSynthesizer();

// The live devices, in --list-devices order, with the synthesizer's
// options; before any stream opens.
void UseLiveOutputs(const Options& options);

// Opens live device `id` (MIDI_MAPPER: 0) of those UseLiveOutputs chose:
// MMSYSERR_NOERROR with `output` filled, or the driver's answer, its
// reason kept for MidiOutputLastError.
struct MidiOutput;
std::uint32_t OpenLiveDevice(std::uint32_t id, MidiOutput* output);

// Whether device `id` (MIDI_MAPPER included) is the synthesizer.
bool IsSynthesizer(std::uint32_t id);

// The synthesizer's sound font before anything is played: 0 when there
// is one it can load, else the exit status after one line on standard
// error naming the font.
int CheckSoundFont();
// The same for the sound font the options name (a render's).
int CheckSoundFont(const Options& options);
// The sound font the synthesizer plays with: --soundfont, else the
// system's first; empty in a build without the synthesizer.
std::string SoundFontPath(const Options& options);

// The audio driver live play is to use: --audio-driver, else
// RQVPLAY_AUDIO_DRIVER; empty for the first that opens. 0 when FluidSynth
// has it, else the usage error's exit status, listing those it has.
int CheckAudioDriver(const Options& options);

// The audio driver live play is to use (as CheckAudioDriver names it).
std::string AudioDriverOf(const Options& options);
// The tests' recording of live play through the synthesizer, when asked
// for (RQVPLAY_TEST_RECORDER with RQVPLAY_TEST_RECORDER_THROUGH=synth);
// null when not.
const char* SynthRecorderPath();
