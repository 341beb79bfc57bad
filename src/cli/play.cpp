// Real-time play and the device list.
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/outputs.h"
#include "platform/clock.h"
#include "playback/player.h"
#include "playback/route.h"

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

}  // namespace

int RunListDevices(const Options& options) {
    UseLiveOutputs(options);
    std::uint32_t count = MidiOutputDeviceCount();
    for (std::uint32_t id = 0; id < count; ++id) {
        char name[MIDI_DEVICE_NAME_SIZE] = "";
        if (MidiOutputDeviceName(id, name) == 0) std::printf("%u %s\n", static_cast<unsigned>(id), name);
    }
    return 0;
}

int RunPlay(const Options& options) {
    const char* path = options.words[0].c_str();
    UseLiveOutputs(options);
    std::uint32_t deviceId = options.device.value_or(MIDI_MAPPER);
    if (deviceId != MIDI_MAPPER && deviceId >= MidiOutputDeviceCount()) {
        return UsageError("--device " + std::to_string(deviceId) + ": no such device (see rqvplay --list-devices)");
    }
    if (MidiOutputDeviceCount() == 0) {
        std::fprintf(stderr, "rqvplay: no MIDI output device (outputs built in: %s)\n", BuiltOutputNames().c_str());
        return 1;
    }
    if (int failed = LoadSongOrFail(path)) return failed;
    if (IsSynthesizer(deviceId)) {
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
    // The terminal closing stops the song like Ctrl+C, so no note is left
    // sounding on an external port.
    sigaction(SIGHUP, &action, nullptr);

    PrintInfo(path);
    std::fflush(stdout);
    if (!WalkSongRoute().sendsEvents) {
        PlayerShutdown();
        return 0;
    }
    SetOutputDevice(deviceId);
    if (ResultCode r = StartPlayback(); r != RESULT_OK) {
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
