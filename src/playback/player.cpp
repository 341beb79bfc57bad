// SPDX-License-Identifier: BSD-3-Clause
#include "playback/player.h"

#include "platform/clock.h"
#include "platform/heap.h"
#include "playback/seek.h"
#include "song/song.h"

#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

PlayerState playerState{.song = &songImage};

// Lives on the heap, and is never destroyed while its thread waits on it:
// a process that exits without PlayerShutdown must not wait for it.
struct PlayerEndThread {
    std::mutex m;
    std::condition_variable signal;
    std::uint32_t serial = 0;       // the playback whose end is due; 0 none
    std::uint32_t requestTick = 0;  // when its last buffer came back
    bool quit = false;
    bool exited = false;
};

namespace {

// Refills one buffer that came back and queues it again. When that was
// the last buffer with the device and the song has nothing more, answers
// the serial of the playback that ended; otherwise 0.
std::uint32_t RefillBuffer(PlayerState& p, MidiStream stream, MidiHeader* header) {
    std::lock_guard<std::mutex> refill(p.refillLock);
    if (p.playing.load() == 0) return 0;
    p.buffersInFlight.fetch_sub(1);
    auto* buffer = reinterpret_cast<std::uint8_t*>(header->lpData);
    std::uint32_t count =
        SeekAppliesTo(p, p.serial.load()) ? FillSeekingBuffer(p, buffer) : FillStreamBuffer(p, buffer);
    if (count != 0) {
        header->dwBytesRecorded = count;
        p.buffersInFlight.fetch_add(1);
        MidiStreamQueue(stream, header);
    }
    return p.buffersInFlight.load() == 0 ? p.serial.load() : 0;
}

// Stops the open stream, unprepares the headers and closes it.
void CloseStream(PlayerState& p) {
    MidiStream stream = p.stream.load();
    MidiStreamStop(stream);
    for (std::int32_t i = 0; i < p.bufferCount; ++i) MidiStreamUnprepareHeader(stream, &p.headers[i]);
    MidiStreamClose(stream);
    p.stream.store(nullptr);
}

// Ends a playback: `playing` first, then the stream. The caller holds
// controlLock.
ResultCode StopLocked(PlayerState& p) {
    {
        // Clearing `playing` under the refill lock waits for a refill that
        // is running, and keeps every later one from touching the stream.
        std::lock_guard<std::mutex> refill(p.refillLock);
        if (p.playing.load() == 0) return RESULT_NOT_PLAYING;
        p.playing.store(0);
    }
    if (!p.stream.load()) return RESULT_OK;
    CloseStream(p);
    return RESULT_OK;
}

void RequestEndStop(PlayerState& p, std::uint32_t serial) {
    PlayerEndThread* t = p.endThread;
    std::uint32_t now = GetTickCount32();
    {
        std::lock_guard<std::mutex> lock(t->m);
        t->serial = serial;
        t->requestTick = now;
    }
    t->signal.notify_one();
}

// Waits for the end of a song, then stops it 400 ms after its last buffer
// came back unless it has been stopped, or another playback started, in
// the meantime. The wait counts from the request, so a playback that ends
// while an earlier one's wait runs still stops 400 ms after its own end.
void EndThreadMain(PlayerEndThread* t, PlayerState* p) {
    std::unique_lock<std::mutex> lock(t->m);
    for (;;) {
        t->signal.wait(lock, [t] { return t->quit || t->serial != 0; });
        if (t->quit) break;
        std::uint32_t serial = t->serial;
        std::uint32_t since = t->requestTick;
        t->serial = 0;
        lock.unlock();
        std::uint32_t elapsed = GetTickCount32() - since;
        if (elapsed < PLAYER_END_DELAY_MS) SleepMilliseconds(PLAYER_END_DELAY_MS - elapsed);
        {
            std::lock_guard<std::mutex> control(p->controlLock);
            if (p->serial.load() == serial) StopLocked(*p);
        }
        lock.lock();
    }
    t->exited = true;
    t->signal.notify_all();
}

}  // namespace

ResultCode PlayerInit(PlayerState& p, SongImage& song) {
    if (p.headers) return RESULT_OK;
    p.playing.store(0);
    p.deviceId = MIDI_MAPPER;
    p.song = &song;
    ClearSongImage(song);
    p.bufferSize = PLAYER_BUFFER_SIZE;
    p.bufferCount = PLAYER_BUFFER_COUNT;

    p.headers = static_cast<MidiHeader*>(AllocateZeroed(sizeof(MidiHeader) * static_cast<std::size_t>(p.bufferCount)));
    if (!p.headers) {
        p.bufferMemory = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    p.bufferMemory = static_cast<std::uint8_t*>(
        AllocateZeroed(static_cast<std::size_t>(p.bufferSize) * static_cast<std::size_t>(p.bufferCount)));
    if (!p.bufferMemory) {
        ReleaseBlock(p.headers);
        p.headers = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    auto* endThread = new (std::nothrow) PlayerEndThread;
    bool started = false;
    if (endThread) {
        try {
            std::thread(EndThreadMain, endThread, &p).detach();
            started = true;
        } catch (const std::system_error&) {}
    }
    if (!started) {
        delete endThread;
        ReleaseBlock(p.bufferMemory);
        ReleaseBlock(p.headers);
        p.bufferMemory = nullptr;
        p.headers = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    p.endThread = endThread;
    return RESULT_OK;
}

void PlayerShutdown(PlayerState& p) {
    StopPlayback(p);
    if (p.song) UnloadSong(*p.song, p);
    if (PlayerEndThread* t = p.endThread) {
        std::unique_lock<std::mutex> lock(t->m);
        t->quit = true;
        t->signal.notify_all();
        t->signal.wait(lock, [t] { return t->exited; });
        lock.unlock();
        delete t;
        p.endThread = nullptr;
    }
    if (p.bufferMemory) {
        ReleaseBlock(p.bufferMemory);
        p.bufferMemory = nullptr;
    }
    if (p.headers) {
        ReleaseBlock(p.headers);
        p.headers = nullptr;
    }
}

ResultCode OfflinePlayerInit(PlayerState& p, SongImage& song) {
    if (p.bufferMemory) return RESULT_OK;
    p.playing.store(0);
    p.deviceId = MIDI_MAPPER;
    p.song = &song;
    p.bufferSize = PLAYER_BUFFER_SIZE;
    p.bufferCount = 1;
    p.bufferMemory = static_cast<std::uint8_t*>(AllocateZeroed(p.bufferSize));
    return p.bufferMemory ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

void OfflinePlayerRelease(PlayerState& p) {
    ReleaseBlock(p.bufferMemory);
    p.bufferMemory = nullptr;
}

ResultCode StartPlayback(PlayerState& p) {
    std::lock_guard<std::mutex> control(p.controlLock);
    if (p.playing.load() == 1) return RESULT_PLAYING;
    if (!p.song || !p.song->fileData) return RESULT_NOT_LOADED;

    for (std::int32_t i = 0; i < p.bufferCount; ++i) {
        MidiHeader& h = p.headers[i];
        h.lpData = reinterpret_cast<char*>(p.bufferMemory) + static_cast<std::size_t>(i) * p.bufferSize;
        h.dwBufferLength = p.bufferSize;
        h.dwBytesRecorded = 0;
        h.dwFlags = 0;
    }

    MidiStream stream = nullptr;
    if (MidiStreamOpen(&stream, &p.deviceId, StreamCallback, reinterpret_cast<std::uintptr_t>(&p)) != 0) {
        return RESULT_DEVICE_BUSY;
    }
    p.stream.store(stream);
    for (std::int32_t i = 0; i < p.bufferCount; ++i) MidiStreamPrepareHeader(stream, &p.headers[i]);

    p.buffersInFlight.store(p.bufferCount);
    p.cursorBlock = 0;
    p.cursorOffset = 0;
    p.cursorCarry = 0;

    if (MidiStreamSetTimeDivision(stream, p.song->timebase) != 0 || MidiStreamSetTempo(stream, PLAYER_TEMPO) != 0) {
        CloseStream(p);
        return RESULT_DEVICE_ERROR;
    }

    std::uint32_t serial = p.serial.load() + 1;
    p.serial.store(serial == 0 ? 1 : serial);
    p.playing.store(1);

    bool ended = false;
    for (std::int32_t i = 0; i < p.bufferCount; ++i) ended = RefillBuffer(p, stream, &p.headers[i]) != 0;
    if (ended) {
        // Nothing to play: the end arrives while priming, on this thread.
        SleepMilliseconds(PLAYER_END_DELAY_MS);
        StopLocked(p);
        return RESULT_DEVICE_ERROR;
    }

    if (MidiStreamRestart(stream) != 0) {
        StopLocked(p);
        return RESULT_DEVICE_ERROR;
    }
    return RESULT_OK;
}

ResultCode StopPlayback(PlayerState& p) {
    std::lock_guard<std::mutex> control(p.controlLock);
    return StopLocked(p);
}

ResultCode SetOutputDevice(PlayerState& p, std::uint32_t deviceId) {
    p.deviceId = deviceId;
    return RESULT_OK;
}

std::int32_t IsPlaying(const PlayerState& p) { return p.playing.load(); }

bool EndOfSongPending(const PlayerState& p) {
    PlayerEndThread* t = p.endThread;
    if (!t) return false;
    std::lock_guard<std::mutex> lock(t->m);
    return t->serial != 0;
}

void StreamCallback(MidiStream stream, std::uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                    std::uintptr_t) {
    auto* p = reinterpret_cast<PlayerState*>(instance);
    if (message != MOM_DONE || !p) return;
    // Only our own headers are refilled, whatever a faulty system hands back.
    auto* header = reinterpret_cast<MidiHeader*>(param1);
    if (!p->headers || header < p->headers || header >= p->headers + p->bufferCount) return;
    std::uint32_t ended = RefillBuffer(*p, stream, header);
    if (ended != 0) RequestEndStop(*p, ended);
}

ResultCode StartPlaybackAt(PlayerState& p, std::uint64_t targetUs) {
    {
        std::lock_guard<std::mutex> control(p.controlLock);
        if (p.playing.load() == 1) return RESULT_PLAYING;
        if (!p.song || !p.song->fileData) return RESULT_NOT_LOADED;
        // The serial StartPlayback is about to give this playback.
        std::uint32_t serial = p.serial.load() + 1;
        if (!PrepareSeek(p, targetUs, serial == 0 ? 1 : serial)) return RESULT_OUT_OF_MEMORY;
    }
    ResultCode r = StartPlayback(p);
    if (r != RESULT_OK) CancelSeek(p);
    return r;
}

ResultCode PausePlayback(PlayerState& p) {
    std::lock_guard<std::mutex> control(p.controlLock);
    if (p.playing.load() == 0) return RESULT_NOT_PLAYING;
    return MidiStreamPause(p.stream.load()) == 0 ? RESULT_OK : RESULT_DEVICE_ERROR;
}

ResultCode ResumePlayback(PlayerState& p) {
    std::lock_guard<std::mutex> control(p.controlLock);
    if (p.playing.load() == 0) return RESULT_NOT_PLAYING;
    return MidiStreamRestart(p.stream.load()) == 0 ? RESULT_OK : RESULT_DEVICE_ERROR;
}

ResultCode PlayerInit() { return PlayerInit(playerState, songImage); }
void PlayerShutdown() { PlayerShutdown(playerState); }
ResultCode StartPlayback() { return StartPlayback(playerState); }
ResultCode StopPlayback() { return StopPlayback(playerState); }
ResultCode SetOutputDevice(std::uint32_t deviceId) { return SetOutputDevice(playerState, deviceId); }
std::int32_t IsPlaying() { return IsPlaying(playerState); }
ResultCode StartPlaybackAt(std::uint64_t targetUs) { return StartPlaybackAt(playerState, targetUs); }
ResultCode PausePlayback() { return PausePlayback(playerState); }
ResultCode ResumePlayback() { return ResumePlayback(playerState); }
bool EndOfSongPending() { return EndOfSongPending(playerState); }
