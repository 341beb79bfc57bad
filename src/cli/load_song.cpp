/*
 * Starts the player before loading the song, and shuts it down if either step fails.
 */
#include "cli/commands.h"
#include "cli/messages.h"
#include "playback/player.h"
#include "song/song.h"

int LoadSongOrFail(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK) return 0;
    PlayerShutdown();
    return Fail(path, r);
}
