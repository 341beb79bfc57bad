// SPDX-License-Identifier: BSD-3-Clause
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"
#include "support/fake_services.h"
#include "support/player_fixture.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

__extension__ typedef unsigned __int128 Wide;

class PlayerTest : public SimulatedPlayerTest {
protected:
    static void Load(std::uint32_t timebase, const std::vector<TestBlock>& blocks) {
        ASSERT_EQ(LoadSongBytes(BuildSong(timebase, blocks)), RESULT_OK);
    }
    // Waits in real time for the simulated device's thread and the
    // player's end-of-song stop, which run on threads of their own. The
    // flag drops first; the stream is closed right after.
    static bool Idle() {
        return IsPlaying() == 0 && SimulatedMidiStats().openStreams == 0 && !playerState.stream.load();
    }
    static bool WaitUntilIdle() {
        for (int i = 0; i < 5000 && !Idle(); ++i) std::this_thread::sleep_for(1ms);
        return Idle();
    }
    static void ExpectIdleAndClosed() {
        EXPECT_EQ(IsPlaying(), 0);
        SimulatedStats s = SimulatedMidiStats();
        EXPECT_EQ(s.openStreams, 0);
        EXPECT_EQ(s.opens, s.closes);
        EXPECT_EQ(s.preparedHeaders, 0) << "every header is unprepared after a stop";
        EXPECT_EQ(playerState.stream.load(), nullptr);
    }
};

std::vector<TestEvent> Scale(int notes, std::uint32_t step) {
    std::vector<TestEvent> events;
    for (int i = 0; i < notes; ++i) {
        events.push_back(NoteOn(i == 0 ? 0 : step, 0, 60u + static_cast<std::uint32_t>(i % 24)));
        events.push_back(NoteOff(step, 0, 60u + static_cast<std::uint32_t>(i % 24)));
    }
    return events;
}

TEST_F(PlayerTest, StartWithoutSongOpensNothing) {
    EXPECT_EQ(StartPlayback(), RESULT_NOT_LOADED);
    EXPECT_EQ(SimulatedMidiStats().opens, 0);
}

TEST_F(PlayerTest, StopWhileIdleDoesNothing) {
    EXPECT_EQ(StopPlayback(), RESULT_NOT_PLAYING);
    EXPECT_EQ(SimulatedMidiStats().stops, 0);
}

TEST_F(PlayerTest, SecondInitChangesNothing) {
    MidiHeader* headers = playerState.headers;
    SetOutputDevice(3);
    EXPECT_EQ(PlayerInit(), RESULT_OK);
    EXPECT_EQ(playerState.headers, headers);
    EXPECT_EQ(playerState.deviceId, 3u);
}

TEST_F(PlayerTest, InitOutOfMemoryLeavesNothingAllocated) {
    PlayerShutdown();
    for (int failAt : {1, 2}) {
        FakeHeap::Install(failAt);
        EXPECT_EQ(PlayerInit(), RESULT_OUT_OF_MEMORY);
        EXPECT_EQ(FakeHeap::outstanding(), 0);
        EXPECT_EQ(playerState.headers, nullptr);
        EXPECT_EQ(playerState.bufferMemory, nullptr);
    }
    FakeHeap::Uninstall();
    ASSERT_EQ(PlayerInit(), RESULT_OK);
    EXPECT_EQ(playerState.bufferSize, 2048u);
    EXPECT_EQ(playerState.bufferCount, 2);
    EXPECT_EQ(playerState.deviceId, MIDI_MAPPER);
}

TEST_F(PlayerTest, PlaysEveryEventInOrderAtItsExactTimeAndEndsByItself) {
    // Many buffers' worth, with tempo changes and held-back events.
    std::vector<TestEvent> events = Scale(300, 37);
    events.insert(events.begin() + 100, Tempo(0, 333333));
    events.insert(events.begin() + 400, Held(50));
    events.insert(events.begin() + 401, Tempo(10, 700001));
    Load(480, {{1, 0, events}});

    // Held open, the end-of-song wait cannot end the playback before the
    // test has looked.
    SimulatedMidiHoldSleeps(true);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(IsPlaying(), 1);
    ASSERT_TRUE(SimulatedMidiWaitForHeldSleep(10000));
    EXPECT_EQ(IsPlaying(), 1) << "the song has ended, but its 400 ms have not passed";
    SimulatedMidiHoldSleeps(false);
    ASSERT_TRUE(WaitUntilIdle());
    ExpectIdleAndClosed();
    EXPECT_EQ(SimulatedMidiStats().timeDivision, 480u);
    EXPECT_EQ(SimulatedMidiStats().startingTempo, 500000u);

    // The expected stream: every event but the held one, its ticks moved
    // to the event after it, times from the tempo in force.
    std::vector<SimulatedEvent> got = SimulatedMidiEvents();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;  // delta, word
    std::uint32_t carry = 0;
    for (const TestEvent& e : events) {
        if ((e.eventWord & 0xFF) == 0xFF) {
            carry += e.delta;
            continue;
        }
        expected.emplace_back(e.delta + carry, e.eventWord);
        carry = 0;
    }
    ASSERT_EQ(got.size(), expected.size());
    std::uint64_t tempo = 500000;
    Wide sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        sum += static_cast<Wide>(expected[i].first) * tempo;
        EXPECT_EQ(got[i].deltaTicks, expected[i].first) << i;
        EXPECT_EQ(got[i].eventWord, expected[i].second) << i;
        EXPECT_EQ(got[i].timeUs, static_cast<std::uint64_t>(sum / 480)) << i;
        if ((expected[i].second >> 24) == 1) tempo = expected[i].second & 0xFFFFFF;
    }

    // The end comes 400 ms after the last event, and silences the output.
    auto silence = SimulatedMidiSilence();
    ASSERT_FALSE(silence.empty());
    EXPECT_EQ(silence.front().timeUs, got.back().timeUs + 400000u);
}

TEST_F(PlayerTest, SongShorterThanABufferPrimesOneBuffer) {
    Load(96, {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}});
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(WaitUntilIdle());
    ExpectIdleAndClosed();
    EXPECT_EQ(SimulatedMidiEvents().size(), 2u);
}

TEST_F(PlayerTest, NothingToPlayIsADeviceErrorAfterTheWait) {
    Load(96, {{1, 0, {Held(10)}}});
    std::uint64_t before = SimulatedMidiNowUs();
    EXPECT_EQ(StartPlayback(), RESULT_DEVICE_ERROR);
    EXPECT_EQ(SimulatedMidiNowUs() - before, 400000u);
    ExpectIdleAndClosed();
    EXPECT_EQ(SimulatedMidiStats().restarts, 0);
}

TEST_F(PlayerTest, LoopingSongPlaysUntilStopped) {
    Load(96, {{1, 0, {NoteOn(0, 0, 40)}}, {2, 0, {NoteOn(96, 0, 60), NoteOff(96, 0, 60)}}, {3, 2, {}}});
    SimulatedMidiSetHorizonUs(60'000'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    EXPECT_TRUE(SimulatedMidiHeld());
    EXPECT_EQ(IsPlaying(), 1) << "a song that loops never ends by itself";
    auto events = SimulatedMidiEvents();
    EXPECT_EQ(events.size(), 1u + 2u * 60u) << "a minute of a one-second loop";
    EXPECT_EQ(events.back().timeUs, 60'000'000u);

    ASSERT_EQ(StopPlayback(), RESULT_OK);
    ExpectIdleAndClosed();
    // Note 40 still sounds on channel 0 when the stop comes.
    auto silence = SimulatedMidiSilence();
    std::vector<std::uint32_t> messages;
    for (const auto& s : silence) messages.push_back(s.message);
    EXPECT_NE(std::find(messages.begin(), messages.end(), 0x2880u), messages.end()) << "note-off for note 40";
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), 0xB0u | ch | (64u << 8)), messages.end());
        EXPECT_NE(std::find(messages.begin(), messages.end(), 0xB0u | ch | (123u << 8)), messages.end());
    }
}

TEST_F(PlayerTest, BuffersThatAreNotOursAreIgnored) {
    Load(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {NoteOn(96, 0, 61)}}});
    SimulatedMidiSetHorizonUs(1'000'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    std::int32_t inFlight = playerState.buffersInFlight.load();
    MidiHeader stranger{};
    const auto player = reinterpret_cast<std::uintptr_t>(&playerState);
    StreamCallback(playerState.stream.load(), MOM_DONE, player, 0, 0);
    StreamCallback(playerState.stream.load(), MOM_DONE, player, reinterpret_cast<std::uintptr_t>(&stranger), 0);
    EXPECT_EQ(playerState.buffersInFlight.load(), inFlight);
    EXPECT_EQ(IsPlaying(), 1);
}

TEST_F(PlayerTest, StartWhilePlayingChangesNothing) {
    Load(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {NoteOn(96, 0, 61)}}});
    SimulatedMidiSetHorizonUs(1'000'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(StartPlayback(), RESULT_PLAYING);
    EXPECT_EQ(SimulatedMidiStats().opens, 1);
    EXPECT_EQ(IsPlaying(), 1);
}

struct Refusal {
    const char* name;
    SimulatedRefusal what;
    ResultCode expected;
};

const Refusal refusals[] = {
    {"Open", SimulatedRefusal::Open, RESULT_DEVICE_BUSY},
    {"TimeDivision", SimulatedRefusal::TimeDivision, RESULT_DEVICE_ERROR},
    {"Tempo", SimulatedRefusal::Tempo, RESULT_DEVICE_ERROR},
    {"Restart", SimulatedRefusal::Restart, RESULT_DEVICE_ERROR},
};

class PlayerRefusal : public PlayerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PlayerRefusal, FailsIdleAndALaterStartTriesAgain) {
    Load(96, {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}});
    SimulatedMidiRefuse(GetParam().what, true);
    EXPECT_EQ(StartPlayback(), GetParam().expected);
    ExpectIdleAndClosed();
    SimulatedMidiRefuse(GetParam().what, false);
    EXPECT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(WaitUntilIdle());
    ExpectIdleAndClosed();
}

INSTANTIATE_TEST_SUITE_P(Device, PlayerRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PlayerTest, DeviceIdTakesEffectAtTheNextStart) {
    SimulatedMidiSetDevices({"A", "B", "C"});
    Load(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {NoteOn(96, 0, 61)}}});
    SimulatedMidiSetHorizonUs(1'000'000);
    SetOutputDevice(1);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(SimulatedMidiStats().lastDeviceId, 1u);
    SetOutputDevice(2);
    EXPECT_EQ(SimulatedMidiStats().lastDeviceId, 1u);
    EXPECT_EQ(SimulatedMidiStats().opens, 1);
    ASSERT_EQ(StopPlayback(), RESULT_OK);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(SimulatedMidiStats().lastDeviceId, 2u);
}

TEST_F(PlayerTest, StopDuringRefillsNeverTouchesAClosedStreamOrAReleasedSong) {
    // Start, stop and replace the song over and over while the device's
    // thread refills buffers as fast as it can (run under the thread
    // sanitizer in CI).
    std::vector<TestEvent> events = Scale(400, 1);
    for (int round = 0; round < 60; ++round) {
        Load(96, {{1, 0, events}, {2, 1, {NoteOn(1, 0, 70)}}});
        ASSERT_EQ(StartPlayback(), RESULT_OK);
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        if (round % 2) {
            ASSERT_EQ(StopPlayback(), RESULT_OK);
            ExpectIdleAndClosed();
        }
        // Otherwise the next load stops the playback before taking its place.
    }
    StopPlayback();
    ExpectIdleAndClosed();
}

TEST_F(PlayerTest, AnEarlierSongsEndWaitNeitherStopsNorDelaysALaterPlayback) {
    // Song A ends; while its 400 ms wait is held open, it is stopped and
    // song B starts and ends too. A's wait must not stop B, and B stops
    // 400 ms after its own last buffer, not after A's wait and then its own.
    SimulatedMidiHoldSleeps(true);
    Load(96, {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}});
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitForHeldSleep(10000)) << "A's end wait";
    ASSERT_EQ(StopPlayback(), RESULT_OK);
    const std::size_t eventsOfA = SimulatedMidiEvents().size();
    const std::size_t silenceOfA = SimulatedMidiSilence().size();

    Load(96, {{1, 0, {NoteOn(0, 0, 62), NoteOff(10, 0, 62)}}});  // 52 ms
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    for (int i = 0; i < 10000 && !EndOfSongPending(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(EndOfSongPending()) << "B's last buffer came back";
    SimulatedMidiLetSleepThrough();  // A's wait ends
    ASSERT_TRUE(SimulatedMidiWaitForHeldSleep(10000)) << "B's end wait";
    EXPECT_EQ(IsPlaying(), 1) << "A's end wait stopped B";
    SimulatedMidiHoldSleeps(false);
    ASSERT_TRUE(WaitUntilIdle());
    ExpectIdleAndClosed();

    auto events = SimulatedMidiEvents();
    auto silence = SimulatedMidiSilence();
    ASSERT_EQ(events.size(), eventsOfA + 2);
    ASSERT_GT(silence.size(), silenceOfA);
    const std::uint64_t lastOfB = events.back().timeUs;
    const std::uint64_t stopOfB = silence[silenceOfA].timeUs;
    EXPECT_NEAR(static_cast<double>(stopOfB), static_cast<double>(lastOfB + 400'000), 1000.0)
        << "B stopped " << (stopOfB - lastOfB) / 1000 << " ms after its last event";
}

TEST_F(PlayerTest, AStopWaitsForARefillInProgress) {
    // A refill paused in its queueing: the stop may not clear the flag, let
    // alone close the stream, until the refill is done.
    Load(96, {{1, 0, Scale(2000, 1)}});
    SimulatedMidiPauseRefills(true);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitForPausedRefill(10000));
    std::thread stopper([] { EXPECT_EQ(StopPlayback(), RESULT_OK); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(IsPlaying(), 1) << "the stop went ahead during a refill";
    SimulatedMidiPauseRefills(false);
    stopper.join();
    ExpectIdleAndClosed();
}

TEST_F(PlayerTest, AStartForgetsTheHeldBackTimeOfAStoppedPlayback) {
    // The second buffer ends before a long event that does not fit, with
    // held-back time before it waiting for the next buffer. A new start must
    // not add that time to its first event.
    std::vector<TestEvent> events(160, NoteOn(1, 0, 60));  // 1920 bytes
    events.push_back(Held(9));
    events.push_back(Long(3, std::vector<std::uint8_t>(200, 0x42)));   // 212 bytes: the next buffer
    for (int i = 0; i < 141; ++i) events.push_back(NoteOn(1, 0, 61));  // 212 + 1692 = 1904 bytes
    events.push_back(Held(7));
    events.push_back(Long(5, std::vector<std::uint8_t>(200, 0x43)));
    Load(96, {{1, 0, events}});
    SimulatedMidiSetHorizonUs(0);  // nothing plays: the device holds at once
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    ASSERT_EQ(playerState.cursorCarry, 7u) << "the fixture no longer leaves held-back time behind";
    ASSERT_EQ(StopPlayback(), RESULT_OK);

    SimulatedMidiSetHorizonUs(20'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    auto got = SimulatedMidiEvents();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().deltaTicks, 1u);
}

TEST(PlayerExit, AProcessThatNeverShutsThePlayerDownStillExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SimulatedMidiInstall();
            if (PlayerInit() != RESULT_OK) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The end thread is in its 400 ms wait after a song's end, held there,
// when the process exits: the exit must not wait for it, nor for the stop
// it is about to make.
TEST(PlayerExit, AProcessThatExitsWhileTheEndThreadWaitsStillExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SimulatedMidiInstall();
            if (PlayerInit() != RESULT_OK) std::exit(2);
            if (LoadSongBytes(BuildSong(96, {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}})) != RESULT_OK) {
                std::exit(3);
            }
            SimulatedMidiHoldSleeps(true);
            if (StartPlayback() != RESULT_OK) std::exit(4);
            if (!SimulatedMidiWaitForHeldSleep(10000)) std::exit(5);
            if (IsPlaying() != 1) std::exit(6);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PlayerTest, EndOfOneSongDoesNotStopTheNextPlayback) {
    // The first song ends by itself; its end-of-song stop must not reach a
    // playback started after it.
    for (int round = 0; round < 20; ++round) {
        Load(96, {{1, 0, {NoteOn(0, 0, 60)}}});
        ASSERT_EQ(StartPlayback(), RESULT_OK);
        ASSERT_EQ(StopPlayback() == RESULT_OK || !IsPlaying(), true);
    }
    Load(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {NoteOn(96, 0, 61)}}});
    SimulatedMidiSetHorizonUs(10'000'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(IsPlaying(), 1);
}

}  // namespace
