// SPDX-License-Identifier: BSD-3-Clause
#include "lib/event_cursor.h"

#include "lib/song_rendering.h"
#include "playback/player.h"

#include <algorithm>
#include <cstddef>

namespace {

// Room a long event's bytes and the stop's messages take, made at the
// start so that reads allocate nothing (a longer message aside).
constexpr std::size_t EVENT_BYTES_RESERVED = 4096;
constexpr std::size_t STOP_MESSAGES_RESERVED = 256;

void QueueStop(EventCursor& c, std::uint64_t atUs) {
    c.stopQueued = true;
    c.stop.clear();
    c.stopGiven = 0;
    SilenceOfflineStream(c.stream, [&c, atUs](std::uint32_t message) {
        c.stop.push_back({atUs, 0, (std::uint32_t{MEVT_SHORTMSG} << 24) | message, {}});
    });
    EndOfflineStream(c.stream);
}

// Reads the stream's next event into `next`, or queues the stop.
void ReadAhead(EventCursor& c) {
    if (c.pending || c.stopQueued) return;
    PlayedEvent e{};
    if (!NextOfflineEvent(c.stream, &e)) {
        // The player stops a song that ends PLAYER_END_DELAY_MS after its
        // last event; after a seek, where the song itself would stop.
        const std::uint64_t last = c.originUs + c.stream.time.us;
        QueueStop(c,
                  c.seeking ? std::max(c.span.stopUs, c.originUs) : last + std::uint64_t{PLAYER_END_DELAY_MS} * 1000u);
        return;
    }
    const std::uint64_t at = c.originUs + e.timeUs;
    if (at > c.span.endUs) {
        // A looping song's plan ends here: the device is stopped.
        QueueStop(c, c.span.endUs);
        return;
    }
    c.next.timeUs = at;
    c.next.deltaTicks = e.deltaTicks;
    c.next.eventWord = e.eventWord;
    c.next.bytes.assign(e.parameters, e.parameters + (e.parameters ? e.parameterBytes : 0));
    // Only the messages the device plays are tracked for the stop.
    SendOfflineEvent(
        c.stream, e, [](std::uint32_t) {}, [](const std::uint8_t*, std::uint32_t) {});
    c.pending = true;
}

}  // namespace

ResultCode StartEventCursor(EventCursor& c, SongImage& song, std::uint32_t loops, std::uint64_t fadeUs,
                            std::uint64_t startUs, bool seek) {
    EndEventCursor(c);
    c.song = &song;
    c.times = WalkRouteTimes(song, PLAYER_BUFFER_SIZE);
    RenderSettings settings;
    settings.loops = loops;
    settings.fadeSeconds = static_cast<double>(fadeUs) / 1e6;
    c.span = SpanOfSettings(c.times, settings);
    c.seeking = seek || startUs != 0;
    c.originUs = startUs;
    c.positionUs = startUs;
    c.pending = false;
    c.stop.clear();
    c.stop.reserve(STOP_MESSAGES_RESERVED);
    c.next.bytes.reserve(EVENT_BYTES_RESERVED);
    c.stopGiven = 0;
    c.stopQueued = false;
    const bool ended = c.times.loops ? startUs >= c.span.endUs : startUs >= c.span.stopUs;
    // A song without a sound is not played: it sends nothing.
    if (ended || !WalkSongRoute(song, PLAYER_BUFFER_SIZE).sendsEvents) {
        c.stopQueued = true;
        return RESULT_OK;
    }
    const ResultCode r = StartOfflineStream(c.stream, song, c.seeking, startUs);
    if (r != RESULT_OK) c.stopQueued = true;
    return r;
}

void EndEventCursor(EventCursor& c) {
    EndOfflineStream(c.stream);
    c.pending = false;
    c.stop.clear();
    c.stopGiven = 0;
    c.stopQueued = true;
}

bool NextCursorEvent(EventCursor& c, std::uint64_t untilUs, const CursorEvent** event) {
    ReadAhead(c);
    const CursorEvent* e = nullptr;
    if (c.pending) {
        e = &c.next;
    } else if (c.stopGiven < c.stop.size()) {
        e = &c.stop[c.stopGiven];
    }
    if (!e || e->timeUs > untilUs) {
        // Everything up to `untilUs` has been given; once the end has
        // come, the position stays there.
        const std::uint64_t end = c.times.loops ? c.span.endUs : c.span.stopUs;
        c.positionUs = std::max(c.positionUs, e ? untilUs : std::min(untilUs, std::max(end, c.positionUs)));
        return false;
    }
    if (c.pending) {
        c.pending = false;
    } else {
        ++c.stopGiven;
    }
    c.positionUs = std::max(c.positionUs, e->timeUs);
    *event = e;
    return true;
}

bool EventCursorEnded(const EventCursor& c) { return !c.pending && c.stopQueued && c.stopGiven >= c.stop.size(); }
