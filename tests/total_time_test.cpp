// SPDX-License-Identifier: BSD-3-Clause
#include "playback/player.h"
#include "song/song.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

namespace {

class TotalTimeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(PlayerInit(), RESULT_OK); }
    void TearDown() override { PlayerShutdown(); }

    std::uint32_t TimeOf(std::uint32_t timebase, const std::vector<TestBlock>& blocks) {
        EXPECT_EQ(LoadSongBytes(BuildSong(timebase, blocks)), RESULT_OK);
        return ComputeTotalTime();
    }
};

TEST_F(TotalTimeTest, NoSongGivesZero) {
    UnloadSong();
    EXPECT_EQ(ComputeTotalTime(), 0u);
}

struct TimeCase {
    const char* name;
    std::uint32_t timebase;
    std::vector<TestBlock> blocks;
    std::uint32_t expectedMs;
};

const TimeCase timeCases[] = {
    {"StartingTempo", 480, {{1, 0, {NoteOn(0, 0, 60), NoteOff(960, 0, 60)}}}, 1000},
    {"OneTickRoundsDown", 480, {{1, 0, {NoteOn(1, 0, 60)}}}, 1},
    {"TempoBelowFiftyMicrosecondsIsDropped", 480, {{1, 0, {Tempo(0, 500049), NoteOn(960, 0, 60)}}}, 1000},
    {"TempoAtStartAppliesToAll", 480, {{1, 0, {Tempo(0, 250000), NoteOn(960, 0, 60)}}}, 500},
    {"TempoChangeMidway", 96, {{1, 0, {NoteOn(96, 0, 60), Tempo(0, 1000000), NoteOn(96, 0, 60)}}}, 1500},
    {"NoBlocks", 480, {}, 0},
    {"EmptyBlocks", 480, {{1, 0, {}}, {2, 0, {}}}, 0},
    {"HeldEventsCount", 480, {{1, 0, {Held(480), NoteOn(480, 0, 60)}}}, 1000},
    {"LongEventsArePassedOver",
     480,
     {{1, 0, {Long(480, {0xF0, 1, 2, 3, 0xF7}), Long(480, {}), {480, 0x81000002u, {0x01, 0x02}}}}},
     1500},
    {"LoopedBlocksCountOnceAndAfterLinkToo",
     480,
     {{1, 0, {NoteOn(480, 0, 60)}}, {2, 1, {NoteOn(480, 0, 60)}}, {3, 0, {NoteOn(480, 0, 60)}}},
     1500},
    {"TempoInLaterBlockCarriesOver",
     480,
     {{1, 0, {NoteOn(480, 0, 60), Tempo(0, 1000000)}}, {2, 1, {NoteOn(480, 0, 60)}}, {3, 0, {NoteOn(480, 0, 60)}}},
     2500},
    {"ZeroTimebaseGivesZero", 0, {{1, 0, {NoteOn(480, 0, 60)}}}, 0},
    {"FiveMilliseconds", 1000, {{1, 0, {NoteOn(10, 0, 60)}}}, 5},
};

class TotalTimeCases : public TotalTimeTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TotalTimeCases, Computes) { EXPECT_EQ(TimeOf(GetParam().timebase, GetParam().blocks), GetParam().expectedMs); }

INSTANTIATE_TEST_SUITE_P(Songs, TotalTimeCases, ::testing::ValuesIn(timeCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TotalTimeTest, LongerThanThirtyTwoBitsOfSumShowsTrueTime) {
    // 2000 quarter notes at 480 ticks and 500000 us: 1000 s, far past the
    // point where a 32-bit sum of ticks x factor wraps (about 447 s).
    std::vector<TestEvent> events;
    for (int i = 0; i < 2000; ++i) events.push_back(NoteOn(480, 0, 60));
    EXPECT_EQ(TimeOf(480, {{1, 0, events}}), 1000000u);
}

TEST_F(TotalTimeTest, HugeDeltasDoNotWrap) {
    // 4 x (2^32 - 1) ticks at a timebase of 1: far beyond 32 bits of ticks.
    std::vector<TestEvent> events(4, NoteOn(0xFFFFFFFFu, 0, 60));
    std::uint64_t expected = 4ull * 0xFFFFFFFFull * 10000ull / 20ull;
    std::uint32_t got = TimeOf(1, {{1, 0, events}});
    EXPECT_EQ(got, expected > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(expected));
}

TEST_F(TotalTimeTest, RecordCutShortAtBlockEndIsNotReadPast) {
    // The block's event data ends 8 bytes into a second record, and a long
    // event's parameters would run past the end of the last block.
    auto bytes = BuildSong(480, {{1, 0, {NoteOn(480, 0, 60)}}});
    bytes.insert(bytes.end(), {0x10, 0, 0, 0, 0, 0, 0, 0});
    PutLe32(bytes, 20 + 12, 20);
    PutLe32(bytes, 12, static_cast<std::uint32_t>(bytes.size() - 20));
    ASSERT_EQ(LoadSongBytes(bytes), RESULT_OK);
    EXPECT_EQ(ComputeTotalTime(), 500u);

    // A long event claims 256 parameter bytes, but the file keeps only its
    // 12-byte record: its delta counts, the walk stops there.
    auto longCut = BuildSong(480, {{1, 0, {NoteOn(480, 0, 60), {480, 0x80000100u, {}}}}});
    longCut.resize(longCut.size() - 256);
    PutLe32(longCut, 20 + 12, 24);
    PutLe32(longCut, 12, static_cast<std::uint32_t>(longCut.size() - 20));
    ASSERT_EQ(LoadSongBytes(longCut), RESULT_OK);
    EXPECT_EQ(ComputeTotalTime(), 1000u);
}

}  // namespace
