// SPDX-License-Identifier: BSD-3-Clause
#include "cli/live_session.h"

#include "cli/help.h"
#include "cli/keys.h"
#include "cli/live_audio.h"
#include "cli/live_events.h"
#include "cli/live_record.h"
#include "cli/map_art.h"
#include "cli/mpris.h"
#include "cli/messages.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "platform/midi_output.h"
#include "platform/posix/stream_clock.h"
#include "rqv/rqv.h"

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
// A seek this soon after the last one waits for the keys that follow it.
constexpr auto SEEK_GATHER = std::chrono::milliseconds(150);

// The live play's one record: what the whole list shares.
struct LiveSessionState {
    bool keys = false;
    bool mpris = false;
    bool repeat = false;
    bool shuffle = false;
    std::optional<bool> shuffleChange;
    bool quiet = false;
    std::string outputName;
    // Whether the output is the synthesizer, which may play in silence,
    // and whether it plays through the library's rendering.
    bool synthesizer = false;
    bool library = false;
    double gain = RQV_DEFAULT_GAIN;  // the synthesizer's at 100 %
    std::uint32_t volume = 100;
    std::string fontName;  // the sound font's file name, for the synthesizer
    LiveLoops loops{true, 2, 8'000'000};
    KeyDecoder decoder;
    // Rows of the key help on the screen above the status line; 0: none.
    std::size_t helpRows = 0;
};

LiveSessionState session;
// The playing song's fade, in the song's time.
SongFade songFade{};
// The fade is the listener's fade-out from a moment (f), not the loops':
// the library drops such a fade at a seek, which takes it up again.
bool fadeFromNow = false;

// One song as it plays: where it stands and how to say so.
struct SongState {
    const LiveFacts* facts = nullptr;
    std::string name;  // the catalogue's title, else the file's name
    bool paused = false;
    bool stopped = false;
    // The song's time at the last start, seek or resume, and when that was
    // on the streams' clock (which leaves out the time the process was stopped).
    std::uint64_t positionUs = 0;
    std::uint64_t sinceUs = 0;
    // Where the playback's stream began in the song: its times count from there.
    std::uint64_t originUs = 0;
    std::string mode;  // GM, GS or XG
    std::string next;  // the next song's name
    // Seeks asked for while the last one was being made wait here, so
    // that a key held down makes one jump, not one for each repeat.
    bool seekPending = false;
    std::int64_t seekTargetUs = 0;
    Clock::time_point lastSeekAt;

    std::uint64_t NowUs() const {
        if (session.library) return stopped ? positionUs : LiveAudioFrame() * 1'000'000u / LIVE_AUDIO_RATE;
        if (paused || stopped) return positionUs;
        const std::uint64_t now = StreamClockNowUs();
        return positionUs + (now > sinceUs ? now - sinceUs : 0);
    }
    void Restart(std::uint64_t us) {
        positionUs = us;
        sinceUs = StreamClockNowUs();
    }
};

// The playing song's fade, for the events' stream to fade the device by.
void TellLiveEventsFade() {
    SetLiveEventsFade(songFade.active, songFade.startUs, songFade.startUs + songFade.lengthUs);
}

// The pass of the loop `us` lies in: 0 for a song that ends, 1 before the
// first jump back.
std::uint32_t LivePassAt(const LiveFacts& facts, std::uint64_t us) {
    if (!facts.loops) return 0;
    if (us < facts.firstJumpUs || facts.passUs == 0) return 1;
    const std::uint64_t later = (us - facts.firstJumpUs) / facts.passUs;
    return later >= 0xFFFFFFFDu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(later) + 2;
}

// "mm:ss", the status line's whole seconds.
std::string MinutesSecondsOfMilliseconds(std::uint64_t ms) {
    char text[32];
    std::uint64_t seconds = ms / 1000;
    std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
    return text;
}

// The longest start of `text` within `width` columns, marked as cut.
std::string ShortenedTo(const std::string& text, std::size_t width) {
    if (DisplayWidth(text) <= width) return text;
    if (width == 0) return "";
    std::string cut;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0u) == 0x80u) ++n;
        std::string more = cut + text.substr(i, n);
        if (DisplayWidth(more) + 1 > width) break;
        cut = more;
        i += n;
    }
    return cut + "~";
}

// A song that ends shows no time past its total.
std::uint64_t ShownUs(const SongState& s) {
    const std::uint64_t now = s.NowUs();
    return s.facts->loops ? now : std::min<std::uint64_t>(now, std::uint64_t{s.facts->totalMs} * 1000u);
}

// The status line for `width` columns. Its parts, in the order they give
// way when there is not room for all: the next song, the sound font, the
// output, the time within the pass, the tempo, the module, the song's
// number, the volume; then the song's name is shortened, down to
// NAME_MIN columns; under COMPACT_BELOW columns, or when even that does
// not fit, the compact form keeps the time, the loop and whether it is
// paused, stopped or fading, and adds what room is left for.
constexpr std::size_t NAME_MIN = 12;

std::string StatusText(const SongState& s, std::uint32_t number, std::uint32_t count, std::size_t width) {
    const std::uint64_t now = ShownUs(s);
    const std::string clock = MinutesSecondsOfMilliseconds(now / 1000);
    const std::string total = MinutesSecondsOfMilliseconds(s.facts->totalMs);
    std::string loop;
    std::string pass;
    if (s.facts->loops) {
        const std::uint32_t at = LivePassAt(*s.facts, now);
        loop = std::to_string(at);
        if (!session.loops.endless) loop += " of " + std::to_string(session.loops.count);
        // The first pass begins where the loop does; each later one where
        // the jump before it lands.
        const std::uint64_t from = at <= 1 ? s.facts->loopStartUs : LiveJumpUs(*s.facts, at - 1);
        const std::uint64_t length = at <= 1 ? s.facts->firstJumpUs - s.facts->loopStartUs : s.facts->passUs;
        if (now >= from) {
            pass =
                MinutesSecondsOfMilliseconds((now - from) / 1000) + " / " + MinutesSecondsOfMilliseconds(length / 1000);
        }
    }
    std::string state = s.stopped ? "[stopped]" : s.paused ? "[paused]" : "";
    if (songFade.active && now >= songFade.startUs && !s.stopped) {
        const std::uint64_t end = songFade.startUs + songFade.lengthUs;
        const std::string left = "[fade " + MinutesSecondsOfMilliseconds((end > now ? end - now : 0) / 1000) + "]";
        state = state.empty() ? left : state + " " + left;
    }
    std::string output = session.outputName;
#if RQV_WITH_FLUIDSYNTH
    if (session.library && LiveAudioSilent()) output += " (silent)";
#endif
    const std::string font = session.fontName.empty() ? "" : " (" + ShownName(session.fontName) + ")";
    const std::string volume = std::to_string(session.volume) + "%";
    const std::string song = std::to_string(number) + "/" + std::to_string(count);
    const std::uint32_t tempo = session.library ? LiveAudioTempo() : LiveEventsTempo();
    char bpm[32] = "";
    if (tempo) std::snprintf(bpm, sizeof bpm, "%.0f", 60e6 / tempo);

    if (width >= COMPACT_BELOW) {
        // Dropped one after the other, from the first.
        enum Part { Next, Font, Output, Pass, Tempo, Mode, Number, Volume, Parts };
        for (int dropped = 0; dropped <= Parts; ++dropped) {
            auto kept = [dropped](Part p) { return p >= dropped; };
            std::string text = "TIME : ";
            text += clock;
            text += " / ";
            text += total;
            if (!loop.empty()) {
                text += "  LOOP : " + loop;
                if (kept(Pass) && !pass.empty()) text += " (" + pass + ")";
            }
            if (kept(Number)) text += "  SONG : " + song;
            if (kept(Tempo) && *bpm) text += std::string("  BPM : ") + bpm;
            if (kept(Mode) && !s.mode.empty()) text += "  " + s.mode;
            if (kept(Output)) text += "  OUT : " + output + (kept(Font) ? font : "");
            if (kept(Volume)) text += "  VOL : " + volume;
            if (!state.empty()) text += "  " + state;
            std::string after;
            if (kept(Next) && !s.next.empty()) after = "  NEXT : " + s.next;
            const std::size_t used = DisplayWidth(text) + 2 + DisplayWidth(after);
            const std::size_t room = width > used ? width - used : 0;
            if (room >= std::min(NAME_MIN, DisplayWidth(s.name))) {
                text += "  ";
                text += ShortenedTo(s.name, room);
                return text + after;
            }
        }
    }
    // The compact form: the clock and the state always, then what fits.
    std::string text = clock;
    const std::string totalPart = " / " + total;
    const std::string loopPart = loop.empty() ? "" : " L" + std::to_string(LivePassAt(*s.facts, now));
    const std::string statePart = state.empty() ? "" : " " + state;
    if (DisplayWidth(text + totalPart + loopPart + statePart) <= width) {
        text += totalPart + loopPart;
    } else if (DisplayWidth(text + loopPart + statePart) <= width) {
        text += loopPart;
    }
    text += statePart;
    for (const std::string& more : {song, volume}) {
        if (DisplayWidth(text) + 1 + DisplayWidth(more) > width) return text;
        text += ' ';
        text += more;
    }
    if (DisplayWidth(text) + 1 + std::min(NAME_MIN, DisplayWidth(s.name)) <= width) {
        text += " " + ShortenedTo(s.name, width - DisplayWidth(text) - 1);
    }
    return text;
}

MprisStatus StatusOf(const SongState& s) {
    return s.stopped ? MprisStatus::Stopped : s.paused ? MprisStatus::Paused : MprisStatus::Playing;
}

// What the listener asked for, from a key or the desktop.
enum class Action {
    PlayPause,
    Play,
    Pause,
    Stop,
    Restart,
    Next,
    Previous,
    Quit,
    SeekBy,
    SeekTo,
    Volume,
    VolumeBy,
    FadeToNext,
    ToggleEndless,
    LoopStart,
    Help,
    // value: 0 None, 1 Track, 2 Playlist (MPRIS's LoopStatus)
    LoopStatus,
    Shuffle,
};
struct Request {
    Action action;
    std::int64_t value = 0;
};

void CloseKeyHelp();

void ReadKeys(std::vector<Request>* requests) {
    char bytes[64];
    ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) return;
    std::vector<Key> keys;
    DecodeKeys(&session.decoder, bytes, static_cast<std::size_t>(n), &keys);
    // Any key closes the key help, and does nothing else.
    if (session.helpRows) {
        CloseKeyHelp();
        return;
    }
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
            case Key::FadeToNext: requests->push_back({Action::FadeToNext}); break;
            case Key::ToggleEndless: requests->push_back({Action::ToggleEndless}); break;
            case Key::LoopStart: requests->push_back({Action::LoopStart}); break;
            case Key::Help: requests->push_back({Action::Help}); break;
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
            case MprisRequest::LoopStatus: requests->push_back({Action::LoopStatus, c.value}); break;
            case MprisRequest::Shuffle: requests->push_back({Action::Shuffle, c.value}); break;
        }
    }
}

// Waits for a key, the bus or the next redraw; the stop signals end it
// early.
void Wait(std::vector<Request>* requests) {
    pollfd fds[2];
    nfds_t count = 0;
    // In the background the terminal is the shell's: a read would stop
    // the player (SIGTTIN).
    const bool keys = session.keys && InTheForeground();
    if (keys) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    const int busFd = session.mpris ? MprisFd() : -1;
    if (busFd >= 0) fds[count++] = {busFd, MprisEvents(), 0};
    int timeout = REDRAW_MS;
    if (busFd >= 0) {
        int busTimeout = MprisTimeoutMs();
        if (busTimeout >= 0 && busTimeout < timeout) timeout = busTimeout;
    }
    const std::uint64_t due = StreamClockNowUs() + static_cast<std::uint64_t>(timeout) * 1000u;
    int ready = poll(fds, count, timeout);
    // Stopped and continued (SIGSTOP, then SIGCONT): the streams are told
    // at once, so that what sounded is silenced before the music goes on.
    if (NoteStreamClockAwake(due) && !session.library) WakeLiveEvents();
    if (ready > 0 && keys && (fds[0].revents & POLLIN)) ReadKeys(requests);
    if (busFd >= 0) ReadBus(requests);
}

// The song from `us` on (0: its start); it stays paused if it was.
// False when it could not be started again.
bool PlayFrom(const char* path, SongState* s, std::uint64_t us) {
    if (session.library) {
        if (int r = SeekLiveAudioMs(us / 1000u, s->paused); r != RQV_OK) {
            EndStatusLine();
            Fail(path, r);
            return false;
        }
        // What is left of the listener's fade-out, from the target on.
        if (fadeFromNow) {
            const std::uint64_t end = songFade.startUs + songFade.lengthUs;
            const std::uint64_t from = std::max(us, songFade.startUs);
            FadeLiveAudioNow(static_cast<double>(end > from ? end - from : 0) / 1e6);
        }
        s->stopped = false;
        s->originUs = us;
        s->Restart(us);
        RecordLiveOpen();
        return true;
    }
    std::string why;
    if (int r = SeekLiveEvents(us, s->paused, &why); r != RQV_OK) {
        EndStatusLine();
        FailLiveEvents(path, r, why);
        return false;
    }
    s->stopped = false;
    s->originUs = us;
    s->Restart(us);
    return true;
}

// A seek inside the song, or past the end of one that ends.
enum class Seek { Done, PastTheEnd, Failed };

Seek SeekTo(const char* path, SongState* s, std::int64_t target) {
    std::uint64_t us = target > 0 ? static_cast<std::uint64_t>(target) : 0;
    if (!s->facts->loops && us > s->facts->lastEventUs) return Seek::PastTheEnd;
    if (songFade.active && us >= songFade.startUs + songFade.lengthUs) return Seek::PastTheEnd;
    if (!PlayFrom(path, s, us)) return Seek::Failed;
    s->lastSeekAt = Clock::now();
    if (session.mpris) MprisSeeked(us);
    return Seek::Done;
}

// The catalogue's title, else the file's name.
std::string SongName(const char* path, const LiveFacts& facts) {
    return facts.title.empty() ? std::filesystem::path(path).filename().string() : facts.title;
}

// How long the song plays, as far as that is known: a song that ends to
// its last event, a looping one through its fade; 0 while it loops for ever.
std::uint64_t PlayedLengthUs(const SongState& s) {
    if (!s.facts->loops) return s.facts->lastEventUs;
    return songFade.active ? songFade.startUs + songFade.lengthUs : 0;
}

MprisTrack TrackOf(const char* path, const SongState& s, std::uint32_t number) {
    MprisTrack t;
    t.path = path;
    t.title = SongName(path, *s.facts);
    t.album = s.facts->game;
    t.lengthUs = PlayedLengthUs(s);
    t.number = number;
    t.artUrl = MapArtUrl();
    return t;
}

// MPRIS's LoopStatus of the song: a looping song played for ever is the
// track on repeat; otherwise the list's repeat.
MprisLoop LoopStatusOf(const SongState& s) {
    if (s.facts->loops && session.loops.endless) return MprisLoop::Track;
    return session.repeat ? MprisLoop::Playlist : MprisLoop::None;
}

// The song's fade as the loops now ask for it, or one from here (`now`),
// in force at once for the stream that plays.
void ReplanFade(SongState* s, bool now) {
    const std::uint64_t at = s->NowUs();
    SongFade fade = now ? SongFade{true, at, session.loops.fadeUs} : LoopFadeOf(*s->facts);
    // A loop count already passed fades from here.
    if (fade.active && fade.startUs < at) fade.startUs = at;
    PlanSongFade(fade);
    fadeFromNow = now;
    if (session.library) {
        const double seconds = static_cast<double>(session.loops.fadeUs) / 1e6;
        if (now) {
            FadeLiveAudioNow(seconds);
        } else {
            SetLiveAudioLoops(session.loops.endless ? RQV_LOOPS_FOREVER : session.loops.count);
        }
        return;
    }
    TellLiveEventsFade();
}

void ShowKeyHelp() {
    if (session.helpRows || !StatusLineShown()) return;
    EndStatusLine();
    const std::string text = "Keys:\n" + KeysText();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    session.helpRows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The help's rows cleared, the status line drawn again where they began.
void CloseKeyHelp() {
    if (!session.helpRows) return;
    EndStatusLine();
    std::printf("\x1b[%zuA\r\x1b[J", session.helpRows + 1);
    std::fflush(stdout);
    session.helpRows = 0;
}

}  // namespace

void PlanSongFade(const SongFade& fade) {
    songFade = fade;
    fadeFromNow = false;
    if (!session.library) TellLiveEventsFade();
}

SongFade LoopFadeOf(const LiveFacts& facts) {
    if (!facts.loops || session.loops.endless) return SongFade{false, 0, 0};
    return SongFade{true, LiveJumpUs(facts, session.loops.count), session.loops.fadeUs};
}

bool ArmSongFadeFrom(std::uint64_t us) {
    // The library fades the rendering itself; the events' stream fades
    // the device from its start over what is left of the fade.
    return !songFade.active || us < songFade.startUs + songFade.lengthUs;
}

std::optional<bool> TakeShuffleChange() {
    std::optional<bool> change = session.shuffleChange;
    session.shuffleChange.reset();
    return change;
}

bool SessionRepeats() { return session.repeat; }

SongEnd FollowSong(const char* path, const LiveFacts& facts, std::uint32_t number, std::uint32_t count,
                   std::uint64_t startUs, const std::string& next) {
    SongState s;
    s.facts = &facts;
    // The name as the status line shows it: a file's name may hold control
    // bytes, which must not reach the terminal as they are.
    s.name = ShownName(SongName(path, facts));
    s.next = ShownName(next);
    s.mode = facts.mode;
    s.originUs = startUs;
    s.Restart(startUs);
    auto tellDesktop = [&] {
        if (!session.mpris) return;
        MprisSetTrack(TrackOf(path, s, number), session.repeat || number < count, session.repeat || number > 1);
        MprisSetLoopStatus(LoopStatusOf(s));
    };
    // The map comes a little after the song starts, and is told then.
    bool artTold = false;
    if (session.mpris) BeginMapArt(path);
    tellDesktop();
    if (session.mpris) {
        MprisSetShuffle(session.shuffle);
        MprisSetStatus(MprisStatus::Playing);
    }
    std::string shown;
    for (;;) {
        if (StopSignal()) return SongEnd::Quit;
        if (SuspendRequested()) {
            // Ctrl+Z, or a read or a write of the terminal from the
            // background: the song holds where it is, its notes released,
            // while the process is stopped; fg goes on from the same event.
            bool held = false;
            if (!s.stopped && !s.paused &&
                (session.library ? PauseLiveAudio(true) == RQV_OK : (PauseLiveEvents(), true))) {
                s.Restart(s.NowUs());
                s.paused = true;
                held = true;
            }
            if (session.mpris && held) MprisSetStatus(MprisStatus::Paused);
            CloseKeyHelp();
            // The stop is counted before the song goes on: found only later
            // (by a late wake), it would move the clock back under the
            // resumed stream, which then waits for as long as it was stopped.
            const std::uint64_t suspendedAt = StreamClockNowUs();
            SuspendUntilContinued();
            NoteStreamClockAwake(suspendedAt);
            if (held && (session.library ? PauseLiveAudio(false) == RQV_OK : (ResumeLiveEvents(), true))) {
                if (session.library) RecordLiveOpen();
                s.paused = false;
                s.Restart(s.positionUs);
            }
            shown.clear();
        }
        // A song ends by itself, or where its fade does; paused, it waits.
        if (!s.stopped && !s.paused && (session.library ? LiveAudioEnded() : LiveEventsEnded())) {
            return SongEnd::Ended;
        }
        if (session.library) RecordLiveMoments(session.volume);
        if (session.keys && KeepKeyMode()) shown.clear();
        const std::size_t helpRows = session.helpRows;
        std::vector<Request> requests;
        Wait(&requests);
        // The key help opened or closed: the line is drawn anew below it.
        if (session.helpRows != helpRows) shown.clear();
        // Seeks that come together are one seek: to a moment, and by so much.
        std::optional<std::int64_t> seekAt;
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
                    // A song that ended while it was paused goes on to the next.
                    if (!pause && (session.library ? LiveAudioEnded() : LiveEventsEnded())) return SongEnd::Ended;
                    if (pause) {
                        if (session.library) {
                            if (PauseLiveAudio(true) != RQV_OK) break;
                        } else {
                            PauseLiveEvents();
                        }
                        s.Restart(s.NowUs());
                        s.paused = true;
                        break;
                    }
                    // On from where it paused as a seek there, so that the
                    // notes held then sound again rather than silence until
                    // the next one begins.
                    s.paused = false;
                    if (session.library) {
                        if (PauseLiveAudio(false) != RQV_OK) return SongEnd::Failed;
                        RecordLiveOpen();
                        break;
                    }
                    if (!PlayFrom(path, &s, s.positionUs)) return SongEnd::Failed;
                    break;
                }
                case Action::Stop:
                    if (session.library) {
                        PauseLiveAudio(true);
                    } else {
                        StopLiveEvents();
                    }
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
                    seekAt = r.value;
                    seekBy = 0;
                    seek = true;
                    break;
                case Action::LoopStart:
                    if (!s.facts->loops) break;
                    seekAt = static_cast<std::int64_t>(s.facts->loopStartUs);
                    seekBy = 0;
                    seek = true;
                    break;
                case Action::Volume:
                case Action::VolumeBy: {
                    std::int64_t v = r.value + (r.action == Action::VolumeBy ? session.volume : 0);
                    session.volume = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, MIDI_OUTPUT_VOLUME_MAX));
                    if (session.library) {
                        SetLiveAudioGain(session.gain * session.volume / 100.0);
                    } else {
                        SetMidiOutputVolume(session.volume);
                        ApplyLiveEventsVolume();
                    }
                    if (session.mpris) MprisSetVolume(session.volume);
                    break;
                }
                case Action::FadeToNext:
                    if (s.stopped) break;
                    ReplanFade(&s, true);
                    tellDesktop();
                    break;
                case Action::ToggleEndless:
                    session.loops.endless = !session.loops.endless;
                    ReplanFade(&s, false);
                    tellDesktop();
                    break;
                case Action::LoopStatus:
                    session.loops.endless = r.value == static_cast<std::int64_t>(MprisLoop::Track);
                    session.repeat = r.value == static_cast<std::int64_t>(MprisLoop::Playlist);
                    ReplanFade(&s, false);
                    tellDesktop();
                    break;
                case Action::Shuffle:
                    if ((r.value != 0) != session.shuffle) session.shuffleChange = r.value != 0;
                    session.shuffle = r.value != 0;
                    if (session.mpris) MprisSetShuffle(session.shuffle);
                    break;
                case Action::Help: ShowKeyHelp(); break;
            }
        }
        if (seek && !s.stopped) {
            // A seek made a moment ago: this one waits a little, gathering
            // the keys that follow, so that a key held down jumps once.
            const std::int64_t from = seekAt          ? *seekAt
                                      : s.seekPending ? s.seekTargetUs
                                                      : static_cast<std::int64_t>(s.NowUs());
            s.seekPending = true;
            s.seekTargetUs = from + seekBy;
        }
        if (s.seekPending && (Clock::now() - s.lastSeekAt >= SEEK_GATHER || requests.empty())) {
            s.seekPending = false;
            Seek done = SeekTo(path, &s, s.seekTargetUs);
            if (done == Seek::PastTheEnd) return SongEnd::Ended;
            if (done == Seek::Failed) return SongEnd::Failed;
        }
        if (session.mpris && !artTold && !MapArtUrl().empty()) {
            artTold = true;
            tellDesktop();
        }
        if (session.mpris) {
            MprisSetStatus(StatusOf(s));
            MprisSetPosition(s.NowUs());
        }
        if (session.quiet || !InTheForeground()) continue;
        const bool resized = StatusLineResized();
        std::string text = StatusText(s, number, count, StatusLineWidth());
        if (text != shown || resized) {
            DrawStatusLine(text);
            shown = text;
        }
    }
}

void BeginLiveSession(std::uint32_t deviceId, bool repeat, bool shuffle, bool synthesizer, bool library, bool quiet,
                      const LiveLoops& loops, const std::string& soundFont, double gain) {
    session.repeat = repeat;
    session.shuffle = shuffle;
    session.synthesizer = synthesizer;
    session.library = library;
    session.gain = gain;
    session.volume = MidiOutputVolume();
    if (library) SetLiveAudioGain(gain * session.volume / 100.0);
    session.quiet = quiet;
    session.loops = loops;
    session.fontName = soundFont.empty() ? "" : std::filesystem::path(soundFont).filename().string();
    char name[MIDI_DEVICE_NAME_SIZE] = "";
    MidiOutputDeviceName(deviceId == MIDI_MAPPER ? 0 : deviceId, name);
    session.outputName = name;
    session.keys = TerminalBegin(true);
    session.mpris = MprisStart();
    if (session.mpris) MprisSetVolume(session.volume);
}

std::uint32_t LiveVolume() { return session.volume; }

LiveLoops SessionLoops() { return session.loops; }

int ReadLiveFacts(const char* path, LiveFacts* facts, std::string* why) {
    char* message = nullptr;
    rqv_song* song = nullptr;
    int r = rqv_open_file(path, &song, &message);
    if (r != RQV_OK) {
        *why = message ? message : "";
        rqv_free(message);
        return r;
    }
    rqv_info info{};
    info.struct_size = sizeof info;
    rqv_route one{}, two{};
    one.struct_size = two.struct_size = sizeof one;
    r = rqv_get_info(song, &info);
    if (r == RQV_OK) r = rqv_get_route(song, 1, &one);
    if (r == RQV_OK) r = rqv_get_route(song, 2, &two);
    if (r != RQV_OK) {
        *why = rqv_last_message(song);
        rqv_close(song);
        return r;
    }
    facts->song = song;
    facts->loops = info.loops != 0;
    facts->loopStartUs = info.loop_start_us;
    facts->firstJumpUs = info.loop_start_us + info.loop_length_us;
    facts->passUs = two.end_us - one.end_us;
    facts->lastEventUs = one.end_us;
    facts->totalMs = info.total_ms;
    facts->title = info.title ? info.title : "";
    facts->game = info.game ? info.game : "";
    facts->mode = rqv_sound_module(song);
    return RQV_OK;
}

void CloseLiveFacts(LiveFacts* facts) {
    rqv_close(facts->song);
    facts->song = nullptr;
}

std::uint64_t LiveJumpUs(const LiveFacts& facts, std::uint32_t n) {
    if (n <= 1) return facts.firstJumpUs;
    // Exact where the library walks it; beyond, as many whole passes.
    rqv_route route{};
    route.struct_size = sizeof route;
    if (n <= 1000 && rqv_get_route(facts.song, n, &route) == RQV_OK) return route.end_us;
    return facts.firstJumpUs + facts.passUs * (n - 1);
}

void EndLiveSession() {
    CloseKeyHelp();
    EndMapArt();
    if (session.mpris) MprisStop();
    TerminalEnd();
}
