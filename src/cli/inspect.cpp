// The commands that look at a song without sound: --info and --events.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/song_json.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

// Set by the device's thread when standard output refuses a line, so the
// playback stops instead of running on into the void.
std::atomic<bool> outputFailed{false};

void PrintEvent(const SimulatedEvent& e, void*) {
    char line[64];
    std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e.timeUs, e.deltaTicks, e.eventWord);
    std::fputs(line, stdout);
    if ((e.eventWord & MEVT_F_LONG) && !e.parameters.empty()) {
        std::fputc(' ', stdout);
        for (std::uint8_t b : e.parameters) std::printf("%02X", b);
    }
    std::fputc('\n', stdout);
    if (std::ferror(stdout)) outputFailed = true;
}

}  // namespace

int RunInfo(const Options& options) {
    const char* path = options.words[0].c_str();
    if (options.json) {
        // A file that does not load is told on standard output too, so a
        // reader of the JSON learns why.
        ResultCode r = PlayerInit();
        if (r == RESULT_OK) r = LoadSong(path);
        std::fputs(JsonLine(r == RESULT_OK ? LoadedSongJson(path) : FailedSongJson(path, r)).c_str(), stdout);
        PlayerShutdown();
        return r == RESULT_OK ? 0 : 1;
    }
    if (int failed = LoadSongOrFail(path)) return failed;
    PrintInfo(path);
    PlayerShutdown();
    return 0;
}

int RunEvents(const Options& options) {
    const char* path = options.words[0].c_str();
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(options.maxMs ? *options.maxMs * 1000u : std::numeric_limits<std::uint64_t>::max());
    SimulatedMidiSetSink(PrintEvent, nullptr);

    if (int failed = LoadSongOrFail(path)) return failed;
    // The player answers a song without sound with a device error after
    // its end-of-song wait; here it is simply a song that sends nothing.
    if (!WalkSongRoute().sendsEvents) {
        PlayerShutdown();
        return 0;
    }
    SetOutputDevice(MIDI_MAPPER);
    if (ResultCode r = StartPlayback(); r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    while (IsPlaying() && !outputFailed) {
        if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
    }
    PlayerShutdown();
    return 0;
}
