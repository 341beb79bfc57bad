/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reading back what the logging MIDI driver received. The test main points
// the driver at a fresh file of this process before any MIDI call; programs
// that a test starts inherit it and log into the same file.

struct MidiLogEntry {
    std::uint64_t microseconds;       // the driver's performance-counter clock
    int device;                       // -1 for messages about the driver as a whole
    std::string message;              // OPEN, CLOSE, DATA, LONGDATA, RESET, PREPARE, ...
    std::vector<std::uint8_t> bytes;  // DATA: its three bytes; LONGDATA: the bytes sent
    bool refused;                     // the driver answered with an error
};

// Unless RQV_MIDILOG_FILE names one already.
void UseFreshMidiLog();
const std::string& MidiLogPath();

// A position in the log: entries written after it are read from there.
std::uint64_t MidiLogEnd();
std::vector<MidiLogEntry> ReadMidiLog(std::uint64_t from = 0);

// The clock the driver stamps its lines with.
std::uint64_t MicrosecondsNow();
// From one stamp to another, in milliseconds; negative when `to` is earlier.
double MillisecondsBetween(std::uint64_t from, std::uint64_t to);

// Dispatches this thread's messages (timers, dialogs) while waiting.
void PumpMessagesFor(unsigned milliseconds);
bool PumpMessagesUntil(const std::function<bool()>& done, unsigned timeoutMilliseconds);

// Entries of one kind, in log order.
std::vector<MidiLogEntry> Only(const std::vector<MidiLogEntry>& entries, const std::string& message);

// Short messages (DATA) whose status byte is a note-on with a velocity,
// a note-off, or a note-on with velocity 0.
bool IsNoteOn(const MidiLogEntry& entry);
bool IsNoteOff(const MidiLogEntry& entry);
bool IsControlChange(const MidiLogEntry& entry, std::uint8_t controller);
