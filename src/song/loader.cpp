// SPDX-License-Identifier: BSD-3-Clause
#include "base/stream_events.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "song/links.h"
#include "song/song.h"

#include <cstdint>
#include <cstring>

SongImage songImage{};

namespace {

// Walks the blocks from offset 20 and records where each begins. True when
// exactly blockCount blocks end exactly at the end of the file.
bool IndexBlocks(const std::uint8_t* data, std::uint32_t size, std::uint32_t blockCount, std::uint32_t* table) {
    std::uint32_t position = SONG_HEADER_SIZE;
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        table[i] = position;
        if (size - position < BLOCK_HEADER_SIZE) return false;
        std::uint32_t eventLength = ReadLe32(data + position + BLOCK_HEADER_EVENT_LENGTH);
        std::uint32_t remaining = size - position - BLOCK_HEADER_SIZE;
        if (eventLength > remaining) return false;
        position += BLOCK_HEADER_SIZE + eventLength;
    }
    return position == size;
}

}  // namespace

namespace {

// Checks and indexes the bytes of a file, which become `checked`'s on
// success and are released on failure unless `borrowed` (the caller's).
ResultCode CheckSongData(std::uint8_t* data, std::uint32_t size, std::uint32_t bufferSize, SongImage* checked,
                         bool borrowed) {
    auto releaseData = [borrowed](std::uint8_t* bytes) {
        if (!borrowed) ReleaseBlock(bytes);
    };
    // Every check below stays within the bytes actually read; a file
    // shorter than its header is not a song at all.
    if (size < SONG_HEADER_SIZE || std::memcmp(data, "WRQV", 4) != 0) {
        releaseData(data);
        return RESULT_NOT_RQV;
    }
    if (ReadLe32(data + SONG_HEADER_BODY_LENGTH) != size - SONG_HEADER_SIZE) {
        releaseData(data);
        return RESULT_BAD_RQV;
    }

    std::uint32_t blockCount = ReadLe32(data + SONG_HEADER_BLOCK_COUNT);
    // More blocks than 16-byte headers fit in the body can never index, so
    // such a count is refused before its table is asked for.
    if (blockCount > (size - SONG_HEADER_SIZE) / BLOCK_HEADER_SIZE) {
        releaseData(data);
        return RESULT_BAD_RQV;
    }
    // Each block's offset, then the block that follows it: one allocation,
    // so the song keeps what the packer needs in one place.
    auto* table = static_cast<std::uint32_t*>(AllocateZeroed(static_cast<std::size_t>(blockCount) * 8u));
    if (!table) {
        releaseData(data);
        return RESULT_OUT_OF_MEMORY;
    }
    if (!IndexBlocks(data, size, blockCount, table)) {
        ReleaseBlock(table);
        releaseData(data);
        return RESULT_BAD_RQV;
    }
    auto* next = reinterpret_cast<std::int32_t*>(table + blockCount);
    // Working memory for the link search, given back before the load ends.
    auto* scratch = static_cast<std::uint64_t*>(AllocateZeroed(static_cast<std::size_t>(blockCount) * 8u));
    if (!scratch) {
        ReleaseBlock(table);
        releaseData(data);
        return RESULT_OUT_OF_MEMORY;
    }
    LinkBlocks(data, table, blockCount, scratch, next);
    ReleaseBlock(scratch);
    checked->fileData = data;
    checked->fileSize = size;
    checked->timebase = ReadLe32(data + SONG_HEADER_TIMEBASE);
    checked->blockCount = blockCount;
    checked->blockTable = table;
    checked->nextBlock = next;
    checked->idleLoopEnd = FindIdleLoopEnd(data, table, blockCount, next, bufferSize);
    checked->borrowed = borrowed;
    return RESULT_OK;
}

}  // namespace

ResultCode CheckSongFile(const char* path, std::uint32_t bufferSize, SongImage* checked) {
    FileHandle file = nullptr;
    switch (OpenFileForReading(path, &file)) {
        case FileOpenStatus::Opened: break;
        case FileOpenStatus::NotFound: return RESULT_FILE_NOT_FOUND;
        case FileOpenStatus::Failed: return RESULT_FILE_ERROR;
    }

    // Every offset of the format is 32 bits, and one read takes at most
    // 2^32 - 1 bytes: a larger file can never be read whole.
    const std::uint64_t fullSize = GetOpenFileSize(file);
    if (fullSize > UINT32_MAX) {
        CloseOpenFile(file);
        return RESULT_FILE_ERROR;
    }
    const auto size = static_cast<std::uint32_t>(fullSize);
    auto* data = static_cast<std::uint8_t*>(AllocateZeroed(size));
    if (!data) {
        CloseOpenFile(file);
        return RESULT_OUT_OF_MEMORY;
    }
    std::uint32_t bytesRead = 0;
    bool readOk = ReadFileFromStart(file, data, size, &bytesRead);
    CloseOpenFile(file);
    if (!readOk || bytesRead != size) {
        ReleaseBlock(data);
        return RESULT_FILE_ERROR;
    }
    return CheckSongData(data, size, bufferSize, checked, false);
}

ResultCode CheckSongBytes(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t bufferSize, SongImage* checked) {
    auto* data = static_cast<std::uint8_t*>(AllocateZeroed(size));
    if (!data) return RESULT_OUT_OF_MEMORY;
    if (size) std::memcpy(data, bytes, size);
    return CheckSongData(data, size, bufferSize, checked, false);
}

ResultCode CheckSongBytesInPlace(const std::uint8_t* data, std::uint32_t size, std::uint32_t bufferSize,
                                 SongImage* checked) {
    // Only read: the image's bytes are writable for the songs it owns.
    return CheckSongData(const_cast<std::uint8_t*>(data), size, bufferSize, checked, true);
}

void HandOverSong(SongImage& song, SongImage& checked) {
    ReleaseSong(song);
    song = checked;
    ClearSongImage(checked);
}

void ReleaseSong(SongImage& song) {
    if (!song.fileData) return;
    ReleaseBlock(song.blockTable);
    if (!song.borrowed) ReleaseBlock(song.fileData);
    song.blockTable = nullptr;
    song.nextBlock = nullptr;
    song.fileData = nullptr;
    song.fileSize = 0;
    song.borrowed = false;
}

void ClearSongImage(SongImage& song) {
    song.fileData = nullptr;
    song.blockTable = nullptr;
    song.nextBlock = nullptr;
    song.fileSize = 0;
    song.borrowed = false;
}

void ClearSongImage() { ClearSongImage(songImage); }

const std::uint8_t* GetSongData() { return songImage.fileData; }
std::uint32_t GetSongSize() { return songImage.fileSize; }
std::uint32_t GetSongTimebase() { return songImage.timebase; }
