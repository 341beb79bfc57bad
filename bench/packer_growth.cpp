// SPDX-License-Identifier: BSD-3-Clause
// How the packer's pass over a song grows with the number of blocks: the
// time per event of the same events laid out in 10, 1,000 and 100,000
// blocks, and the exponent with which a pass grows when the song grows
// block by block.
#include "large_song.h"
#include "support/temp_folder.h"

#include "playback/player.h"
#include "base/stream_events.h"
#include "song/song.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t BLOCK_COUNTS[] = {10, 1000, 100000};
constexpr std::uint32_t SAME_EVENTS = 200000;  // two per block at the most blocks
constexpr std::uint32_t EVENTS_PER_GROWING_BLOCK = 2;

// Notes on and off a tick apart, spread evenly over `blocks` blocks. Each
// block links to an id no block carries, so every block end asks where to
// go on, and the song ends after one pass.
std::vector<std::uint8_t> BuildSong(std::uint32_t events, std::uint32_t blocks) {
    std::vector<std::uint8_t> out(SONG_HEADER_SIZE);
    std::memcpy(out.data(), "WRQV", 4);
    WriteLe32(out.data() + SONG_HEADER_TIMEBASE, 480);
    WriteLe32(out.data() + SONG_HEADER_BLOCK_COUNT, blocks);
    std::uint32_t written = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t here = events / blocks + (b < events % blocks ? 1u : 0u);
        const std::size_t header = out.size();
        out.resize(header + BLOCK_HEADER_SIZE + static_cast<std::size_t>(here) * STREAM_EVENT_SIZE);
        WriteLe32(out.data() + header + BLOCK_HEADER_ID, b + 1);
        WriteLe32(out.data() + header + BLOCK_HEADER_LINK, 0);
        WriteLe32(out.data() + header + BLOCK_HEADER_EVENT_LENGTH, here * STREAM_EVENT_SIZE);
        for (std::uint32_t e = 0; e < here; ++e, ++written) {
            std::uint8_t* record = out.data() + header + BLOCK_HEADER_SIZE + std::size_t{e} * STREAM_EVENT_SIZE;
            WriteLe32(record, 1);
            WriteLe32(record + 8, (written % 2 ? 0x80u : 0x90u) | (60u << 8) | (100u << 16));
        }
    }
    WriteLe32(out.data() + SONG_HEADER_BODY_LENGTH, static_cast<std::uint32_t>(out.size() - SONG_HEADER_SIZE));
    return out;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds per whole pass, the median of `rounds` rounds of at least 50 ms.
double TimePass(const std::vector<std::uint8_t>& bytes, std::uint32_t expectedBytes, long rounds) {
    TempFolder folder;
    if (LoadSong(folder.Write("song.rqv", bytes).c_str()) != RESULT_OK) {
        std::fprintf(stderr, "rqv_packer_growth: the song did not load\n");
        std::exit(1);
    }
    std::vector<double> perPass;
    for (long r = 0; r < rounds; ++r) {
        std::uint64_t passes = 0;
        const auto start = std::chrono::steady_clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            playerState.cursorBlock = 0;
            playerState.cursorOffset = 0;
            playerState.cursorCarry = 0;
            std::uint64_t total = 0;
            while (std::uint32_t n = FillStreamBuffer(playerState.bufferMemory)) total += n;
            if (total != expectedBytes) {
                std::fprintf(stderr, "rqv_packer_growth: a pass wrote %llu bytes, not %u\n",
                             static_cast<unsigned long long>(total), expectedBytes);
                std::exit(1);
            }
            ++passes;
            elapsed = std::chrono::steady_clock::now() - start;
        } while (elapsed.count() < 0.05);
        perPass.push_back(elapsed.count() / static_cast<double>(passes));
    }
    UnloadSong();
    return Median(perPass);
}

}  // namespace

int Run(int argc, char** argv) {
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: rqv_packer_growth [ROUNDS]\n");
        return 2;
    }
    if (PlayerInit() != RESULT_OK) {
        std::fprintf(stderr, "rqv_packer_growth: the player could not start\n");
        return 1;
    }
    std::printf("%ld rounds of at least 50 ms each; median of the rounds\n\n", rounds);

    std::printf("The same %u events laid out in more blocks\n", SAME_EVENTS);
    std::printf("%10s %12s %14s\n", "blocks", "ns/event", "x 10 blocks");
    double reference = 0;
    for (std::uint32_t blocks : BLOCK_COUNTS) {
        const double perEvent =
            TimePass(BuildSong(SAME_EVENTS, blocks), SAME_EVENTS * STREAM_EVENT_SIZE, rounds) / SAME_EVENTS * 1e9;
        if (reference == 0) reference = perEvent;
        std::printf("%10u %12.2f %14.2f\n", blocks, perEvent, perEvent / reference);
    }

    // Least squares on log(time) against log(blocks): 1 is linear, 2 the
    // square of the block count.
    std::printf("\nA song that grows by blocks of %u events each\n", EVENTS_PER_GROWING_BLOCK);
    std::printf("%10s %12s %14s\n", "blocks", "ns/event", "us/pass");
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::uint32_t blocks : BLOCK_COUNTS) {
        const std::uint32_t events = blocks * EVENTS_PER_GROWING_BLOCK;
        const double pass = TimePass(BuildSong(events, blocks), events * STREAM_EVENT_SIZE, rounds);
        std::printf("%10u %12.2f %14.3f\n", blocks, pass / events * 1e9, pass * 1e6);
        const double x = std::log(static_cast<double>(blocks));
        const double y = std::log(pass);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = static_cast<double>(std::size(BLOCK_COUNTS));
    std::printf("growth exponent of a pass in the block count: %.3f (1 is linear)\n",
                (n * sxy - sx * sy) / (n * sxx - sx * sx));
    PlayerShutdown();
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rqv_packer_growth: %s\n", e.what());
        return 1;
    }
}
