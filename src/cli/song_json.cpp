// SPDX-License-Identifier: BSD-3-Clause
#include "cli/song_json.h"

#include <cstdio>

namespace {

// Makes JSON objects for songs that load and for those that fail, and turns such a value into a
// single line of text. SongFileJson opens a song, asks for its info and hands the result to
// SongJson, or to FailedSongJson with the code of whichever step failed first. Ordered objects
// keep the keys in the order they are added.
nlohmann::ordered_json TextOrNull(const char* text) {
    return text ? nlohmann::ordered_json(text) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json SongJson(const std::string& path, const rqv_info& info) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(info.crc32));
    const auto ms = [&info](std::uint64_t us) {
        // Loop times are null for a song that ends; otherwise they are whole milliseconds, rounded
        // down: 1999 us gives 1.
        return info.loops ? nlohmann::ordered_json(us / 1000) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json j;
    j["path"] = path;
    j["size"] = info.size;
    j["crc32"] = crc;
    j["timebase"] = info.timebase;
    j["totalMs"] = info.total_ms;
    j["blocks"] = info.blocks;
    j["loops"] = info.loops != 0;
    j["loopStartMs"] = ms(info.loop_start_us);
    j["loopLengthMs"] = ms(info.loop_length_us);
    j["game"] = TextOrNull(info.game);
    j["title"] = TextOrNull(info.title);
    j["type"] = TextOrNull(info.type);
    return j;
}

nlohmann::ordered_json FailedSongJson(const std::string& path, int code) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(code));
    nlohmann::ordered_json j;
    j["path"] = path;
    j["error"] = {{"code", hex}, {"message", rqv_error_string(code)}};
    return j;
}

nlohmann::ordered_json SongFileJson(const std::string& path, bool* told) {
    rqv_song* song = nullptr;
    int code = rqv_open_file(path.c_str(), &song, nullptr);
    rqv_info info{};
    info.struct_size = sizeof info;
    if (code == RQV_OK) code = rqv_get_info(song, &info);
    nlohmann::ordered_json j = code == RQV_OK ? SongJson(path, info) : FailedSongJson(path, code);
    rqv_close(song);
    *told = code == RQV_OK;
    return j;
}

std::string JsonLine(const nlohmann::ordered_json& value) {
    // An indent of -1 keeps the value on one line, and the replace handler keeps dump from
    // throwing on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
