/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "song/song.h"

#include <cstdint>

// The packer: the song's blocks, in the order of the link rule, turned
// into stream buffers for the device.

struct PlayerState;

// Fills one buffer of the player's bufferSize bytes from its cursor in
// the song it plays and returns the bytes written; 0 when the song has
// nothing left.
std::uint32_t FillStreamBuffer(PlayerState& player, std::uint8_t* buffer);

// Whether the packer writes anything from this block (a whole record that
// is not held back and fits a buffer of `bufferSize` bytes).
bool BlockWritesEvents(const SongImage& song, std::uint32_t bufferSize, std::int32_t block);

// The same, for the one player and its song.
std::uint32_t FillStreamBuffer(std::uint8_t* buffer);
