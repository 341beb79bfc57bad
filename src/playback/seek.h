/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// Starting a playback part-way into the song, for the player's own use.
//
// The output is reset first (sound off, controllers and programs to their
// defaults on every channel), so nothing of an earlier song or position
// stays. Then the packer runs from the start as usual, and of everything
// before the target only the state goes out, at once: controllers,
// programs, pitch bend, pressure, tempo and long events, each kept only as
// far as a later one of the same kind does not replace it. The notes that
// sound at the target are struck again, in their place among the state,
// with their velocity and the program they were struck with (a note the
// sustain pedal holds gets its note-off after it); the other notes before
// the target are left out. The event at the target follows after the time
// that lies between the target and it, and everything after it as the
// packer gives it, loops included.

struct PlayerState;

// What a playback from a target sends in place of the packer's first
// buffers; one in each player.
struct SeekPlan {
    std::atomic<std::uint32_t> serial{0};  // the playback it belongs to; 0 none
    // Set on the caller's thread before the playback starts, then read
    // and advanced only by the fills, which the refill lock keeps apart.
    std::uint32_t resetSent = 0;
    std::vector<bool> keep;    // for each event before the target
    std::uint64_t before = 0;  // how many events lie before the target
    bool moveTarget = false;   // the event at the target gets targetDelta
    std::uint32_t targetDelta = 0;
    std::uint64_t index = 0;  // events the fills have seen
};

// Works out, while the player is idle, what a playback from `targetUs`
// sends; `serial` is the playback it belongs to. It runs the packer from
// the start with the player's cursor and first buffer, so it must come
// before StartPlayback. False when there is no memory for it.
bool PrepareSeek(PlayerState& player, std::uint64_t targetUs, std::uint32_t serial);
void CancelSeek(PlayerState& player);

// Whether the player's playback with this serial starts from a prepared
// seek.
bool SeekAppliesTo(const PlayerState& player, std::uint32_t serial);

// In place of FillStreamBuffer for such a playback: the reset, then the
// state before the target, then the packer's own buffers. 0 only when the
// song has nothing left.
std::uint32_t FillSeekingBuffer(PlayerState& player, std::uint8_t* buffer);
