#pragma once

#include <cstdint>

// Starting a playback part-way into the song, for the player's own use.
//
// The output is reset first (sound off, controllers and programs to their
// defaults on every channel), so nothing of an earlier song or position
// stays. Then the packer runs from the start as usual, and of everything
// before the target only the state goes out, at once: controllers,
// programs, pitch bend, pressure, tempo and long events, each kept only as
// far as a later one of the same kind does not replace it. Notes before
// the target are left out. The event at the target follows after the time
// that lies between the target and it, and everything after it as the
// packer gives it, loops included.

// Works out, while the player is idle, what a playback from `targetUs`
// sends; `serial` is the playback it belongs to. It runs the packer from
// the start with the player's cursor and first buffer, so it must come
// before StartPlayback. False when there is no memory for it.
bool PrepareSeek(std::uint64_t targetUs, std::uint32_t serial);
void CancelSeek();

// Whether the playback with this serial starts from a prepared seek.
bool SeekAppliesTo(std::uint32_t serial);

// In place of FillStreamBuffer for such a playback: the reset, then the
// state before the target, then the packer's own buffers. 0 only when the
// song has nothing left.
std::uint32_t FillSeekingBuffer(std::uint8_t* buffer);
