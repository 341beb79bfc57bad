/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "playback/offline_stream.h"
#include "playback/render_span.h"
#include "playback/route.h"
#include "song/song.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The events a MIDI device receives, read as the song goes: up to a time
// at each read, through the loops a rendering plays (for ever too), from
// the start or from a seek's target with the state there chased first,
// and at the plan's end the player's stop. It needs no synthesizer.

// One event as the cursor gives it: the stream's, or a message of the
// stop (a short event at the end's time).
struct CursorEvent {
    std::uint64_t timeUs;
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> bytes;  // a long event's
};

struct EventCursor {
    SongImage* song = nullptr;
    RouteTimes times{};
    RenderSpan span{};
    OfflineStream stream;
    bool seeking = false;
    std::uint64_t originUs = 0;
    // An event read from the stream and not given yet (later than a read
    // asked for, or past the end, for the stop to follow).
    bool pending = false;
    CursorEvent next{};
    // The stop's messages still to give.
    std::vector<CursorEvent> stop;
    std::size_t stopGiven = 0;
    bool stopQueued = false;
    std::uint64_t positionUs = 0;
};

// From `startUs` (0: the start, as the device plays it; above, or with
// `seek`: a seek, the output's reset first),
// with `loops` passes (RENDER_LOOPS_FOREVER too) ending at `fadeUs` after
// the last pass as a rendering does. RESULT_OK, RESULT_DEVICE_ERROR,
// RESULT_OUT_OF_MEMORY.
ResultCode StartEventCursor(EventCursor& cursor, SongImage& song, std::uint32_t loops, std::uint64_t fadeUs,
                            std::uint64_t startUs, bool seek = false);
void EndEventCursor(EventCursor& cursor);

// The next event at or before `untilUs`; false when there is none (yet).
// Its bytes stay valid until the next call.
bool NextCursorEvent(EventCursor& cursor, std::uint64_t untilUs, const CursorEvent** event);
// Nothing is left to give.
bool EventCursorEnded(const EventCursor& cursor);
