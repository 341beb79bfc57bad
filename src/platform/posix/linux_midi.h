#pragma once

#include "platform/posix/stream_engine.h"
#include "result_code.h"

#include <cstdint>

// The MIDI outputs of Linux behind the stream service: device 0 is the
// embedded software synthesizer (also what MIDI_MAPPER picks), then the
// writable ALSA sequencer ports. Instead of playing live, the synthesizer
// can render to a WAV file in virtual time.

inline constexpr char SYNTH_DEVICE_NAME[] = "FluidSynth";
inline constexpr std::uint32_t RENDER_SAMPLE_RATE = 44100;
// What a rendering keeps after the stream closes, for the notes' release.
inline constexpr std::uint32_t RENDER_TAIL_MS = 1000;

// --- sound font -----------------------------------------------------------
// The sound font the synthesizer loads: the path set here, else the first
// General MIDI font of the system's that exists. Null when there is none.
void SetSoundFontPath(const char* path);
const char* ChosenSoundFont();

// --- an output the engine plays to ----------------------------------------
struct MidiOutput {
    StreamSink sink;
    StreamClock clock;
    std::uint64_t horizonUs;  // UINT64_MAX for none
    void* context;
    void (*release)(void* context);  // once the stream has closed
};

// The synthesizer, live on the first audio driver that starts, or the
// rendering in progress. False when neither can be had.
bool OpenSynthOutput(MidiOutput* output);

// ALSA sequencer ports that take events, in the system's order; none when
// the sequencer cannot be opened.
std::uint32_t AlsaPortCount();
// `name` has MIDI_DEVICE_NAME_SIZE bytes.
bool AlsaPortName(std::uint32_t index, char* name);
// A client of our own with one output port, connected to port `index`.
bool OpenAlsaOutput(std::uint32_t index, MidiOutput* output);

// --- rendering -------------------------------------------------------------
// From here on, the synthesizer device writes 16-bit stereo at
// RENDER_SAMPLE_RATE to `wavPath` in virtual time, no later than maxUs
// after its start; the clock service is virtual as well. RESULT_FILE_ERROR
// when the file cannot be made, RESULT_DEVICE_BUSY without a sound font
// the synthesizer can load.
ResultCode BeginRendering(const char* wavPath, std::uint64_t maxUs);
// Waits (in real time, at most timeoutMs) until the stream holds at maxUs.
bool WaitRenderingHeld(int timeoutMs);
// After the stream has closed: synthesizes the release tail (within maxUs),
// completes the file and puts the clock back. The frames written go to
// `frames` when it is not null.
ResultCode FinishRendering(std::uint64_t* frames);
