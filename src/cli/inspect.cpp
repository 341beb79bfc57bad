// SPDX-License-Identifier: BSD-3-Clause
// The commands that look at a song without sound: --info and --events.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/song_json.h"
#include "rqv/rqv.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// "TIME DELTA WORD[ BYTES]", as rqv_get_events_text writes each line.
void AppendEventLine(std::string& out, const rqv_event& e) {
    char line[64];
    (void)std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e.time_us, e.delta_ticks,
                        e.event_word);
    out += line;
    if (e.parameters && e.parameter_bytes) {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        out += ' ';
        for (std::uint32_t i = 0; i < e.parameter_bytes; ++i) {
            out += DIGITS[e.parameters[i] >> 4];
            out += DIGITS[e.parameters[i] & 0x0F];
        }
    }
    out += '\n';
}

// Each line is written as it is played: a looping song without --max-ms
// goes on until the reader stops reading.
int WriteEventLine(void* context, const rqv_event* event) {
    auto& line = *static_cast<std::string*>(context);
    line.clear();
    AppendEventLine(line, *event);
    return WriteStandardOutput(line) ? 0 : 1;
}

}  // namespace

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
    const std::uint64_t horizonUs = options.maxMs ? *options.maxMs * 1000u : RQV_NO_LIMIT;
    rqv_song* song = nullptr;
    int code = rqv_open_file(path, &song, nullptr);
    std::string line;
    if (code != RQV_OK) return Fail(path, code);
    code = rqv_walk_events(song, horizonUs, WriteEventLine, &line);
    const int status = code == RQV_OK ? 0 : FailOnLibrary(path, code, song);
    rqv_close(song);
    return status;
}
