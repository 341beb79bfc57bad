// SPDX-License-Identifier: BSD-3-Clause
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "playback/route.h"
#include "playback/route_layout.h"
#include "support/load_song.h"
#include "support/player_fixture.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The layout is worked out without playing; the simulated device plays
// the same song through the real player. The two must agree on which
// records each block gives the device and when.
class SongTimeTest : public SimulatedPlayerTest {
protected:
    // What the device receives up to the layout's last record.
    static std::vector<SimulatedEvent> Play(const RouteLayout& layout) {
        SimulatedMidiSetHorizonUs(layout.loops ? layout.lastRecord.us : std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(StartPlayback(), RESULT_OK);
        while (IsPlaying()) {
            if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
        }
        StopPlayback();
        std::vector<SimulatedEvent> events = SimulatedMidiEvents();
        if (events.size() > layout.records) events.resize(layout.records);
        return events;
    }

    // The event words each block writes, in the order of the song's blocks.
    static void ExpectBlocksMatch(const RouteLayout& layout, const std::vector<SimulatedEvent>& played,
                                  const std::vector<TestBlock>& blocks) {
        ASSERT_EQ(played.size(), layout.records);
        std::uint64_t at = 0;
        for (const RouteBlock& b : layout.blocks) {
            SCOPED_TRACE("block index " + std::to_string(b.block) + ", pass " + std::to_string(b.pass));
            EXPECT_EQ(b.firstRecord, at);
            std::vector<std::uint32_t> written;
            for (const TestEvent& e : blocks[static_cast<std::size_t>(b.block)].events) {
                const std::size_t size = 12 + ((e.parameters.size() + 3) & ~std::size_t{3});
                if ((e.eventWord & 0xFF) != 0xFF && size <= PLAYER_BUFFER_SIZE) written.push_back(e.eventWord);
            }
            ASSERT_EQ(b.records, written.size());
            for (std::size_t i = 0; i < written.size(); ++i) {
                const SimulatedEvent& e = played[at + i];
                EXPECT_EQ(e.eventWord, written[i]);
                EXPECT_GE(e.timeUs, b.start.us);
                EXPECT_LE(e.timeUs, b.end.us);
            }
            at += b.records;
        }
        if (!played.empty()) {
            EXPECT_EQ(layout.lastRecord.us, played.back().timeUs);
        }
    }
};

TEST_F(SongTimeTest, SongThatEndsIsLaidOutInFileOrderWithHeldAndDroppedTime) {
    // Held-back and oversized records give their ticks onward, also
    // across block ends.
    std::vector<std::uint8_t> huge(PLAYER_BUFFER_SIZE, 0x41);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    std::vector<TestBlock> blocks = {
        {1, 0, {NoteOn(0, 0, 60), Held(48), Tempo(48, 250000), NoteOff(96, 0, 60), Held(10)}},
        {2, 7, {Long(5, huge), NoteOn(1, 1, 62), Long(0, {0xF0, 0x7E, 0xF7})}},
        {3, 0, {}},
        {4, 0, {NoteOff(96, 1, 62)}},
    };
    std::vector<std::uint8_t> song = BuildSong(96, blocks);
    ASSERT_EQ(LoadSongBytes(song), RESULT_OK);

    RouteLayout layout = LayOutRoute(3);
    EXPECT_FALSE(layout.loops);
    ASSERT_EQ(layout.blocks.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(layout.blocks[i].pass, 0u);
    // Block 1: 96 ticks at 500000 (0.5 s), 96 at 250000; 10 held ticks end it.
    EXPECT_EQ(layout.blocks[0].endTick, 202u);
    EXPECT_EQ(layout.blocks[0].end.us, 500000u + 250000u + 10u * 250000u / 96u);
    EXPECT_EQ(layout.blocks[1].startTick, 202u);
    EXPECT_EQ(layout.blocks[1].endTick, 208u);
    EXPECT_EQ(layout.blocks[2].start.us, layout.blocks[2].end.us);
    EXPECT_EQ(layout.blocks[3].endTick, 304u);
    ExpectBlocksMatch(layout, Play(layout), blocks);
}

TEST_F(SongTimeTest, LoopingSongIsLaidOutThroughItsIntroAndEachPass) {
    // The loop changes the tempo halfway, so its first pass starts at the
    // intro's tempo and the later ones at the loop's own.
    std::vector<TestBlock> blocks = {
        {1, 0, {NoteOn(0, 0, 40), Tempo(96, 1000000)}},
        {2, 0, {NoteOn(96, 0, 60), Held(20)}},
        {3, 0, {Tempo(76, 500000), NoteOff(96, 0, 60)}},
        {4, 2, {NoteOn(0, 0, 61)}},
        {5, 1, {NoteOn(0, 0, 99)}},  // never reached
    };
    ASSERT_EQ(LoadSongBytes(BuildSong(96, blocks)), RESULT_OK);

    RouteLayout layout = LayOutRoute(3);
    EXPECT_TRUE(layout.loops);
    std::vector<std::pair<std::int32_t, std::uint32_t>> route;
    for (const RouteBlock& b : layout.blocks) route.emplace_back(b.block, b.pass);
    EXPECT_EQ(route, (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                         {0, 0}, {1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}));
    // Intro: 96 ticks at 0.5 s a quarter. Pass 1: 192 ticks at 1 s, then
    // 96 at 0.5 s; later passes begin at 0.5 s.
    EXPECT_EQ(layout.blocks[1].start.us, 500000u);
    EXPECT_EQ(layout.blocks[3].end.us, 500000u + 2000000u + 500000u);
    EXPECT_EQ(layout.blocks[6].end.us - layout.blocks[4].start.us, 1500000u);
    EXPECT_EQ(layout.blocks[9].endTick, 96u + 3u * 288u);
    ExpectBlocksMatch(layout, Play(layout), blocks);

    RouteTimes loop = WalkRouteTimes();
    EXPECT_TRUE(loop.loops);
    EXPECT_EQ(loop.loopStart.us, 500000u);
    EXPECT_EQ(LoopFirstPassUs(loop), 2500000u);
}

TEST_F(SongTimeTest, LoopThatWritesNothingIsLaidOutUpToIt) {
    std::vector<TestBlock> blocks = {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}, {2, 0, {Held(48)}}, {3, 2, {}}};
    ASSERT_EQ(LoadSongBytes(BuildSong(96, blocks)), RESULT_OK);
    RouteLayout layout = LayOutRoute(2);
    EXPECT_FALSE(layout.loops);
    EXPECT_EQ(layout.blocks.size(), 3u);
    EXPECT_FALSE(WalkRouteTimes().loops);
    ExpectBlocksMatch(layout, Play(layout), blocks);
}

TEST_F(SongTimeTest, SongWithoutBlocksHasAnEmptyLayout) {
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {})), RESULT_OK);
    RouteLayout layout = LayOutRoute(1);
    EXPECT_TRUE(layout.blocks.empty());
    EXPECT_EQ(layout.records, 0u);
    EXPECT_EQ(layout.lastRecord.us, 0u);
}

}  // namespace
