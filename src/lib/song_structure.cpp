// SPDX-License-Identifier: BSD-3-Clause
// The song's structure, walked without a synthesizer: the blocks as the
// loader linked them, the route as the packer lays it out, and the tempo
// and notes the device receives, handed out as they come so that nothing
// grows with the song's events.
#include "lib/song_structure.h"

#include "base/stream_events.h"
#include "platform/stream_records.h"
#include "playback/offline_stream.h"
#include "playback/player.h"
#include "playback/route.h"
#include "playback/route_layout.h"
#include "playback/work_budget.h"
#include "song/links.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <limits>
#include <vector>

namespace {

// A ninth note-on of one key and channel while eight sound ends the
// oldest: a key struck again and again without release holds a few.
constexpr std::size_t MAX_OPEN_PER_KEY = 8;

struct OpenNote {
    std::uint64_t startUs;
    std::uint8_t velocity;
};

struct NoteTracker {
    explicit NoteTracker(const rqv_walk_handlers& h) : handlers(h) {}
    const rqv_walk_handlers& handlers;
    std::array<std::array<std::vector<OpenNote>, 128>, 16> open{};

    void End(std::uint32_t ch, std::uint32_t key, std::uint64_t at, bool ended) {
        std::vector<OpenNote>& starts = open[ch][key];
        if (starts.empty()) return;
        const OpenNote n = starts.front();
        starts.erase(starts.begin());
        if (!handlers.note) return;
        rqv_note note{};
        note.struct_size = sizeof note;
        note.channel = static_cast<std::uint8_t>(ch);
        note.key = static_cast<std::uint8_t>(key);
        note.velocity = n.velocity;
        note.ended = ended ? 1 : 0;
        note.start_us = n.startUs;
        note.end_us = at;
        handlers.note(handlers.context, &note);
    }

    void Message(std::uint32_t message, std::uint64_t at) {
        const std::uint32_t status = message & 0xF0u, ch = message & 0x0Fu, data1 = (message >> 8) & 0x7Fu,
                            data2 = (message >> 16) & 0x7Fu;
        if (status == 0x90 && data2 > 0) {
            if (open[ch][data1].size() >= MAX_OPEN_PER_KEY) End(ch, data1, at, true);
            open[ch][data1].push_back({at, static_cast<std::uint8_t>(data2)});
        } else if (status == 0x80 || status == 0x90) {
            End(ch, data1, at, true);
        } else if (status == 0xB0 && (data1 == 120 || data1 == 123)) {
            for (std::uint32_t key = 0; key < 128; ++key) {
                while (!open[ch][key].empty()) End(ch, key, at, true);
            }
        }
    }

    void EndAll(std::uint64_t at) {
        for (std::uint32_t ch = 0; ch < 16; ++ch) {
            for (std::uint32_t key = 0; key < 128; ++key) {
                while (!open[ch][key].empty()) End(ch, key, at, false);
            }
        }
    }
};

// The handlers the caller's struct holds, those beyond its size left out.
rqv_walk_handlers FittingHandlers(const rqv_walk_handlers& given) {
    rqv_walk_handlers h{};
    std::memcpy(&h, &given, std::min<std::size_t>(given.struct_size, sizeof h));
    return h;
}

int StartStream(OfflineStream& stream, SongImage& song, std::string* message) {
    const ResultCode started = StartOfflineStream(stream, song, false, 0);
    if (started == RESULT_OK) return RQV_OK;
    if (started == RESULT_DEVICE_ERROR) {
        *message = "the MIDI stream refuses the song's timebase of " + std::to_string(song.timebase);
        return RQV_ERROR_DEVICE;
    }
    return RQV_ERROR_OUT_OF_MEMORY;
}

// RQV_ERROR_TOO_LONG with the budget's words when playing up to `endUs`
// asks more work than the budget allows, as every form refuses it.
int RefuseOverBudget(const SongImage& song, std::uint32_t bufferSize, const RouteTimes& times, std::uint64_t endUs,
                     std::string* message) {
    std::string refusal = WorkOverBudget(CountSongWork(song, bufferSize, times, endUs));
    if (refusal.empty()) return RQV_OK;
    *message = std::move(refusal);
    return RQV_ERROR_TOO_LONG;
}

// The route in brief, all its fields filled, gathered as its layout is
// walked (WalkRouteLayout), none of its blocks kept.
struct RouteSummary {
    rqv_route r{};
    std::vector<bool> reached;
    bool loopStartFound = false;

    explicit RouteSummary(const SongImage& song) : reached(song.blockCount, false) {
        r.struct_size = sizeof r;
        r.start_tempo = PLAYER_TEMPO;
    }
    void Add(const RouteBlock& b) {
        ++r.steps;
        reached[static_cast<std::size_t>(b.block)] = true;
        if (b.pass == 1 && !loopStartFound) {
            r.loop_start_us = b.start.us;
            loopStartFound = true;
        }
        r.end_us = b.end.us;
    }
    rqv_route Finish(const RouteLayout& layout) {
        r.loops = layout.loops ? 1 : 0;
        r.unreached_blocks = static_cast<std::uint32_t>(std::count(reached.begin(), reached.end(), false));
        r.events = layout.records;
        return r;
    }
};

rqv_route Summary(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, RouteLayout* layout) {
    RouteSummary summary(song);
    *layout = WalkRouteLayout(song, bufferSize, passes, [&summary](const RouteBlock& b) { summary.Add(b); });
    return summary.Finish(*layout);
}

}  // namespace

int GetRouteSummary(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, rqv_route* route) {
    RouteLayout layout;
    rqv_route r = Summary(song, bufferSize, passes, &layout);
    r.struct_size = route->struct_size;
    std::memcpy(route, &r, std::min<std::size_t>(route->struct_size, sizeof r));
    return RQV_OK;
}

int WalkRouteParts(SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, const rqv_walk_handlers& given,
                   std::string* message) {
    const rqv_walk_handlers handlers = FittingHandlers(given);
    // The intro and the passes asked: the export's bound.
    const RouteTimes times = WalkRouteTimes(song, bufferSize);
    if (int code = RefuseOverBudget(song, bufferSize, times,
                                    times.loops ? RouteJumpTime(times, passes).us : RQV_NO_LIMIT, message);
        code != RQV_OK) {
        return code;
    }
    // The route is walked once for its summary and once more for its
    // steps, rather than kept: its steps would take more memory than
    // the song.
    RouteLayout layout;
    const rqv_route summary = Summary(song, bufferSize, passes, &layout);
    if (handlers.route) handlers.route(handlers.context, &summary);
    if (handlers.block) {
        const std::vector<std::int32_t> targets = FindLinkTargets(song);
        for (std::uint32_t i = 0; i < song.blockCount; ++i) {
            rqv_block b{};
            b.struct_size = sizeof b;
            b.index = i;
            b.id = ReadLe32(BlockAt(song, i) + BLOCK_HEADER_ID);
            b.link_id = ReadLe32(BlockAt(song, i) + BLOCK_HEADER_LINK);
            b.link_target = targets[i];
            const std::int32_t next = PlaybackNextBlock(song, static_cast<std::int32_t>(i));
            b.next = next >= static_cast<std::int32_t>(song.blockCount) ? -1 : next;
            handlers.block(handlers.context, &b);
        }
    }
    if (handlers.step) {
        WalkRouteLayout(song, bufferSize, passes, [&handlers](const RouteBlock& b) {
            rqv_route_step s{};
            s.struct_size = sizeof s;
            s.block = static_cast<std::uint32_t>(b.block);
            s.pass = b.pass;
            s.start_us = b.start.us;
            s.end_us = b.end.us;
            s.start_tick = b.startTick;
            s.end_tick = b.endTick;
            handlers.step(handlers.context, &s);
        });
    }
    // A song that sends nothing is not played.
    if (layout.records == 0 || (!handlers.tempo && !handlers.note)) return RQV_OK;
    const std::uint64_t endUs = summary.end_us;
    // As the export: a looping song up to the layout's last record, those
    // at the same moment from the pass after it left out by the count,
    // which also ends a loop in which no time passes.
    const std::uint64_t horizon = layout.loops ? layout.lastRecord.us : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most = layout.loops ? layout.records : std::numeric_limits<std::uint64_t>::max();
    OfflineStream stream;
    const int code = StartStream(stream, song, message);
    auto notes = std::make_unique<NoteTracker>(handlers);
    PlayedEvent e{};
    for (std::uint64_t count = 0; code == RQV_OK && count < most && NextOfflineEvent(stream, &e) && e.timeUs <= horizon;
         ++count) {
        const std::uint32_t type = EventType(e.eventWord);
        if (type == MEVT_SHORTMSG) notes->Message(EventParameter(e.eventWord), e.timeUs);
        if (type == MEVT_TEMPO && handlers.tempo) {
            rqv_tempo_change t{};
            t.struct_size = sizeof t;
            t.tempo = EventParameter(e.eventWord);
            t.time_us = e.timeUs;
            handlers.tempo(handlers.context, &t);
        }
        if (type == MEVT_LONGMSG && e.parameters && e.parameterBytes) {
            SplitLongMessage(
                e.parameters, e.parameterBytes, [&](std::uint32_t m) { notes->Message(m, e.timeUs); },
                [](const std::uint8_t*, std::uint32_t) {});
        }
    }
    EndOfflineStream(stream);
    if (code != RQV_OK) return code;
    notes->EndAll(endUs);
    return RQV_OK;
}

int WalkListedEvents(SongImage& song, std::uint32_t bufferSize, std::uint64_t maxUs,
                     int (*each)(void* context, const rqv_event* event), void* context, std::string* message) {
    if (int code = RefuseOverBudget(song, bufferSize, WalkRouteTimes(song, bufferSize), maxUs, message);
        code != RQV_OK) {
        return code;
    }
    // A song without a sound is not played: it sends nothing.
    if (!WalkSongRoute(song, bufferSize).sendsEvents) return RQV_OK;
    OfflineStream stream;
    const int code = StartStream(stream, song, message);
    PlayedEvent e{};
    while (code == RQV_OK && NextOfflineEvent(stream, &e) && e.timeUs <= maxUs) {
        rqv_event event{};
        event.struct_size = sizeof event;
        event.time_us = e.timeUs;
        event.delta_ticks = e.deltaTicks;
        event.event_word = e.eventWord;
        const bool bytes = (e.eventWord & MEVT_F_LONG) && e.parameters;
        event.parameters = bytes ? e.parameters : nullptr;
        event.parameter_bytes = bytes ? e.parameterBytes : 0;
        if (each(context, &event) != 0) break;
    }
    EndOfflineStream(stream);
    return code;
}
