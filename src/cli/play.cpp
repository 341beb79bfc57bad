// Real-time play and the device list.
#include "cli/commands.h"
#include "cli/live_session.h"
#include "cli/output.h"
#include "cli/outputs.h"
#include "cli/terminal.h"
#include "playback/player.h"
#include "playback/route.h"

#include <cstdio>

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
    UseLiveOutputs(options);
    std::uint32_t deviceId = options.device.value_or(MIDI_MAPPER);
    if (deviceId != MIDI_MAPPER && deviceId >= MidiOutputDeviceCount()) {
        return UsageError("--device " + std::to_string(deviceId) + ": no such device (see rqvplay --list-devices)");
    }
    if (MidiOutputDeviceCount() == 0) {
        std::fprintf(stderr, "rqvplay: no MIDI output device (outputs built in: %s)\n", BuiltOutputNames().c_str());
        return 1;
    }
    if (IsSynthesizer(deviceId)) {
        if (int failed = CheckSoundFont()) return failed;
    }
    return RunPlaylist(options, deviceId);
}

SongEnd PlaySong(const char* path, std::uint32_t deviceId, std::uint32_t number, std::uint32_t count) {
    EndStatusLine();
    if (LoadSongOrFail(path)) return SongEnd::Failed;
    PrintInfo(path);
    std::fflush(stdout);
    if (!WalkSongRoute().sendsEvents) return SongEnd::Ended;
    SetOutputDevice(deviceId);
    // From the start, with the output reset: nothing of the song before
    // stays.
    if (ResultCode r = StartPlaybackAt(0); r != RESULT_OK) return Fail(path, r), SongEnd::Failed;
    SongEnd end = FollowSong(path, number, count);
    StopPlayback();
    return end;
}
