// Real-time play and the device list.
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/outputs.h"
#include "platform/clock.h"
#include "platform/midi_output.h"
#include "playback/player.h"
#include "playback/route.h"

#if RQV_WITH_FLUIDSYNTH
#include "platform/posix/synth_live.h"
#endif

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

constexpr double DEFAULT_FADE_SECONDS = 8.0;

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
        return UsageError("no such device; see --list-devices");
    }
    if (MidiOutputDeviceCount() == 0) {
        std::fprintf(stderr, "rqvplay: no MIDI output device (outputs built in: %s)\n", BuiltOutputNames().c_str());
        return 1;
    }
    if (!IsSynthesizer(deviceId) && (options.gain || !options.audioDriver.empty())) {
        return UsageError("--gain and --audio-driver are the synthesizer's, device 0");
    }
    if (IsSynthesizer(deviceId)) {
        if (int bad = CheckAudioDriver(options)) return bad;
    }
    if (int failed = LoadSongOrFail(path)) return failed;
    ChooseSynthSound(options);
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

    PrintInfo(path);
    std::fflush(stdout);
    if (!WalkSongRoute().sendsEvents) {
        PlayerShutdown();
        return 0;
    }
    // --loops: the song goes on under a fade that begins at its N-th loop
    // back, and the fade's end ends the play.
    ClearMidiOutputFade();
    if (options.loops) {
        RouteTimes times = WalkRouteTimes();
        if (times.loops) {
            double seconds = options.fadeSeconds.value_or(DEFAULT_FADE_SECONDS);
            SetMidiOutputFade(RouteJumpTime(times, *options.loops).us, static_cast<std::uint64_t>(seconds * 1e6));
        }
    }
    SetOutputDevice(deviceId);
    if (ResultCode r = StartPlayback(); r != RESULT_OK) {
        PlayerShutdown();
        return FailOpen(path, r);
    }
#if RQV_WITH_FLUIDSYNTH
    if (IsSynthesizer(deviceId)) {
        if (std::string notice = SynthLiveNotice(); !notice.empty())
            std::fprintf(stderr, "rqvplay: %s\n", notice.c_str());
    }
#endif
    bool terminal = isatty(STDOUT_FILENO) != 0;
    std::uint32_t start = GetTickCount32();
    std::uint32_t shown = 0xFFFFFFFFu;
    while (IsPlaying() && !interrupted && !MidiOutputHolds()) {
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
