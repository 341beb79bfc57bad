#include "cli/song_json.h"

#include "cli/messages.h"
#include "cli/text.h"
#include "playback/route.h"
#include "song/catalogue.h"
#include "song/song.h"

#include <cstdio>

nlohmann::ordered_json LoadedSongJson(const std::string& path) {
    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(Crc32(0, GetSongData(), GetSongSize())));
    const RouteTimes loop = WalkRouteTimes();
    nlohmann::ordered_json j;
    j["path"] = path;
    j["size"] = GetSongSize();
    j["crc32"] = crc;
    j["timebase"] = GetSongTimebase();
    j["totalMs"] = ComputeTotalTime();
    j["blocks"] = songImage.blockCount;
    j["loops"] = loop.loops;
    j["loopStartMs"] = loop.loops ? nlohmann::ordered_json(loop.loopStart.us / 1000) : nlohmann::ordered_json();
    j["loopLengthMs"] = loop.loops ? nlohmann::ordered_json(LoopFirstPassUs(loop) / 1000) : nlohmann::ordered_json();
    j["game"] = entry && entry->game ? nlohmann::ordered_json(Cp932ToUtf8(entry->game)) : nlohmann::ordered_json();
    j["title"] = entry && entry->title ? nlohmann::ordered_json(Cp932ToUtf8(entry->title)) : nlohmann::ordered_json();
    // A row without a module type has an empty name for it: unknown, as a
    // song that is not in the catalogue at all.
    const char* type = entry ? moduleTypeNames[entry->moduleType] : nullptr;
    j["type"] = type && *type ? nlohmann::ordered_json(type) : nlohmann::ordered_json();
    return j;
}

nlohmann::ordered_json FailedSongJson(const std::string& path, ResultCode code) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(code));
    nlohmann::ordered_json j;
    j["path"] = path;
    j["error"] = {{"code", hex}, {"message", ResultText(code)}};
    return j;
}

std::string JsonLine(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
