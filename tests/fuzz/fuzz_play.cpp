// SPDX-License-Identifier: BSD-3-Clause
// Any bytes as an RQV file, played on the simulated device for at most two
// seconds of virtual time, half a second of real time and EVENT_BUDGET
// events: playback must come to rest with the stream closed and every
// header unprepared.
#include "fuzz_support.h"

#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace {

constexpr std::uint64_t HORIZON_US = 2'000'000;
// At a tempo of a microsecond per quarter note two seconds hold millions
// of events; a few ten thousand show all a small file can do, and keep
// such an input as quick as any other.
constexpr std::uint64_t EVENT_BUDGET = 20'000;
constexpr auto REAL_TIME_BOUND = std::chrono::milliseconds(500);

std::atomic<std::uint64_t> eventsPlayed{0};

// On the device's thread, as each event is played: nothing is kept.
void CheckPlayedEvent(const SimulatedEvent& e, void*) {
    FUZZ_CHECK(e.timeUs <= HORIZON_US);
    FUZZ_CHECK((e.eventWord & 0xFFu) != 0xFFu);
    eventsPlayed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SimulatedMidiInstall();
    FUZZ_CHECK(PlayerInit() == RESULT_OK);
    // libFuzzer ends the process with exit(); the player's end thread
    // must be gone by then, or the process does not end.
    FUZZ_CHECK(std::atexit(PlayerShutdown) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SimulatedMidiReset();
    if (LoadSongFromBytes(data, size) != RESULT_OK) return 0;
    eventsPlayed.store(0);
    SimulatedMidiSetSink(CheckPlayedEvent, nullptr);
    SimulatedMidiSetHorizonUs(HORIZON_US);
    SetOutputDevice(MIDI_MAPPER);
    const ResultCode started = StartPlayback();
    // A song with nothing to play, or a time division the device refuses.
    FUZZ_CHECK(started == RESULT_OK || started == RESULT_DEVICE_ERROR);
    if (started == RESULT_OK) {
        // Stopped at whichever bound comes first. A player that hangs
        // keeps StopPlayback from returning, which libFuzzer reports.
        const auto giveUp = std::chrono::steady_clock::now() + REAL_TIME_BOUND;
        while (!SimulatedMidiWaitHeldOrClosed(2) && eventsPlayed.load() < EVENT_BUDGET &&
               std::chrono::steady_clock::now() < giveUp) {}
        StopPlayback();
    }
    const SimulatedStats stats = SimulatedMidiStats();
    FUZZ_CHECK(IsPlaying() == 0);
    FUZZ_CHECK(stats.openStreams == 0);
    FUZZ_CHECK(stats.opens == stats.closes);
    FUZZ_CHECK(stats.preparedHeaders == 0);
    FUZZ_CHECK(UnloadSong() == RESULT_OK);
    return 0;
}
