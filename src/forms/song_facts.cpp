#include "forms/song_facts.h"

#include "forms/text.h"
#include "playback/route.h"
#include "song/catalogue.h"

SongFacts GatherSongFacts(const SongImage& song, std::uint32_t bufferSize) {
    const CatalogueEntry* entry = FindCatalogueEntry(song.fileData, song.fileSize);
    const RouteTimes loop = WalkRouteTimes(song, bufferSize);
    SongFacts facts{};
    facts.size = song.fileSize;
    facts.crc32 = Crc32(0, song.fileData, song.fileSize);
    facts.timebase = song.timebase;
    facts.totalMs = ComputeTotalTime(song);
    facts.blocks = song.blockCount;
    facts.loops = loop.loops;
    facts.loopStartUs = loop.loops ? loop.loopStart.us : 0;
    facts.loopLengthUs = loop.loops ? LoopFirstPassUs(loop) : 0;
    if (entry && entry->game) facts.game = CatalogueTextToUtf8(entry->game);
    if (entry && entry->title) facts.title = CatalogueTextToUtf8(entry->title);
    const char* type = entry ? moduleTypeNames[entry->moduleType] : nullptr;
    if (type && *type) facts.type = type;
    return facts;
}

std::string SongTrackName(const SongFacts& facts) {
    if (!facts.game) return "";
    std::string name = *facts.game;
    if (facts.title && !facts.title->empty()) name += " - " + *facts.title;
    return name;
}
