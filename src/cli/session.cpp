/*
 * Readies the player with one song or words a usage error, with 0 meaning success.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "playback/player.h"
#include "song/song.h"

#include <cstdio>

int LoadSongOrFail(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK) return 0;
    // Reached after a failed PlayerInit too.
    PlayerShutdown();
    return Fail(path, r);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "rqvplay: %s\nsee rqvplay --help\n", message.c_str());
    return 2;
}
