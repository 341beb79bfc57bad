// SPDX-License-Identifier: BSD-3-Clause
#include "large_song.h"

#include "base/stream_events.h"
#include "support/song_builder.h"

#include <array>
#include <stdexcept>

namespace {

constexpr std::uint32_t TIMEBASE = 480;
constexpr std::uint32_t STEPS_PER_BAR = 16;
// 480 * 4 / 16 = 120 ticks a step.
constexpr std::uint32_t STEP_TICKS = TIMEBASE * 4 / STEPS_PER_BAR;

// Fixed seed: every run measures the same bytes.
struct Rng {
    // The state must not be zero, because shifts and xors would then give zero for ever.
    std::uint32_t state = 0x2545F491u;
    std::uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
};

// Records go to the block being filled; the time of the steps between
// them goes to the next record.
struct Writer {
    // Must point at a block's list before the first record is written.
    std::vector<TestEvent>* events = nullptr;
    std::uint64_t records = 0;
    std::uint32_t pendingDelta = 0;

    void Record(std::uint32_t eventWord) {
        // The first record takes the whole waiting time, so those that follow in the same step get
        // a delta of 0.
        events->push_back({pendingDelta, eventWord, {}});
        pendingDelta = 0;
        ++records;
    }
    void Long(std::uint32_t type, const std::vector<std::uint8_t>& parameters) {
        // The type goes into the top byte and the parameter length into the lower 24 bits.
        events->push_back({pendingDelta, (type << 24) | static_cast<std::uint32_t>(parameters.size()), parameters});
        pendingDelta = 0;
        ++records;
    }
};

// Short(0x90, 36, 64) gives 0x402490.
std::uint32_t Short(std::uint32_t status, std::uint32_t data1, std::uint32_t data2) {
    return status | (data1 << 8) | (data2 << 16);
}

// Drums on channel 9, bass, two chord voices, lead and a pad.
constexpr std::array<std::uint32_t, 6> channels = {9, 0, 1, 2, 3, 4};
// These tables run parallel to `channels`, one entry per voice.
constexpr std::array<std::uint32_t, 6> lowestNote = {36, 28, 48, 52, 60, 55};
constexpr std::array<std::uint32_t, 6> stepsPerNote = {1, 2, 4, 4, 1, 16};

void AppendBar(Writer& w, Rng& rng, std::array<std::uint32_t, 6>& sounding) {
    // Gives 400000 to 600000, both included.
    if (rng.Below(16) == 0) w.Record((MEVT_TEMPO << 24) | (400000u + rng.Below(200001)));
    if (rng.Below(4) == 0) w.Record((MEVT_NOP << 24) | 0xFFu);  // a marker the packer holds back
    if (rng.Below(32) == 0) {
        // 5 to 40 bytes, counting the 0xF0 and 0xF7 at the ends.
        std::vector<std::uint8_t> sysex(5 + rng.Below(36));
        for (auto& b : sysex) b = static_cast<std::uint8_t>(rng.Below(128));
        sysex.front() = 0xF0;
        sysex.back() = 0xF7;
        w.Long(MEVT_LONGMSG, sysex);
    }
    for (std::uint32_t step = 0; step < STEPS_PER_BAR; ++step) {
        for (std::size_t v = 0; v < channels.size(); ++v) {
            if (step % stepsPerNote[v] != 0) continue;
            const std::uint32_t ch = channels[v];
            // The old note is released before the next starts. Zero can mean silence because the
            // lowest note used is 28.
            if (sounding[v] != 0) w.Record(Short(0x80u | ch, sounding[v], 0));
            if (rng.Below(8) == 0) w.Record(Short(0xB0u | ch, 11, 64 + rng.Below(64)));
            if (v == 4 && rng.Below(4) == 0) w.Record(Short(0xE0u | ch, rng.Below(128), 64));
            sounding[v] = lowestNote[v] + rng.Below(24);
            w.Record(Short(0x90u | ch, sounding[v], 64 + rng.Below(64)));
        }
        w.pendingDelta += STEP_TICKS;
    }
}

}  // namespace

LargeSong BuildLargeSong(std::uint32_t bars, std::uint32_t blockCount) {
    if (blockCount == 0 || bars < blockCount) throw std::invalid_argument("need at least one bar per block");
    LargeSong song;
    song.blockCount = blockCount;
    std::vector<TestBlock> blocks(blockCount);
    Writer w;
    Rng rng;
    std::array<std::uint32_t, 6> sounding{};
    for (std::uint32_t b = 0; b < blockCount; ++b) {
        // Ids count from 1 and each block links to the next id, so the last
        // link names no block and the song ends after one pass.
        blocks[b].id = b + 1;
        blocks[b].link = b + 2;
        w.events = &blocks[b].events;
        // The first blocks take the remainder: 10 bars in 4 blocks become 3, 3, 2 and 2.
        const std::uint32_t barsHere = bars / blockCount + (b < bars % blockCount ? 1u : 0u);
        for (std::uint32_t i = 0; i < barsHere; ++i) AppendBar(w, rng, sounding);
        if (b + 1 == blockCount) {
            // Every voice starts a note on step 0 of each bar, so all six have one to release
            // here.
            for (std::size_t v = 0; v < channels.size(); ++v) w.Record(Short(0x80u | channels[v], sounding[v], 0));
        }
    }
    song.bytes = BuildSong(TIMEBASE, blocks);
    song.recordCount = w.records;
    return song;
}
