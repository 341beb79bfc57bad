#pragma once

#include "platform/midi_output.h"
#include "result_code.h"

#include <cstdint>
#include <string>

// The embedded synthesizer rendering into an audio file in virtual time,
// as fast as it can be computed: one device, "FluidSynth", in place of the
// live one.
extern const MidiOutputDriver synthRenderDriver;

inline constexpr std::uint32_t RENDER_SAMPLE_RATE = 44100;
// What a rendering keeps after the stream closes, for the notes' release.
inline constexpr std::uint32_t RENDER_TAIL_MS = 1000;

// From here on, the render device writes 16-bit stereo at
// RENDER_SAMPLE_RATE to `path`, no later than maxUs after its start; the
// clock service is virtual as well. RESULT_FILE_ERROR when the file cannot
// be made, RESULT_DEVICE_BUSY without a sound font the synthesizer can
// load; `error` says why in either case.
ResultCode BeginRendering(const char* path, std::uint64_t maxUs, std::string* error);
// Waits (in real time, at most timeoutMs) until the stream holds at maxUs.
bool WaitRenderingHeld(int timeoutMs);
// After the stream has closed: synthesizes the release tail (within maxUs),
// completes the file and puts the clock back. The frames written go to
// `frames` when it is not null.
ResultCode FinishRendering(std::uint64_t* frames);
