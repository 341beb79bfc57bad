// SPDX-License-Identifier: BSD-3-Clause
#include "cli/live_events.h"

#include "cli/messages.h"
#include "cli/outputs.h"
#include "platform/midi_output.h"
#include "platform/posix/stream_clock.h"
#include "platform/stream_fade.h"
#include "platform/stream_records.h"
#include "rqv/rqv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How far ahead of the clock the stream's thread reads the song's events.
constexpr std::uint64_t READ_AHEAD_US = 20'000;
constexpr std::size_t READ_BATCH = 256;
constexpr std::uint64_t NONE = UINT64_MAX;

// An event read, waiting for its time; a long event's bytes copied, as
// the library's stay valid only until its next call.
struct Due {
    std::uint64_t timeUs;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> bytes;
};

struct LiveEvents {
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    bool quit = false;

    rqv_song* song = nullptr;
    std::uint32_t deviceId = 0;
    std::uint32_t loops = RQV_LOOPS_FOREVER;
    double fadeSeconds = 0;
    bool open = false;
    bool deviceFailed = false;  // the last open of the device failed
    MidiOutput output{};

    // The song's time stood at anchorSongUs when the clock read
    // anchorClockUs; while not running it stands still there.
    bool running = false;
    std::uint64_t anchorSongUs = 0;
    std::uint64_t anchorClockUs = 0;
    std::uint64_t streamStartUs = 0;  // where the open stream began in the song

    std::vector<Due> queue;
    std::size_t next = 0;
    std::vector<rqv_event> batch = std::vector<rqv_event>(READ_BATCH);

    // The fade, in the song's time; its next level step (NONE: sent all).
    bool fade = false;
    std::uint64_t fadeStartUs = 0;
    std::uint64_t fadeEndUs = 0;
    std::uint64_t nextLevelUs = NONE;
    double levelGain = 1.0;  // the level the device was last given

    SoundingNotes sounding{};
    bool sustainToRestore[16]{};
    bool restoreSustain = false;

    std::uint32_t startTempo = 0;
    std::atomic<bool> ended{false};
    std::atomic<std::uint32_t> tempo{0};
};

LiveEvents live;

std::uint64_t SongNowUs() {
    if (!live.running) return live.anchorSongUs;
    const std::uint64_t now = StreamClockNowUs();
    return live.anchorSongUs + (now > live.anchorClockUs ? now - live.anchorClockUs : 0);
}

std::uint64_t HorizonUs() { return live.fade ? live.fadeEndUs : NONE; }

void SendShort(std::uint32_t message) {
    TrackSoundingNotes(&live.sounding, message);
    if (live.output.sink.shortMessage) live.output.sink.shortMessage(live.output.sink.context, message);
}

void Send(const Due& event) {
    const std::uint32_t type = EventType(event.eventWord);
    if (type == MEVT_SHORTMSG) SendShort(EventParameter(event.eventWord));
    if (type == MEVT_TEMPO) live.tempo.store(EventParameter(event.eventWord));
    if (type == MEVT_LONGMSG && !event.bytes.empty()) {
        SplitLongMessage(event.bytes.data(), static_cast<std::uint32_t>(event.bytes.size()), SendShort,
                         [](const std::uint8_t* sysex, std::uint32_t length) {
                             if (live.output.sink.sysex)
                                 live.output.sink.sysex(live.output.sink.context, sysex, length);
                         });
    }
}

// What a stop sends: each sounding note released, sustain lifted and all
// notes off on every channel.
void Silence() {
    if (!live.open) return;
    const StreamSink* sink = &live.output.sink;
    const std::uint64_t at = SongNowUs() - std::min(SongNowUs(), live.streamStartUs);
    SilenceSoundingNotes(&live.sounding, [sink, at](std::uint32_t message) {
        if (sink->silence) {
            sink->silence(sink->context, message, at);
        } else if (sink->shortMessage) {
            sink->shortMessage(sink->context, message);
        }
    });
}

// The song's pedals as they were before a stop of the process silenced
// them, so that the notes after it sound as the song meant.
void RestoreSustain() {
    live.restoreSustain = false;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        if (live.sustainToRestore[ch]) SendShort(0xB0u | ch | (64u << 8) | (127u << 16));
        live.sustainToRestore[ch] = false;
    }
}

void CloseDevice() {
    if (!live.open) return;
    Silence();
    live.output.release(live.output.context);
    live.output = MidiOutput{};
    live.open = false;
}

// The fade's level at its next step, as the device fades itself: every
// STREAM_FADE_STEP_US, the last one 0 at its end.
void SendLevel() {
    const std::uint64_t from = std::max(live.fadeStartUs, live.streamStartUs);
    const std::uint64_t at = live.nextLevelUs;
    const std::uint64_t length = live.fadeEndUs > from ? live.fadeEndUs - from : 0;
    const double gain = length ? FadeGain(static_cast<double>(at - from) / static_cast<double>(length)) : 0.0;
    if (live.output.sink.level) live.output.sink.level(live.output.sink.context, gain, at - live.streamStartUs);
    live.levelGain = gain;
    live.nextLevelUs = at >= live.fadeEndUs ? NONE : std::min(at + STREAM_FADE_STEP_US, live.fadeEndUs);
}

void PlanLevels() {
    live.nextLevelUs = live.fade ? std::max(live.fadeStartUs, live.streamStartUs) : NONE;
    if (live.fade && live.nextLevelUs > live.fadeEndUs) live.nextLevelUs = NONE;
}

// The song's events up to `until` into the queue; false when the library failed.
bool ReadUntil(std::uint64_t until) {
    for (;;) {
        std::size_t count = 0;
        if (rqv_events_read(live.song, until, sizeof(rqv_event), live.batch.data(), live.batch.size(), &count) !=
            RQV_OK) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const rqv_event& e = live.batch[i];
            Due due{e.time_us, e.event_word, {}};
            if (e.parameters) due.bytes.assign(e.parameters, e.parameters + e.parameter_bytes);
            live.queue.push_back(std::move(due));
        }
        if (count < live.batch.size()) return true;
    }
}

void RunStream() {
    const StreamClock clock = PosixStreamClock();
    clock.prepareThread(clock.context);
    std::unique_lock<std::mutex> hold(live.lock);
    // The stops of the process this thread has taken into account: any
    // thread's late wake may be the one that finds a stop, and the song
    // must not go on before what sounded is silenced.
    std::uint64_t seenStopped = clock.stoppedUs(clock.context);
    while (!live.quit) {
        if (const std::uint64_t stopped = clock.stoppedUs(clock.context); stopped != seenStopped) {
            seenStopped = stopped;
            if (live.open && live.running) {
                // What sounded is silenced before the music goes on from
                // the same event.
                for (std::uint32_t ch = 0; ch < 16; ++ch) live.sustainToRestore[ch] = live.sounding.sustain[ch];
                Silence();
                live.restoreSustain = true;
            }
        }
        if (!live.running || !live.open || live.ended.load()) {
            live.wake.wait(hold);
            continue;
        }
        const std::uint64_t now = SongNowUs();
        const std::uint64_t horizon = HorizonUs();
        while (live.next < live.queue.size() && live.queue[live.next].timeUs <= now) {
            if (live.restoreSustain) RestoreSustain();
            Send(live.queue[live.next++]);
        }
        while (live.nextLevelUs != NONE && live.nextLevelUs <= now) SendLevel();
        if (live.next == live.queue.size()) {
            live.queue.clear();
            live.next = 0;
            const std::uint64_t from = std::max(now, rqv_events_position(live.song));
            const std::uint64_t until = std::min(from + READ_AHEAD_US, horizon);
            if (!rqv_events_ended(live.song) && rqv_events_position(live.song) < horizon && !ReadUntil(until)) {
                live.ended.store(true);
                continue;
            }
            if (live.queue.empty() &&
                (rqv_events_ended(live.song) || (horizon != NONE && now >= horizon && live.nextLevelUs == NONE))) {
                live.ended.store(true);
                continue;
            }
        }
        std::uint64_t due = live.next < live.queue.size() ? live.queue[live.next].timeUs
                                                          : std::min(rqv_events_position(live.song), horizon);
        due = std::min(due, live.nextLevelUs);
        if (due <= now) continue;
        clock.waitUntil(clock.context, live.anchorClockUs + (due - live.anchorSongUs), live.wake, hold);
    }
}

int OpenStream(std::uint64_t us, bool paused, std::string* why) {
    CloseDevice();
    live.queue.clear();
    live.next = 0;
    live.restoreSustain = false;
    live.ended.store(false);
    // At 0 too: the output is reset before the song, as at every start.
    int r = rqv_events_seek(live.song, us);
    if (r != RQV_OK) {
        *why = rqv_last_message(live.song);
        return r;
    }
    SetMidiOutputError("");
    live.deviceFailed = OpenLiveDevice(live.deviceId, &live.output) != MMSYSERR_NOERROR;
    if (live.deviceFailed) {
        live.output = MidiOutput{};
        *why = MidiOutputLastError();
        return RQV_ERROR_DEVICE;
    }
    live.open = true;
    live.tempo.store(live.startTempo);
    live.levelGain = 1.0;
    ClearSoundingNotes(&live.sounding);
    live.streamStartUs = us;
    live.anchorSongUs = us;
    live.anchorClockUs = StreamClockNowUs();
    live.running = !paused;
    PlanLevels();
    if (paused) Silence();
    live.wake.notify_all();
    return RQV_OK;
}

}  // namespace

int StartLiveEvents(const char* path, std::uint32_t deviceId, std::uint32_t loops, double fadeSeconds,
                    std::uint64_t startUs, std::string* why) {
    EndLiveEvents();
    char* message = nullptr;
    rqv_song* song = nullptr;
    if (int r = rqv_open_file(path, &song, &message); r != RQV_OK) {
        *why = message ? message : "";
        rqv_free(message);
        return r;
    }
    std::unique_lock<std::mutex> hold(live.lock);
    live.song = song;
    live.deviceId = deviceId;
    live.loops = loops;
    live.fadeSeconds = fadeSeconds;
    // The tempo the player begins with, until the song's first tempo event.
    rqv_route route{};
    route.struct_size = sizeof route;
    live.startTempo = rqv_get_route(song, 1, &route) == RQV_OK ? route.start_tempo : 0;
    // Started first with the listener's loops, so that the budget and the
    // timebase are refused as before the device opens. Then it plays on
    // for ever: where the loops end it is the fade's end (the listener may
    // change it while it plays), and a song that ends still ends.
    int r = rqv_events_start(song, loops, fadeSeconds);
    if (r != RQV_OK) *why = rqv_last_message(song);
    if (r == RQV_OK && rqv_events_start(song, RQV_LOOPS_FOREVER, 0) == RQV_OK) {
        live.loops = RQV_LOOPS_FOREVER;
        live.fadeSeconds = 0;
    }
    if (r == RQV_OK) r = OpenStream(startUs, false, why);
    if (r != RQV_OK) {
        live.song = nullptr;
        hold.unlock();
        rqv_close(song);
        return r;
    }
    live.quit = false;
    live.thread = std::thread(RunStream);
    return RQV_OK;
}

int SeekLiveEvents(std::uint64_t us, bool paused, std::string* why) {
    std::lock_guard<std::mutex> hold(live.lock);
    if (!live.song) return RQV_ERROR_NOT_RENDERING;
    return OpenStream(us, paused, why);
}

void PauseLiveEvents() {
    std::lock_guard<std::mutex> hold(live.lock);
    if (!live.running) return;
    live.anchorSongUs = SongNowUs();
    live.running = false;
    for (std::uint32_t ch = 0; ch < 16; ++ch) live.sustainToRestore[ch] = live.sounding.sustain[ch];
    Silence();
}

void ResumeLiveEvents() {
    std::lock_guard<std::mutex> hold(live.lock);
    if (live.running || !live.open) return;
    live.anchorClockUs = StreamClockNowUs();
    live.running = true;
    live.restoreSustain = true;
    live.wake.notify_all();
}

void StopLiveEvents() {
    std::lock_guard<std::mutex> hold(live.lock);
    live.anchorSongUs = SongNowUs();
    live.running = false;
    live.queue.clear();
    live.next = 0;
    CloseDevice();
}

void EndLiveEvents() {
    StopLiveEvents();
    if (live.thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(live.lock);
            live.quit = true;
            live.wake.notify_all();
        }
        live.thread.join();
    }
    std::lock_guard<std::mutex> hold(live.lock);
    rqv_close(live.song);
    live.song = nullptr;
    live.ended.store(false);
}

void SetLiveEventsFade(bool active, std::uint64_t startUs, std::uint64_t endUs) {
    std::lock_guard<std::mutex> hold(live.lock);
    // A fade called off gives the device its full level back.
    if (!active && live.fade && live.open && live.output.sink.level) {
        live.output.sink.level(live.output.sink.context, 1.0, SongNowUs() - std::min(SongNowUs(), live.streamStartUs));
    }
    live.levelGain = 1.0;
    live.fade = active;
    live.fadeStartUs = startUs;
    live.fadeEndUs = endUs;
    PlanLevels();
    live.wake.notify_all();
}

int FailLiveEvents(const char* path, int code, const std::string& why) {
    if (live.deviceFailed) return why.empty() ? Fail(path, code) : FailBecause(why, code);
    return FailOnLibrary(path, code, why);
}

bool LiveEventsDeviceFailed() { return live.deviceFailed; }

void ApplyLiveEventsVolume() {
    std::lock_guard<std::mutex> hold(live.lock);
    if (!live.open || !live.output.sink.level) return;
    live.output.sink.level(live.output.sink.context, live.levelGain,
                           SongNowUs() - std::min(SongNowUs(), live.streamStartUs));
}

bool LiveEventsEnded() { return live.ended.load(); }

std::uint32_t LiveEventsTempo() { return live.tempo.load(); }

void WakeLiveEvents() {
    std::lock_guard<std::mutex> hold(live.lock);
    live.wake.notify_all();
}
