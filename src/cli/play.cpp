// The commands that sound: real-time play, rendering, the device list.
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/clock.h"
#include "platform/posix/linux_midi.h"
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool FileExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// The synthesizer's sound font, before anything is played: one line on
// stderr and the exit status when there is none.
int CheckSoundFont() {
    const char* font = ChosenSoundFont();
    if (!font) {
        std::fputs(
            "rqvplay: no General MIDI sound font found: install timgm6mb-soundfont or "
            "fluid-soundfont-gm, or give --soundfont FILE\n",
            stderr);
        return 1;
    }
    if (!FileExists(font)) return Fail(font, RESULT_FILE_NOT_FOUND);
    return 0;
}

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

}  // namespace

int ListDevices() {
    std::uint32_t count = MidiOutputDeviceCount();
    for (std::uint32_t id = 0; id < count; ++id) {
        char name[MIDI_DEVICE_NAME_SIZE] = "";
        if (MidiOutputDeviceName(id, name) == 0) std::printf("%u %s\n", static_cast<unsigned>(id), name);
    }
    return 0;
}

int Play(const char* path, std::uint32_t deviceId) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    if (deviceId == MIDI_MAPPER || deviceId == 0) {
        if (int failed = CheckSoundFont()) {
            PlayerShutdown();
            return failed;
        }
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PrintInfo(path);
    std::fflush(stdout);
    if (SongIsSilent()) {
        PlayerShutdown();
        return 0;
    }
    SetOutputDevice(deviceId);
    r = StartPlayback();
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    bool terminal = isatty(STDOUT_FILENO) != 0;
    std::uint32_t start = GetTickCount32();
    std::uint32_t shown = 0xFFFFFFFFu;
    while (IsPlaying() && !interrupted) {
        std::uint32_t seconds = (GetTickCount32() - start) / 1000u;
        if (terminal && seconds != shown) {
            shown = seconds;
            std::printf("\rTIME : %.2u:%.2u", seconds / 60u, seconds % 60u);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PlayerShutdown();
    if (terminal) std::fputc('\n', stdout);
    return 0;
}

int Render(const char* wavPath, const char* path, std::uint64_t maxMs) {
    bool limited = maxMs != std::numeric_limits<std::uint64_t>::max();
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    if (!limited && WalkSongRoute().loops) {
        PlayerShutdown();
        return Usage("FILE loops for ever: --render needs --max-ms T");
    }
    if (int failed = CheckSoundFont()) {
        PlayerShutdown();
        return failed;
    }
    r = BeginRendering(wavPath, limited ? maxMs * 1000u : std::numeric_limits<std::uint64_t>::max());
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(r == RESULT_DEVICE_BUSY ? ChosenSoundFont() : wavPath, r);
    }
    // A song without sound renders as the release tail alone.
    if (!SongIsSilent()) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    // Waits in real time: the clock service is the rendering's own now.
    while (r == RESULT_OK && IsPlaying() && !WaitRenderingHeld(100)) {}
    PlayerShutdown();
    ResultCode finished = FinishRendering(nullptr);
    if (r != RESULT_OK) return Fail(path, r);
    if (finished != RESULT_OK) return Fail(wavPath, finished);
    return 0;
}
