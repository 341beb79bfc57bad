// Any bytes as an RQV file, played on the simulated device for at most two
// seconds of virtual time and half a second of real time: playback must
// come to rest with the stream closed and every header unprepared.
#include "fuzz_support.h"

#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"

#include <cstdlib>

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
    SimulatedMidiSetHorizonUs(2'000'000);
    SetOutputDevice(MIDI_MAPPER);
    const ResultCode started = StartPlayback();
    // A song with nothing to play, or a time division the device refuses.
    FUZZ_CHECK(started == RESULT_OK || started == RESULT_DEVICE_ERROR);
    if (started == RESULT_OK) {
        // Bounded in real time too: at a tempo of a microsecond per quarter
        // two seconds can take millions of events. A player that hangs
        // keeps StopPlayback from returning, which libFuzzer reports.
        SimulatedMidiWaitHeldOrClosed(500);
        StopPlayback();
    }
    const SimulatedStats stats = SimulatedMidiStats();
    FUZZ_CHECK(IsPlaying() == 0);
    FUZZ_CHECK(stats.openStreams == 0);
    FUZZ_CHECK(stats.opens == stats.closes);
    FUZZ_CHECK(stats.preparedHeaders == 0);
    for (const SimulatedEvent& e : SimulatedMidiEvents()) {
        FUZZ_CHECK(e.timeUs <= 2'000'000);
        FUZZ_CHECK((e.eventWord & 0xFFu) != 0xFFu);
    }
    FUZZ_CHECK(UnloadSong() == RESULT_OK);
    return 0;
}
