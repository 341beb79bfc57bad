#pragma once

#include "result_code.h"

#include <cstdint>

// The RQV file: a 20-byte header, then blocks laid end to end. Every field
// is a little-endian 32-bit number; the structs give names and offsets.
struct SongHeader {
    std::uint8_t magic[4];  // "WRQV"
    std::uint32_t timebase;
    std::uint32_t reserved;
    std::uint32_t bodyLength;
    std::uint32_t blockCount;
};

struct BlockHeader {
    std::uint32_t blockId;
    std::uint32_t linkId;
    std::uint32_t reserved;
    std::uint32_t eventLength;
};

// The layout of the system's MIDIEVENT record; long events are followed by
// their parameter bytes padded to whole 32-bit words.
struct StreamEvent {
    std::uint32_t deltaTicks;
    std::uint32_t streamId;
    std::uint32_t eventWord;
};

inline constexpr std::uint32_t SONG_HEADER_SIZE = 20;
inline constexpr std::uint32_t BLOCK_HEADER_SIZE = 16;
inline constexpr std::uint32_t STREAM_EVENT_SIZE = 12;

inline constexpr std::uint32_t SONG_HEADER_TIMEBASE = 4;
inline constexpr std::uint32_t SONG_HEADER_BODY_LENGTH = 12;
inline constexpr std::uint32_t SONG_HEADER_BLOCK_COUNT = 16;
inline constexpr std::uint32_t BLOCK_HEADER_ID = 0;
inline constexpr std::uint32_t BLOCK_HEADER_LINK = 4;
inline constexpr std::uint32_t BLOCK_HEADER_EVENT_LENGTH = 12;

// Windows code that included the system's headers first has these names
// as the system's own macros, of the same values.
#ifndef MEVT_F_LONG
inline constexpr std::uint32_t MEVT_SHORTMSG = 0x00;
inline constexpr std::uint32_t MEVT_TEMPO = 0x01;
inline constexpr std::uint32_t MEVT_NOP = 0x02;
inline constexpr std::uint32_t MEVT_LONGMSG = 0x80;
inline constexpr std::uint32_t MEVT_F_LONG = 0x80000000u;
#endif

inline constexpr std::uint32_t EventType(std::uint32_t eventWord) { return eventWord >> 24; }
inline constexpr std::uint32_t EventParameter(std::uint32_t eventWord) { return eventWord & 0x00FFFFFFu; }
// Bytes of parameter data and padding that follow a long event's record.
inline constexpr std::uint32_t PaddedParameterBytes(std::uint32_t eventWord) {
    return (EventParameter(eventWord) + 3u) & ~3u;
}

// The one loaded song. fileData is null while none is loaded; then the
// other fields mean nothing.
struct SongImage {
    std::uint8_t* fileData;
    std::uint32_t fileSize;
    std::uint32_t timebase;
    std::uint32_t blockCount;
    std::uint32_t* blockTable;  // offset of each BlockHeader in fileData
    // The block that follows each block's end (blockCount: the song ends),
    // worked out once at load. It lies in blockTable's memory, after the
    // offsets, and goes with it.
    std::int32_t* nextBlock;
    // The block at whose end the song stops rather than loop with no time
    // passing; -1 for none.
    std::int32_t idleLoopEnd;
};

extern SongImage songImage;

ResultCode LoadSong(const char* path);
ResultCode UnloadSong();
const std::uint8_t* GetSongData();
std::uint32_t GetSongSize();
std::uint32_t GetSongTimebase();

// Marks the image as holding no song, without releasing anything: the
// player's start-up does this once.
void ClearSongImage();

// Playing time of one pass through the file, in milliseconds.
std::uint32_t ComputeTotalTime();

// Reading a block of the loaded song.
inline const std::uint8_t* BlockAt(std::uint32_t index) { return songImage.fileData + songImage.blockTable[index]; }
