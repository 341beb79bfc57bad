/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/midi_stream.h"
#include "playback/packer.h"
#include "playback/seek.h"
#include "result_code.h"
#include "song/song.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// A stream player, with the packer's cursor. Any number can live in one
// process, each with its own song, stream and threads.
struct PlayerState {
    // The song it plays: given by PlayerInit.
    SongImage* song{};
    // 1 from just before priming until playback stops. Written by whichever
    // thread starts or stops, read by the device's callback thread.
    std::atomic<std::int32_t> playing{};
    std::uint32_t deviceId{};
    MidiHeader* headers{};  // bufferCount headers; allocated = initialised
    std::atomic<MidiStream> stream{};
    std::uint8_t* bufferMemory{};
    std::uint32_t bufferSize{};
    std::int32_t bufferCount{};
    std::atomic<std::int32_t> buffersInFlight{};
    std::int32_t cursorBlock{};
    std::uint32_t cursorOffset{};
    // Delta ticks of held-back events before a long event that had to wait
    // for the next buffer; 0 at every other moment between two fills.
    std::uint32_t cursorCarry{};

    // Counts the starts of playback, so that a late end-of-song stop cannot
    // reach a playback started after the one that ended. 0 only before the
    // first start.
    std::atomic<std::uint32_t> serial{};
    SeekPlan seek{};

    // Held by a refill on the callback thread, and by a stop while it
    // clears `playing`: a stop never overlaps a refill.
    std::mutex refillLock{};
    // Serialises the operations that open or close the stream: the
    // caller's and the end-of-song stop.
    std::mutex controlLock{};

    // The end-of-song stop runs on a thread of the player's own, since the
    // device's callback must not stop or close its own stream. Started by
    // PlayerInit, ended by PlayerShutdown; a process that exits without the
    // latter leaves it waiting, harmlessly.
    struct PlayerEndThread* endThread{};
};

inline constexpr std::uint32_t PLAYER_BUFFER_SIZE = 2048;
inline constexpr std::int32_t PLAYER_BUFFER_COUNT = 2;
inline constexpr std::uint32_t PLAYER_END_DELAY_MS = 400;
inline constexpr std::uint32_t PLAYER_TEMPO = STREAM_START_TEMPO;

// Readies the player to play `song`, which it marks as holding none.
ResultCode PlayerInit(PlayerState& player, SongImage& song);
// Stops the playback, unloads the song and gives back what PlayerInit
// took.
void PlayerShutdown(PlayerState& player);

// A player that only packs, on the caller's thread, for a walk that plays
// no device (playback/offline_stream.h) or to load songs for what is known
// of them: one buffer, no stream and no end-of-song thread, so that any
// number cost next to nothing. Several may pack one song at once; the
// song is left as it is, loaded or not.
ResultCode OfflinePlayerInit(PlayerState& player, SongImage& song);
// Gives back what OfflinePlayerInit took; the song stays loaded.
void OfflinePlayerRelease(PlayerState& player);
ResultCode StartPlayback(PlayerState& player);
ResultCode StopPlayback(PlayerState& player);
ResultCode SetOutputDevice(PlayerState& player, std::uint32_t deviceId);
std::int32_t IsPlaying(const PlayerState& player);

// The two steps of a load (song/song.h) in one, for `player`, the one that
// plays `song` (PlayerInit gave it the song): the file is read and checked
// as that player packs it (its buffer size), and only then is the
// playback stopped and the song replaced. On failure the song loaded
// before stays, and plays on.
ResultCode LoadSong(SongImage& song, PlayerState& player, const char* path);
ResultCode LoadSongFromMemory(SongImage& song, PlayerState& player, const std::uint8_t* data, std::uint32_t size);
// The same reading the caller's bytes where they are (CheckSongBytesInPlace).
ResultCode LoadSongInPlace(SongImage& song, PlayerState& player, const std::uint8_t* data, std::uint32_t size);
// RESULT_PLAYING while `player` plays.
ResultCode UnloadSong(SongImage& song, const PlayerState& player);

// Beside the operations above, for players that offer more controls.
//
// StartPlayback from `targetUs` into the song (0: its start), with the
// output reset first and only the song's state sent for the time before
// the target (playback/seek.h). Answers as StartPlayback does, and 0x12
// when the plan for the target finds no memory.
ResultCode StartPlaybackAt(PlayerState& player, std::uint64_t targetUs);
// Halts the running playback in place, its notes released and sustain
// lifted; ResumePlayback goes on from the same event. 0; 2 when nothing
// plays; 0x32 when the device refuses.
ResultCode PausePlayback(PlayerState& player);
ResultCode ResumePlayback(PlayerState& player);
// Whether a playback's last buffer has come back and its stop is due (the
// end-of-song wait has not begun yet).
bool EndOfSongPending(const PlayerState& player);
// The stream's callback; `instance` is the player that opened the stream.
void StreamCallback(MidiStream stream, std::uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                    std::uintptr_t param2);

// The Windows program's one player, which plays songImage, and the
// operations on it under the names that program has always used.
extern PlayerState playerState;

ResultCode PlayerInit();
void PlayerShutdown();
ResultCode LoadSong(const char* path);
ResultCode UnloadSong();
ResultCode StartPlayback();
ResultCode StopPlayback();
ResultCode SetOutputDevice(std::uint32_t deviceId);
std::int32_t IsPlaying();
ResultCode StartPlaybackAt(std::uint64_t targetUs);
ResultCode PausePlayback();
ResultCode ResumePlayback();
bool EndOfSongPending();
