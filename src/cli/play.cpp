// SPDX-License-Identifier: BSD-3-Clause
// Real-time play and the device list.
#include "cli/commands.h"
#include "cli/live_audio.h"
#include "cli/live_events.h"
#include "cli/live_record.h"
#include "cli/live_session.h"
#include "cli/messages.h"
#include "cli/outputs.h"
#include "cli/playlist.h"
#include "cli/playlist_walk.h"
#include "cli/settings_file.h"
#include "cli/terminal.h"
#include "platform/midi_output.h"
#include "rqv/rqv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr double DEFAULT_FADE_SECONDS = 8.0;
// The loop count that l (or the desktop) turns to when --loops gave none.
constexpr std::uint32_t DEFAULT_LOOPS = 2;

// The list shuffled from the song at hand on (it stays the one at hand),
// or put back in its own order; the songs that failed stay failed.
void Reorder(std::vector<std::uint32_t>* order, PlaylistWalk* walk, bool shuffle) {
    const std::uint32_t current = (*order)[static_cast<std::size_t>(walk->at)];
    std::vector<bool> failedSongs(order->size());
    for (std::size_t i = 0; i < order->size(); ++i) failedSongs[(*order)[i]] = walk->failed[i];
    for (std::uint32_t i = 0; i < order->size(); ++i) (*order)[i] = i;
    if (shuffle) {
        std::swap((*order)[0], (*order)[current]);
        std::mt19937 random(std::random_device{}());
        std::shuffle(order->begin() + 1, order->end(), random);
    }
    for (std::size_t i = 0; i < order->size(); ++i) {
        walk->failed[i] = failedSongs[(*order)[i]];
        if ((*order)[i] == current) walk->at = static_cast<std::int64_t>(i);
    }
}

// Said once a run: there is no audio output, and the songs play on in
// silence.
void SayNotice([[maybe_unused]] const Options& options, [[maybe_unused]] bool library) {
#if RQV_WITH_FLUIDSYNTH
    if (options.quiet) return;
    static bool said = false;
    if (said) return;
    if (std::string notice = library ? LiveAudioNotice() : ""; !notice.empty()) {
        EndStatusLine();
        std::fprintf(stderr, "rqvplay: %s\n", notice.c_str());
        said = true;
    }
#endif
}

// A song's start, on either output: its facts and route read, its lines
// printed, where it starts (--start: as a seek there) and, for --loops,
// the fade that begins at its N-th loop back and whose end ends it. False
// when it cannot be read, said.
bool BeginSong(const Options& options, const char* path, LiveFacts* facts, rqv_route* route, std::uint64_t* startUs) {
    EndStatusLine();
    std::string why;
    if (int r = ReadLiveFacts(path, facts, &why); r != RQV_OK) {
        Fail(path, r);
        return false;
    }
    rqv_info info{};
    info.struct_size = sizeof info;
    route->struct_size = sizeof *route;
    if (rqv_get_info(facts->song, &info) != RQV_OK || rqv_get_route(facts->song, 1, route) != RQV_OK) {
        FailOnLibrary(path, RQV_ERROR_OUT_OF_MEMORY, facts->song);
        CloseLiveFacts(facts);
        return false;
    }
    if (!options.quiet) PrintInfo(path, info.game, info.title, info.type, info.timebase, info.total_ms);
    std::fflush(stdout);
    *startUs = options.startSeconds ? static_cast<std::uint64_t>(std::llround(*options.startSeconds * 1e6)) : 0;
    PlanSongFade(LoopFadeOf(*facts));
    return true;
}

// One song through the library's timed events, to a MIDI device. The
// song is number `number` (from 1) of `count`.
SongEnd PlaySong(const Options& options, const char* path, std::uint32_t deviceId, std::uint32_t number,
                 std::uint32_t count, const std::string& next) {
    LiveFacts facts;
    rqv_route route{};
    std::uint64_t startUs = 0;
    if (!BeginSong(options, path, &facts, &route, &startUs)) return SongEnd::Failed;
    std::string why;
    SongEnd end = SongEnd::Ended;
    // A song that sends nothing is not played.
    if (route.events > 0 && (facts.loops || startUs <= facts.lastEventUs) && ArmSongFadeFrom(startUs)) {
        const LiveLoops loops = SessionLoops();
        // From the start (or --start), with the output reset: nothing of the
        // song before stays.
        if (int r = StartLiveEvents(path, deviceId, loops.endless ? RQV_LOOPS_FOREVER : loops.count,
                                    static_cast<double>(loops.fadeUs) / 1e6, startUs, &why);
            r != RQV_OK) {
            end = SongEnd::Failed;
            FailLiveEvents(path, r, why);
        } else {
            end = FollowSong(path, facts, number, count, startUs, next);
        }
    }
    EndLiveEvents();
    CloseLiveFacts(&facts);
    return end;
}

// The song the audio output played last, kept until the next one has
// started: while a handle holds the sound font, the next one shares it
// rather than loading it again.
rqv_song* keptSong = nullptr;

void CloseKeptSong() {
    rqv_close(keptSong);
    keptSong = nullptr;
}

// The handle that renders `path` for the audio output, started at
// `startUs` with the sound font `font`: the library's code, with the
// handle (for its message) on failure too.
int StartRendering(const std::string& path, const std::string& font, std::uint64_t startUs, rqv_song** song) {
    *song = nullptr;
    if (int r = rqv_open_file(path.c_str(), song, nullptr); r != RQV_OK) return r;
    int r = rqv_set_sound_font(*song, font.c_str());
    if (r == RQV_OK) r = rqv_set_sample_rate(*song, LIVE_AUDIO_RATE);
    if (r == RQV_OK) r = rqv_render_start(*song);
    if (r == RQV_OK && startUs > 0) r = rqv_render_seek_ms(*song, startUs / 1000u);
    return r;
}

// The next song, started on a thread of its own while this one plays, so
// that going on to it only swaps it in. Its start is made again in the
// foreground when it failed (to say why) or another song comes instead.
struct AheadSong {
    std::string path;
    std::thread thread;
    rqv_song* song = nullptr;  // the thread's until it is joined
    int code = RQV_OK;
};
AheadSong aheadSong;

void DropAheadSong() {
    if (aheadSong.thread.joinable()) aheadSong.thread.join();
    rqv_close(aheadSong.song);
    aheadSong.song = nullptr;
    aheadSong.path.clear();
}

void StartAheadSong(const std::string& path, const std::string& font, std::uint64_t startUs) {
    DropAheadSong();
    if (path.empty()) return;
    aheadSong.path = path;
    aheadSong.thread =
        std::thread([path, font, startUs] { aheadSong.code = StartRendering(path, font, startUs, &aheadSong.song); });
}

// The song started ahead for `path`, null when there is none.
rqv_song* TakeAheadSong(const std::string& path) {
    if (aheadSong.thread.joinable()) aheadSong.thread.join();
    rqv_song* song = nullptr;
    if (aheadSong.path == path && aheadSong.code == RQV_OK) std::swap(song, aheadSong.song);
    DropAheadSong();
    return song;
}

// The loops and the fade the listener has now, on a song about to play.
int SetLoopsAndFade(rqv_song* song) {
    const LiveLoops loops = SessionLoops();
    int r = rqv_set_loops(song, loops.endless ? RQV_LOOPS_FOREVER : loops.count);
    if (r == RQV_OK) r = rqv_set_fade(song, static_cast<double>(loops.fadeUs) / 1e6);
    return r;
}

// One song through the library's rendering, to the audio output.
SongEnd PlaySongOnLibrary(const Options& options, const char* path, std::uint32_t number, std::uint32_t count,
                          const std::string& nextPath) {
    const std::string next = nextPath.empty() ? "" : std::filesystem::path(nextPath).filename().string();
    LiveFacts facts;
    rqv_route route{};
    std::uint64_t startUs = 0;
    if (!BeginSong(options, path, &facts, &route, &startUs)) return SongEnd::Failed;
    SongEnd end = SongEnd::Ended;
    // A song that sends nothing is not played; --start past the end of a
    // song that ends passes it over.
    if (route.events > 0 && (facts.loops || startUs <= facts.lastEventUs) && ArmSongFadeFrom(startUs)) {
        const std::string font = SoundFontPath(options);
        rqv_song* song = TakeAheadSong(path);
        int r = RQV_OK;
        if (!song) r = StartRendering(path, font, startUs, &song);
        if (r == RQV_OK) r = SetLoopsAndFade(song);
        if (r != RQV_OK) {
            FailOnLibrary(path, r, song);
            rqv_close(song);
            song = nullptr;
        }
        // The audio output opens once the first song is ready to play, so
        // that it is heard from its first read.
        std::string error;
        if (song && !OpenLiveAudio(AudioDriverOf(options), &error)) {
            EndStatusLine();
            FailBecause(error, RQV_ERROR_SYNTHESIZER);
            rqv_close(song);
            song = nullptr;
        }
        if (!song) {
            end = SongEnd::Failed;
        } else {
            SwapLiveAudioSong(song, false);
            RecordLiveOpen();
            CloseKeptSong();
            SayNotice(options, true);
            StartAheadSong(nextPath, font, startUs);
            end = FollowSong(path, facts, number, count, startUs, next);
            keptSong = SwapLiveAudioSong(nullptr, false);
        }
    }
    CloseLiveFacts(&facts);
    return end;
}

// The whole list the words name, one song after another. 1 when any song
// or list failed.
int PlayList(const Options& options, std::uint32_t deviceId) {
    Playlist list = ExpandPlaylist(options.words, options.recursive);
    const auto count = static_cast<std::uint32_t>(list.songs.size());
    if (count == 0) return 1;

    const double fade = options.fadeSeconds.value_or(DEFAULT_FADE_SECONDS);
    const LiveLoops loops{!options.loops, options.loops.value_or(DEFAULT_LOOPS),
                          static_cast<std::uint64_t>(std::llround(fade * 1e6))};
    // The synthesizer plays the library's rendering through one audio output.
    const bool library = HasSynthesizer() && IsSynthesizer(deviceId);
    const double gain = options.gain.value_or(SettingsFileGain().value_or(RQV_DEFAULT_GAIN));
    if (library) BeginLiveRecord(SynthRecorderPath());
    BeginLiveSession(deviceId, options.repeat, options.shuffle, IsSynthesizer(deviceId), library, options.quiet, loops,
                     IsSynthesizer(deviceId) ? SoundFontPath(options) : "", gain);
    PlaylistWalk walk = BeginPlaylistWalk(count, options.repeat);
    // The songs in the order they play: the list's, or shuffled.
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    if (options.shuffle) std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device{}()));
    while (!StopSignal()) {
        std::optional<std::uint32_t> at = SongToPlay(&walk);
        if (!at) break;
        const std::uint32_t index = order[*at];
        // The song that comes after this one if it ends.
        PlaylistWalk ahead = walk;
        StepPlaylist(&ahead, SongEnd::Ended);
        const std::optional<std::uint32_t> next = SongToPlay(&ahead);
        const std::string nextPath = next ? list.songs[order[*next]] : std::string();
        const std::string nextName = next ? std::filesystem::path(nextPath).filename().string() : std::string();
        const SongEnd end = library
                                ? PlaySongOnLibrary(options, list.songs[index].c_str(), index + 1, count, nextPath)
                                : PlaySong(options, list.songs[index].c_str(), deviceId, index + 1, count, nextName);
        walk.repeat = SessionRepeats();
        if (std::optional<bool> shuffle = TakeShuffleChange()) Reorder(&order, &walk, *shuffle);
        StepPlaylist(&walk, end);
    }
    // Its audio output closes before the terminal is given back.
    if (library) {
        CloseLiveAudio();
        CloseKeptSong();
        DropAheadSong();
        EndLiveRecord();
    }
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
