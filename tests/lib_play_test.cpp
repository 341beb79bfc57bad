// SPDX-License-Identifier: BSD-3-Clause
// librqv as a player uses it: seeks that sound (the notes at the target
// struck again), endless play and changes of loops and fade while it
// plays, a fade-out from here, and the events read as a stream.
#include "rqv/rqv.h"

#include "base/stream_events.h"
#include "forms/midi_file.h"
#include "lib/export_limit.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr std::uint64_t RATE = 44100;

// An intro of half a second, then a loop of one second.
std::vector<std::uint8_t> LoopingSong() {
    std::vector<TestEvent> intro{Short(0, 0xC0, 0), Short(0, 0xB0, 7, 100),
                                 Long(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), NoteOn(0, 0, 60), NoteOff(96, 0, 60)};
    std::vector<TestEvent> loop;
    for (std::uint32_t i = 0; i < 4; ++i) {
        loop.push_back(NoteOn(0, 0, 64 + i));
        loop.push_back(NoteOff(48, 0, 64 + i));
    }
    return BuildSong(96, {{1, 0, intro}, {2, 0, {Short(0, 0xC0, 10)}}, {3, 2, loop}});
}

struct Handle {
    rqv_song* song = nullptr;
    explicit Handle(const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    }
    ~Handle() { rqv_close(song); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- Events as a stream (no synthesizer needed) --------------------------

struct Event {
    std::uint64_t timeUs;
    std::uint32_t delta;
    std::uint32_t word;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Event& o) const {
        return timeUs == o.timeUs && delta == o.delta && word == o.word && bytes == o.bytes;
    }
};

std::vector<Event> Listed(rqv_song* song, std::uint64_t maxUs) {
    rqv_event* events = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(rqv_get_events(song, maxUs, sizeof(rqv_event), &events, &count), RQV_OK) << rqv_last_message(song);
    std::vector<Event> list;
    for (std::size_t i = 0; i < count; ++i) {
        const rqv_event& e = events[i];
        list.push_back(
            {e.time_us, e.delta_ticks, e.event_word,
             std::vector<std::uint8_t>(e.parameters, e.parameters + (e.parameters ? e.parameter_bytes : 0))});
    }
    rqv_free(events);
    return list;
}

// The cursor read up to `untilUs` in steps of `stepUs`, `max` at a time;
// the position is checked after every read.
std::vector<Event> ReadCursor(rqv_song* song, std::uint64_t fromUs, std::uint64_t untilUs, std::uint64_t stepUs,
                              std::size_t max) {
    std::vector<Event> got;
    std::vector<rqv_event> buffer(max);
    for (std::uint64_t until = fromUs;; until = std::min(until + stepUs, untilUs)) {
        std::size_t count = max;
        while (count == max) {
            EXPECT_EQ(rqv_events_read(song, until, sizeof(rqv_event), buffer.data(), max, &count), RQV_OK);
            for (std::size_t i = 0; i < count; ++i) {
                const rqv_event& e = buffer[i];
                EXPECT_LE(e.time_us, until);
                got.push_back(
                    {e.time_us, e.delta_ticks, e.event_word,
                     std::vector<std::uint8_t>(e.parameters, e.parameters + (e.parameters ? e.parameter_bytes : 0))});
            }
            if (count == max && count > 0) {
                EXPECT_EQ(rqv_events_position(song), got.back().timeUs);
            }
        }
        if (!rqv_events_ended(song)) {
            EXPECT_EQ(rqv_events_position(song), until) << "all up to there was given";
        }
        if (until == untilUs) break;
    }
    return got;
}

bool IsStopMessage(const Event& e) {
    const std::uint32_t m = e.word & 0xFFFFFFu;
    return EventType(e.word) == MEVT_SHORTMSG && e.delta == 0 &&
           ((m & 0xF0u) == 0x80u || (m & 0xFFF0u) == 0x40B0u || (m & 0xFFF0u) == 0x7BB0u);
}

TEST(LibEventStream, GivesTheListedEventsInAnyPiecesThenTheStop) {
    Handle h(LoopingSong());
    // Two passes and a fade of half a second: the plan ends at 3 s.
    ASSERT_EQ(rqv_events_start(h.song, 2, 0.5), RQV_OK);
    const std::vector<Event> listed = Listed(h.song, 3'000'000);
    for (const auto& [step, max] :
         {std::pair<std::uint64_t, std::size_t>{1'000'000'000, 10'000}, {7'777, 1}, {250'000, 3}}) {
        ASSERT_EQ(rqv_events_start(h.song, 2, 0.5), RQV_OK);
        const std::vector<Event> got = ReadCursor(h.song, 0, 10'000'000, step, max);
        ASSERT_GE(got.size(), listed.size());
        EXPECT_EQ(std::vector<Event>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(listed.size())), listed)
            << "step " << step << ", " << max << " a read";
        // Then the player's stop at the plan's end: the note-offs and each
        // channel's sustain off and all notes off.
        // The third pass's third note (66) has begun at the end.
        ASSERT_EQ(got.size() - listed.size(), 33u);
        EXPECT_EQ(got[listed.size()].word & 0xFFFFFFu, 0x4280u);
        for (std::size_t i = listed.size(); i < got.size(); ++i) {
            EXPECT_EQ(got[i].timeUs, 3'000'000u);
            EXPECT_TRUE(IsStopMessage(got[i])) << std::hex << got[i].word;
        }
        EXPECT_EQ(rqv_events_ended(h.song), 1);
        EXPECT_EQ(rqv_events_position(h.song), 3'000'000u) << "the position stays at the end";
    }
    // For ever: an hour on it still gives each pass.
    ASSERT_EQ(rqv_events_start(h.song, RQV_LOOPS_FOREVER, 0), RQV_OK);
    const std::vector<Event> hour = ReadCursor(h.song, 0, 3'600'000'000, 60'000'000, 4096);
    EXPECT_EQ(rqv_events_ended(h.song), 0);
    EXPECT_EQ(rqv_events_position(h.song), 3'600'000'000u);
    const std::vector<Event> listedHour = Listed(h.song, 3'600'000'000);
    EXPECT_EQ(hour, listedHour);
    EXPECT_GT(hour.size(), 3600u * 8);
}

TEST(LibEventStream, ASeekSendsTheResetAndTheStateThereThenTheEventsAfter) {
    Handle h(LoopingSong());
    ASSERT_EQ(rqv_events_start(h.song, RQV_LOOPS_FOREVER, 0), RQV_OK);
    // 2.3 s is in the second pass, a note of the loop sounding.
    const std::uint64_t target = 2'300'000;
    ASSERT_EQ(rqv_events_seek(h.song, target), RQV_OK);
    EXPECT_EQ(rqv_events_position(h.song), target);
    const std::vector<Event> got = ReadCursor(h.song, target, 6'000'000, 100'000, 64);
    const std::vector<Event> listed = Listed(h.song, 6'000'000);
    std::size_t at = 0;
    // The reset: 15 messages a channel.
    for (; at < std::size_t{16} * 15; ++at) {
        ASSERT_LT(at, got.size());
        EXPECT_EQ(got[at].timeUs, target);
        EXPECT_NE(got[at].word & 0xF0u, 0x90u);
    }
    // Then the state at once, with the note sounding at the target.
    std::vector<std::uint32_t> notes;
    for (; at < got.size() && got[at].timeUs == target; ++at) {
        if ((got[at].word & 0xF0u) == 0x90u) notes.push_back(got[at].word & 0xFFFFu);
    }
    // 2.3 s: the loop began at 0.5 s and again at 1.5 s; its notes last a
    // quarter of a second each: the fourth sounds (67, 0x43).
    EXPECT_EQ(notes, std::vector<std::uint32_t>{0x4390u});
    // Then the song's events after the target, at their times.
    std::vector<Event> after;
    for (const Event& e : listed) {
        if (e.timeUs > target) after.push_back(e);
    }
    ASSERT_GE(got.size() - at, after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(got[at + i].word, after[i].word) << i;
        EXPECT_NEAR(static_cast<double>(got[at + i].timeUs), static_cast<double>(after[i].timeUs), 2700) << i;
    }
    // A seek to the start is a seek too: the reset, then the song's
    // events from its start (a front end's restart resets the device).
    ASSERT_EQ(rqv_events_seek(h.song, 0), RQV_OK);
    const std::vector<Event> restarted = ReadCursor(h.song, 0, 3'000'000, 100'000, 64);
    const std::vector<Event> fromStart = Listed(h.song, 3'000'000);
    ASSERT_EQ(restarted.size(), std::size_t{16} * 15 + fromStart.size());
    constexpr std::size_t RESET_PER_CHANNEL = 15;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        const std::size_t first = std::size_t{ch} * RESET_PER_CHANNEL;
        EXPECT_EQ(restarted[first].word, 0xB0u | ch | (120u << 8)) << ch;
        EXPECT_EQ(restarted[first + 1].word, 0xB0u | ch | (121u << 8)) << ch;
    }
    for (std::size_t i = 0; i < fromStart.size(); ++i) {
        EXPECT_EQ(restarted[16 * RESET_PER_CHANNEL + i].word, fromStart[i].word) << i;
    }
    // Past the end of a plan: the end alone.
    ASSERT_EQ(rqv_events_start(h.song, 1, 0), RQV_OK);
    ASSERT_EQ(rqv_events_seek(h.song, 60'000'000), RQV_OK);
    std::vector<rqv_event> buffer(8);
    std::size_t count = 1;
    EXPECT_EQ(rqv_events_read(h.song, UINT64_MAX, sizeof(rqv_event), buffer.data(), buffer.size(), &count), RQV_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rqv_events_ended(h.song), 1);
}

// A newer caller's larger events: the same events at its stride, its
// own fields beyond ours left as they were.
TEST(LibEventStream, FillsACallersLargerEvents) {
    struct LargerEvent {
        rqv_event known;
        std::uint64_t newer;
    };
    Handle h(LoopingSong());
    ASSERT_EQ(rqv_events_start(h.song, 2, 0.5), RQV_OK);
    const std::vector<Event> listed = ReadCursor(h.song, 0, 10'000'000, 10'000'000, 4096);
    ASSERT_EQ(rqv_events_start(h.song, 2, 0.5), RQV_OK);
    std::vector<LargerEvent> larger(listed.size() + 1);
    for (LargerEvent& e : larger) e.newer = 0x1234;
    std::size_t count = 0;
    ASSERT_EQ(rqv_events_read(h.song, 10'000'000, sizeof(LargerEvent), &larger[0].known, larger.size(), &count),
              RQV_OK);
    ASSERT_EQ(count, listed.size());
    for (std::size_t i = 0; i < count; ++i) {
        const rqv_event& e = larger[i].known;
        EXPECT_EQ(e.struct_size, sizeof(LargerEvent));
        EXPECT_EQ(
            Event({e.time_us, e.delta_ticks, e.event_word,
                   std::vector<std::uint8_t>(e.parameters, e.parameters + (e.parameters ? e.parameter_bytes : 0))}),
            listed[i])
            << i;
        EXPECT_EQ(larger[i].newer, 0x1234u);
    }
}

TEST(LibEventStream, RefusesWhatItCannotDo) {
    Handle h(LoopingSong());
    rqv_event e{};
    std::size_t count = 0;
    EXPECT_EQ(rqv_events_read(h.song, 10, sizeof(rqv_event), &e, 1, &count), RQV_ERROR_NOT_RENDERING);
    EXPECT_NE(std::string(rqv_last_message(h.song)), "");
    EXPECT_EQ(rqv_events_seek(h.song, 10), RQV_ERROR_NOT_RENDERING);
    EXPECT_EQ(rqv_events_start(h.song, 0, 1), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_events_start(h.song, 1001, 1), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_events_start(h.song, 2, -1), RQV_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(rqv_events_start(h.song, 2, 1), RQV_OK);
    EXPECT_EQ(rqv_events_read(h.song, 10, sizeof(rqv_event), nullptr, 1, &count), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_events_read(h.song, 10, sizeof(rqv_event), &e, 1, nullptr), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_events_read(h.song, 10, sizeof(rqv_event) - 8, &e, 1, &count), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(rqv_last_message(h.song)).find("event size"), std::string::npos);
    Handle badTimebase(BuildSong(0, {{1, 0, {NoteOn(0, 0, 60)}}}));
    EXPECT_EQ(rqv_events_start(badTimebase.song, 2, 1), RQV_ERROR_DEVICE);
    EXPECT_NE(std::string(rqv_last_message(badTimebase.song)).find("timebase"), std::string::npos);
}

// --- The work budget and promises of the header -----------------------------

// A loop of a tenth of a microsecond a pass: a note-on, then 10 ticks
// later a tempo of 1 us a quarter, linking back.
std::vector<std::uint8_t> TinyPassSong() { return BuildSong(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {Tempo(10, 1)}}}); }

// After 10 s a loop of a tempo of 0 then 1 us a quarter: some 190 events
// a microsecond.
std::vector<std::uint8_t> DenseLoopSong() {
    return BuildSong(96,
                     {{1, 0, {NoteOn(0, 0, 60), NoteOff(1920, 0, 60)}}, {2, 0, {Tempo(1, 0)}}, {3, 2, {Tempo(1, 1)}}});
}

bool SaysTooMuchWork(rqv_song* song) {
    return std::string(rqv_last_message(song)).find("too much work: the song sends") != std::string::npos;
}

TEST(LibWorkBudget, EveryFormRefusesASongThatAsksEndlessWork) {
    const std::vector<std::uint8_t> tiny = TinyPassSong();
    EXPECT_EQ(tiny.size(), 76u);
    for (const auto& bytes : {tiny, DenseLoopSong()}) {
        Handle h(bytes);
        rqv_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(rqv_get_info(h.song, &info), RQV_OK);
        ASSERT_EQ(info.loops, 1);
        EXPECT_EQ(rqv_render_length(h.song, nullptr, nullptr), RQV_ERROR_TOO_LONG);
        EXPECT_TRUE(SaysTooMuchWork(h.song)) << rqv_last_message(h.song);
        EXPECT_EQ(rqv_render_start(h.song), RQV_ERROR_TOO_LONG);
        EXPECT_TRUE(SaysTooMuchWork(h.song)) << rqv_last_message(h.song);
        ASSERT_EQ(rqv_set_loops(h.song, RQV_LOOPS_FOREVER), RQV_OK);
        EXPECT_EQ(rqv_render_start(h.song), RQV_ERROR_TOO_LONG);
        rqv_event* events = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(rqv_get_events(h.song, 20'000'000, sizeof(rqv_event), &events, &count), RQV_ERROR_TOO_LONG);
        EXPECT_TRUE(SaysTooMuchWork(h.song)) << rqv_last_message(h.song);
        std::uint8_t* smf = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(rqv_export_midi(h.song, 1, &smf, &size), RQV_ERROR_TOO_LONG);
        EXPECT_TRUE(SaysTooMuchWork(h.song)) << rqv_last_message(h.song);
        EXPECT_EQ(rqv_events_start(h.song, RQV_LOOPS_FOREVER, 0), RQV_ERROR_TOO_LONG);
        EXPECT_TRUE(SaysTooMuchWork(h.song)) << rqv_last_message(h.song);
    }
    // The demo songs are far inside it, in every form.
    for (const char* name : {"DEMO01", "DEMO02", "DEMO03", "DEMO04", "DEMO05"}) {
        Handle h(FileBytes(std::string(RQV_SOURCE_DIR) + "/songs/" + name + ".RQV"));
        ASSERT_EQ(rqv_set_loops(h.song, 1000), RQV_OK);
        ASSERT_EQ(rqv_set_fade(h.song, 3600), RQV_OK);
        EXPECT_EQ(rqv_render_length(h.song, nullptr, nullptr), RQV_OK) << name << ": " << rqv_last_message(h.song);
        EXPECT_EQ(rqv_events_start(h.song, RQV_LOOPS_FOREVER, 0), RQV_OK) << name;
        std::uint8_t* smf = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(rqv_export_midi(h.song, 1000, &smf, &size), RQV_OK) << name << ": " << rqv_last_message(h.song);
        rqv_free(smf);
    }
}

TEST(LibPromises, AnExportOfUpTo1000LoopsIsMade) {
    Handle h(LoopingSong());
    std::uint8_t* smf = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(rqv_export_midi(h.song, 1000, &smf, &size), RQV_OK) << rqv_last_message(h.song);
    EXPECT_GT(size, 1000u * 8 * 4) << "a thousand passes of eight notes";
    EXPECT_EQ(std::memcmp(smf, "MThd", 4), 0);
    rqv_free(smf);
    EXPECT_EQ(rqv_export_midi(h.song, 1001, &smf, &size), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(smf, nullptr);
    EXPECT_EQ(rqv_export_midi(h.song, 0, &smf, &size), RQV_ERROR_INVALID_ARGUMENT);
}

TEST(LibPromises, TheExportsLimitHoldsForTheWholeFile) {
    Handle h(LoopingSong());
    std::uint8_t* smf = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(rqv_export_midi(h.song, 3, &smf, &size), RQV_OK);
    rqv_free(smf);
    const std::size_t whole = size;
    // Exactly the limit, headers included, is written; a byte less is refused.
    SetMidiExportLimit(whole);
    EXPECT_EQ(rqv_export_midi(h.song, 3, &smf, &size), RQV_OK);
    EXPECT_EQ(size, whole);
    rqv_free(smf);
    SetMidiExportLimit(whole - 1);
    EXPECT_EQ(rqv_export_midi(h.song, 3, &smf, &size), RQV_ERROR_TOO_LONG);
    EXPECT_EQ(smf, nullptr);
    EXPECT_NE(std::string(rqv_last_message(h.song)).find("at most " + std::to_string(whole - 1)), std::string::npos)
        << rqv_last_message(h.song);
    SetMidiExportLimit(MIDI_FILE_MAX_BYTES);
}

TEST(LibPromises, EventsOfALoopingSongWithoutALimitAreRefusedAtOnce) {
    // The dense song would give 16 million events within a tenth of a
    // second of its loop: the refusal comes before any is walked.
    for (const auto& bytes : {LoopingSong(), DenseLoopSong()}) {
        Handle h(bytes);
        rqv_event* events = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(rqv_get_events(h.song, RQV_NO_LIMIT, sizeof(rqv_event), &events, &count), RQV_ERROR_TOO_LONG);
        EXPECT_STREQ(rqv_last_message(h.song), "the song loops for ever: its events need a limit in time");
        EXPECT_EQ(events, nullptr);
        EXPECT_EQ(count, 0u);
    }
}

#if RQV_LIB_RENDERS

class LibPlaying : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    }
};

// The test's font, `loops` and `fade` on the handle, then its start.
int StartWith(rqv_song* song, std::uint32_t loops, double fade) {
    EXPECT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
    EXPECT_EQ(rqv_set_loops(song, loops), RQV_OK);
    EXPECT_EQ(rqv_set_fade(song, fade), RQV_OK);
    return rqv_render_start(song);
}

// Up to `frames` frames (fewer at the end), in reads of `piece`.
std::vector<float> Read(rqv_song* song, std::uint64_t frames, std::size_t piece = 4096) {
    std::vector<float> all, buffer(piece * 2);
    while (all.size() / 2 < frames) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, frames - all.size() / 2));
        const std::int64_t got = rqv_render_read_float(song, buffer.data(), want);
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + got * 2);
    }
    return all;
}

std::vector<float> ReadToEnd(rqv_song* song) { return Read(song, UINT64_MAX); }

// The RMS of each 50 ms window.
std::vector<double> Envelope(const std::vector<float>& samples, std::size_t from) {
    constexpr std::size_t WINDOW = RATE / 20;
    std::vector<double> envelope;
    for (std::size_t at = from; at + WINDOW <= samples.size() / 2; at += WINDOW) {
        double sum = 0;
        for (std::size_t i = 2 * at; i < 2 * (at + WINDOW); ++i) sum += static_cast<double>(samples[i]) * samples[i];
        envelope.push_back(std::sqrt(sum / (2 * WINDOW)));
    }
    return envelope;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

// A loop that plays for ever with no note in it: a seek looks for the
// song's first note only up to its target, so it ends (the fuzzer found
// it walking for ever).
TEST_F(LibPlaying, ASeekIntoALoopWithoutANoteEnds) {
    const std::uint8_t bytes[] = {0x57, 0x52, 0x51, 0x56, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x00,
                                  0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x2B, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0x21, 0x40, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_memory(bytes, sizeof bytes, &song, nullptr), RQV_OK);
    ASSERT_EQ(StartWith(song, 2, 1), RQV_OK);
    std::uint64_t frames = 0;
    ASSERT_EQ(rqv_render_length(song, &frames, nullptr), RQV_OK);
    EXPECT_EQ(rqv_render_seek(song, frames / 2), RQV_OK);
    EXPECT_EQ(rqv_render_position(song), frames / 2);
    rqv_close(song);
}

// After a seek to t the output sounds as the rendering from the start
// does from t: the 50 ms envelopes of two seconds from t agree from the
// first window.
TEST_F(LibPlaying, ASeekSoundsAsTheRenderingFromTheStartDoesThere) {
    constexpr std::uint64_t SPAN = 2 * RATE;
    for (const char* name : {"DEMO01", "DEMO02", "DEMO03", "DEMO04", "DEMO05"}) {
        const std::vector<std::uint8_t> bytes = FileBytes(std::string(RQV_SOURCE_DIR) + "/songs/" + name + ".RQV");
        Handle h(bytes);
        ASSERT_EQ(StartWith(h.song, 2, 8), RQV_OK) << rqv_last_message(h.song);
        std::uint64_t length = 0;
        ASSERT_EQ(rqv_render_length(h.song, &length, nullptr), RQV_OK);
        const std::vector<float> fromStart = Read(h.song, 32 * RATE);
        for (std::uint64_t seconds : {5u, 12u, 30u}) {
            const std::uint64_t target = seconds * RATE;
            if (target + SPAN > length) continue;
            ASSERT_EQ(rqv_render_seek_ms(h.song, seconds * 1000), RQV_OK);
            EXPECT_EQ(rqv_render_position(h.song), target);
            const std::vector<float> afterSeek = Read(h.song, SPAN);
            ASSERT_EQ(afterSeek.size() / 2, SPAN);
            const std::vector<float> cut(fromStart.begin() + static_cast<std::ptrdiff_t>(2 * target),
                                         fromStart.begin() + static_cast<std::ptrdiff_t>(2 * (target + SPAN)));
            const double r = Correlation(Envelope(cut, 0), Envelope(afterSeek, 0));
            EXPECT_GE(r, 0.95) << name << " at " << seconds << " s";
            RecordProperty(std::string(name) + "_" + std::to_string(seconds) + "s", std::to_string(r));
        }
    }
}

TEST_F(LibPlaying, PlaysForEverAndTellsTheLengthUnknown) {
    Handle h(LoopingSong());
    ASSERT_EQ(rqv_set_loops(h.song, RQV_LOOPS_FOREVER), RQV_OK);
    EXPECT_EQ(rqv_get_loops(h.song), RQV_LOOPS_FOREVER);
    std::uint64_t frames = 0, most = 0;
    ASSERT_EQ(rqv_render_length(h.song, &frames, &most), RQV_OK);
    EXPECT_EQ(frames, RQV_LENGTH_UNKNOWN);
    EXPECT_EQ(most, RQV_LENGTH_UNKNOWN);
    ASSERT_EQ(StartWith(h.song, RQV_LOOPS_FOREVER, 1), RQV_OK);
    EXPECT_EQ(rqv_render_end(h.song), RQV_LENGTH_UNKNOWN);
    // Far past where two passes would end, it plays on, and the position
    // is the frames read.
    ASSERT_EQ(rqv_render_seek_ms(h.song, 3'600'000), RQV_OK);
    const std::vector<float> on = Read(h.song, 2 * RATE, 1000);
    EXPECT_EQ(on.size() / 2, 2 * RATE);
    EXPECT_EQ(rqv_render_position(h.song), 3600 * RATE + 2 * RATE);
    double energy = 0;
    for (float v : on) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);
}

// A change of loops or fade before the fade is due plays exactly what a
// rendering started with it plays; one after, fades from there.
TEST_F(LibPlaying, LoopsAndFadeChangeWhileItPlays) {
    const std::vector<std::uint8_t> song = LoopingSong();
    auto fresh = [&song](std::uint32_t loops, double fade) {
        Handle h(song);
        EXPECT_EQ(StartWith(h.song, loops, fade), RQV_OK);
        return ReadToEnd(h.song);
    };
    {
        Handle h(song);
        ASSERT_EQ(StartWith(h.song, 1, 0.5), RQV_OK);
        std::vector<float> got = Read(h.song, 30'000, 333);
        ASSERT_EQ(rqv_set_loops(h.song, 3), RQV_OK);
        ASSERT_EQ(rqv_set_fade(h.song, 2), RQV_OK);
        EXPECT_EQ(rqv_render_end(h.song), std::uint64_t{5'500'000} * RATE / 1'000'000u);
        const std::vector<float> rest = ReadToEnd(h.song);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, fresh(3, 2)) << "more loops and a longer fade";
    }
    {
        // In the fade of one pass, its end already queued: three passes
        // from there play on as three from the start do (at full level
        // again).
        // The plan ends at 1.9 s, between two events.
        Handle h(song);
        ASSERT_EQ(StartWith(h.song, 1, 0.4), RQV_OK);
        const std::size_t in = RATE * 18 / 10;
        (void)Read(h.song, in, 500);
        ASSERT_EQ(rqv_set_loops(h.song, 3), RQV_OK);
        const std::vector<float> rest = ReadToEnd(h.song);
        const std::vector<float> three = fresh(3, 0.4);
        ASSERT_EQ(in + rest.size() / 2, three.size() / 2);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), three.begin() + static_cast<std::ptrdiff_t>(2 * in)));
    }
    {
        // Endless, then two passes while the first plays: as two from the start.
        Handle h(song);
        ASSERT_EQ(StartWith(h.song, RQV_LOOPS_FOREVER, 0.5), RQV_OK);
        std::vector<float> got = Read(h.song, RATE);
        ASSERT_EQ(rqv_set_loops(h.song, 2), RQV_OK);
        const std::vector<float> rest = ReadToEnd(h.song);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, fresh(2, 0.5));
    }
    {
        // Endless, 10 s on, one pass: long passed, so the fade starts here.
        Handle h(song);
        ASSERT_EQ(StartWith(h.song, RQV_LOOPS_FOREVER, 1), RQV_OK);
        (void)Read(h.song, 10 * RATE);
        ASSERT_EQ(rqv_set_loops(h.song, 1), RQV_OK);
        EXPECT_EQ(rqv_render_end(h.song), 11 * RATE);
        const std::vector<float> rest = ReadToEnd(h.song);
        EXPECT_EQ(rest.size() / 2, RATE);
        EXPECT_EQ(rqv_render_position(h.song), 11 * RATE);
        const std::vector<double> envelope = Envelope(rest, 0);
        EXPECT_GT(envelope.front(), 4 * envelope.back()) << "it fades out";
    }
    Handle h(song);
    EXPECT_EQ(rqv_render_end(h.song), 0u) << "before a rendering";
    ASSERT_EQ(StartWith(h.song, 2, 1), RQV_OK);
    EXPECT_EQ(rqv_set_loops(h.song, 0), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_set_fade(h.song, 3601), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_render_end(h.song), 7 * RATE / 2) << "a refused change changes nothing";
    EXPECT_EQ(rqv_get_loops(h.song), 2u);
    EXPECT_EQ(rqv_get_fade(h.song), 1.0);
}

TEST_F(LibPlaying, AFadeOutFromHereEndsTheSongThere) {
    Handle h(LoopingSong());
    ASSERT_EQ(StartWith(h.song, RQV_LOOPS_FOREVER, 8), RQV_OK);
    (void)Read(h.song, 5 * RATE + 123);
    ASSERT_EQ(rqv_render_fade_out_now(h.song, 0.5), RQV_OK);
    EXPECT_EQ(rqv_render_end(h.song), 5 * RATE + 123 + RATE / 2);
    // A longer one asked after does not put the end off.
    ASSERT_EQ(rqv_render_fade_out_now(h.song, 5), RQV_OK);
    EXPECT_EQ(rqv_render_end(h.song), 5 * RATE + 123 + RATE / 2);
    const std::vector<float> rest = Read(h.song, UINT64_MAX, 100);
    EXPECT_EQ(rest.size() / 2, RATE / 2);
    const std::vector<double> envelope = Envelope(rest, 0);
    EXPECT_GT(envelope.front(), 4 * envelope.back());
    EXPECT_EQ(rqv_render_fade_out_now(h.song, -1), RQV_ERROR_INVALID_ARGUMENT);
    // A seek drops it: the settings' plan again.
    ASSERT_EQ(rqv_render_seek(h.song, RATE), RQV_OK);
    EXPECT_EQ(rqv_render_end(h.song), RQV_LENGTH_UNKNOWN);
}

TEST_F(LibPlaying, TheGainChangesFromTheNextReadOn) {
    Handle h(LoopingSong());
    ASSERT_EQ(StartWith(h.song, RQV_LOOPS_FOREVER, 1), RQV_OK);
    auto energy = [](const std::vector<float>& samples) {
        double sum = 0;
        for (float v : samples) sum += static_cast<double>(v) * v;
        return sum;
    };
    const double before = energy(Read(h.song, RATE));
    ASSERT_GT(before, 1.0);
    ASSERT_EQ(rqv_set_gain(h.song, 0), RQV_OK);
    // The notes fall silent at once; only the effects' tail of what
    // sounded before is left.
    EXPECT_LT(energy(Read(h.song, RATE)), before * 1e-2);
    // It holds after a seek, on the synthesizer the seek makes.
    ASSERT_EQ(rqv_render_seek_ms(h.song, 5000), RQV_OK);
    EXPECT_LT(energy(Read(h.song, RATE)), before * 1e-9);
    ASSERT_EQ(rqv_set_gain(h.song, 0.2), RQV_OK);
    EXPECT_GT(energy(Read(h.song, RATE)), before / 2);
    EXPECT_EQ(rqv_set_gain(h.song, 11), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_set_gain(h.song, NAN), RQV_ERROR_INVALID_ARGUMENT);
}

TEST_F(LibPlaying, SixteenBitsInOneReadAreThoseOfSmallReads) {
    Handle one(LoopingSong()), small(LoopingSong());
    ASSERT_EQ(StartWith(one.song, 1, 0.5), RQV_OK);
    ASSERT_EQ(StartWith(small.song, 1, 0.5), RQV_OK);
    std::vector<std::int16_t> whole(std::size_t{2} * 10'000), pieces(std::size_t{2} * 10'000);
    ASSERT_EQ(rqv_render_read_s16(one.song, whole.data(), 10'000), 10'000);
    std::size_t done = 0;
    while (done < 10'000) {
        const std::size_t want = std::min<std::size_t>(97, 10'000 - done);
        ASSERT_EQ(rqv_render_read_s16(small.song, pieces.data() + 2 * done, want), static_cast<std::int64_t>(want));
        done += want;
    }
    EXPECT_EQ(whole, pieces);
    std::size_t sounding = 0;
    for (std::int16_t v : whole) sounding += v != 0 ? 1 : 0;
    EXPECT_GT(sounding, 1000u);
}

TEST_F(LibPlaying, ThePositionIsTheFramesReadThroughAnEndingSongsRelease) {
    // A long note to its end, then its release after the player's stop.
    Handle h(BuildSong(96, {{1, 0, {Short(0, 0xC0, 48), NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}}));
    ASSERT_EQ(StartWith(h.song, 1, 0.5), RQV_OK);
    std::uint64_t frames = 0;
    ASSERT_EQ(rqv_render_length(h.song, &frames, nullptr), RQV_OK);
    std::uint64_t read = 0;
    float buffer[2 * 37];
    for (;;) {
        const std::int64_t got = rqv_render_read_float(h.song, buffer, 37);
        ASSERT_GE(got, 0);
        read += static_cast<std::uint64_t>(got);
        ASSERT_EQ(rqv_render_position(h.song), read);
        if (got == 0) break;
    }
    EXPECT_GT(read, frames + 1000) << "the release was read";
}

#endif  // RQV_LIB_RENDERS

}  // namespace
