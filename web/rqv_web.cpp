// SPDX-License-Identifier: BSD-3-Clause
// The page's way into librqv: a few flat functions over the public C API,
// so that the JavaScript side reads numbers and bytes, never the layout of
// the library's structs, and follows the header as it grows.
#include "rqv/rqv.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

void PutU32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// Events as one block: a uint32 count, then for each a double time in
// microseconds, the uint32 event word, the uint32 number of parameter bytes
// and the bytes, padded to 8. NULL when there is no memory.
unsigned char* PackEvents(const rqv_event* events, size_t count) {
    size_t bytes = 8;
    for (size_t i = 0; i < count; ++i) bytes += 16 + (events[i].parameter_bytes + 7u) / 8u * 8u;
    auto* out = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (!out) return nullptr;
    PutU32(out, static_cast<std::uint32_t>(count));
    unsigned char* at = out + 8;
    for (size_t i = 0; i < count; ++i) {
        const double time = double(events[i].time_us);
        std::memcpy(at, &time, sizeof time);
        PutU32(at + 8, events[i].event_word);
        PutU32(at + 12, events[i].parameter_bytes);
        if (events[i].parameter_bytes) std::memcpy(at + 16, events[i].parameters, events[i].parameter_bytes);
        at += 16 + (events[i].parameter_bytes + 7u) / 8u * 8u;
    }
    return out;
}

// What rqv_walk_route hands, gathered by kind as numbers for the page.
struct Walked {
    rqv_route route{};
    std::vector<double> blocks, steps, tempos, notes;
    bool outOfMemory = false;
};

// The callbacks run inside the library: a failed allocation is noted, not
// thrown through it.
void Keep(void* context, std::vector<double> Walked::*list, std::initializer_list<double> values) {
    auto& walked = *static_cast<Walked*>(context);
    if (walked.outOfMemory) return;
    try {
        (walked.*list).insert((walked.*list).end(), values);
    } catch (const std::bad_alloc&) {
        walked.outOfMemory = true;
    }
}

void KeepRoute(void* context, const rqv_route* route) { static_cast<Walked*>(context)->route = *route; }

void KeepBlock(void* context, const rqv_block* b) {
    Keep(context, &Walked::blocks, {double(b->id), double(b->link_id), double(b->link_target), double(b->next)});
}

void KeepStep(void* context, const rqv_route_step* s) {
    Keep(context, &Walked::steps, {double(s->block), double(s->pass), double(s->start_us), double(s->end_us)});
}

void KeepTempo(void* context, const rqv_tempo_change* t) {
    Keep(context, &Walked::tempos, {double(t->tempo), double(t->time_us)});
}

void KeepNote(void* context, const rqv_note* n) {
    Keep(context, &Walked::notes,
         {double(n->channel), double(n->key), double(n->velocity), double(n->start_us), double(n->end_us)});
}

}  // namespace

extern "C" {

// Opens `size` bytes; *code receives the library's answer. NULL on failure.
EMSCRIPTEN_KEEPALIVE rqv_song* rqvweb_open(const void* data, size_t size, int* code) {
    rqv_song* song = nullptr;
    *code = rqv_open_memory(data, size, &song, nullptr);
    return song;
}

// The catalogue's game, title and type into out[3] (NULL where it knows
// none), as the library gives them, valid as long as the handle. The
// library's code.
EMSCRIPTEN_KEEPALIVE int rqvweb_names(rqv_song* song, const char** out) {
    rqv_info info{};
    info.struct_size = sizeof info;
    const int code = rqv_get_info(song, &info);
    out[0] = info.game;
    out[1] = info.title;
    out[2] = info.type;
    return code;
}

// The numbers of rqv_info into out[8]: size, crc32, timebase, total_ms,
// blocks, loops, loop_start_us, loop_length_us. The library's code.
EMSCRIPTEN_KEEPALIVE int rqvweb_facts(rqv_song* song, double* out) {
    rqv_info info{};
    info.struct_size = sizeof info;
    const int code = rqv_get_info(song, &info);
    if (code != RQV_OK) return code;
    const double facts[8] = {double(info.size),          double(info.crc32),         double(info.timebase),
                             double(info.total_ms),      double(info.blocks),        double(info.loops),
                             double(info.loop_start_us), double(info.loop_length_us)};
    std::memcpy(out, facts, sizeof facts);
    return RQV_OK;
}

// The frames of a rendering with these settings (set on the handle) into
// out[2]: exactly, and at most (rqv_render_length). The library's code.
EMSCRIPTEN_KEEPALIVE int rqvweb_render_length(rqv_song* song, uint32_t rate, uint32_t loops, double fade_seconds,
                                              double* out) {
    uint64_t frames = 0;
    uint64_t at_most = 0;
    int code = rqv_set_sample_rate(song, rate);
    if (code == RQV_OK) code = rqv_set_loops(song, loops);
    if (code == RQV_OK) code = rqv_set_fade(song, fade_seconds);
    if (code == RQV_OK) code = rqv_render_length(song, &frames, &at_most);
    out[0] = double(frames);
    out[1] = double(at_most);
    return code;
}

// The events up to `max_us` (negative: all of a song that ends) as a
// block (PackEvents). NULL with *code set on failure. Free with rqv_free.
EMSCRIPTEN_KEEPALIVE unsigned char* rqvweb_events(rqv_song* song, double max_us, int* code) {
    rqv_event* events = nullptr;
    size_t count = 0;
    const uint64_t limit = max_us < 0 ? RQV_NO_LIMIT : uint64_t(max_us);
    *code = rqv_get_events(song, limit, sizeof(rqv_event), &events, &count);
    if (*code != RQV_OK) return nullptr;
    unsigned char* out = PackEvents(events, count);
    rqv_free(events);
    if (!out) *code = RQV_ERROR_OUT_OF_MEMORY;
    return out;
}

// The library's event stream: started with a loop count (0: for ever) and
// a fade, read up to a time, sought. The reads answer a block as
// rqvweb_events, of every event up to `until_us`.
EMSCRIPTEN_KEEPALIVE int rqvweb_stream_start(rqv_song* song, uint32_t loops, double fade_seconds) {
    return rqv_events_start(song, loops ? loops : RQV_LOOPS_FOREVER, fade_seconds);
}

EMSCRIPTEN_KEEPALIVE int rqvweb_stream_seek(rqv_song* song, double us) { return rqv_events_seek(song, uint64_t(us)); }

EMSCRIPTEN_KEEPALIVE int rqvweb_stream_ended(rqv_song* song) { return rqv_events_ended(song); }

EMSCRIPTEN_KEEPALIVE unsigned char* rqvweb_stream_read(rqv_song* song, double until_us, int* code) {
    constexpr size_t BATCH = 1024;
    std::vector<rqv_event> all;
    std::vector<std::vector<std::uint8_t>> bytes;
    rqv_event batch[BATCH];
    for (;;) {
        size_t count = 0;
        *code = rqv_events_read(song, uint64_t(until_us), sizeof(rqv_event), batch, BATCH, &count);
        if (*code != RQV_OK) return nullptr;
        // A long event's bytes last only until the next read: kept here.
        for (size_t i = 0; i < count; ++i) {
            bytes.emplace_back(batch[i].parameters, batch[i].parameters + batch[i].parameter_bytes);
            all.push_back(batch[i]);
        }
        if (count < BATCH) break;
    }
    for (size_t i = 0; i < all.size(); ++i) all[i].parameters = bytes[i].data();
    unsigned char* out = PackEvents(all.data(), all.size());
    if (!out) *code = RQV_ERROR_OUT_OF_MEMORY;
    return out;
}

// The song's structure over the intro and `passes` passes (rqv_walk_route)
// as doubles: loops, start_tempo, unreached_blocks, loop_start_us, end_us,
// then the counts of blocks, steps, tempo changes and notes, then the
// blocks (id, link_id, link_target, next), the steps (block, pass,
// start_us, end_us), the tempo changes (tempo, time_us) and the notes
// (channel, key, velocity, start_us, end_us). NULL with *code set on
// failure. Free with free.
EMSCRIPTEN_KEEPALIVE double* rqvweb_structure(rqv_song* song, uint32_t passes, int* code) {
    Walked walked;
    rqv_walk_handlers handlers{};
    handlers.struct_size = sizeof handlers;
    handlers.context = &walked;
    handlers.route = KeepRoute;
    handlers.block = KeepBlock;
    handlers.step = KeepStep;
    handlers.tempo = KeepTempo;
    handlers.note = KeepNote;
    walked.route.struct_size = sizeof walked.route;
    *code = rqv_walk_route(song, passes, &handlers);
    if (*code == RQV_OK && walked.outOfMemory) *code = RQV_ERROR_OUT_OF_MEMORY;
    if (*code != RQV_OK) return nullptr;
    const rqv_route& r = walked.route;
    const double head[9] = {double(r.loops),
                            double(r.start_tempo),
                            double(r.unreached_blocks),
                            double(r.loop_start_us),
                            double(r.end_us),
                            double(walked.blocks.size() / 4),
                            double(walked.steps.size() / 4),
                            double(walked.tempos.size() / 2),
                            double(walked.notes.size() / 5)};
    const size_t count = 9 + walked.blocks.size() + walked.steps.size() + walked.tempos.size() + walked.notes.size();
    auto* out = static_cast<double*>(std::malloc(count * sizeof(double)));
    if (!out) {
        *code = RQV_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    double* at = out;
    std::memcpy(at, head, sizeof head);
    at += 9;
    for (const auto* list : {&walked.blocks, &walked.steps, &walked.tempos, &walked.notes}) {
        if (!list->empty()) std::memcpy(at, list->data(), list->size() * sizeof(double));
        at += list->size();
    }
    return out;
}

// The Standard MIDI File of rqv_export_midi; *size its length, *code the
// library's answer. Free with rqv_free.
EMSCRIPTEN_KEEPALIVE uint8_t* rqvweb_export_midi(rqv_song* song, uint32_t loops, double* size, int* code) {
    uint8_t* data = nullptr;
    size_t length = 0;
    *code = rqv_export_midi(song, loops, &data, &length);
    *size = double(length);
    return data;
}

}  // extern "C"
