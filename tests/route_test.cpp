// SPDX-License-Identifier: BSD-3-Clause
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// Whether a song loops, as the command-line player asks before rendering,
// must agree with what the packer does: a route that loops keeps filling
// buffers, one that does not comes to an end.
struct RouteCase {
    const char* name;
    std::vector<TestBlock> blocks;
    SongRoute route;
};
// GoogleTest finds this by its name and argument type and prints the case's name in place of its
// raw bytes.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

// Both events wait delta ticks, so the block lasts twice delta.
TestBlock Notes(std::uint32_t id, std::uint32_t link, std::uint32_t delta) {
    return {id, link, {NoteOn(delta, 0, 60), NoteOff(delta, 0, 60)}};
}

// Links name block ids, which start at 1 here, while the expected route holds indices from 0: a
// link to id 2 from the third block gives the loop 1 to 2. In LoopWhoseDeltasWrapToZero, 48 plus
// 0xFFFFFFD0 is 2^32, which is 0 in 32 bits, so a pass takes no time and is no loop.
const RouteCase routeCases[] = {
    {"NoBlocks", {}, {false, false, -1, -1}},
    {"EndsInFileOrder", {Notes(1, 2, 1), Notes(2, 3, 1)}, {true, false, -1, -1}},
    {"LoopsBack", {Notes(1, 0, 1), Notes(2, 0, 1), Notes(3, 2, 1)}, {true, true, 1, 2}},
    {"FirstLoopReachedIsTheOne", {Notes(1, 0, 1), Notes(2, 0, 1), Notes(3, 2, 1), Notes(4, 1, 1)}, {true, true, 1, 2}},
    {"LoopThatWritesNothing", {Notes(1, 0, 1), {2, 0, {Held(5)}}, {3, 2, {}}}, {true, false, -1, -1}},
    {"LoopInWhichNoTimePasses", {Notes(1, 0, 1), Notes(2, 0, 0), Notes(3, 2, 0)}, {true, false, -1, -1}},
    {"LoopWhoseDeltasWrapToZero",
     {Notes(1, 0, 1), {2, 0, {NoteOn(48, 0, 60)}}, {3, 2, {Held(0xFFFFFFD0u)}}},
     {true, false, -1, -1}},
    {"LoopAtATempoOfZero", {{1, 0, {Tempo(0, 0)}}, Notes(2, 0, 5), Notes(3, 2, 5)}, {true, false, -1, -1}},
    {"TimeOnlyInHeldEvents", {Notes(1, 0, 0), {2, 1, {Held(5)}}}, {true, true, 0, 1}},
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {
protected:
    void SetUp() override { ASSERT_EQ(PlayerInit(), RESULT_OK); }
    // Runs even when the assertion in SetUp fails.
    void TearDown() override { PlayerShutdown(); }
};

TEST_P(RouteTest, AgreesWithThePacker) {
    ASSERT_EQ(LoadSongBytes(BuildSong(96, GetParam().blocks)), RESULT_OK);
    const SongRoute route = WalkSongRoute();
    EXPECT_EQ(route.sendsEvents, GetParam().route.sendsEvents);
    EXPECT_EQ(route.loops, GetParam().route.loops);
    EXPECT_EQ(route.loopFirstBlock, GetParam().route.loopFirstBlock);
    EXPECT_EQ(route.loopLastBlock, GetParam().route.loopLastBlock);

    // The packer takes its place in the song from this shared state, so it is set to the very
    // start before the first fill.
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    // FillStreamBuffer receives only a pointer, so the buffer must have the size the player state
    // gives.
    std::vector<std::uint8_t> buffer(playerState.bufferSize);
    int calls = 0;
    while (calls < 50 && FillStreamBuffer(buffer.data()) != 0) ++calls;
    // Fifty filled buffers stand for a song without end; the songs here have so few events that
    // one that ends stops far sooner.
    EXPECT_EQ(calls == 50, route.loops) << "the packer filled " << calls << " buffers";
    EXPECT_EQ(calls > 0, route.sendsEvents);
}

INSTANTIATE_TEST_SUITE_P(Songs, RouteTest, ::testing::ValuesIn(routeCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
