// The commands that look at a song without sound: --info and --events.
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

void PrintEvent(const SimulatedEvent& e, void*) {
    char line[64];
    std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e.timeUs, e.deltaTicks, e.eventWord);
    std::fputs(line, stdout);
    if ((e.eventWord & MEVT_F_LONG) && !e.parameters.empty()) {
        std::fputc(' ', stdout);
        for (std::uint8_t b : e.parameters) std::printf("%02X", b);
    }
    std::fputc('\n', stdout);
}

}  // namespace

int Info(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    PrintInfo(path);
    PlayerShutdown();
    return 0;
}

// Whether the song has nothing the device would receive (no blocks, or only
// held-back events). The player answers such a song with a device error
// after its end-of-song wait; here it is simply a song without sound.
bool SongIsSilent() {
    std::vector<std::uint8_t> scratch(playerState.bufferSize);
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    return FillStreamBuffer(scratch.data()) == 0;
}

int Events(const char* path, std::uint64_t maxMs) {
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(maxMs == std::numeric_limits<std::uint64_t>::max() ? maxMs : maxMs * 1000u);
    SimulatedMidiSetSink(PrintEvent, nullptr);

    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK && SongIsSilent()) {
        PlayerShutdown();
        return 0;
    }
    if (r == RESULT_OK) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    while (IsPlaying()) {
        if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
    }
    PlayerShutdown();
    std::fflush(stdout);
    return 0;
}
