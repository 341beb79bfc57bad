#include "cli/live_session.h"

#include "cli/keys.h"
#include "cli/mpris.h"
#include "cli/messages.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "forms/song_facts.h"
#include "platform/midi_output.h"
#include "playback/player.h"
#if RQV_WITH_FLUIDSYNTH
#include "platform/posix/synth_live.h"
#endif
#include "playback/route.h"
#include "song/song.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t SEEK_STEP_US = 10'000'000;
constexpr std::int64_t SHORT_SEEK_STEP_US = 1'000'000;
// Narrower than this, the status line takes its compact form.
constexpr std::size_t COMPACT_BELOW = 60;
constexpr std::int64_t VOLUME_STEP = 10;
// The status line's clock shows whole seconds; a tenth is soon enough.
constexpr int REDRAW_MS = 100;

// The live play's one record: what the whole list shares.
struct LiveSessionState {
    bool keys = false;
    bool mpris = false;
    bool repeat = false;
    bool quiet = false;
    std::string outputName;
    // Whether the output is the synthesizer, which may play in silence.
    bool synthesizer = false;
    KeyDecoder decoder;
};

LiveSessionState session;

// One song as it plays: where it stands and how to say so.
struct SongState {
    RouteTimes timeline;
    std::uint32_t totalMs;
    std::string name;  // the catalogue's title, else the file's name
    bool paused = false;
    bool stopped = false;
    // The song's time at the last start, seek or resume, and when that was.
    std::uint64_t positionUs = 0;
    Clock::time_point since;

    std::uint64_t NowUs() const {
        if (paused || stopped) return positionUs;
        auto passed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
        return positionUs + static_cast<std::uint64_t>(passed > 0 ? passed : 0);
    }
    void Restart(std::uint64_t us) {
        positionUs = us;
        since = Clock::now();
    }
};

// "mm:ss", the status line's whole seconds.
std::string MinutesSecondsOfMilliseconds(std::uint64_t ms) {
    char text[32];
    std::uint64_t seconds = ms / 1000;
    std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
    return text;
}

// The status line for `width` columns. Its parts, in the order they
// give way when there is not room for all: the song's name, the output,
// the volume, the song's number; then the compact form, which keeps the
// time, the loop and whether it is paused or stopped.
std::string StatusText(const SongState& s, std::uint32_t number, std::uint32_t count, std::size_t width) {
    const std::uint64_t now = s.NowUs();
    const std::string time = MinutesSecondsOfMilliseconds(now / 1000) + " / " + MinutesSecondsOfMilliseconds(s.totalMs);
    const std::string loop = s.timeline.loops ? std::to_string(LoopPassAt(s.timeline, now)) : "";
    const std::string state = s.stopped ? "[stopped]" : s.paused ? "[paused]" : "";
    std::string output = session.outputName;
#if RQV_WITH_FLUIDSYNTH
    if (session.synthesizer && SynthLiveSilent()) output += " (silent)";
#endif
    const std::string volume = std::to_string(MidiOutputVolume()) + "%";
    const std::string song = std::to_string(number) + "/" + std::to_string(count);

    if (width >= COMPACT_BELOW) {
        for (int dropped = 0; dropped <= 4; ++dropped) {
            std::string text = "TIME : " + time;
            if (!loop.empty()) text += "  LOOP : " + loop;
            if (dropped < 4) text += "  SONG : " + song;
            if (dropped < 2) text += "  OUT : " + output;
            if (dropped < 3) text += "  VOL : " + volume;
            if (!state.empty()) text += "  " + state;
            if (dropped < 1) text += "  " + s.name;
            if (DisplayWidth(text) <= width || dropped == 4) return text;
        }
    }
    std::string text = time;
    if (!loop.empty()) text += " L" + loop;
    if (!state.empty()) text += " " + state;
    for (const std::string& more : {song, volume, s.name}) {
        if (DisplayWidth(text) + 1 + DisplayWidth(more) > width) break;
        text += ' ';
        text += more;
    }
    return text;
}

MprisStatus StatusOf(const SongState& s) {
    return s.stopped ? MprisStatus::Stopped : s.paused ? MprisStatus::Paused : MprisStatus::Playing;
}

// What the listener asked for, from a key or the desktop.
enum class Action { PlayPause, Play, Pause, Stop, Restart, Next, Previous, Quit, SeekBy, SeekTo, Volume, VolumeBy };
struct Request {
    Action action;
    std::int64_t value = 0;
};

void ReadKeys(std::vector<Request>* requests) {
    char bytes[64];
    ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) return;
    std::vector<Key> keys;
    DecodeKeys(&session.decoder, bytes, static_cast<std::size_t>(n), &keys);
    for (Key k : keys) {
        switch (k) {
            case Key::PlayPause: requests->push_back({Action::PlayPause}); break;
            case Key::Restart: requests->push_back({Action::Restart}); break;
            case Key::Next: requests->push_back({Action::Next}); break;
            case Key::Previous: requests->push_back({Action::Previous}); break;
            case Key::VolumeUp: requests->push_back({Action::VolumeBy, VOLUME_STEP}); break;
            case Key::VolumeDown: requests->push_back({Action::VolumeBy, -VOLUME_STEP}); break;
            case Key::SeekBack: requests->push_back({Action::SeekBy, -SEEK_STEP_US}); break;
            case Key::SeekForward: requests->push_back({Action::SeekBy, SEEK_STEP_US}); break;
            case Key::SeekBackShort: requests->push_back({Action::SeekBy, -SHORT_SEEK_STEP_US}); break;
            case Key::SeekForwardShort: requests->push_back({Action::SeekBy, SHORT_SEEK_STEP_US}); break;
            case Key::Quit: requests->push_back({Action::Quit}); break;
        }
    }
}

void ReadBus(std::vector<Request>* requests) {
    std::vector<MprisCall> calls;
    MprisProcess(&calls);
    for (const MprisCall& c : calls) {
        switch (c.what) {
            case MprisRequest::Play: requests->push_back({Action::Play}); break;
            case MprisRequest::Pause: requests->push_back({Action::Pause}); break;
            case MprisRequest::PlayPause: requests->push_back({Action::PlayPause}); break;
            case MprisRequest::Stop: requests->push_back({Action::Stop}); break;
            case MprisRequest::Next: requests->push_back({Action::Next}); break;
            case MprisRequest::Previous: requests->push_back({Action::Previous}); break;
            case MprisRequest::Quit: requests->push_back({Action::Quit}); break;
            case MprisRequest::SeekBy: requests->push_back({Action::SeekBy, c.value}); break;
            case MprisRequest::SeekTo: requests->push_back({Action::SeekTo, c.value}); break;
            case MprisRequest::Volume: requests->push_back({Action::Volume, c.value}); break;
        }
    }
}

// Waits for a key, the bus or the next redraw; the stop signals end it
// early.
void Wait(std::vector<Request>* requests) {
    pollfd fds[2];
    nfds_t count = 0;
    if (session.keys) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    const int busFd = session.mpris ? MprisFd() : -1;
    if (busFd >= 0) fds[count++] = {busFd, MprisEvents(), 0};
    int timeout = REDRAW_MS;
    if (busFd >= 0) {
        int busTimeout = MprisTimeoutMs();
        if (busTimeout >= 0 && busTimeout < timeout) timeout = busTimeout;
    }
    int ready = poll(fds, count, timeout);
    if (ready > 0 && session.keys && (fds[0].revents & POLLIN)) ReadKeys(requests);
    if (busFd >= 0) ReadBus(requests);
}

// The song from `us` on (0: its start); it stays paused if it was.
// False when it could not be started again.
SongFade songFade{};

bool PlayFrom(const char* path, SongState* s, std::uint64_t us) {
    StopPlayback();
    ArmSongFadeFrom(us);
    if (ResultCode r = StartPlaybackAt(us); r != RESULT_OK) {
        EndStatusLine();
        Fail(path, r);
        return false;
    }
    s->stopped = false;
    s->Restart(us);
    if (s->paused) PausePlayback();
    return true;
}

// A seek inside the song, or past the end of one that ends.
enum class Seek { Done, PastTheEnd, Failed };

Seek SeekTo(const char* path, SongState* s, std::int64_t target) {
    std::uint64_t us = target > 0 ? static_cast<std::uint64_t>(target) : 0;
    if (!s->timeline.loops && us > s->timeline.lastEvent.us) return Seek::PastTheEnd;
    if (songFade.active && us >= songFade.startUs + songFade.lengthUs) return Seek::PastTheEnd;
    if (!PlayFrom(path, s, us)) return Seek::Failed;
    if (session.mpris) MprisSeeked(us);
    return Seek::Done;
}

// The catalogue's title, else the file's name.
std::string SongName(const char* path) {
    const std::string title = FindSongNames(songImage).title.value_or("");
    return title.empty() ? std::filesystem::path(path).filename().string() : title;
}

// The name as the status line shows it: a file's name may hold control
// bytes, which must not reach the terminal as they are.
std::string ShownSongName(const char* path) { return ShownName(SongName(path)); }

MprisTrack TrackOf(const char* path, const SongState& s, std::uint32_t number) {
    MprisTrack t;
    t.path = path;
    t.title = SongName(path);
    t.album = FindSongNames(songImage).game.value_or("");
    t.lengthUs = s.timeline.loops ? 0 : s.timeline.lastEvent.us;
    t.number = number;
    return t;
}

}  // namespace

void PlanSongFade(const SongFade& fade) { songFade = fade; }

bool ArmSongFadeFrom(std::uint64_t us) {
    if (!songFade.active) {
        ClearMidiOutputFade();
        return true;
    }
    const std::uint64_t end = songFade.startUs + songFade.lengthUs;
    if (us >= end) return false;
    if (us <= songFade.startUs) {
        SetMidiOutputFade(songFade.startUs - us, songFade.lengthUs);
    } else {
        // Into the fade: what is left of it, from where the seek lands.
        SetMidiOutputFade(0, end - us);
    }
    return true;
}

SongEnd FollowSong(const char* path, std::uint32_t number, std::uint32_t count, std::uint64_t startUs) {
    SongState s;
    s.timeline = WalkRouteTimes();
    s.totalMs = ComputeTotalTime();
    s.name = ShownSongName(path);
    s.Restart(startUs);
    if (session.mpris) {
        MprisSetTrack(TrackOf(path, s, number), session.repeat || number < count, session.repeat || number > 1);
        MprisSetStatus(MprisStatus::Playing);
    }
    std::string shown;
    for (;;) {
        if (StopSignal()) return SongEnd::Quit;
        if (SuspendRequested()) {
            // Ctrl+Z: the song holds where it is, its notes released, while
            // the process is stopped; fg goes on from the same event.
            bool held = false;
            if (!s.stopped && !s.paused && PausePlayback() == RESULT_OK) {
                s.Restart(s.NowUs());
                s.paused = true;
                held = true;
            }
            if (session.mpris && held) MprisSetStatus(MprisStatus::Paused);
            SuspendUntilContinued();
            if (held && ResumePlayback() == RESULT_OK) {
                s.paused = false;
                s.Restart(s.positionUs);
            }
            shown.clear();
        }
        // A song ends by itself, or where its fade does.
        if (!s.stopped && (!IsPlaying() || MidiOutputHolds())) return SongEnd::Ended;
        std::vector<Request> requests;
        Wait(&requests);
        // Seeks that come together are one seek.
        std::int64_t seekBy = 0;
        bool seek = false;
        for (const Request& r : requests) {
            switch (r.action) {
                case Action::Quit: return SongEnd::Quit;
                case Action::Next: return SongEnd::Next;
                case Action::Previous: return SongEnd::Previous;
                case Action::PlayPause:
                case Action::Play:
                case Action::Pause: {
                    if (s.stopped) {
                        if (r.action == Action::Pause) break;
                        s.paused = false;
                        if (!PlayFrom(path, &s, 0)) return SongEnd::Failed;
                        break;
                    }
                    bool pause = r.action == Action::Pause || (r.action == Action::PlayPause && !s.paused);
                    if (pause == s.paused) break;
                    if (pause ? PausePlayback() != RESULT_OK : ResumePlayback() != RESULT_OK) break;
                    s.Restart(s.NowUs());
                    s.paused = pause;
                    break;
                }
                case Action::Stop:
                    StopPlayback();
                    s.stopped = true;
                    s.paused = false;
                    s.positionUs = 0;
                    break;
                case Action::Restart:
                    s.paused = false;
                    if (!PlayFrom(path, &s, 0)) return SongEnd::Failed;
                    if (session.mpris) MprisSeeked(0);
                    break;
                case Action::SeekBy:
                    seekBy += r.value;
                    seek = true;
                    break;
                case Action::SeekTo:
                    seekBy = r.value - static_cast<std::int64_t>(s.NowUs());
                    seek = true;
                    break;
                case Action::Volume:
                case Action::VolumeBy: {
                    std::int64_t v = r.value + (r.action == Action::VolumeBy ? MidiOutputVolume() : 0);
                    SetMidiOutputVolume(
                        static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, MIDI_OUTPUT_VOLUME_MAX)));
                    if (session.mpris) MprisSetVolume(MidiOutputVolume());
                    break;
                }
            }
        }
        if (seek && !s.stopped) {
            Seek done = SeekTo(path, &s, static_cast<std::int64_t>(s.NowUs()) + seekBy);
            if (done == Seek::PastTheEnd) return SongEnd::Ended;
            if (done == Seek::Failed) return SongEnd::Failed;
        }
        if (session.mpris) {
            MprisSetStatus(StatusOf(s));
            MprisSetPosition(s.NowUs());
        }
        if (session.quiet) continue;
        const bool resized = StatusLineResized();
        std::string text = StatusText(s, number, count, StatusLineWidth());
        if (text != shown || resized) {
            DrawStatusLine(text);
            shown = text;
        }
    }
}

void BeginLiveSession(std::uint32_t deviceId, bool repeat, bool synthesizer, bool quiet) {
    session.repeat = repeat;
    session.synthesizer = synthesizer;
    session.quiet = quiet;
    char name[MIDI_DEVICE_NAME_SIZE] = "";
    MidiOutputDeviceName(deviceId == MIDI_MAPPER ? 0 : deviceId, name);
    session.outputName = name;
    session.keys = TerminalBegin(true);
    session.mpris = MprisStart();
    if (session.mpris) MprisSetVolume(MidiOutputVolume());
}

void EndLiveSession() {
    if (session.mpris) MprisStop();
    TerminalEnd();
}
