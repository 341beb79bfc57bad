// SPDX-License-Identifier: BSD-3-Clause
// Loading, CRC-32, total time and packing of one large song, each beside a
// reference that does the least the same job needs.
#include "large_song.h"
#include "ratio_reporter.h"

#include "platform/file.h"
#include "platform/heap.h"
#include "playback/player.h"
#include "base/stream_events.h"
#include "song/catalogue.h"
#include "song/song.h"
#include "support/temp_folder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// About 8 MB: 6144 bars of six voices, one bar per block.
constexpr std::uint32_t SONG_BARS = 6144;

// One song held twice, as bytes in memory and as a file at `path`, so that loading can be timed
// from disk and the loaded image compared with what was written. `folder` stays with the fixture
// because `path` names a file inside it.
struct Fixture {
    LargeSong song;
    std::unique_ptr<TempFolder> folder;
    std::string path;
};

// The static is built on the first call and shared by every later one. `main` makes that first
// call before any benchmark runs, so building and writing the song never falls into a measured
// time.
Fixture& ManyBlocks() {
    static Fixture f = [] {
        Fixture x{BuildLargeSong(SONG_BARS, SONG_BARS), nullptr, {}};
        x.folder = std::make_unique<TempFolder>();
        x.path = x.folder->Write("large.rqv", x.song.bytes);
        return x;
    }();
    return f;
}

// The same music cut into few long blocks, which leaves the block-end search
// almost nothing to do.
Fixture& FewBlocks() {
    static Fixture f = [] {
        // 6144 bars over 48 blocks gives 128 bars to a block, against one bar to a block in
        // `ManyBlocks`.
        Fixture x{BuildLargeSong(SONG_BARS, 48), nullptr, {}};
        x.folder = std::make_unique<TempFolder>();
        x.path = x.folder->Write("large.rqv", x.song.bytes);
        return x;
    }();
    return f;
}

// Loads the fixture's song unless the player already holds it, so benchmarks work in any order or
// alone under a filter. The size is compared before the bytes, which keeps `memcmp` within both
// buffers. On false the state already carries the error, and the caller must return without
// entering its loop.
bool EnsureLoaded(benchmark::State& state, const Fixture& f) {
    if (GetSongData() && GetSongSize() == f.song.bytes.size() && songImage.blockCount == f.song.blockCount &&
        std::memcmp(GetSongData(), f.song.bytes.data(), f.song.bytes.size()) == 0) {
        return true;
    }
    ResultCode r = LoadSong(f.path.c_str());
    if (r != RESULT_OK) {
        state.SkipWithError(("LoadSong failed with " + std::to_string(r)).c_str());
        return false;
    }
    return true;
}

// Call this after the timing loop, when `iterations()` is the number of passes done. Both factors
// are widened first, since 8 MB times a few hundred passes no longer fits in 32 bits.
void CountBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytesPerIteration));
}

// Replacing a loaded song holds both images for a moment, which the
// allocator may answer with fresh pages; loading into an empty image shows
// the loader's own work.
void BenchLoadSong(benchmark::State& state, bool unloadFirst) {
    const Fixture& f = ManyBlocks();
    for (auto _ : state) {
        // The unload sits inside the timed loop, so its cost is part of the "none loaded" figure.
        if (unloadFirst) UnloadSong();
        ResultCode r = LoadSong(f.path.c_str());
        if (r != RESULT_OK) {
            state.SkipWithError(("LoadSong failed with " + std::to_string(r)).c_str());
            // `SkipWithError` does not leave a range-based loop by itself; without the break the
            // remaining iterations would still run.
            break;
        }
    }
    CountBytes(state, f.song.bytes.size());
}

// What any loader must do: open, size, one zero-filled buffer, one read.
void BenchReadFile(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    for (auto _ : state) {
        FileHandle file = nullptr;
        if (OpenFileForReading(f.path.c_str(), &file) != FileOpenStatus::Opened) {
            state.SkipWithError("cannot open the song");
            break;
        }
        const auto size = static_cast<std::uint32_t>(GetOpenFileSize(file));
        void* data = AllocateZeroed(size);
        std::uint32_t got = 0;
        // A failed allocation skips the read and makes `ok` false. The result is only acted on
        // after the file is closed and the block released, so a failing pass leaves neither
        // behind.
        bool ok = data && ReadFileFromStart(file, data, size, &got) && got == size;
        CloseOpenFile(file);
        benchmark::DoNotOptimize(data);
        ReleaseBlock(data);
        if (!ok) {
            state.SkipWithError("cannot read the song");
            break;
        }
    }
    CountBytes(state, f.song.bytes.size());
}

void BenchCrc32(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    const auto* data = f.song.bytes.data();
    const auto size = static_cast<std::uint32_t>(f.song.bytes.size());
    // Checked once, outside the timing, so that a quick but wrong checksum is reported as an error
    // and not as a good ratio.
    if (Crc32(0, data, size) != static_cast<std::uint32_t>(crc32(0L, data, size))) {
        state.SkipWithError("Crc32 disagrees with zlib");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(Crc32(0, data, size));
    CountBytes(state, size);
}

void BenchZlibCrc32(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    const auto* data = f.song.bytes.data();
    const auto size = static_cast<uInt>(f.song.bytes.size());
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data, size));
    CountBytes(state, size);
}

// Gives both rates for one pass over the song: records as items, and the size of the whole file as
// bytes.
void CountRecords(benchmark::State& state, const Fixture& f) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(f.song.recordCount));
    CountBytes(state, f.song.bytes.size());
}

void BenchComputeTotalTime(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    if (!EnsureLoaded(state, f)) return;
    // `ComputeTotalTime` takes no argument and works on the loaded song, hence the `EnsureLoaded`
    // above.
    for (auto _ : state) benchmark::DoNotOptimize(ComputeTotalTime());
    CountRecords(state, f);
}

// Visits the same records through the block table and only adds up their
// delta ticks.
void BenchWalkRecords(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    if (!EnsureLoaded(state, f)) return;
    // Lives outside the loop but restarts at zero in each pass, so afterwards it holds the count
    // of the last pass alone.
    std::uint64_t walked = 0;
    for (auto _ : state) {
        std::uint64_t ticks = 0;
        walked = 0;
        for (std::uint32_t i = 0; i < songImage.blockCount; ++i) {
            const std::uint8_t* block = BlockAt(i);
            const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
            const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
            std::uint32_t offset = 0;
            // The difference is unsigned, so this relies on `offset` never passing `length`: each
            // record, with its padded parameters, must lie within the block's event length.
            while (length - offset >= STREAM_EVENT_SIZE) {
                ticks += ReadLe32(events + offset);
                const std::uint32_t eventWord = ReadLe32(events + offset + 8);
                offset += STREAM_EVENT_SIZE;
                // A long event's parameters follow its fixed part. Without this step they would be
                // read as the next record's delta and event word.
                if (eventWord & MEVT_F_LONG) offset += PaddedParameterBytes(eventWord);
                ++walked;
            }
        }
        benchmark::DoNotOptimize(ticks);
    }
    // The builder counted the records as it wrote them, so an equal count shows that the walk
    // stepped over long events correctly.
    if (walked != f.song.recordCount) {
        state.SkipWithError("the walk did not see every record");
        return;
    }
    CountRecords(state, f);
}

// One pass of the packer over the whole song, cursor set as a playback
// start sets it. Answers the bytes written.
std::uint64_t PackWholeSong() {
    // Every pass has to begin at the first block with nothing carried over, or passes would differ
    // in the work they do.
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    std::uint64_t total = 0;
    // Ends at the first call that answers 0, so the song must come to an end. The built songs do:
    // with 48 blocks the last one links to id 49, which no block has.
    while (std::uint32_t n = FillStreamBuffer(playerState.bufferMemory)) {
        // Each call fills the same buffer again; this makes the compiler treat the contents as
        // read, so no write can be dropped.
        benchmark::ClobberMemory();
        total += n;
    }
    return total;
}

// Takes the fixture as a function so that one body serves both block layouts.
void BenchPacker(benchmark::State& state, Fixture& (*fixture)()) {
    const Fixture& f = fixture();
    if (!EnsureLoaded(state, f)) return;
    std::uint64_t written = 0;
    for (auto _ : state) written = PackWholeSong();
    if (written == 0) {
        state.SkipWithError("the packer wrote nothing");
        return;
    }
    // Bytes written by the packer, not the file's size, which puts the rate on the same footing as
    // `BenchCopyBuffers`.
    CountBytes(state, written);
    state.counters["bytes_per_pass"] = static_cast<double>(written);
}

// Copies as many bytes as a packer pass writes, buffer by buffer, from the
// song image into the same stream buffer.
void BenchCopyBuffers(benchmark::State& state) {
    const Fixture& f = ManyBlocks();
    if (!EnsureLoaded(state, f)) return;
    // An untimed pass, run only to learn how many bytes to copy.
    const std::uint64_t total = PackWholeSong();
    const std::uint8_t* source = GetSongData();
    const std::uint32_t size = GetSongSize();
    const std::uint32_t chunk = playerState.bufferSize;
    for (auto _ : state) {
        std::uint64_t copied = 0;
        std::uint32_t at = 0;
        while (copied < total) {
            // The last copy is cut to what is left: with a chunk of 1000 and a total of 2500 the
            // copies are 1000, 1000 and 500.
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - copied));
            // Goes back to the start of the image when the rest is too short for a whole copy.
            // With 2500 bytes and copies of 1000, the third would start at 2000 with 500 left, so
            // it starts at 0. This needs an image at least one chunk long.
            if (n > size - at) at = 0;
            std::memcpy(playerState.bufferMemory, source + at, n);
            benchmark::ClobberMemory();
            at += n;
            copied += n;
        }
    }
    CountBytes(state, total);
}

void Register(const char* name, void (*fn)(benchmark::State&)) {
    // Wall-clock time is used because CPU time would leave out any waiting for the file.
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    // Several repetitions unless the command line says otherwise, so that the
    // ratios come from medians; later arguments override these.
    std::vector<char*> args;
    // `args` keeps pointers into these two strings, so they must stay alive and unchanged while it
    // is in use.
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    args.push_back(argv[0]);
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    bool console = true;
    auto display = MakeDisplayReporter(argc, argv, &console);  // before Initialize takes the flags out
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // `Initialize` has removed the flags it knows and lowered `count`; whatever remains is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    if (PlayerInit() != RESULT_OK) {
        std::fprintf(stderr, "rqv_bench: the player could not start\n");
        return 1;
    }

    const Fixture& many = ManyBlocks();
    const Fixture& few = FewBlocks();
    benchmark::AddCustomContext("song", std::to_string(many.song.bytes.size()) + " bytes, " +
                                            std::to_string(many.song.blockCount) + " blocks, " +
                                            std::to_string(many.song.recordCount) + " records");

    // The flag is written inside the lambda because only a lambda without captures converts to the
    // plain function pointer `Register` takes.
    Register("LoadSong, replacing a song", [](benchmark::State& s) { BenchLoadSong(s, false); });
    Register("LoadSong, none loaded", [](benchmark::State& s) { BenchLoadSong(s, true); });
    Register("ReadFile (reference)", BenchReadFile);
    Register("Crc32", BenchCrc32);
    Register("zlib crc32 (reference)", BenchZlibCrc32);
    Register("ComputeTotalTime", BenchComputeTotalTime);
    Register("WalkRecords (reference)", BenchWalkRecords);
    Register("FillStreamBuffer", [](benchmark::State& s) { BenchPacker(s, ManyBlocks); });
    Register("FillStreamBuffer, few blocks", [](benchmark::State& s) { BenchPacker(s, FewBlocks); });
    Register("memcpy (reference)", BenchCopyBuffers);
    std::string fewText = "the same reference; same music in " + std::to_string(few.song.blockCount) + " blocks";

    // Each pair names a benchmark and its reference by the strings registered above, so a renamed
    // benchmark must be renamed here too.
    std::vector<RatioPair> pairs = {
        {"LoadSong, replacing a song", "ReadFile (reference)",
         "open, size, allocate, read and release with the same platform calls"},
        {"LoadSong, none loaded", "ReadFile (reference)", "the same reference"},
        {"Crc32", "zlib crc32 (reference)", "zlib's crc32 on the same bytes"},
        {"ComputeTotalTime", "WalkRecords (reference)", "a walk of the same records that only sums deltas"},
        {"FillStreamBuffer", "memcpy (reference)", "memcpy of as many bytes, buffer by buffer"},
        {"FillStreamBuffer, few blocks", "memcpy (reference)", fewText},
    };
    RatioReporter reporter(std::move(display), std::move(pairs), console ? std::cout : std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Comes after the run because the packing and copying benchmarks use the player's stream
    // buffer.
    PlayerShutdown();
    return 0;
}
