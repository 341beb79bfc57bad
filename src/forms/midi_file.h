/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/stream_records.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// The most a MIDI file of a song may hold: 256 MiB.
inline constexpr std::uint64_t MIDI_FILE_MAX_BYTES = std::uint64_t{1} << 28;

// What the device receives from a song as a Standard MIDI File of format
// 0, exactly those events at exactly those ticks: tempo events as tempo
// meta events, long events as their system-exclusive messages and the
// short messages inside them, system messages as escapes; a looping
// song's last pass between "loopStart" and "loopEnd" markers with
// controller 111 after the first; a note still on at the end let go
// there; the song's name (when not empty) as the track's.
//
// The file is written as the events come, one by one, so that it needs
// no list of them: StartMidiFile, AddMidiFileEvent for each event the
// device receives through the layout's passes (all of a song that ends),
// then FinishMidiFile.

// What the file needs of the route's layout (LayOutRouteEnds).
struct MidiFileFrame {
    bool loops;
    // The record the last pass begins with, and its tick; 0 when the
    // layout has no last pass.
    std::uint64_t loopRecord;
    std::uint64_t loopStartTick;
    std::uint64_t endTick;  // the end of the layout's last block
};

struct FreeMidiFileBytes {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

struct MidiFileBuild {
    MidiFileFrame frame;
    // The headers' room, then the track's events so far: malloc's memory,
    // grown in place where the system can, and handed over whole.
    std::unique_ptr<std::uint8_t, FreeMidiFileBytes> bytes;
    std::size_t used;
    std::size_t capacity;
    std::uint64_t size;      // of the track's events, those no longer kept too
    std::uint64_t maxBytes;  // of the track's events
    std::uint64_t written;   // the tick the track has reached
    std::uint64_t tick;      // of the events coming
    std::uint64_t records;
    bool loopMarked;
    SoundingNotes sounding;
};

// `name` becomes the track's name; the file may hold at most
// `maxFileBytes`, headers included.
void StartMidiFile(MidiFileBuild* build, const MidiFileFrame& frame, const std::string& name,
                   std::uint64_t maxFileBytes = MIDI_FILE_MAX_BYTES);
// One event the device receives; `parameters` are a long event's bytes.
void AddMidiFileEvent(MidiFileBuild* build, std::uint32_t deltaTicks, std::uint32_t eventWord,
                      const std::uint8_t* parameters, std::uint32_t parameterBytes);
// The file in memory of malloc's (the caller frees it), `division` the
// song's timebase, 1 to 0x7FFF. Null when the file would pass the most
// it may hold (a song whose waits last for ages); `fileSize` receives the
// file's size either way. The build holds nothing after.
std::uint8_t* FinishMidiFile(MidiFileBuild* build, std::uint32_t division, std::uint64_t* fileSize);
