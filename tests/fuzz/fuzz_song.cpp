// SPDX-License-Identifier: BSD-3-Clause
// Any bytes as an RQV file: the loader against an independent verdict,
// the total time and the catalogue lookup, the route, and the packer with
// its buffer ending at a page that cannot be touched.
#include "fuzz_support.h"

#include "playback/player.h"
#include "playback/route.h"
#include "base/stream_events.h"
#include "song/catalogue.h"
#include "song/song.h"

#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::uint8_t* guardedBuffer = nullptr;

// bufferSize bytes that end where a page without access begins: one byte
// written past the buffer faults at once.
std::uint8_t* MakeGuardedBuffer(std::uint32_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t room = (size + page - 1) / page * page;
    void* memory = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(memory != MAP_FAILED);
    auto* base = static_cast<std::uint8_t*>(memory);
    FUZZ_CHECK(mprotect(base + room, page, PROT_NONE) == 0);
    return base + room - size;
}

// What the device would make of the records sent so far: the tempo in
// force, how many records, and whether one after the first `from` moved
// its time on (delta ticks at a tempo above 0).
struct Device {
    std::uint64_t from = 0;
    std::uint32_t tempo = PLAYER_TEMPO;
    std::uint64_t records = 0;
    bool movedLater = false;
};

// The records of one filled buffer: whole, packed from its start to the
// count, stream id 0, none of them held back.
void CheckBuffer(const std::uint8_t* buffer, std::uint32_t count, std::uint32_t size, Device& device) {
    FUZZ_CHECK(count <= size);
    FUZZ_CHECK(count % 4 == 0);
    std::uint32_t at = 0;
    while (at < count) {
        FUZZ_CHECK(count - at >= STREAM_EVENT_SIZE);
        FUZZ_CHECK(ReadLe32(buffer + at + 4) == 0);
        const std::uint32_t eventWord = ReadLe32(buffer + at + 8);
        FUZZ_CHECK((eventWord & 0xFFu) != 0xFFu);
        const std::uint32_t params = (eventWord & MEVT_F_LONG) ? PaddedParameterBytes(eventWord) : 0;
        FUZZ_CHECK(params <= count - at - STREAM_EVENT_SIZE);
        if (device.records++ >= device.from && ReadLe32(buffer + at) != 0 && device.tempo != 0) {
            device.movedLater = true;
        }
        if (EventType(eventWord) == MEVT_TEMPO) device.tempo = EventParameter(eventWord);
        at += STREAM_EVENT_SIZE + params;
    }
}

std::uint64_t RecordCount() {
    std::uint64_t records = 0;
    for (std::uint32_t i = 0; i < songImage.blockCount; ++i) {
        records += ReadLe32(BlockAt(i) + BLOCK_HEADER_EVENT_LENGTH) / STREAM_EVENT_SIZE;
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(PlayerInit() == RESULT_OK);
    // libFuzzer ends the process with exit(); the player's end thread
    // must be gone by then, or the process does not end.
    FUZZ_CHECK(std::atexit(PlayerShutdown) == 0);
    guardedBuffer = MakeGuardedBuffer(playerState.bufferSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ResultCode loaded = LoadSongFromBytes(data, size);
    FUZZ_CHECK(loaded == ExpectedLoadResult(data, size));
    if (loaded != RESULT_OK) return 0;
    FUZZ_CHECK(GetSongSize() == size);

    static_cast<void>(ComputeTotalTime());
    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    FUZZ_CHECK(!entry || (entry->fileSize == size && entry->crc == Crc32(0, data, static_cast<std::uint32_t>(size))));

    const std::int32_t blocks = static_cast<std::int32_t>(songImage.blockCount);
    for (std::int32_t i = 0; i < blocks; ++i) {
        const std::int32_t next = NextBlockAfter(i);
        FUZZ_CHECK(next == i + 1 || (next >= 0 && next < i));
        FUZZ_CHECK(PlaybackNextBlock(i) == (i == songImage.idleLoopEnd ? blocks : next));
    }
    const SongRoute route = WalkSongRoute();

    // A song plays each block of its route once at the most before it
    // either ends or loops: R records, and every call before the last
    // writes at least one. A loop the route calls endless fills buffer
    // after buffer, and the device's time moves on in every turn round it;
    // a turn writes R records at the most, so the next 2R hold a whole one.
    const std::uint64_t records = RecordCount();
    Device device;
    device.from = records;
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    std::uint64_t calls = 0;
    std::uint32_t count = 0;
    do {
        count = FillStreamBuffer(guardedBuffer);
        CheckBuffer(guardedBuffer, count, playerState.bufferSize, device);
        ++calls;
        if (route.loops) FUZZ_CHECK(count != 0);
    } while (count != 0 && (route.loops ? device.records < 3 * records + 1 : calls < records + 2));
    if (route.loops) {
        FUZZ_CHECK(device.movedLater);
    } else {
        FUZZ_CHECK(count == 0);
        FUZZ_CHECK(FillStreamBuffer(guardedBuffer) == 0);
    }
    FUZZ_CHECK(UnloadSong() == RESULT_OK);
    return 0;
}
