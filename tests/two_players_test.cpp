// SPDX-License-Identifier: BSD-3-Clause
// Two songs at once in one process, each on a player of its own driven
// from a thread of its own, on the simulated device: each must send
// exactly what it sends when it plays alone, whatever the other does.
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"
#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t FIRST_HORIZON_US = 1'000'000;
constexpr std::uint64_t LAST_HORIZON_US = 10'000'000;
constexpr int WAIT_MS = 10'000;

// Both fill several buffers. The looping one plays on channel 0, with a
// tempo change in its loop; the one that ends, on channel 1, ends after
// 3 s, between the two horizons.
std::vector<TestBlock> LoopingSong() {
    std::vector<TestEvent> intro, loop;
    for (std::uint32_t i = 0; i < 200; ++i) intro.push_back(NoteOn(4, 0, 40 + i % 40));
    loop.push_back(Tempo(0, 400000));
    for (std::uint32_t i = 0; i < 300; ++i) loop.push_back(NoteOff(3, 0, 40 + i % 40));
    return {{1, 0, intro}, {2, 0, loop}, {3, 2, {Tempo(0, 500000)}}};
}

std::vector<TestBlock> EndingSong() {
    std::vector<TestEvent> events;
    for (std::uint32_t i = 0; i < 576; ++i) events.push_back(NoteOn(1, 1, 50 + i % 30));  // 576 ticks: 3 s
    return {{7, 8, events}};
}

struct Song {
    SongImage image{};
    PlayerState player{};
};

std::uintptr_t InstanceOf(const PlayerState& player) { return reinterpret_cast<std::uintptr_t>(&player); }

void Open(Song& s, const TempFolder& folder, const char* name, const std::vector<TestBlock>& blocks) {
    ASSERT_EQ(PlayerInit(s.player, s.image), RESULT_OK);
    ASSERT_EQ(LoadSong(s.image, s.player, folder.Write(name, BuildSong(96, blocks)).c_str()), RESULT_OK);
}

bool WaitUntilEnded(const PlayerState& player) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (IsPlaying(player) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return !IsPlaying(player);
}

void ExpectSameEvents(const std::vector<SimulatedEvent>& got, const std::vector<SimulatedEvent>& alone,
                      const char* which) {
    ASSERT_EQ(got.size(), alone.size()) << which;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].timeUs, alone[i].timeUs) << which << " event " << i;
        ASSERT_EQ(got[i].deltaTicks, alone[i].deltaTicks) << which << " event " << i;
        ASSERT_EQ(got[i].eventWord, alone[i].eventWord) << which << " event " << i;
        ASSERT_EQ(got[i].parameters, alone[i].parameters) << which << " event " << i;
    }
}

class TwoPlayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedMidiInstall();
        SimulatedMidiReset();
    }
    void TearDown() override {
        EXPECT_EQ(SimulatedMidiStats().callsFromCallback, 0);
        SimulatedMidiUninstall();
    }

    // The looping song alone: from a seek to its start, as the live player
    // plays, held at the last horizon and stopped there.
    std::vector<SimulatedEvent> LoopingAlone(const TempFolder& folder) {
        SimulatedMidiReset();
        SimulatedMidiSetHorizonUs(LAST_HORIZON_US);
        Song s;
        Open(s, folder, "looping-alone.rqv", LoopingSong());
        EXPECT_EQ(StartPlaybackAt(s.player, 0), RESULT_OK);
        EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(WAIT_MS) && SimulatedMidiHeld());
        EXPECT_EQ(StopPlayback(s.player), RESULT_OK);
        PlayerShutdown(s.player);
        return SimulatedMidiEventsOf(InstanceOf(s.player));
    }

    std::vector<SimulatedEvent> EndingAlone(const TempFolder& folder) {
        SimulatedMidiReset();
        Song s;
        Open(s, folder, "ending-alone.rqv", EndingSong());
        EXPECT_EQ(StartPlayback(s.player), RESULT_OK);
        EXPECT_TRUE(WaitUntilEnded(s.player));
        PlayerShutdown(s.player);
        return SimulatedMidiEventsOf(InstanceOf(s.player));
    }
};

TEST_F(TwoPlayersTest, EachSongSendsWhatItSendsAloneWhileTheOtherPlays) {
    TempFolder folder;
    const std::vector<SimulatedEvent> loopingAlone = LoopingAlone(folder);
    const std::vector<SimulatedEvent> endingAlone = EndingAlone(folder);
    ASSERT_GT(loopingAlone.size(), 500u) << "the looping song no longer reaches its loop's second pass";
    ASSERT_EQ(endingAlone.size(), 576u);
    EXPECT_LE(endingAlone.back().timeUs, 3'000'000u);
    ASSERT_NE(loopingAlone.front().eventWord, endingAlone.front().eventWord);

    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(FIRST_HORIZON_US);
    Song looping, ending;
    Open(looping, folder, "looping.rqv", LoopingSong());
    Open(ending, folder, "ending.rqv", EndingSong());

    // The threads and this one go from step to step together: both start
    // and are held at the first horizon, both pause there, the horizon
    // moves on, both resume; the one that ends ends by itself while the
    // other plays on to the last horizon, and only then is that one stopped.
    std::barrier step(3);
    std::thread loopingThread([&] {
        EXPECT_EQ(StartPlaybackAt(looping.player, 0), RESULT_OK);
        step.arrive_and_wait();  // both started
        step.arrive_and_wait();  // both held
        EXPECT_EQ(PausePlayback(looping.player), RESULT_OK);
        step.arrive_and_wait();  // both paused
        step.arrive_and_wait();  // the horizon moved on
        EXPECT_EQ(ResumePlayback(looping.player), RESULT_OK);
        step.arrive_and_wait();  // the other has ended
        step.arrive_and_wait();  // held at the last horizon
        EXPECT_EQ(StopPlayback(looping.player), RESULT_OK);
    });
    std::thread endingThread([&] {
        EXPECT_EQ(StartPlayback(ending.player), RESULT_OK);
        step.arrive_and_wait();
        step.arrive_and_wait();
        EXPECT_EQ(PausePlayback(ending.player), RESULT_OK);
        step.arrive_and_wait();
        step.arrive_and_wait();
        EXPECT_EQ(ResumePlayback(ending.player), RESULT_OK);
        EXPECT_TRUE(WaitUntilEnded(ending.player));
        // Waits for the end's own stop to have closed the stream.
        EXPECT_EQ(StopPlayback(ending.player), RESULT_NOT_PLAYING) << "it ended by itself";
        step.arrive_and_wait();
        step.arrive_and_wait();
    });

    step.arrive_and_wait();
    EXPECT_EQ(SimulatedMidiStats().openStreams, 2);
    EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(WAIT_MS) && SimulatedMidiHeld()) << "held at the first horizon";
    step.arrive_and_wait();
    step.arrive_and_wait();
    SimulatedMidiSetHorizonUs(LAST_HORIZON_US);
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_EQ(IsPlaying(looping.player), 1);
    EXPECT_EQ(SimulatedMidiStats().openStreams, 1);
    EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(WAIT_MS) && SimulatedMidiHeld()) << "held at the last horizon";
    step.arrive_and_wait();
    loopingThread.join();
    endingThread.join();

    EXPECT_EQ(SimulatedMidiStats().openStreams, 0);
    EXPECT_EQ(SimulatedMidiStats().pauses, 2);
    ExpectSameEvents(SimulatedMidiEventsOf(InstanceOf(looping.player)), loopingAlone, "looping");
    ExpectSameEvents(SimulatedMidiEventsOf(InstanceOf(ending.player)), endingAlone, "ending");
    EXPECT_EQ(SimulatedMidiEvents().size(), loopingAlone.size() + endingAlone.size());
    PlayerShutdown(looping.player);
    PlayerShutdown(ending.player);
}

}  // namespace
