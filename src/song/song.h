/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "base/stream_events.h"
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

inline constexpr std::uint32_t SONG_HEADER_TIMEBASE = 4;
inline constexpr std::uint32_t SONG_HEADER_BODY_LENGTH = 12;
inline constexpr std::uint32_t SONG_HEADER_BLOCK_COUNT = 16;
inline constexpr std::uint32_t BLOCK_HEADER_ID = 0;
inline constexpr std::uint32_t BLOCK_HEADER_LINK = 4;
inline constexpr std::uint32_t BLOCK_HEADER_EVENT_LENGTH = 12;

// A loaded song. fileData is null while none is loaded; then the other
// fields mean nothing. Any number can live in one process; each is loaded
// for one player (playback/player.h), which plays it.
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
    // fileData is the caller's (CheckSongBytesInPlace): read, never written
    // nor released here.
    bool borrowed;
};

// Loading is two steps, so that a file that fails to load leaves the song
// before it loaded and playing: the file is read and checked into an image
// of its own, and only then does its player stop and the song change
// hands. (playback/player.h has both steps in one for a player.)

// Reads the file at `path` and checks it, as a player of `bufferSize`
// packs it, into `checked`, which held no song. On failure `checked`
// still holds none.
ResultCode CheckSongFile(const char* path, std::uint32_t bufferSize, SongImage* checked);
// The same from a file's bytes in memory, which are copied: the song owns
// its copy as it owns a file's.
ResultCode CheckSongBytes(const std::uint8_t* data, std::uint32_t size, std::uint32_t bufferSize, SongImage* checked);
// The same without the copy: the song reads the caller's bytes, which
// must stay valid and unchanged while it holds them. On failure they are
// left as they are.
ResultCode CheckSongBytesInPlace(const std::uint8_t* data, std::uint32_t size, std::uint32_t bufferSize,
                                 SongImage* checked);
// Gives `song` the checked one, releasing what it held; `checked` holds
// none after. The player of `song` must not be playing it.
void HandOverSong(SongImage& song, SongImage& checked);
// Releases what `song` holds; it holds no song after. Its player must not
// be playing it.
void ReleaseSong(SongImage& song);
// Marks the image as holding no song, without releasing anything: a
// player's start-up does this once.
void ClearSongImage(SongImage& song);
// Playing time of one pass through the file, in milliseconds.
std::uint32_t ComputeTotalTime(const SongImage& song);

// Reading a block of a loaded song.
inline const std::uint8_t* BlockAt(const SongImage& song, std::uint32_t index) {
    return song.fileData + song.blockTable[index];
}

// The Windows program's one song, which playerState plays, and the
// operations on it under the names that program has always used.
extern SongImage songImage;

const std::uint8_t* GetSongData();
std::uint32_t GetSongSize();
std::uint32_t GetSongTimebase();
void ClearSongImage();
std::uint32_t ComputeTotalTime();
inline const std::uint8_t* BlockAt(std::uint32_t index) { return BlockAt(songImage, index); }
