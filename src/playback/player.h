#pragma once

#include "platform/midi_stream.h"
#include "result_code.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The one stream player, with the packer's cursor.
struct PlayerState {
    // 1 from just before priming until playback stops. Written by whichever
    // thread starts or stops, read by the device's callback thread.
    std::atomic<std::int32_t> playing;
    std::uint32_t deviceId;
    MidiHeader* headers;  // bufferCount headers; allocated = initialised
    std::atomic<MidiStream> stream;
    std::uint8_t* bufferMemory;
    std::uint32_t bufferSize;
    std::int32_t bufferCount;
    std::atomic<std::int32_t> buffersInFlight;
    std::int32_t cursorBlock;
    std::uint32_t cursorOffset;
    // Delta ticks of held-back events before a long event that had to wait
    // for the next buffer; 0 at every other moment between two fills.
    std::uint32_t cursorCarry;

    // Held by a refill on the callback thread, and by a stop while it
    // clears `playing`: a stop never overlaps a refill.
    std::mutex refillLock;
    // Serialises the operations that open or close the stream: the
    // caller's and the end-of-song stop.
    std::mutex controlLock;

    // The end-of-song stop runs on a thread of the player's own, since the
    // device's callback must not stop or close its own stream. Started by
    // PlayerInit, ended by PlayerShutdown; a process that exits without the
    // latter leaves it waiting, harmlessly.
    struct PlayerEndThread* endThread;
};

extern PlayerState playerState;

inline constexpr std::uint32_t PLAYER_BUFFER_SIZE = 2048;
inline constexpr std::int32_t PLAYER_BUFFER_COUNT = 2;
inline constexpr std::uint32_t PLAYER_END_DELAY_MS = 400;
inline constexpr std::uint32_t PLAYER_TEMPO = 500000;

ResultCode PlayerInit();
void PlayerShutdown();
ResultCode StartPlayback();
ResultCode StopPlayback();
ResultCode SetOutputDevice(std::uint32_t deviceId);
std::int32_t IsPlaying();

// Beside the operations above, for players that offer more controls.
//
// StartPlayback from `targetUs` into the song (0: its start), with the
// output reset first and only the song's state sent for the time before
// the target (playback/seek.h). Answers as StartPlayback does, and 0x12
// when the plan for the target finds no memory.
ResultCode StartPlaybackAt(std::uint64_t targetUs);
// Halts the running playback in place, its notes released and sustain
// lifted; ResumePlayback goes on from the same event. 0; 2 when nothing
// plays; 0x32 when the device refuses.
ResultCode PausePlayback();
ResultCode ResumePlayback();
// Whether a playback's last buffer has come back and its stop is due (the
// end-of-song wait has not begun yet).
bool EndOfSongPending();
void StreamCallback(MidiStream stream, std::uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                    std::uintptr_t param2);

// The packer: fills one buffer of bufferSize bytes from the cursor and
// returns the bytes written; 0 when the song has nothing left.
std::uint32_t FillStreamBuffer(std::uint8_t* buffer);
