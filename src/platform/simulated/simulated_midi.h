/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_stream.h"

#include <cstdint>
#include <string>
#include <vector>

// A MIDI stream device that plays queued buffers in virtual time: no
// waiting, exact times. It is the stream engine every device uses, on a
// virtual clock, so it hands each finished buffer back through the
// callback from a thread of its own, as a real device does, and records
// every event it receives. Any number of streams can be open at once,
// each on an engine of its own; they share the device's settings and its
// one clock. While installed, it is also the clock, so the player's own
// waits pass in virtual time too.

struct SimulatedEvent {
    std::uint64_t timeUs;  // since the stream's first restart, rounded down
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> parameters;  // a long event's n bytes
};

// Short messages a stop sends to silence the output.
struct SimulatedSilence {
    std::uint64_t timeUs;
    std::uint32_t message;
};

enum class SimulatedRefusal { Open, TimeDivision, Tempo, Restart };

struct SimulatedStats {
    int opens;
    int closes;
    int restarts;
    int stops;
    int pauses;
    int preparedHeaders;  // prepared now
    int openStreams;      // open now
    std::uint32_t lastDeviceId;
    std::uint32_t timeDivision;
    std::uint32_t startingTempo;
    // Stops and closes called from the device's own callback thread, which
    // a real system does not allow (tests fail on any).
    int callsFromCallback;
};

using SimulatedEventSink = void (*)(const SimulatedEvent& event, void* context);

// Puts the device (and its clock) in place of the platform's, or back.
void SimulatedMidiInstall();
void SimulatedMidiUninstall();
// Forgets what was recorded and every refusal; one device by default.
void SimulatedMidiReset();

void SimulatedMidiSetDevices(const std::vector<std::string>& names);
void SimulatedMidiRefuse(SimulatedRefusal what, bool refuse);
// Events later than this (since the start) are not played: the device
// holds there until stopped. UINT64_MAX plays everything.
void SimulatedMidiSetHorizonUs(std::uint64_t horizonUs);
// Called for each event as it is played, on the device's thread; while a
// reader is set, events go to it alone and are not kept.
void SimulatedMidiSetSink(SimulatedEventSink sink, void* context);

// What every stream played, in the order the device received it.
std::vector<SimulatedEvent> SimulatedMidiEvents();
// What the streams opened with this callback instance played (a player
// opens its streams with its own address).
std::vector<SimulatedEvent> SimulatedMidiEventsOf(std::uintptr_t instance);
std::vector<SimulatedSilence> SimulatedMidiSilence();
SimulatedStats SimulatedMidiStats();
std::uint64_t SimulatedMidiNowUs();

// Waits (in real time, at most timeoutMs) until every open stream holds at
// the horizon, or none is open. True when that is so, false on time-out.
bool SimulatedMidiWaitHeldOrClosed(int timeoutMs);
bool SimulatedMidiHeld();

// Holding the clock's sleeps (the player's 400 ms end wait among them)
// open: each waits until let through, then passes in virtual time.
void SimulatedMidiHoldSleeps(bool hold);
bool SimulatedMidiWaitForHeldSleep(int timeoutMs);
void SimulatedMidiLetSleepThrough();

// Pausing a refill: while set, a buffer queued from the device's callback
// thread (a refill) waits there until resumed.
void SimulatedMidiPauseRefills(bool pause);
bool SimulatedMidiWaitForPausedRefill(int timeoutMs);
void SimulatedMidiResumeRefill();
