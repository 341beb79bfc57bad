// SPDX-License-Identifier: BSD-3-Clause
#include "support/load_song.h"

#include "playback/player.h"
#include "song/song.h"
#include "support/temp_folder.h"

// The folder outlives the LoadSong call, then is removed along with the file.
int LoadSongBytes(const std::vector<std::uint8_t>& bytes) {
    TempFolder folder;
    return LoadSong(folder.Write("song.rqv", bytes).c_str());
}
