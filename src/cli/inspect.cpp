// The commands that look at a song without sound: --info and --events.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/song_json.h"
#include "forms/event_lines.h"
#include "playback/offline_stream.h"
#include "playback/player.h"
#include "playback/route.h"
#include "rqv/rqv.h"
#include "song/song.h"

#include <cstdio>
#include <limits>
#include <string>

int RunInfo(const Options& options) {
    const char* path = options.words[0].c_str();
    if (options.json) {
        // A file that does not load is told on standard output too, so a
        // reader of the JSON learns why.
        bool told = false;
        std::fputs(JsonLine(SongFileJson(path, &told)).c_str(), stdout);
        return told ? 0 : 1;
    }
    rqv_song* song = nullptr;
    int code = rqv_open_file(path, &song, nullptr);
    rqv_info info{};
    info.struct_size = sizeof info;
    if (code == RQV_OK) code = rqv_get_info(song, &info);
    if (code == RQV_OK) PrintInfo(path, info.game, info.title, info.type, info.timebase, info.total_ms);
    rqv_close(song);
    return code == RQV_OK ? 0 : Fail(path, code);
}

int RunEvents(const Options& options) {
    const char* path = options.words[0].c_str();
    const std::uint64_t horizonUs = options.maxMs ? *options.maxMs * 1000u : std::numeric_limits<std::uint64_t>::max();
    if (int failed = LoadSongOrFail(path)) return failed;
    if (int refused = RefuseOverBudget(path, horizonUs)) return refused;
    // The player answers a song without sound with a device error after
    // its end-of-song wait; here it is simply a song that sends nothing.
    if (!WalkSongRoute().sendsEvents) {
        PlayerShutdown();
        return 0;
    }
    // Each line is written as it is played: a looping song without
    // --max-ms goes on until the reader stops reading.
    OfflineStream stream;
    const ResultCode started = StartOfflineStream(stream, songImage, false, 0);
    PlayedEvent e{};
    std::string line;
    while (started == RESULT_OK && NextOfflineEvent(stream, &e) && e.timeUs <= horizonUs) {
        line.clear();
        AppendEventLine(line, e.timeUs, e.deltaTicks, e.eventWord, e.parameters, e.parameterBytes);
        if (!WriteStandardOutput(line)) break;
    }
    EndOfflineStream(stream);
    PlayerShutdown();
    return started == RESULT_OK ? 0 : Fail(path, started);
}
