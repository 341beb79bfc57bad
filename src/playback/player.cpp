#include "playback/player.h"

#include "platform/clock.h"
#include "platform/heap.h"
#include "playback/seek.h"
#include "song/song.h"

#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

PlayerState playerState{};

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

// Counts the starts of playback, so that a late end-of-song stop cannot
// reach a playback started after the one that ended. Never 0.
std::atomic<std::uint32_t> currentSerial{0};

// Refills one buffer that came back and queues it again. When that was
// the last buffer with the device and the song has nothing more, answers
// the serial of the playback that ended; otherwise 0.
std::uint32_t RefillBuffer(MidiStream stream, MidiHeader* header) {
    std::lock_guard<std::mutex> refill(playerState.refillLock);
    if (playerState.playing.load() == 0) return 0;
    playerState.buffersInFlight.fetch_sub(1);
    auto* buffer = reinterpret_cast<std::uint8_t*>(header->lpData);
    std::uint32_t count = SeekAppliesTo(currentSerial.load()) ? FillSeekingBuffer(buffer) : FillStreamBuffer(buffer);
    if (count != 0) {
        header->dwBytesRecorded = count;
        playerState.buffersInFlight.fetch_add(1);
        MidiStreamQueue(stream, header);
    }
    return playerState.buffersInFlight.load() == 0 ? currentSerial.load() : 0;
}

// Stops the open stream, unprepares the headers and closes it.
void CloseStream() {
    MidiStream stream = playerState.stream.load();
    MidiStreamStop(stream);
    for (std::int32_t i = 0; i < playerState.bufferCount; ++i)
        MidiStreamUnprepareHeader(stream, &playerState.headers[i]);
    MidiStreamClose(stream);
    playerState.stream.store(nullptr);
}

// Ends a playback: `playing` first, then the stream. The caller holds
// controlLock.
ResultCode StopLocked() {
    {
        // Clearing `playing` under the refill lock waits for a refill that
        // is running, and keeps every later one from touching the stream.
        std::lock_guard<std::mutex> refill(playerState.refillLock);
        if (playerState.playing.load() == 0) return RESULT_NOT_PLAYING;
        playerState.playing.store(0);
    }
    if (!playerState.stream.load()) return RESULT_OK;
    CloseStream();
    return RESULT_OK;
}

void RequestEndStop(std::uint32_t serial) {
    PlayerEndThread* t = playerState.endThread;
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
void EndThreadMain(PlayerEndThread* t) {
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
            std::lock_guard<std::mutex> control(playerState.controlLock);
            if (currentSerial.load() == serial) StopLocked();
        }
        lock.lock();
    }
    t->exited = true;
    t->signal.notify_all();
}

}  // namespace

ResultCode PlayerInit() {
    if (playerState.headers) return RESULT_OK;
    playerState.playing.store(0);
    playerState.deviceId = MIDI_MAPPER;
    ClearSongImage();
    playerState.bufferSize = PLAYER_BUFFER_SIZE;
    playerState.bufferCount = PLAYER_BUFFER_COUNT;

    playerState.headers = static_cast<MidiHeader*>(
        AllocateZeroed(sizeof(MidiHeader) * static_cast<std::size_t>(playerState.bufferCount)));
    if (!playerState.headers) {
        playerState.bufferMemory = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    playerState.bufferMemory = static_cast<std::uint8_t*>(AllocateZeroed(
        static_cast<std::size_t>(playerState.bufferSize) * static_cast<std::size_t>(playerState.bufferCount)));
    if (!playerState.bufferMemory) {
        ReleaseBlock(playerState.headers);
        playerState.headers = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    auto* endThread = new (std::nothrow) PlayerEndThread;
    bool started = false;
    if (endThread) {
        try {
            std::thread(EndThreadMain, endThread).detach();
            started = true;
        } catch (const std::system_error&) {}
    }
    if (!started) {
        delete endThread;
        ReleaseBlock(playerState.bufferMemory);
        ReleaseBlock(playerState.headers);
        playerState.bufferMemory = nullptr;
        playerState.headers = nullptr;
        return RESULT_OUT_OF_MEMORY;
    }
    playerState.endThread = endThread;
    return RESULT_OK;
}

void PlayerShutdown() {
    StopPlayback();
    UnloadSong();
    if (PlayerEndThread* t = playerState.endThread) {
        std::unique_lock<std::mutex> lock(t->m);
        t->quit = true;
        t->signal.notify_all();
        t->signal.wait(lock, [t] { return t->exited; });
        lock.unlock();
        delete t;
        playerState.endThread = nullptr;
    }
    if (playerState.bufferMemory) {
        ReleaseBlock(playerState.bufferMemory);
        playerState.bufferMemory = nullptr;
    }
    if (playerState.headers) {
        ReleaseBlock(playerState.headers);
        playerState.headers = nullptr;
    }
}

ResultCode StartPlayback() {
    std::lock_guard<std::mutex> control(playerState.controlLock);
    if (playerState.playing.load() == 1) return RESULT_PLAYING;
    if (!songImage.fileData) return RESULT_NOT_LOADED;

    for (std::int32_t i = 0; i < playerState.bufferCount; ++i) {
        MidiHeader& h = playerState.headers[i];
        h.lpData =
            reinterpret_cast<char*>(playerState.bufferMemory) + static_cast<std::size_t>(i) * playerState.bufferSize;
        h.dwBufferLength = playerState.bufferSize;
        h.dwBytesRecorded = 0;
        h.dwFlags = 0;
    }

    MidiStream stream = nullptr;
    if (MidiStreamOpen(&stream, &playerState.deviceId, StreamCallback, 0) != 0) return RESULT_DEVICE_BUSY;
    playerState.stream.store(stream);
    for (std::int32_t i = 0; i < playerState.bufferCount; ++i) MidiStreamPrepareHeader(stream, &playerState.headers[i]);

    playerState.buffersInFlight.store(playerState.bufferCount);
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;

    if (MidiStreamSetTimeDivision(stream, songImage.timebase) != 0 || MidiStreamSetTempo(stream, PLAYER_TEMPO) != 0) {
        CloseStream();
        return RESULT_DEVICE_ERROR;
    }

    std::uint32_t serial = currentSerial.load() + 1;
    currentSerial.store(serial == 0 ? 1 : serial);
    playerState.playing.store(1);

    bool ended = false;
    for (std::int32_t i = 0; i < playerState.bufferCount; ++i)
        ended = RefillBuffer(stream, &playerState.headers[i]) != 0;
    if (ended) {
        // Nothing to play: the end arrives while priming, on this thread.
        SleepMilliseconds(PLAYER_END_DELAY_MS);
        StopLocked();
        return RESULT_DEVICE_ERROR;
    }

    if (MidiStreamRestart(stream) != 0) {
        StopLocked();
        return RESULT_DEVICE_ERROR;
    }
    return RESULT_OK;
}

ResultCode StopPlayback() {
    std::lock_guard<std::mutex> control(playerState.controlLock);
    return StopLocked();
}

ResultCode SetOutputDevice(std::uint32_t deviceId) {
    playerState.deviceId = deviceId;
    return RESULT_OK;
}

std::int32_t IsPlaying() { return playerState.playing.load(); }

bool EndOfSongPending() {
    PlayerEndThread* t = playerState.endThread;
    if (!t) return false;
    std::lock_guard<std::mutex> lock(t->m);
    return t->serial != 0;
}

void StreamCallback(MidiStream stream, std::uint32_t message, std::uintptr_t, std::uintptr_t param1, std::uintptr_t) {
    if (message != MOM_DONE) return;
    // Only our own headers are refilled, whatever a faulty system hands back.
    auto* header = reinterpret_cast<MidiHeader*>(param1);
    if (!playerState.headers || header < playerState.headers ||
        header >= playerState.headers + playerState.bufferCount) {
        return;
    }
    std::uint32_t ended = RefillBuffer(stream, header);
    if (ended != 0) RequestEndStop(ended);
}

ResultCode StartPlaybackAt(std::uint64_t targetUs) {
    {
        std::lock_guard<std::mutex> control(playerState.controlLock);
        if (playerState.playing.load() == 1) return RESULT_PLAYING;
        if (!songImage.fileData) return RESULT_NOT_LOADED;
        // The serial StartPlayback is about to give this playback.
        std::uint32_t serial = currentSerial.load() + 1;
        if (!PrepareSeek(targetUs, serial == 0 ? 1 : serial)) return RESULT_OUT_OF_MEMORY;
    }
    ResultCode r = StartPlayback();
    if (r != RESULT_OK) CancelSeek();
    return r;
}

ResultCode PausePlayback() {
    std::lock_guard<std::mutex> control(playerState.controlLock);
    if (playerState.playing.load() == 0) return RESULT_NOT_PLAYING;
    return MidiStreamPause(playerState.stream.load()) == 0 ? RESULT_OK : RESULT_DEVICE_ERROR;
}

ResultCode ResumePlayback() {
    std::lock_guard<std::mutex> control(playerState.controlLock);
    if (playerState.playing.load() == 0) return RESULT_NOT_PLAYING;
    return MidiStreamRestart(playerState.stream.load()) == 0 ? RESULT_OK : RESULT_DEVICE_ERROR;
}
