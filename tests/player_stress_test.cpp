// SPDX-License-Identifier: BSD-3-Clause
// Thousands of starts, stops, ends of songs racing with stops, loads during
// playback and shutdowns, on looping, ending and silent songs. Run under the
// thread and address sanitizers in CI: any race, leak or hang fails it, and
// after every stop the stream is closed with every header unprepared.
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"
#include "support/fake_services.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Fixed seed: a failure repeats with the same sequence of steps.
struct Rng {
    std::uint32_t state = 0x9E3779B9u;
    std::uint32_t Below(std::uint32_t n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % n;
    }
};

long Setting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::vector<TestEvent> Notes(int count, std::uint32_t step) {
    std::vector<TestEvent> events;
    for (int i = 0; i < count; ++i) {
        events.push_back(NoteOn(step, static_cast<std::uint32_t>(i % 16), 60));
        events.push_back(NoteOff(step, static_cast<std::uint32_t>(i % 16), 60));
    }
    return events;
}

// Ends within a few buffers; loops for ever; sends nothing.
const std::vector<std::uint8_t> songs[] = {
    BuildSong(96, {{1, 0, Notes(200, 1)}}),
    BuildSong(96, {{1, 0, Notes(3, 0)}, {2, 0, Notes(150, 1)}, {3, 2, {}}}),
    BuildSong(96, {{1, 0, {Held(10)}}}),
};

void Discard(const SimulatedEvent&, void*) {}

// The end-of-song stop runs on the player's own thread: the flag drops
// first, the stream closes, and then the player forgets its handle.
bool Idle() { return IsPlaying() == 0 && SimulatedMidiStats().openStreams == 0 && !playerState.stream.load(); }

bool WaitUntilIdle() {
    for (int i = 0; i < 10000 && !Idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Idle();
}

// After a stop: closed, unprepared, and the player knows it.
void ExpectClosed(long cycle) {
    SimulatedStats s = SimulatedMidiStats();
    ASSERT_EQ(IsPlaying(), 0) << "cycle " << cycle;
    ASSERT_EQ(s.openStreams, 0) << "cycle " << cycle;
    ASSERT_EQ(s.preparedHeaders, 0) << "cycle " << cycle;
    ASSERT_EQ(playerState.stream.load(), nullptr) << "cycle " << cycle;
}

TEST(PlayerStress, StartsStopsEndsLoadsAndShutdownsInAnyOrder) {
    const long cycles = Setting("RQV_STRESS_CYCLES", 10000);
    const auto deadline = Clock::now() + std::chrono::seconds(Setting("RQV_STRESS_SECONDS", 60));
    SimulatedMidiInstall();
    SimulatedMidiReset();
    // Events are handed on, not kept; a looping song holds after a minute.
    SimulatedMidiSetSink(Discard, nullptr);
    SimulatedMidiSetHorizonUs(60'000'000);
    FakeHeap::Install();
    ASSERT_EQ(PlayerInit(), RESULT_OK);

    Rng rng;
    int loaded = -1;  // which of the songs, if any
    long done = 0;
    int counts[5] = {};
    for (; done < cycles && Clock::now() < deadline; ++done) {
        if (loaded < 0 || rng.Below(4)) {
            loaded = static_cast<int>(rng.Below(3));
            ASSERT_EQ(LoadSongBytes(songs[loaded]), RESULT_OK);
        }
        ResultCode started = StartPlayback();
        const bool silent = loaded == 2;
        ASSERT_EQ(started, silent ? RESULT_DEVICE_ERROR : RESULT_OK) << "cycle " << done;
        if (silent) {
            ExpectClosed(done);
            continue;
        }
        if (rng.Below(2)) std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(300)));
        const std::uint32_t step = rng.Below(5);
        ++counts[step];
        switch (step) {
            case 0:
            case 1:
                // A stop, maybe in the middle of the song's own end.
                StopPlayback();
                ExpectClosed(done);
                break;
            case 2:
                // The song's own end, or a stop for one that loops.
                if (loaded == 1) StopPlayback();
                ASSERT_TRUE(WaitUntilIdle()) << "cycle " << done;
                ExpectClosed(done);
                break;
            case 3:
                // A new song while this one plays.
                loaded = static_cast<int>(rng.Below(2));
                ASSERT_EQ(LoadSongBytes(songs[loaded]), RESULT_OK);
                ExpectClosed(done);
                break;
            case 4:
                // Shutdown in the middle of it all, then a fresh start.
                PlayerShutdown();
                loaded = -1;
                ExpectClosed(done);
                ASSERT_EQ(FakeHeap::outstanding(), 0) << "cycle " << done;
                ASSERT_EQ(PlayerInit(), RESULT_OK);
                break;
        }
    }
    PlayerShutdown();
    EXPECT_EQ(FakeHeap::outstanding(), 0);
    EXPECT_EQ(SimulatedMidiStats().callsFromCallback, 0);
    FakeHeap::Uninstall();
    SimulatedMidiUninstall();
    std::printf("%ld cycles: %d stops, %d ends, %d loads during play, %d shutdowns\n", done, counts[0] + counts[1],
                counts[2], counts[3], counts[4]);
    EXPECT_GE(done, std::min(cycles, 500L)) << "too few cycles in the time allowed to mean anything";
}

}  // namespace
