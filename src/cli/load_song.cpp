#include "cli/commands.h"
#include "cli/messages.h"
#include "playback/player.h"
#include "playback/route.h"
#include "playback/work_budget.h"
#include "song/song.h"

int LoadSongOrFail(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK) return 0;
    PlayerShutdown();
    return Fail(path, r);
}

int RefuseOverBudget(const char* path, std::uint64_t endUs) {
    const RouteTimes times = WalkRouteTimes();
    const std::string refusal = WorkOverBudget(CountSongWork(songImage, playerState.bufferSize, times, endUs));
    if (refusal.empty()) return 0;
    PlayerShutdown();
    return FailBecause(std::string(path) + ": " + refusal, RESULT_TOO_MUCH_WORK);
}
