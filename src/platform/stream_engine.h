/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_stream.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// One open MIDI stream: a thread of its own takes the queued buffers in
// order, waits for each event's time on a clock and hands the event to a
// sink, then gives the buffer back through the callback. Every stream
// device on Linux, and the simulated one the tests use on any system, is
// this engine with its own sink and clock: the synthesizer (live or
// rendering), an ALSA port, the recording device of the tests and of
// --events. The Windows program does not use it: its stream is the
// system's own (platform/win32/midi_stream.cpp). Any number of engines
// may run at once; each keeps all its state in its own record.

// A record as the engine plays it.
struct PlayedEvent {
    std::uint64_t timeUs;  // since the stream's start, rounded down
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    const std::uint8_t* parameters;  // a long event's bytes, else null
    std::uint32_t parameterBytes;
};

// Where the events go. Every entry is called on the engine's thread only;
// any of them may be null.
struct StreamSink {
    void* context;
    // status | data1 << 8 | data2 << 16: short events, and the short
    // messages inside long ones.
    void (*shortMessage)(void* context, std::uint32_t message);
    // One system-exclusive message, F0 to F7 inclusive.
    void (*sysex)(void* context, const std::uint8_t* bytes, std::uint32_t size);
    // Every record as it plays, tempo and no-op events included, before
    // its messages go out.
    void (*event)(void* context, const PlayedEvent& event);
    // The short messages a stop sends to silence the output, at the
    // stream's time then; null sends them to shortMessage.
    void (*silence)(void* context, std::uint32_t message, std::uint64_t timeUs);
    // The stream has reached its horizon and holds there.
    void (*held)(void* context);
    // A fade's level at `timeUs` (stream time), from 1 down to 0, in steps
    // between the events (StreamEngineSetFade).
    void (*level)(void* context, double gain, std::uint64_t timeUs);
};

// The time events are scheduled against, in microseconds.
struct StreamClock {
    void* context;
    std::uint64_t (*nowUs)(void* context);
    // Called on the engine's thread with `lock` (the engine's) held. Returns
    // at once when nowUs() has reached `deadlineUs`; otherwise when it has,
    // or earlier when `wake` is notified. It may release `lock` meanwhile.
    void (*waitUntil)(void* context, std::uint64_t deadlineUs, std::condition_variable& wake,
                      std::unique_lock<std::mutex>& lock);
    // Called once on the engine's thread before anything else, so that a
    // clock can make the thread fit its waits (may be null).
    void (*prepareThread)(void* context);
    // How long the process has been stopped in all, which the clock leaves
    // out (may be null: a clock that knows of no stops).
    std::uint64_t (*stoppedUs)(void* context) = nullptr;
};

// The monotonic clock of the system.
StreamClock MonotonicStreamClock();

struct StreamEngine;

// Starts the thread; null when it cannot. `stream` is the handle the
// callback is given. Sends MOM_OPEN.
StreamEngine* StreamEngineOpen(StreamSink sink, StreamClock clock, MidiStream stream, MidiStreamCallback callback,
                               std::uintptr_t instance);
std::uint32_t StreamEnginePrepare(StreamEngine* engine, MidiHeader* header);
std::uint32_t StreamEngineUnprepare(StreamEngine* engine, MidiHeader* header);
std::uint32_t StreamEngineSetTimeDivision(StreamEngine* engine, std::uint32_t timeDivision);
std::uint32_t StreamEngineSetTempo(StreamEngine* engine, std::uint32_t microsecondsPerQuarter);
std::uint32_t StreamEngineQueue(StreamEngine* engine, MidiHeader* header);
std::uint32_t StreamEngineRestart(StreamEngine* engine);
// Silences the sink and gives every queued buffer back; from any thread,
// the engine's own (a callback) included.
std::uint32_t StreamEngineStop(StreamEngine* engine);
// Halts where it is and silences the sink (notes released, sustain
// lifted); the buffers stay queued. The next restart goes on from the same
// event, the stream's time continuing from the pause, with the song's
// sustain pedals as they were. From any thread.
std::uint32_t StreamEnginePause(StreamEngine* engine);
// Refused while buffers are queued; otherwise ends the thread, sends
// MOM_CLOSE and frees the engine.
std::uint32_t StreamEngineClose(StreamEngine* engine);
// Whether the caller runs on the engine's own thread (in its callback).
bool StreamEngineOnItsThread(const StreamEngine* engine);

// Events later than this (since the start) are not played: the engine
// waits on the clock until that moment, then holds until stopped or given
// a later horizon.
void StreamEngineSetHorizonUs(StreamEngine* engine, std::uint64_t horizonUs);
// Waits (in real time, at most timeoutMs) until the engine holds at its
// horizon; true when it does.
bool StreamEngineWaitHeld(StreamEngine* engine, int timeoutMs);
// A fade-out from `startUs` (stream time) over `lengthUs`: the sink's
// level is called every STREAM_FADE_STEP_US with FadeGain's curve, the
// last time with 0 at the fade's end, which becomes the horizon.
void StreamEngineSetFade(StreamEngine* engine, std::uint64_t startUs, std::uint64_t lengthUs);
inline constexpr std::uint64_t STREAM_FADE_STEP_US = 10'000;
// No fade from here on: the horizon is the output's again, and a fade
// under way gives the sink its full level back.
void StreamEngineClearFade(StreamEngine* engine);
// The tempo in force (microseconds a quarter note), as the last tempo
// event or the stream's own set it.
std::uint32_t StreamEngineTempo(StreamEngine* engine);
// Makes the engine look at its clock again (a clock that moves by itself
// in steps, as a test's does, calls it after each step).
void StreamEngineWake(StreamEngine* engine);
