// SPDX-License-Identifier: BSD-3-Clause
// The route's moments, worked out without playing, against what the
// simulated device receives when the song is played.
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"
#include "support/load_song.h"
#include "support/player_fixture.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Opens every pass of the loop: a written event, at the loop's moment.
TestEvent Marker() { return NoteOn(0, 15, 1); }
const std::uint32_t MARKER_WORD = Marker().eventWord;

struct RouteCase {
    std::string name;
    std::uint32_t timebase;
    std::vector<TestBlock> blocks;
    bool loops;
};

std::vector<TestEvent> Notes(std::uint32_t count, std::uint32_t step, std::uint32_t channel) {
    std::vector<TestEvent> events;
    for (std::uint32_t i = 0; i < count; ++i) {
        events.push_back(NoteOn(step, channel, 60 + i));
        events.push_back(NoteOff(step, channel, 60 + i));
    }
    return events;
}

std::vector<TestEvent> Join(std::vector<TestEvent> a, const std::vector<TestEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<RouteCase> RouteCases() {
    std::vector<std::uint8_t> oversize(2100, 0x01);
    oversize.front() = 0xF0;
    oversize.back() = 0xF7;
    return {
        // Tempo changes in the intro and in the middle of the loop: the
        // first pass starts at the intro's tempo, the others at the loop's.
        {"TempoInTheIntroAndInTheLoop",
         96,
         {{1, 0, Join({Tempo(0, 600000)}, Notes(3, 20, 0))},
          {2, 0, Join({Marker()}, Notes(2, 48, 1))},
          {3, 0, Join({Tempo(5, 750001)}, Notes(2, 37, 2))},
          {4, 2, Notes(1, 11, 3)}},
         true},
        // Held-back ticks at the loop's end and before the loop go to the
        // next event written.
        {"HeldTicksAtTheSeam",
         480,
         {{1, 0, Join(Notes(2, 100, 0), {Held(77)})},
          {2, 0, Join({Marker()}, Notes(3, 31, 1))},
          {3, 2, {NoteOn(13, 2, 40), Held(250), Held(3)}}},
         true},
        // A loop back to the first block: no intro.
        {"LoopFromTheStart",
         3,
         {{1, 0, Join({Marker(), Tempo(1, 1000001)}, Notes(2, 1, 0))}, {2, 1, Notes(1, 2, 1)}},
         true},
        // A record too long for any buffer is left out, its ticks kept.
        {"OversizeRecordDropped",
         96,
         {{1, 0, Notes(1, 30, 0)},
          {2, 0, {Marker(), NoteOn(10, 1, 50), Long(40, oversize), NoteOff(8, 1, 50)}},
          {3, 2, {}}},
         true},
        {"ASongThatEnds", 120, {{1, 0, Join({Tempo(7, 333333)}, Notes(4, 45, 0))}, {2, 0, {Held(500)}}}, false},
        // A loop that writes nothing: the packer ends the song before it.
        {"ALoopThatWritesNothing", 96, {{1, 0, Notes(2, 24, 0)}, {2, 0, {Held(96)}}, {3, 2, {}}}, false},
    };
}

class RouteTimesTest : public SimulatedPlayerTest, public ::testing::WithParamInterface<RouteCase> {
protected:
    // Plays the song until the device holds at `horizonUs` or the song ends.
    std::vector<SimulatedEvent> Play(std::uint64_t horizonUs) {
        SimulatedMidiSetHorizonUs(horizonUs);
        EXPECT_EQ(StartPlayback(), RESULT_OK);
        for (int i = 0; i < 5000 && IsPlaying() && !SimulatedMidiHeld(); ++i) std::this_thread::sleep_for(1ms);
        std::vector<SimulatedEvent> events = SimulatedMidiEvents();
        StopPlayback();
        return events;
    }
};

TEST_P(RouteTimesTest, AgreeWithTheDevicesTimes) {
    const RouteCase& c = GetParam();
    ASSERT_EQ(LoadSongBytes(BuildSong(c.timebase, c.blocks)), RESULT_OK);
    RouteTimes times = WalkRouteTimes();
    ASSERT_EQ(times.loops, c.loops);
    if (!c.loops) {
        std::vector<SimulatedEvent> events = Play(std::numeric_limits<std::uint64_t>::max());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(times.lastEvent.us, events.back().timeUs);
        return;
    }
    // The marker plays where the route enters the loop, then at each jump.
    StreamTime fifth = RouteJumpTime(times, 5);
    std::vector<SimulatedEvent> events = Play(fifth.us);
    std::vector<std::uint64_t> marks;
    for (const SimulatedEvent& e : events) {
        if (e.eventWord == MARKER_WORD) marks.push_back(e.timeUs);
    }
    ASSERT_EQ(marks.size(), 6u) << "the loop's start and five jumps, the last at the horizon";
    EXPECT_EQ(times.loopStart.us, marks[0]);
    EXPECT_EQ(times.firstJump.us, marks[1]);
    EXPECT_EQ(times.secondJump.us, marks[2]);
    for (std::uint32_t n = 1; n <= 5; ++n) EXPECT_EQ(RouteJumpTime(times, n).us, marks[n]) << "jump " << n;
}

INSTANTIATE_TEST_SUITE_P(Songs, RouteTimesTest, ::testing::ValuesIn(RouteCases()),
                         [](const auto& param) { return param.param.name; });

class RouteTimeArithmetic : public SimulatedPlayerTest {};

TEST_F(RouteTimeArithmetic, LaterPassesAddUpExactlyAndSaturate) {
    ASSERT_EQ(LoadSongBytes(BuildSong(3, {{1, 0, {NoteOn(0, 0, 60)}}})), RESULT_OK);
    RouteTimes times{};
    times.loops = true;
    times.division = 3;
    times.firstJump = {1, 1};
    times.secondJump = {3, 0};  // a pass of 1 2/3 µs
    EXPECT_EQ(RouteJumpTime(times, 1).us, 1u);
    EXPECT_EQ(RouteJumpTime(times, 4).us, 6u);  // 1 1/3 + 3 × 1 2/3
    EXPECT_EQ(RouteJumpTime(times, 4).remainder, 1u);
    EXPECT_EQ(RouteJumpTime(times, 5).us, 8u);
    EXPECT_EQ(RouteJumpTime(times, 5).remainder, 0u);
    times.secondJump = {std::uint64_t{1} << 40, 0};
    EXPECT_EQ(RouteJumpTime(times, 0xFFFFFFFFu).us, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RouteTimeArithmetic, ALoopInWhichNoTimePassesIsNoLoop) {
    // Every record of the loop has 0 ticks: the song's end lies there.
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {{1, 0, Notes(1, 48, 0)}, {2, 0, {Short(0, 0xB0, 7, 100)}}, {3, 2, {}}})),
              RESULT_OK);
    ASSERT_FALSE(WalkSongRoute().loops) << "the packer ends it too";
    RouteTimes times = WalkRouteTimes();
    EXPECT_FALSE(times.loops);
    EXPECT_EQ(times.lastEvent.us, 500000u);
}

TEST_F(RouteTimeArithmetic, NotesSoundingOnAverage) {
    // 96 ticks a quarter at 500000 µs: a note of a quarter, another over
    // its second half ended by a note-on at velocity 0, a silent quarter,
    // and a note still on when the song ends a quarter later (the held
    // event's ticks count to the end).
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {{1,
                                            0,
                                            {NoteOn(0, 0, 60), NoteOn(48, 1, 64), NoteOff(48, 0, 60),
                                             NoteOn(0, 1, 64, 0), NoteOn(96, 2, 67), Held(96)}}})),
              RESULT_OK);
    // 500000 + 250000 + 500000 µs of notes over 1500000 µs.
    EXPECT_NEAR(AverageNotesSounding(), 1250000.0 / 1500000.0, 1e-9);
}

}  // namespace
