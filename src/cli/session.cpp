#include "cli/commands.h"
#include "cli/output.h"
#include "playback/player.h"
#include "song/song.h"

#include <cstdio>

int LoadSongOrFail(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK) return 0;
    PlayerShutdown();
    return Fail(path, r);
}

int UsageError(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "rqvplay: %s\n", message.c_str());
    std::fputs(UsageText(), stderr);
    return 2;
}
