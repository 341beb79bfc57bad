/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/stream_engine.h"
#include "platform/stream_records.h"
#include "playback/player.h"
#include "result_code.h"
#include "song/song.h"

#include <cstdint>

// The player's buffers played on the caller's thread as the stream engine
// plays them on a device, in virtual time and with no device at all: the
// events the player sends from the start or from a seek target, each at
// the time the device plays it, and the messages in them. It gives what
// the player gives on the simulated device, without the device's thread
// or its one clock, so any number walk at once, each with a player of its
// own packing the song.
struct OfflineStream {
    PlayerState player;
    // The seek plan's playback while the plan applies; 0 without one.
    std::uint32_t serial = 0;
    std::uint32_t count = 0;  // bytes in the buffer
    std::uint32_t position = 0;
    StreamTime time{0, 0};  // of the last event played
    std::uint32_t tempo = PLAYER_TEMPO;
    std::uint32_t division = 0;
    SoundingNotes sounding{};
    bool ended = false;
};

// Readies a walk of `song`, which is loaded, from its start; with `seek`,
// as StartPlaybackAt from `targetUs` (the output's reset first, then the
// state before the target; with 0 as well). RESULT_DEVICE_ERROR for a
// timebase the stream refuses (StartPlayback's answer), RESULT_OUT_OF_MEMORY.
// A stream started before is ended first.
ResultCode StartOfflineStream(OfflineStream& stream, SongImage& song, bool seek, std::uint64_t targetUs);
// Gives back what the start took; the song stays loaded. Harmless on a
// stream that never started.
void EndOfflineStream(OfflineStream& stream);

// The next event, its time since the stream's start; false when the song
// has nothing more. Its parameters stay valid until the next call.
bool NextOfflineEvent(OfflineStream& stream, PlayedEvent* event);

// An event's messages as the engine sends them to its sink: short events
// and the short messages inside long ones to `onShort(std::uint32_t)`,
// which the stream follows so that a stop can silence them, and each
// system-exclusive message to `onSysex(const std::uint8_t*, std::uint32_t)`.
template <typename Short, typename Sysex>
void SendOfflineEvent(OfflineStream& stream, const PlayedEvent& event, Short onShort, Sysex onSysex) {
    const std::uint32_t type = EventType(event.eventWord);
    auto send = [&stream, &onShort](std::uint32_t message) {
        TrackSoundingNotes(&stream.sounding, message);
        onShort(message);
    };
    if (type == MEVT_SHORTMSG) send(EventParameter(event.eventWord));
    if (type == MEVT_LONGMSG && event.parameters)
        SplitLongMessage(event.parameters, event.parameterBytes, send, onSysex);
}

// What the device sends when the player stops it: a note-off for each
// sounding note, then sustain off and all notes off on every channel.
template <typename Send>
void SilenceOfflineStream(OfflineStream& stream, Send send) {
    SilenceSoundingNotes(&stream.sounding, send);
}
