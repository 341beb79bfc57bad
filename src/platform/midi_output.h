/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_stream.h"
#include "platform/stream_engine.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What the stream engine plays to, and the kinds of output device a
// platform offers through its MIDI stream service.

struct MidiOutput {
    StreamSink sink;
    StreamClock clock;
    std::uint64_t horizonUs;  // UINT64_MAX for none
    void* context;
    void (*release)(void* context);  // once the stream has closed
};

// An output that plays as the events come, on the system's monotonic
// clock, with no horizon; `context` is the sink's as well.
MidiOutput LiveMidiOutput(StreamSink sink, void (*release)(void* context));

// One kind of device: the synthesizer, the ALSA sequencer's ports, ...
// Each offers `count()` devices, numbered from 0 within the driver.
struct MidiOutputDriver {
    const char* name;  // what the build's list of outputs calls it
    std::uint32_t (*count)();
    // `name` has MIDI_DEVICE_NAME_SIZE bytes; false when there is no such
    // device.
    bool (*deviceName)(std::uint32_t index, char* name);
    // MMSYSERR_NOERROR with `output` filled, or why not. The reason in
    // the host's own words is kept for MidiOutputLastError.
    std::uint32_t (*open)(std::uint32_t index, MidiOutput* output);
};

// The drivers whose devices the platform's stream service offers, in
// order: device 0 (also what MIDI_MAPPER picks) is the first device of the
// first driver. The front end sets them before any stream opens; the
// table must outlive every stream.
void SetMidiOutputDrivers(const MidiOutputDriver* const* drivers, std::size_t count);

// The listener's volume for every live output, in percent of the song's
// own (100 as it is, 0 silent, at most MIDI_OUTPUT_VOLUME_MAX). Outputs
// read it as they play: the synthesizer as its gain, a MIDI port by
// scaling the channels' volume controllers.
inline constexpr std::uint32_t MIDI_OUTPUT_VOLUME_MAX = 200;
void SetMidiOutputVolume(std::uint32_t percent);
std::uint32_t MidiOutputVolume();
// A channel volume controller's value at `percent` of the song's.
std::uint32_t ScaleChannelVolume(std::uint32_t value, std::uint32_t percent);
// A fade-out for every stream opened from here on: from `startUs` of its
// stream time over `lengthUs` (StreamEngineSetFade), ending the stream
// there; none after ClearMidiOutputFade.
void SetMidiOutputFade(std::uint64_t startUs, std::uint64_t lengthUs);
void ClearMidiOutputFade();
// The fade as set now, for the streams already open too (a loop count or
// fade changed while a song plays).
void RetimeMidiOutputFade();
// The tempo an open stream plays at (microseconds a quarter note); 0
// while none is open.
std::uint32_t MidiOutputTempo();
// Makes every open stream look at its clock again (after a stop of the
// process, so that it silences what sounded at once).
void WakeMidiOutputs();
// Whether an open stream holds at its horizon (a fade's end included).
bool MidiOutputHolds();

// Why the last open failed, as the output said it ("" when it did not).
std::string MidiOutputLastError();
// For drivers: keeps the reason of a failed open.
void SetMidiOutputError(const char* text);
