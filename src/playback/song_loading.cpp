// SPDX-License-Identifier: BSD-3-Clause
// A song loaded for a player: checked first, and only then the player
// stopped and the song handed over.
#include "playback/player.h"
#include "song/song.h"

namespace {

// Replaces the loaded song in two stages. A check fills a local image first, and a failure returns
// its code before the player or the old song is touched. Only then is playback stopped, and the
// image is handed over after that, since the packer reads the song while it plays. The loaders
// differ only in the check they pass in, which gets the player's buffer size.
template <typename Check>
ResultCode LoadChecked(SongImage& song, PlayerState& player, Check check) {
    SongImage checked{};
    ClearSongImage(checked);
    if (ResultCode r = check(&checked); r != RESULT_OK) return r;
    StopPlayback(player);
    HandOverSong(song, checked);
    return RESULT_OK;
}

}  // namespace

ResultCode LoadSong(SongImage& song, PlayerState& player, const char* path) {
    return LoadChecked(song, player,
                       [&](SongImage* checked) { return CheckSongFile(path, player.bufferSize, checked); });
}

ResultCode LoadSongFromMemory(SongImage& song, PlayerState& player, const std::uint8_t* data, std::uint32_t size) {
    return LoadChecked(song, player,
                       [&](SongImage* checked) { return CheckSongBytes(data, size, player.bufferSize, checked); });
}

ResultCode LoadSongInPlace(SongImage& song, PlayerState& player, const std::uint8_t* data, std::uint32_t size) {
    return LoadChecked(song, player, [&](SongImage* checked) {
        return CheckSongBytesInPlace(data, size, player.bufferSize, checked);
    });
}

// Unlike loading, this does not stop a playback: while the player is playing it answers
// RESULT_PLAYING and leaves the song as it was.
ResultCode UnloadSong(SongImage& song, const PlayerState& player) {
    if (IsPlaying(player)) return RESULT_PLAYING;
    ReleaseSong(song);
    return RESULT_OK;
}

ResultCode LoadSong(const char* path) { return LoadSong(songImage, playerState, path); }
ResultCode UnloadSong() { return UnloadSong(songImage, playerState); }
