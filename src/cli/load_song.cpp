// SPDX-License-Identifier: BSD-3-Clause
// What the form still on the Windows program's one song and player (the
// single render) needs: loading the song, its budget and the failures of
// the output, in the core's words.
#include "cli/player_song.h"

#include "cli/messages.h"
#include "forms/result_text.h"
#include "platform/midi_output.h"
#include "playback/player.h"
#include "playback/route.h"
#include "playback/work_budget.h"
#include "song/song.h"

#include <string>

int LoadSongOrFail(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK) return 0;
    PlayerShutdown();
    return Fail(path, r, ResultCodeText(r));
}

int FailOpen(const char* path, ResultCode code) {
    std::string reason = MidiOutputLastError();
    if (!reason.empty()) return FailBecause(reason, code);
    // The stream refuses the song's timebase: said as the library says it.
    if (code == RESULT_DEVICE_ERROR && !StreamTakesTimebase(GetSongTimebase())) {
        return Fail(path, code, StreamRefusalText(GetSongTimebase()).c_str());
    }
    return Fail(path, code, ResultCodeText(code));
}

int RefuseOverBudget(const char* path, std::uint64_t endUs) {
    const RouteTimes times = WalkRouteTimes();
    const std::string refusal = WorkOverBudget(CountSongWork(songImage, playerState.bufferSize, times, endUs));
    if (refusal.empty()) return 0;
    PlayerShutdown();
    return FailBecause(std::string(path) + ": " + refusal, RESULT_TOO_MUCH_WORK);
}
