// SPDX-License-Identifier: BSD-3-Clause
#include "forms/song_facts.h"

#include "forms/text.h"
#include "playback/route.h"
#include "song/catalogue.h"

// Gathers what is told of a loaded song: names looked up by the file's bytes, a checksum, and the
// times of its route. GatherSongFacts takes its names from FindSongNames, and SongTrackName joins
// such names into one.
SongNames FindSongNames(const SongImage& song) {
    const CatalogueEntry* entry = FindCatalogueEntry(song.fileData, song.fileSize);
    SongNames names;
    if (entry && entry->game) names.game = CatalogueTextToUtf8(entry->game);
    if (entry && entry->title) names.title = CatalogueTextToUtf8(entry->title);
    const char* type = entry ? moduleTypeNames[entry->moduleType] : nullptr;
    // An empty type name leaves the type unset, the same as no entry.
    if (type && *type) names.type = type;
    return names;
}

SongFacts GatherSongFacts(const SongImage& song, std::uint32_t bufferSize) {
    const RouteTimes loop = WalkRouteTimes(song, bufferSize);
    SongFacts facts{};
    // Assigns the SongNames base alone; the other fields follow.
    static_cast<SongNames&>(facts) = FindSongNames(song);
    facts.size = song.fileSize;
    facts.crc32 = Crc32(0, song.fileData, song.fileSize);
    facts.timebase = song.timebase;
    facts.totalMs = ComputeTotalTime(song);
    facts.blocks = song.blockCount;
    facts.loops = loop.loops;
    // A loop from the very start gives 0 too, so only `loops` tells the two apart.
    facts.loopStartUs = loop.loops ? loop.loopStart.us : 0;
    facts.loopLengthUs = loop.loops ? LoopFirstPassUs(loop) : 0;
    return facts;
}

std::string SongTrackName(const SongNames& names) {
    if (!names.game) return "";
    std::string name = *names.game;
    // "A" and "B" give "A - B"; an empty title leaves no dangling dash.
    if (names.title && !names.title->empty()) name += " - " + *names.title;
    return name;
}
