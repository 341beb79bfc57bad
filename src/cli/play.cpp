// Real-time play and the device list.
#include "cli/commands.h"
#include "cli/player_song.h"
#include "cli/live_session.h"
#include "cli/messages.h"
#include "cli/outputs.h"
#include "cli/playlist.h"
#include "cli/playlist_walk.h"
#include "cli/terminal.h"
#include "platform/midi_output.h"
#include "playback/player.h"
#include "playback/route.h"

#if RQV_WITH_FLUIDSYNTH
#include "platform/posix/synth_live.h"
#endif

#include <cmath>
#include <cstdio>

namespace {

constexpr double DEFAULT_FADE_SECONDS = 8.0;

// Said once a run: there is no audio output, and the songs play on in
// silence.
void SayNotice([[maybe_unused]] const Options& options) {
#if RQV_WITH_FLUIDSYNTH
    if (options.quiet) return;
    static bool said = false;
    if (said) return;
    if (std::string notice = SynthLiveNotice(); !notice.empty()) {
        EndStatusLine();
        std::fprintf(stderr, "rqvplay: %s\n", notice.c_str());
        said = true;
    }
#endif
}

// One song, from loading it to its end or the listener's next step. The
// song is number `number` (from 1) of `count`.
SongEnd PlaySong(const Options& options, const char* path, std::uint32_t deviceId, std::uint32_t number,
                 std::uint32_t count) {
    EndStatusLine();
    if (LoadSongOrFail(path)) return SongEnd::Failed;
    // The synthesizer's bank-select mode follows each song.
    ChooseSynthSound(options);
    if (!options.quiet) PrintInfo(path);
    std::fflush(stdout);
    if (!WalkSongRoute().sendsEvents) return SongEnd::Ended;
    // --start: as a seek there, past the end of a song that ends passes it over.
    const std::uint64_t startUs =
        options.startSeconds ? static_cast<std::uint64_t>(std::llround(*options.startSeconds * 1e6)) : 0;
    if (startUs > 0) {
        RouteTimes times = WalkRouteTimes();
        if (!times.loops && startUs > times.lastEvent.us) return SongEnd::Ended;
    }
    // --loops: the song goes on under a fade that begins at its N-th loop
    // back, and the fade's end ends it.
    SongFade fade{};
    if (options.loops) {
        RouteTimes times = WalkRouteTimes();
        if (times.loops) {
            double seconds = options.fadeSeconds.value_or(DEFAULT_FADE_SECONDS);
            fade = {true, RouteJumpTime(times, *options.loops).us, static_cast<std::uint64_t>(seconds * 1e6)};
        }
    }
    PlanSongFade(fade);
    if (!ArmSongFadeFrom(startUs)) return SongEnd::Ended;
    SetOutputDevice(deviceId);
    // From the start (or --start), with the output reset: nothing of the
    // song before stays.
    if (ResultCode r = StartPlaybackAt(startUs); r != RESULT_OK) return FailOpen(path, r), SongEnd::Failed;
    if (IsSynthesizer(deviceId)) SayNotice(options);
    SongEnd end = FollowSong(path, number, count, startUs);
    StopPlayback();
    ClearMidiOutputFade();
    return end;
}

// The whole list the words name, one song after another. 1 when any song
// or list failed.
int PlayList(const Options& options, std::uint32_t deviceId) {
    Playlist list = ExpandPlaylist(options.words, options.recursive);
    if (options.shuffle) ShufflePlaylist(&list);
    const auto count = static_cast<std::uint32_t>(list.songs.size());
    if (count == 0) return 1;

    BeginLiveSession(deviceId, options.repeat, IsSynthesizer(deviceId), options.quiet);
    PlaylistWalk walk = BeginPlaylistWalk(count, options.repeat);
    while (!StopSignal()) {
        std::optional<std::uint32_t> index = SongToPlay(&walk);
        if (!index) break;
        StepPlaylist(&walk, PlaySong(options, list.songs[*index].c_str(), deviceId, *index + 1, count));
    }
    PlayerShutdown();
#if RQV_WITH_FLUIDSYNTH
    // Its audio output closes before the terminal is given back.
    CloseSynthLive();
#endif
    EndLiveSession();
    // Ctrl+C, SIGTERM or SIGHUP: once everything is put back, the process
    // ends as killed by that signal, so a shell's loop stops too.
    EndAsStopSignalDid();
    return list.failures || walk.failures ? 1 : 0;
}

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
    UseLiveOutputs(options);
    std::uint32_t deviceId = options.device.value_or(MIDI_MAPPER);
    if (deviceId != MIDI_MAPPER && deviceId >= MidiOutputDeviceCount()) {
        return UsageError("--device " + std::to_string(deviceId) + ": no such device (see rqvplay --list-devices)");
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
        if (int failed = CheckSoundFont()) return failed;
    }
    return PlayList(options, deviceId);
}
