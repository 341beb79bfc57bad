// SPDX-License-Identifier: BSD-3-Clause
#include "platform/stream_engine.h"

#include "platform/stream_fade.h"
#include "platform/stream_records.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace {

std::uint64_t MonotonicNowUs(void*) {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void MonotonicWaitUntil(void*, std::uint64_t deadlineUs, std::condition_variable& wake,
                        std::unique_lock<std::mutex>& lock) {
    std::chrono::steady_clock::time_point deadline{std::chrono::microseconds(deadlineUs)};
    wake.wait_until(lock, deadline);
}

}  // namespace

namespace {
constexpr std::uint64_t NO_FADE = std::numeric_limits<std::uint64_t>::max();
}

struct StreamEngine {
    std::mutex m;
    std::condition_variable cv;
    StreamSink sink;
    StreamClock clock;
    MidiStream stream;
    MidiStreamCallback callback;
    std::uintptr_t instance;
    std::thread thread;
    std::thread::id threadId;

    std::deque<MidiHeader*> queue;
    std::uint32_t position = 0;  // in the buffer at the front of the queue
    std::uint32_t timeDivision = 96;
    std::uint32_t tempo = 500000;
    StreamTime time{0, 0};  // of the last event played, since the start
    std::uint64_t startUs = 0;
    std::uint64_t horizonUs = std::numeric_limits<std::uint64_t>::max();
    // The horizon the output asked for, which a fade may only bring nearer.
    std::uint64_t baseHorizonUs = std::numeric_limits<std::uint64_t>::max();
    // A fade's level below 1 has been sent.
    bool faded = false;
    // The fade's start and length, and its next level step; NO_FADE when
    // there is none or its last step has been sent.
    std::uint64_t fadeStartUs = 0;
    std::uint64_t fadeLengthUs = 0;
    std::uint64_t fadeNextUs = NO_FADE;
    bool started = false;
    bool running = false;
    bool held = false;
    bool stopRequested = false;
    bool pauseRequested = false;
    // Paused after the start: the stream's time stands at pausedAtUs, and
    // the channels whose sustain the pause lifted get it back on restart.
    bool paused = false;
    std::uint64_t pausedAtUs = 0;
    bool sustainToRestore[16]{};
    bool restoreSustain = false;
    bool quit = false;
    bool freeOnExit = false;  // closed from its own thread
    SoundingNotes sounding{};
};

namespace {

void Give(StreamEngine* e, std::unique_lock<std::mutex>& lock, MidiHeader* h) {
    h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    lock.unlock();
    e->callback(e->stream, MOM_DONE, e->instance, reinterpret_cast<std::uintptr_t>(h), 0);
    lock.lock();
}

void SendShort(StreamEngine* e, std::uint32_t message) {
    TrackSoundingNotes(&e->sounding, message);
    if (e->sink.shortMessage) e->sink.shortMessage(e->sink.context, message);
}

void SendLong(StreamEngine* e, const std::uint8_t* bytes, std::uint32_t size) {
    SplitLongMessage(
        bytes, size, [e](std::uint32_t message) { SendShort(e, message); },
        [e](const std::uint8_t* sysex, std::uint32_t length) {
            if (e->sink.sysex) e->sink.sysex(e->sink.context, sysex, length);
        });
}

// The stream's time now: 0 before it has started.
std::uint64_t StreamNowUs(StreamEngine* e) {
    if (!e->started) return 0;
    std::uint64_t now = e->clock.nowUs(e->clock.context);
    return now > e->startUs ? now - e->startUs : 0;
}

void Silence(StreamEngine* e) {
    std::uint64_t at = StreamNowUs(e);
    SilenceSoundingNotes(&e->sounding, [e, at](std::uint32_t message) {
        if (e->sink.silence) {
            e->sink.silence(e->sink.context, message, at);
        } else if (e->sink.shortMessage) {
            e->sink.shortMessage(e->sink.context, message);
        }
    });
}

// Silences the output and gives every queued buffer back. Next restart
// begins the stream's time again.
void StopHere(StreamEngine* e, std::unique_lock<std::mutex>& lock) {
    Silence(e);
    e->running = false;
    e->held = false;
    e->started = false;
    e->paused = false;
    e->restoreSustain = false;
    while (!e->queue.empty()) {
        MidiHeader* h = e->queue.front();
        e->queue.pop_front();
        e->position = 0;
        Give(e, lock, h);
    }
    e->position = 0;
}

// Halts in place: the stream's time is kept for the restart, the buffers
// stay queued, and what sounds is silenced.
void PauseHere(StreamEngine* e) {
    if (e->paused) return;  // the pedals to restore are those of the first pause
    if (e->running && e->started) {
        e->paused = true;
        e->pausedAtUs = StreamNowUs(e);
    }
    e->running = false;
    e->restoreSustain = false;
    for (std::uint32_t ch = 0; ch < 16; ++ch) e->sustainToRestore[ch] = e->sounding.sustain[ch];
    Silence(e);
}

// The song's pedals as they were before the pause, so the notes after it
// sound as the song meant.
void RestoreSustain(StreamEngine* e) {
    e->restoreSustain = false;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        if (e->sustainToRestore[ch]) SendShort(e, 0xB0u | ch | (64u << 8) | (127u << 16));
        e->sustainToRestore[ch] = false;
    }
}

// Waits on the clock until `due`. A stop of the process during the wait
// silences what sounded, as a pause does; the music then goes on from the
// same event, with the pedals as they were.
void WaitUntil(StreamEngine* e, std::uint64_t due, std::unique_lock<std::mutex>& lock) {
    const std::uint64_t stopped = e->clock.stoppedUs ? e->clock.stoppedUs(e->clock.context) : 0;
    e->clock.waitUntil(e->clock.context, due, e->cv, lock);
    if (!e->clock.stoppedUs || e->clock.stoppedUs(e->clock.context) == stopped) return;
    for (std::uint32_t ch = 0; ch < 16; ++ch) e->sustainToRestore[ch] = e->sounding.sustain[ch];
    Silence(e);
    e->restoreSustain = true;
}

// Sends the fade's level at its next step and moves on to the one after.
void SendLevel(StreamEngine* e) {
    std::uint64_t at = e->fadeNextUs;
    std::uint64_t done = at - e->fadeStartUs;
    double gain = e->fadeLengthUs ? FadeGain(static_cast<double>(done) / static_cast<double>(e->fadeLengthUs)) : 0.0;
    if (done >= e->fadeLengthUs) {
        e->fadeNextUs = NO_FADE;
    } else {
        e->fadeNextUs = e->fadeStartUs + std::min(done + STREAM_FADE_STEP_US, e->fadeLengthUs);
    }
    e->faded = gain < 1.0;
    if (e->sink.level) e->sink.level(e->sink.context, gain, at);
}

// Plays the next event of the front buffer once its time has come, or
// gives the buffer back when it is done. The lock is held.
void Step(StreamEngine* e, std::unique_lock<std::mutex>& lock) {
    MidiHeader* h = e->queue.front();
    StreamRecord record{};
    StreamRecordStatus status = ReadStreamRecord(*h, e->position, &record);
    if (status == StreamRecordStatus::BufferDone) {
        e->queue.pop_front();
        e->position = 0;
        Give(e, lock, h);
        return;
    }
    if (status == StreamRecordStatus::CutShort) {
        e->position = h->dwBytesRecorded;  // the rest of the buffer is not played
        return;
    }
    StreamTime next = StreamTimeAfter(e->time, record.deltaTicks, e->tempo, e->timeDivision);
    // A fade's steps go between the events, before one at the same moment.
    if (e->fadeNextUs <= std::min(next.us, e->horizonUs)) {
        std::uint64_t due = e->startUs + e->fadeNextUs;
        if (e->clock.nowUs(e->clock.context) < due) {
            WaitUntil(e, due, lock);
        } else {
            SendLevel(e);
        }
        return;
    }
    if (next.us > e->horizonUs) {
        std::uint64_t horizon = e->startUs + e->horizonUs;
        if (e->clock.nowUs(e->clock.context) < horizon) {
            WaitUntil(e, horizon, lock);
        } else {
            e->held = true;
            e->cv.notify_all();
            if (e->sink.held) e->sink.held(e->sink.context);
        }
        return;
    }
    std::uint64_t due = e->startUs + next.us;
    if (e->clock.nowUs(e->clock.context) < due) {
        // Looked at again after the wait: a stop may have come meanwhile.
        WaitUntil(e, due, lock);
        return;
    }
    e->time = next;
    e->position += record.size;
    if (e->sink.event) {
        e->sink.event(e->sink.context,
                      {next.us, record.deltaTicks, record.eventWord, record.parameters, record.parameterBytes});
    }
    std::uint32_t type = EventType(record.eventWord);
    if (type == MEVT_SHORTMSG) SendShort(e, EventParameter(record.eventWord));
    if (type == MEVT_TEMPO) e->tempo = EventParameter(record.eventWord);
    if (type == MEVT_LONGMSG && record.parameters) SendLong(e, record.parameters, record.parameterBytes);
}

void EngineMain(StreamEngine* e) {
    if (e->clock.prepareThread) e->clock.prepareThread(e->clock.context);
    std::unique_lock<std::mutex> lock(e->m);
    while (!e->quit) {
        if (e->stopRequested) {
            StopHere(e, lock);
            e->stopRequested = false;
            e->cv.notify_all();
            continue;
        }
        if (e->pauseRequested) {
            PauseHere(e);
            e->pauseRequested = false;
            e->cv.notify_all();
            continue;
        }
        if (e->running && e->restoreSustain) RestoreSustain(e);
        if (!e->running || e->held || e->queue.empty()) {
            e->cv.wait(lock);
            continue;
        }
        Step(e, lock);
    }
    if (e->freeOnExit) {
        lock.unlock();
        delete e;
    }
}

}  // namespace

StreamClock MonotonicStreamClock() { return {nullptr, MonotonicNowUs, MonotonicWaitUntil, nullptr}; }

StreamEngine* StreamEngineOpen(StreamSink sink, StreamClock clock, MidiStream stream, MidiStreamCallback callback,
                               std::uintptr_t instance) {
    auto* e = new (std::nothrow) StreamEngine;
    if (!e) return nullptr;
    e->sink = sink;
    e->clock = clock;
    e->stream = stream;
    e->callback = callback;
    e->instance = instance;
    ClearSoundingNotes(&e->sounding);
    {
        std::lock_guard<std::mutex> lock(e->m);
        try {
            e->thread = std::thread(EngineMain, e);
        } catch (const std::system_error&) {
            delete e;
            return nullptr;
        }
        e->threadId = e->thread.get_id();
    }
    callback(stream, MOM_OPEN, instance, 0, 0);
    return e;
}

std::uint32_t StreamEnginePrepare(StreamEngine* e, MidiHeader* h) {
    std::lock_guard<std::mutex> lock(e->m);
    h->dwFlags |= MHDR_PREPARED;
    return 0;
}

std::uint32_t StreamEngineUnprepare(StreamEngine* e, MidiHeader* h) {
    std::lock_guard<std::mutex> lock(e->m);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    h->dwFlags &= ~MHDR_PREPARED;
    return 0;
}

std::uint32_t StreamEngineSetTimeDivision(StreamEngine* e, std::uint32_t division) {
    // Ticks per quarter note only; 0 and SMPTE divisions are refused.
    if (division == 0 || division > 0x7FFF) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(e->m);
    e->timeDivision = division;
    return 0;
}

std::uint32_t StreamEngineSetTempo(StreamEngine* e, std::uint32_t tempo) {
    std::lock_guard<std::mutex> lock(e->m);
    e->tempo = tempo;
    return 0;
}

std::uint32_t StreamEngineQueue(StreamEngine* e, MidiHeader* h) {
    std::lock_guard<std::mutex> lock(e->m);
    if (!(h->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    h->dwFlags = (h->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    e->queue.push_back(h);
    e->cv.notify_all();
    return 0;
}

std::uint32_t StreamEngineRestart(StreamEngine* e) {
    std::lock_guard<std::mutex> lock(e->m);
    if (!e->started) {
        e->started = true;
        e->startUs = e->clock.nowUs(e->clock.context);
        e->time = {0, 0};
    } else if (e->paused) {
        // The stream's time goes on from where the pause left it.
        e->paused = false;
        std::uint64_t now = e->clock.nowUs(e->clock.context);
        e->startUs = now > e->pausedAtUs ? now - e->pausedAtUs : 0;
        e->restoreSustain = true;
    }
    e->running = true;
    e->cv.notify_all();
    return 0;
}

namespace {

// Asks the engine's thread to do what `request` names and waits until it
// has, so that the sink is only ever used on that thread; on that thread
// itself, `here` does it at once.
template <typename Here>
void OnEngineThread(StreamEngine* e, bool StreamEngine::*request, Here here) {
    std::unique_lock<std::mutex> lock(e->m);
    if (std::this_thread::get_id() == e->threadId) {
        here(lock);
        return;
    }
    e->*request = true;
    e->cv.notify_all();
    e->cv.wait(lock, [e, request] { return !(e->*request); });
}

}  // namespace

std::uint32_t StreamEngineStop(StreamEngine* e) {
    OnEngineThread(e, &StreamEngine::stopRequested, [e](std::unique_lock<std::mutex>& lock) { StopHere(e, lock); });
    return 0;
}

// As with a stop, the engine's thread silences, so the sink stays its own.
std::uint32_t StreamEnginePause(StreamEngine* e) {
    OnEngineThread(e, &StreamEngine::pauseRequested, [e](std::unique_lock<std::mutex>&) { PauseHere(e); });
    return 0;
}

std::uint32_t StreamEngineClose(StreamEngine* e) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(e->m);
        if (!e->queue.empty()) return MIDIERR_STILLPLAYING;
        e->quit = true;
        e->cv.notify_all();
        thread = std::move(e->thread);
    }
    MidiStream stream = e->stream;
    MidiStreamCallback callback = e->callback;
    std::uintptr_t instance = e->instance;
    if (thread.get_id() == std::this_thread::get_id()) {
        {
            std::lock_guard<std::mutex> lock(e->m);
            e->freeOnExit = true;
        }
        thread.detach();
        callback(stream, MOM_CLOSE, instance, 0, 0);
        return 0;
    }
    thread.join();
    delete e;
    callback(stream, MOM_CLOSE, instance, 0, 0);
    return 0;
}

bool StreamEngineOnItsThread(const StreamEngine* e) { return std::this_thread::get_id() == e->threadId; }

void StreamEngineSetHorizonUs(StreamEngine* e, std::uint64_t horizonUs) {
    std::lock_guard<std::mutex> lock(e->m);
    if (horizonUs > e->horizonUs) e->held = false;  // a later horizon lets it play on
    e->horizonUs = horizonUs;
    e->baseHorizonUs = horizonUs;
    e->cv.notify_all();
}

void StreamEngineSetFade(StreamEngine* e, std::uint64_t startUs, std::uint64_t lengthUs) {
    std::lock_guard<std::mutex> lock(e->m);
    e->fadeStartUs = startUs;
    e->fadeLengthUs = lengthUs;
    e->fadeNextUs = startUs;
    if (e->faded && startUs > StreamNowUs(e) && e->sink.level) {
        e->sink.level(e->sink.context, 1.0, StreamNowUs(e));
        e->faded = false;
    }
    std::uint64_t end = lengthUs > NO_FADE - startUs ? NO_FADE : startUs + lengthUs;
    // A fade moved later, while the stream held at the earlier one's end,
    // lets it play on.
    const std::uint64_t horizon = std::min(e->baseHorizonUs, end);
    if (horizon > e->horizonUs) e->held = false;
    e->horizonUs = horizon;
    e->cv.notify_all();
}

std::uint32_t StreamEngineTempo(StreamEngine* e) {
    std::lock_guard<std::mutex> lock(e->m);
    return e->tempo;
}

void StreamEngineClearFade(StreamEngine* e) {
    std::lock_guard<std::mutex> lock(e->m);
    e->fadeNextUs = NO_FADE;
    if (e->baseHorizonUs > e->horizonUs) e->held = false;
    e->horizonUs = e->baseHorizonUs;
    // A fade under way gives the level back at once.
    if (e->faded && e->sink.level) e->sink.level(e->sink.context, 1.0, StreamNowUs(e));
    e->faded = false;
    e->cv.notify_all();
}

bool StreamEngineWaitHeld(StreamEngine* e, int timeoutMs) {
    std::unique_lock<std::mutex> lock(e->m);
    return e->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [e] { return e->held; });
}

void StreamEngineWake(StreamEngine* e) {
    std::lock_guard<std::mutex> lock(e->m);
    e->cv.notify_all();
}

// Guards against a handle that is not an engine's.
static_assert(sizeof(MidiStream) == sizeof(StreamEngine*));  // NOLINT(bugprone-sizeof-expression)
