/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "song/catalogue.h"
#include "song/song.h"

#include <cstdint>
#include <optional>

// Which sound module a song is written for, as far as the synthesizer
// needs to know: how it reads bank selects and system-exclusive messages.

enum class SoundModule { Gm, Gs, Xg };

// The module named by the first GM system on, GS reset (or SC-88 mode
// set) or XG system on message the packer writes along its route, the
// intro and one pass of the loop; none when there is none. Only while the
// song is loaded.
std::optional<SoundModule> FirstModuleReset(const SongImage& song, std::uint32_t bufferSize);

// The song's module: its first reset message, else the catalogue's module
// type (GM; SC-55 and SC-88 are GS; XG), else GS, the most common in game
// music of the time.
SoundModule SongSoundModule(const SongImage& song, std::uint32_t bufferSize, const CatalogueEntry* entry);

// The same, of the one song as the one player packs it: only while a song
// is loaded and the player is initialised.
std::optional<SoundModule> FirstModuleReset();
SoundModule SongSoundModule(const CatalogueEntry* entry);
