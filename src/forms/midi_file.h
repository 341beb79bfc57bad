/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/simulated/simulated_midi.h"
#include "playback/route_layout.h"

#include <cstdint>
#include <string>
#include <vector>

// The most a MIDI file of a song may hold: 256 MiB.
inline constexpr std::uint64_t MIDI_FILE_MAX_BYTES = std::uint64_t{1} << 28;

// What the device receives from a song as a Standard MIDI File of format
// 0, exactly those events at exactly those ticks: tempo events as tempo
// meta events, long events as their system-exclusive messages and the
// short messages inside them, system messages as escapes; a looping
// song's last pass between "loopStart" and "loopEnd" markers with
// controller 111 after the first; a note still on at the end let go
// there; `name` (when not empty) as the track's.
//
// `events` are what the device receives through the `passes` passes of
// `layout` (LayOutRoute's), all of a song that ends; `division` is the
// song's timebase, 1 to 0x7FFF. Empty when the file would pass
// `maxFileBytes`, headers included (a song whose waits last for ages);
// `fileSize`, when not null, receives the file's size either way.
std::vector<std::uint8_t> BuildMidiFile(const RouteLayout& layout, const std::vector<SimulatedEvent>& events,
                                        std::uint32_t passes, const std::string& name, std::uint32_t division,
                                        std::uint64_t* fileSize = nullptr,
                                        std::uint64_t maxFileBytes = MIDI_FILE_MAX_BYTES);
