/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_output.h"

#include <string>

// FOR TESTS ONLY: an output that plays in real time, like a live one, and
// writes every message it receives, with the time, to a file instead of
// sounding. rqvplay offers it, as its only device, when the environment
// names the file (see cli/outputs.cpp); nothing else uses it.
//
// The file gets one line per happening, appended and flushed at once:
//   <monotonic µs> open
//   <monotonic µs> msg <status data1 data2, 6 hex digits>
//   <monotonic µs> sysex <bytes in hex>
//   <monotonic µs> silence <message>      (what a stop or a pause sends)
//   <monotonic µs> volume <percent>       (when the listener's volume changed)
//   <monotonic µs> close
// The times are the system's monotonic clock (CLOCK_MONOTONIC), which
// the tests read too.
extern const MidiOutputDriver recordingDriver;

inline constexpr char RECORDING_DEVICE_NAME[] = "Recorder (tests)";

// The file, and after how many messages the output crashes the process
// (abort), to show what a crashing output leaves behind; 0 never. With
// `through`, each stream also opens that driver's first device and passes
// every message on to it once written down, so that a test sees when a
// real output gets what it gets (its "open" line comes once that device
// has opened).
void SetRecordingOutput(const std::string& path, unsigned long crashAfterMessages,
                        const MidiOutputDriver* through = nullptr);
