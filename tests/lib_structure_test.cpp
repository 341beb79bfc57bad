// SPDX-License-Identifier: BSD-3-Clause
// librqv's song structure: the blocks and their links, the route through
// them, the tempo changes and notes on it, and the events walked one by
// one, with the sized structs read and written only as far as they fit.
#include "rqv/rqv.h"

#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// 96 ticks a quarter at 500000 us: 48 ticks are 250 ms.
constexpr std::uint64_t TICK48_US = 250000;

// Owns one open song for a test's scope. A constructor cannot use gtest's ASSERT forms, which
// return from the function, so a failed open is only recorded and the test body goes on.
struct Handle {
    rqv_song* song = nullptr;
    explicit Handle(const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    }
    ~Handle() { rqv_close(song); }
    // A copy would hold the same pointer, and both destructors would close it.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// An intro (block 1), a loop of blocks 2 and 3 (3 links back to 2), and
// block 4, never reached, whose link names block 9, which no block is.
// Block 2's link names block 4, later: not followed.
std::vector<std::uint8_t> LoopingSong() {
    // Block 1 lasts 48 ticks, 250 ms. Block 2 takes no time: its tempo halves the quarter, so
    // block 3's 48 ticks last 125 ms, and the note struck in block 2 is only ended in block 3. A
    // pass of the loop is therefore 125 ms, and each note spans two steps of the route.
    return BuildSong(96, {{1, 0, {NoteOn(0, 0, 60), NoteOff(48, 0, 60)}},
                          {2, 4, {Tempo(0, 250000), NoteOn(0, 1, 62, 90)}},
                          {3, 2, {NoteOff(48, 1, 62)}},
                          {4, 9, {NoteOn(0, 0, 70)}}});
}

// Copies of what the handlers were given, in the order of the calls, so that a test can look at
// them after the walk has returned.
struct Seen {
    std::vector<rqv_route> routes;
    std::vector<rqv_block> blocks;
    std::vector<rqv_route_step> steps;
    std::vector<rqv_tempo_change> tempos;
    std::vector<rqv_note> notes;
};

// Builds handlers that append to `seen`. The lambdas capture nothing, as they must to become C
// function pointers, so the target travels in `context`; `seen` has to outlive the walk.
rqv_walk_handlers AllHandlers(Seen* seen) {
    rqv_walk_handlers h{};
    // The library goes by this size to know which callbacks it may read; a size of 0 is refused,
    // as a test below checks.
    h.struct_size = sizeof h;
    h.context = seen;
    h.route = [](void* c, const rqv_route* r) { static_cast<Seen*>(c)->routes.push_back(*r); };
    h.block = [](void* c, const rqv_block* b) { static_cast<Seen*>(c)->blocks.push_back(*b); };
    h.step = [](void* c, const rqv_route_step* s) { static_cast<Seen*>(c)->steps.push_back(*s); };
    h.tempo = [](void* c, const rqv_tempo_change* t) { static_cast<Seen*>(c)->tempos.push_back(*t); };
    h.note = [](void* c, const rqv_note* n) { static_cast<Seen*>(c)->notes.push_back(*n); };
    return h;
}

using NoteRow = std::tuple<int, int, int, int, std::uint64_t, std::uint64_t>;  // channel, key, velocity, ended, us

// Tuples bring the comparison that the C struct lacks. The order of the calls is kept, so
// comparing rows checks the order in which notes are told as well.
std::vector<NoteRow> Rows(const std::vector<rqv_note>& notes) {
    std::vector<NoteRow> rows;
    for (const rqv_note& n : notes) rows.emplace_back(n.channel, n.key, n.velocity, n.ended, n.start_us, n.end_us);
    return rows;
}

}  // namespace

// Two passes make the route 1 + 2 * 2 = 5 steps. The test checks the summary first, then that a
// walk tells the same summary and the blocks, steps, tempo changes and notes behind it.
TEST(LibStructure, TellsTheBlocksTheirLinksAndTheRouteThroughThem) {
    Handle h(LoopingSong());
    rqv_route route{};
    route.struct_size = sizeof route;
    ASSERT_EQ(rqv_get_route(h.song, 2, &route), RQV_OK);
    EXPECT_EQ(route.loops, 1);
    EXPECT_EQ(route.start_tempo, 500000u);
    EXPECT_EQ(route.steps, 5u) << "the intro and two passes of two blocks";
    EXPECT_EQ(route.unreached_blocks, 1u);
    EXPECT_EQ(route.loop_start_us, TICK48_US);

    Seen seen;
    const rqv_walk_handlers handlers = AllHandlers(&seen);
    ASSERT_EQ(rqv_walk_route(h.song, 2, &handlers), RQV_OK);
    // The walk's route in brief comes first, and is rqv_get_route's.
    ASSERT_EQ(seen.routes.size(), 1u);
    // Compared field by field, since padding bytes within a struct need not be equal.
    auto fields = [](const rqv_route& r) {
        return std::make_tuple(r.struct_size, r.loops, r.start_tempo, r.steps, r.unreached_blocks, r.events,
                               r.loop_start_us, r.end_us);
    };
    EXPECT_EQ(fields(seen.routes[0]), fields(route));
    ASSERT_EQ(seen.blocks.size(), 4u);
    // Each row is index, id, link id, the index the link resolves to, and the index played next,
    // with -1 for none. Block 2 names id 4, which resolves to index 3, yet index 2 comes next
    // because a forward link is not followed; block 3's link back to id 2 gives index 1 in both
    // places. Id 9 resolves to nothing and no block follows, hence two times -1.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t>> blocks{
        {0, 1, 0, -1, 1}, {1, 2, 4, 3, 2}, {2, 3, 2, 1, 1}, {3, 4, 9, -1, -1}};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const rqv_block& b = seen.blocks[i];
        EXPECT_EQ(b.struct_size, sizeof(rqv_block));
        EXPECT_EQ(std::make_tuple(b.index, b.id, b.link_id, b.link_target, b.next), blocks[i]) << "block " << i;
    }
    // A pass of the loop: 48 ticks at the song's faster tempo.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>> steps{
        {0, 0, 0, TICK48_US},
        {1, 1, TICK48_US, TICK48_US},
        {2, 1, TICK48_US, TICK48_US + TICK48_US / 2},
        {1, 2, TICK48_US + TICK48_US / 2, TICK48_US + TICK48_US / 2},
        {2, 2, TICK48_US + TICK48_US / 2, 2 * TICK48_US}};
    // Fatal on a mismatch, because the loop below indexes `seen.steps` by the expected count.
    ASSERT_EQ(seen.steps.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const rqv_route_step& s = seen.steps[i];
        EXPECT_EQ(std::make_tuple(s.block, s.pass, s.start_us, s.end_us), steps[i]) << "step " << i;
    }
    // The route ends where its last step does: 250 ms of intro and two passes of 125 ms, 500000
    // us.
    EXPECT_EQ(route.end_us, seen.steps.back().end_us);
    ASSERT_EQ(seen.tempos.size(), 2u) << "once a pass";
    EXPECT_EQ(seen.tempos[0].tempo, 250000u);
    // The second pass meets the same tempo event again, at 250000 + 125000 = 375000 us, and it is
    // told again although the tempo does not change.
    EXPECT_EQ(seen.tempos[1].time_us, TICK48_US + TICK48_US / 2);
    EXPECT_EQ(Rows(seen.notes), (std::vector<NoteRow>{{0, 60, 100, 1, 0, TICK48_US},
                                                      {1, 62, 90, 1, TICK48_US, TICK48_US + TICK48_US / 2},
                                                      {1, 62, 90, 1, TICK48_US + TICK48_US / 2, 2 * TICK48_US}}));
}

TEST(LibStructure, NotesEndAsTheDeviceEndsThem) {
    // Nine strikes of one key: the ninth ends the oldest. A velocity-0
    // note-on ends a note; controller 123 ends its channel's; a note-on in
    // a long event counts; one still sounding lasts to the end.
    std::vector<TestEvent> events;
    // The first strike falls on tick 0 and the others on ticks 1 to 8, so the strike at tick 8 is
    // the one that ends the note of tick 0.
    for (int i = 0; i < 9; ++i) events.push_back(NoteOn(i == 0 ? 0 : 1, 0, 60));
    // At tick 9 nothing sounds on channel 2 yet, so this ends no note and must add no row.
    events.push_back(NoteOn(1, 2, 50, 0));
    events.push_back(NoteOn(0, 2, 50));
    events.push_back(NoteOn(1, 2, 50, 0));
    events.push_back(NoteOn(0, 3, 40));
    events.push_back(NoteOn(0, 3, 41));
    events.push_back(Short(1, 0xB3, 123, 0));
    events.push_back(Long(1, {0x94, 30, 77}));
    // Matches no sounding note and gives no row; its 48 ticks carry the song on to tick 60, so
    // that what still sounds has time left to last.
    events.push_back(NoteOff(48, 5, 1));
    Handle h(BuildSong(96, {{1, 0, events}}));
    Seen seen;
    const rqv_walk_handlers handlers = AllHandlers(&seen);
    ASSERT_EQ(rqv_walk_route(h.song, 1, &handlers), RQV_OK);
    rqv_route route{};
    route.struct_size = sizeof route;
    ASSERT_EQ(rqv_get_route(h.song, 1, &route), RQV_OK);
    ASSERT_GT(route.end_us, 0u);
    // Multiplies before dividing, so that only the final result is rounded down: tick 1 is 5208 us
    // and tick 8 is 41666 us.
    auto at = [&](std::uint64_t ticks) { return ticks * 500000 / 96; };
    // Notes come in the order in which they end, not in which they start. Those still sounding
    // follow after all of these, with `ended` 0 and the route's end as their time.
    std::vector<NoteRow> expected{{0, 60, 100, 1, 0, at(8)},
                                  {2, 50, 100, 1, at(9), at(10)},
                                  {3, 40, 100, 1, at(10), at(11)},
                                  {3, 41, 100, 1, at(10), at(11)}};
    for (int i = 1; i < 9; ++i) expected.emplace_back(0, 60, 100, 0, at(i), route.end_us);
    expected.emplace_back(4, 30, 77, 0, at(12), route.end_us);
    EXPECT_EQ(Rows(seen.notes), expected);
}

TEST(LibStructure, ReadsAndWritesOnlyWhatFitsInTheCallersStructs) {
    Handle h(LoopingSong());
    // A caller of an older header: its route ends before the events.
    rqv_route route{};
    // Marks placed beyond the size declared below. If the library wrote past that size, these
    // values would change.
    route.end_us = 12345;
    route.events = 777;
    route.struct_size = offsetof(rqv_route, events);
    ASSERT_EQ(rqv_get_route(h.song, 1, &route), RQV_OK);
    EXPECT_EQ(route.steps, 3u);
    EXPECT_EQ(route.events, 777u);
    EXPECT_EQ(route.end_us, 12345u);
    // The size stays what the caller declared; it is not replaced by the library's own.
    EXPECT_EQ(route.struct_size, offsetof(rqv_route, events));
    // Handlers that end before the note callback: no notes, though the
    // memory beyond holds one.
    Seen seen;
    rqv_walk_handlers handlers = AllHandlers(&seen);
    // The note callback is still set in memory, so only the declared size can keep it from being
    // called.
    handlers.struct_size = offsetof(rqv_walk_handlers, note);
    ASSERT_EQ(rqv_walk_route(h.song, 1, &handlers), RQV_OK);
    EXPECT_EQ(seen.blocks.size(), 4u);
    EXPECT_EQ(seen.tempos.size(), 1u);
    EXPECT_TRUE(seen.notes.empty());
}

TEST(LibStructure, RefusesBadArgumentsWithAMessageOfTheirOwn) {
    Handle h(LoopingSong());
    rqv_event* events = nullptr;
    std::size_t count = 0;
    // Provokes a failure first, so that the handle already holds a message that each later refusal
    // has to replace.
    ASSERT_EQ(rqv_get_events(h.song, RQV_NO_LIMIT, sizeof(rqv_event), &events, &count), RQV_ERROR_TOO_LONG);
    // Copied, because the calls below change the handle's message.
    const std::string before = rqv_last_message(h.song);
    rqv_route route{};
    route.struct_size = sizeof route;
    Seen seen;
    const rqv_walk_handlers handlers = AllHandlers(&seen);
    rqv_walk_handlers sizeless = handlers;
    sizeless.struct_size = 0;
    // Each refusal leaves a reason of its own, not the failure before.
    auto refusal = [&h](int code) { return std::make_pair(code, std::string(rqv_last_message(h.song))); };
    // The rows are evaluated in order, and within a row the library call runs before `refusal`
    // reads the message, so each row holds the message of its own call. The last column is a word
    // that this message must contain.
    const std::vector<std::tuple<const char*, std::pair<int, std::string>, const char*>> calls{
        {"route, 0 passes", refusal(rqv_get_route(h.song, 0, &route)), "passes"},
        {"route, 1001 passes", refusal(rqv_get_route(h.song, 1001, &route)), "passes"},
        {"route, no struct", refusal(rqv_get_route(h.song, 1, nullptr)), "rqv_route"},
        {"walk, 0 passes", refusal(rqv_walk_route(h.song, 0, &handlers)), "passes"},
        {"walk, no handlers", refusal(rqv_walk_route(h.song, 1, nullptr)), "rqv_walk_handlers"},
        {"walk, handlers of no size", refusal(rqv_walk_route(h.song, 1, &sizeless)), "rqv_walk_handlers"},
        {"events, no callback", refusal(rqv_walk_events(h.song, 1000, nullptr, nullptr)), "function"},
    };
    for (const auto& [what, answer, reason] : calls) {
        EXPECT_EQ(answer.first, RQV_ERROR_INVALID_ARGUMENT) << what;
        EXPECT_NE(answer.second, before) << what;
        EXPECT_NE(answer.second.find(reason), std::string::npos) << what << ": " << answer.second;
    }
    EXPECT_TRUE(seen.blocks.empty());
    EXPECT_EQ(rqv_get_route(nullptr, 1, &route), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_walk_route(nullptr, 1, &handlers), RQV_ERROR_INVALID_ARGUMENT);

    // A timebase the stream refuses, in a song that sends events.
    Handle bad(BuildSong(0, {{1, 0, {NoteOn(0, 0, 60), NoteOff(1, 0, 60)}}}));
    // The timebase is refused by the walk, not by the open: the handle above opens without an
    // error.
    EXPECT_EQ(rqv_walk_route(bad.song, 1, &handlers), RQV_ERROR_DEVICE);
    EXPECT_STREQ(rqv_last_message(bad.song), "the MIDI stream refuses the song's timebase of 0");
    EXPECT_EQ(rqv_walk_events(
                  bad.song, 1000, [](void*, const rqv_event*) { return 0; }, nullptr),
              RQV_ERROR_DEVICE);
}

namespace {

// What AddLine gathers. `stopAfter` of 0 never stops the walk, since the count is at least 1 when
// the two are compared.
struct Lines {
    std::string text;
    std::size_t count = 0, stopAfter = 0;
};

// Writes an event as rqv_get_events_text does, so both formats have to change together. The
// longest first part is 20 + 1 + 10 + 1 + 8 characters and the terminator, 41 bytes, within the
// buffer.
int AddLine(void* context, const rqv_event* e) {
    auto& l = *static_cast<Lines*>(context);
    char line[64];
    (void)std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e->time_us, e->delta_ticks,
                        e->event_word);
    l.text += line;
    if (e->parameters && e->parameter_bytes) {
        l.text += ' ';
        for (std::uint32_t i = 0; i < e->parameter_bytes; ++i) {
            (void)std::snprintf(line, sizeof line, "%02X", e->parameters[i]);
            l.text += line;
        }
    }
    l.text += '\n';
    // A value other than 0 tells the library to stop the walk.
    return ++l.count == l.stopAfter ? 1 : 0;
}

}  // namespace

TEST(LibStructure, WalkedEventsAreTheListingOneByOneAndEndlessUntilStopped) {
    Handle h(BuildSong(96, {{1, 0, {Long(0, {0xF0, 0x41, 0xF7}), NoteOn(0, 0, 60)}},
                            {2, 0, {Held(24), NoteOff(24, 0, 60)}},
                            {3, 2, {NoteOn(0, 1, 61), NoteOff(48, 1, 61)}}}));
    // Block 1 takes no time and the loop of blocks 2 and 3 lasts 96 ticks, 500 ms. The limits thus
    // fall on the start, 100 ms into the second pass, and after ten passes.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{600000}, std::uint64_t{5000000}}) {
        char* text = nullptr;
        ASSERT_EQ(rqv_get_events_text(h.song, limit, &text, nullptr), RQV_OK);
        Lines walked;
        EXPECT_EQ(rqv_walk_events(h.song, limit, AddLine, &walked), RQV_OK);
        EXPECT_EQ(walked.text, text) << limit;
        rqv_free(text);
    }
    // Without a limit the loop goes on until the callback stops it.
    Lines endless;
    endless.stopAfter = 10000;
    // A stop asked for by the callback is a success, not an error.
    EXPECT_EQ(rqv_walk_events(h.song, RQV_NO_LIMIT, AddLine, &endless), RQV_OK);
    EXPECT_EQ(endless.count, 10000u);
}

TEST(LibStructure, MoreWorkThanTheBudgetIsRefusedBeforeAnyHandler) {
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_file(RQV_SOURCE_DIR "/tests/fuzz/corpus/song/found-microsecond-tempo-loop.rqv", &song, nullptr),
              RQV_OK);
    Seen seen;
    const rqv_walk_handlers handlers = AllHandlers(&seen);
    EXPECT_EQ(rqv_walk_route(song, 1, &handlers), RQV_ERROR_TOO_LONG);
    // `rfind` with position 0 looks only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(std::string(rqv_last_message(song)).rfind("too much work: ", 0), 0u) << rqv_last_message(song);
    EXPECT_TRUE(seen.routes.empty() && seen.blocks.empty() && seen.steps.empty());
    Lines walked;
    EXPECT_EQ(rqv_walk_events(song, 20'000'000, AddLine, &walked), RQV_ERROR_TOO_LONG);
    // The refusal comes before the first event, so a caller is not left with part of a listing.
    EXPECT_EQ(walked.count, 0u);
    rqv_close(song);
}
