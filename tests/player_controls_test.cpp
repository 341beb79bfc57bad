// SPDX-License-Identifier: BSD-3-Clause
// The player's controls beyond start and stop: pause and resume, a start
// part-way into the song (seeking), the reset before it, and the song's
// timeline, all on the simulated device.
#include "base/stream_events.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "playback/route.h"
#include "support/load_song.h"
#include "support/player_fixture.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t RESET_RECORDS = 16 * 15;

bool IsNote(std::uint32_t word) {
    return !(word & MEVT_F_LONG) && EventType(word) == MEVT_SHORTMSG && ((word & 0xE0u) == 0x80u);
}

// What the output holds after a run of events: every controller, program,
// bend and pressure, the registered parameters as data entry set them,
// the tempo, the exclusive messages in the order they last came, and the
// notes that sound with their velocity and the program they were struck
// with.
struct OutputState {
    std::map<std::uint32_t, std::uint32_t> values;  // kind << 16 | channel << 8 | number
    std::map<std::uint32_t, std::uint32_t> rpn;     // channel << 16 | parameter
    std::uint32_t selected[16];
    std::uint32_t tempo = 0;
    std::vector<std::vector<std::uint8_t>> sysex;
    std::map<std::uint32_t, std::uint32_t> notes;  // channel << 8 | key: program << 8 | velocity

    OutputState() { std::fill(std::begin(selected), std::end(selected), 0x3FFFu); }
    bool operator==(const OutputState& o) const {
        return values == o.values && rpn == o.rpn && tempo == o.tempo && sysex == o.sysex && notes == o.notes;
    }

    void Apply(const SimulatedEvent& e) {
        if (e.eventWord & MEVT_F_LONG) {
            // The same message again puts the output where the first did.
            sysex.erase(std::remove(sysex.begin(), sysex.end(), e.parameters), sysex.end());
            sysex.push_back(e.parameters);
            return;
        }
        if (EventType(e.eventWord) == MEVT_TEMPO) tempo = EventParameter(e.eventWord);
        if (EventType(e.eventWord) != MEVT_SHORTMSG) return;
        std::uint32_t status = e.eventWord & 0xFFu, ch = status & 0x0Fu;
        std::uint32_t d1 = (e.eventWord >> 8) & 0x7Fu, d2 = (e.eventWord >> 16) & 0x7Fu;
        switch (status & 0xF0u) {
            case 0x80: notes.erase(ch << 8 | d1); break;
            case 0x90:
                if (d2 == 0) notes.erase(ch << 8 | d1);
                if (d2 != 0) notes[ch << 8 | d1] = values[0xC0'0000u | ch << 8] << 8 | d2;
                break;
            case 0xA0: values[0xA0'0000u | ch << 8 | d1] = d2; break;
            case 0xB0:
                values[0xB0'0000u | ch << 8 | d1] = d2;
                if (d1 == 120 || d1 == 123) {
                    for (std::uint32_t key = 0; key < 128; ++key) notes.erase(ch << 8 | key);
                }
                if (d1 == 101) selected[ch] = (d2 << 7) | (selected[ch] & 0x7Fu);
                if (d1 == 100) selected[ch] = (selected[ch] & ~0x7Fu) | d2;
                if (d1 == 6 && selected[ch] != 0x3FFFu) rpn[ch << 16 | selected[ch]] = d2;
                break;
            case 0xC0: values[0xC0'0000u | ch << 8] = d1; break;
            case 0xD0: values[0xD0'0000u | ch << 8] = d1; break;
            case 0xE0: values[0xE0'0000u | ch << 8] = d1 | d2 << 7; break;
            default: break;
        }
    }
};

std::vector<TestEvent> Notes(std::uint32_t channel, std::uint32_t first, int count, std::uint32_t step) {
    std::vector<TestEvent> events;
    for (int i = 0; i < count; ++i) {
        events.push_back(NoteOn(i == 0 ? 0 : step, channel, first + static_cast<std::uint32_t>(i)));
        events.push_back(NoteOff(step, channel, first + static_cast<std::uint32_t>(i)));
    }
    return events;
}

void Append(std::vector<TestEvent>& to, const std::vector<TestEvent>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// An intro that sets a program, a bank, a pitch-bend range and a tempo,
// then a two-block loop that ramps volume, bends, changes program and
// tempo on every pass, with exclusive messages and held-back events.
std::vector<TestBlock> StatefulLoopingSong() {
    std::vector<TestEvent> intro = {Long(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}),
                                    Short(0, 0xC0, 5),
                                    Short(0, 0xB0, 7, 20),
                                    Short(0, 0xB0, 101, 0),
                                    Short(0, 0xB0, 100, 0),
                                    Short(0, 0xB0, 6, 12),
                                    Short(0, 0xB0, 38, 0),
                                    Short(0, 0xB1, 0, 8),
                                    Short(0, 0xC1, 3)};
    Append(intro, Notes(0, 40, 4, 24));
    intro.push_back(Tempo(0, 400'000));
    intro.push_back(Short(10, 0xB1, 10, 30));
    Append(intro, Notes(1, 50, 4, 24));

    std::vector<TestEvent> a;
    for (std::uint32_t i = 0; i < 12; ++i) {
        a.push_back(Short(i ? 16 : 0, 0xB0, 7, static_cast<std::uint8_t>(30 + i * 5)));
        a.push_back(NoteOn(0, 0, 60 + i));
        a.push_back(Short(8, 0xE0, static_cast<std::uint8_t>(i * 9 % 128), static_cast<std::uint8_t>(64 + i)));
        a.push_back(NoteOff(8, 0, 60 + i));
        a.push_back(Short(0, 0xD9, static_cast<std::uint8_t>(i * 10)));
        if (i % 4 == 0) a.push_back(Held(3));
    }
    std::vector<TestEvent> b = {Tempo(0, 600'000), Short(0, 0xC0, 7), Short(0, 0xB0, 11, 90),
                                Long(0, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})};
    Append(b, Notes(9, 35, 10, 12));
    b.push_back(Short(0, 0xC0, 5));
    // Another registered parameter: data entry means what its selection says.
    b.push_back(Short(0, 0xB0, 101, 0));
    b.push_back(Short(0, 0xB0, 100, 1));
    b.push_back(Short(0, 0xB0, 6, 70));
    b.push_back(Short(4, 0xB0, 11, 127));
    b.push_back(Tempo(0, 400'000));
    return {{1, 0, intro}, {2, 0, a}, {3, 2, b}};
}

class PlayerControlsTest : public SimulatedPlayerTest {
protected:
    static void Load(std::uint32_t timebase, const std::vector<TestBlock>& blocks) {
        ASSERT_EQ(LoadSongBytes(BuildSong(timebase, blocks)), RESULT_OK);
    }
    // Plays until the device holds at `horizonUs` (or the song ends) and
    // answers what it received; the playback is stopped after.
    static std::vector<SimulatedEvent> PlayUntil(std::uint64_t horizonUs, ResultCode (*start)()) {
        SimulatedMidiReset();
        SimulatedMidiSetHorizonUs(horizonUs);
        EXPECT_EQ(start(), RESULT_OK);
        EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
        StopPlayback();
        return SimulatedMidiEvents();
    }
    static std::vector<SimulatedEvent> SeekAndPlayUntil(std::uint64_t targetUs, std::uint64_t horizonUs) {
        SimulatedMidiReset();
        SimulatedMidiSetHorizonUs(horizonUs);
        EXPECT_EQ(StartPlaybackAt(targetUs), RESULT_OK);
        EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
        StopPlayback();
        return SimulatedMidiEvents();
    }
};

TEST_F(PlayerControlsTest, PauseReleasesWhatSoundsAndResumeGoesOnFromTheSameEventAtTheSameStreamTime) {
    // Sustain down on channel 3, two notes held over the pause at 1 s.
    std::vector<TestEvent> events = {Short(0, 0xB3, 64, 127), NoteOn(0, 3, 60), NoteOn(96, 3, 64)};
    Append(events, Notes(2, 70, 12, 48));
    events.push_back(NoteOff(0, 3, 60));
    events.push_back(NoteOff(0, 3, 64));
    Load(96, {{1, 0, events}});
    const std::vector<SimulatedEvent> whole = PlayUntil(UINT64_MAX, StartPlayback);

    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(1'000'000);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    const std::size_t beforePause = SimulatedMidiEvents().size();
    ASSERT_EQ(PausePlayback(), RESULT_OK);
    EXPECT_EQ(SimulatedMidiStats().pauses, 1);

    // Every sounding note released, sustain lifted, at the pause's time.
    std::vector<std::uint32_t> silence;
    for (const SimulatedSilence& s : SimulatedMidiSilence()) {
        EXPECT_EQ(s.timeUs, 1'000'000u);
        silence.push_back(s.message);
    }
    for (std::uint32_t off : {0x3C83u, 0x4083u, 0xB3u | 64u << 8}) {
        EXPECT_NE(std::find(silence.begin(), silence.end(), off), silence.end()) << std::hex << off;
    }

    // Paused, a later horizon plays nothing.
    SimulatedMidiSetHorizonUs(UINT64_MAX);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(SimulatedMidiEvents().size(), beforePause) << "events played during the pause";
    EXPECT_EQ(IsPlaying(), 1);

    ASSERT_EQ(ResumePlayback(), RESULT_OK);
    ASSERT_TRUE(SimulatedMidiWaitHeldOrClosed(10000));
    StopPlayback();
    // The same events at the same stream times as without the pause.
    std::vector<SimulatedEvent> got = SimulatedMidiEvents();
    ASSERT_EQ(got.size(), whole.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].eventWord, whole[i].eventWord) << i;
        EXPECT_EQ(got[i].timeUs, whole[i].timeUs) << i;
    }
}

TEST_F(PlayerControlsTest, PauseAndResumeWithNothingPlayingAnswerNotPlaying) {
    EXPECT_EQ(PausePlayback(), RESULT_NOT_PLAYING);
    EXPECT_EQ(ResumePlayback(), RESULT_NOT_PLAYING);
    EXPECT_EQ(StartPlaybackAt(0), RESULT_NOT_LOADED);
    EXPECT_EQ(SimulatedMidiStats().opens, 0);
}

TEST_F(PlayerControlsTest, AStartFromTheBeginningResetsTheOutputThenPlaysTheSongUnchanged) {
    Load(96, StatefulLoopingSong());
    const std::vector<SimulatedEvent> plain = PlayUntil(8'000'000, StartPlayback);
    const std::vector<SimulatedEvent> got = PlayUntil(8'000'000, [] { return StartPlaybackAt(0); });
    ASSERT_EQ(got.size(), RESET_RECORDS + plain.size());
    OutputState reset;
    for (std::size_t i = 0; i < RESET_RECORDS; ++i) {
        EXPECT_EQ(got[i].timeUs, 0u);
        EXPECT_FALSE(IsNote(got[i].eventWord));
        reset.Apply(got[i]);
    }
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(reset.values.count(0xB0'0000u | ch << 8 | 121), 1u) << "controllers reset on channel " << ch;
        EXPECT_EQ(reset.values.count(0xB0'0000u | ch << 8 | 120), 1u) << "sound off on channel " << ch;
        EXPECT_EQ(reset.values[0xC0'0000u | ch << 8], 0u) << "program on channel " << ch;
        EXPECT_EQ(reset.rpn[ch << 16], 2u) << "bend range on channel " << ch;
    }
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(got[RESET_RECORDS + i].eventWord, plain[i].eventWord) << i;
        EXPECT_EQ(got[RESET_RECORDS + i].timeUs, plain[i].timeUs) << i;
    }
}

struct SeekCase {
    const char* name;
    std::uint64_t targetUs;
};

class PlayerSeek : public PlayerControlsTest, public ::testing::WithParamInterface<SeekCase> {};

// Against a playback from the start: after the reset, only state goes out
// at once, and it leaves the output as the events before the target do;
// from the target on, the same events follow, each the target's time
// earlier.
TEST_P(PlayerSeek, SendsTheStateBeforeTheTargetThenPlaysOnFromTheEventThere) {
    Load(96, StatefulLoopingSong());
    const std::uint64_t target = GetParam().targetUs;
    const std::uint64_t span = 6'000'000;
    const std::vector<SimulatedEvent> plain = PlayUntil(target + span, StartPlayback);
    const std::vector<SimulatedEvent> got = SeekAndPlayUntil(target, span);

    OutputState expected;
    for (std::size_t i = 0; i < RESET_RECORDS; ++i) expected.Apply(got[i]);
    std::vector<SimulatedEvent> after;
    std::size_t statesBefore = 0;
    for (const SimulatedEvent& e : plain) {
        if (e.timeUs < target) {
            expected.Apply(e);
            statesBefore += IsNote(e.eventWord) ? 0 : 1;
        } else {
            after.push_back(e);
        }
    }
    ASSERT_GT(after.size(), 40u);
    // The notes sounding at the target are struck again.
    statesBefore += expected.notes.size();

    // Where the song resumes in what the seek sent.
    constexpr std::size_t compared = 40;
    std::size_t resume = RESET_RECORDS;
    auto resumesAt = [&](std::size_t k) {
        for (std::size_t i = 0; i < compared; ++i) {
            if (k + i >= got.size() || got[k + i].eventWord != after[i].eventWord) return false;
        }
        return true;
    };
    while (resume + compared <= got.size() && !resumesAt(resume)) ++resume;
    ASSERT_TRUE(resumesAt(resume)) << "the events after the target are not those of a playback from the start";

    OutputState state;
    for (std::size_t i = 0; i < resume; ++i) {
        EXPECT_EQ(got[i].timeUs, 0u) << "the state before the target goes out at once";
        if (IsNote(got[i].eventWord)) {
            EXPECT_EQ(got[i].eventWord & 0xF0u, 0x90u) << "only the notes sounding at the target go out: " << i;
        }
        state.Apply(got[i]);
    }
    EXPECT_TRUE(state == expected) << "the output's state after the seek differs from a replay from the start";
    EXPECT_LE(resume - RESET_RECORDS, statesBefore);

    // One tick at the fastest tempo is 4167 us; the target's event may
    // move by half of it.
    const std::int64_t tick = 600'000 / 96;
    for (std::size_t i = 0; i < compared; ++i) {
        const auto want = static_cast<std::int64_t>(after[i].timeUs - target);
        EXPECT_NEAR(static_cast<double>(got[resume + i].timeUs), static_cast<double>(want),
                    static_cast<double>(tick) / 2 + 1)
            << i;
    }
}

const SeekCase seekCases[] = {
    {"InTheIntro", 600'000},
    {"InTheFirstPass", 2'100'000},
    {"SeveralPassesOn", 31'000'000},
    {"AnHourOn", 3'600'000'000},
};

INSTANTIATE_TEST_SUITE_P(Targets, PlayerSeek, ::testing::ValuesIn(seekCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The notes sounding at the target are struck again with their velocity,
// in order among the state: after the program they were struck with, and
// a note the pedal holds with its note-off after the pedal, so that
// lifting the pedal ends it.
TEST_F(PlayerControlsTest, ASeekStrikesTheNotesSoundingAtTheTargetAgain) {
    Load(96,
         {{1,
           0,
           {Short(0, 0xC0, 5), NoteOn(0, 0, 60, 90), Short(0, 0xC0, 9), Short(0, 0xB0, 64, 127), NoteOn(0, 0, 62, 70),
            NoteOff(10, 0, 62), NoteOn(0, 0, 64, 50), NoteOff(10, 0, 64), Short(0, 0xB0, 64, 0), NoteOn(0, 1, 70, 33),
            NoteOn(0, 1, 72, 44), Short(0, 0xB1, 123, 0), NoteOn(0, 2, 48, 20), Short(0, 0xB2, 64, 100),
            NoteOff(10, 2, 48), NoteOn(0, 3, 50, 60), NoteOn(96, 0, 67)}}});
    const std::vector<SimulatedEvent> got = SeekAndPlayUntil(200'000, 0);
    std::vector<std::uint32_t> chased;
    for (std::size_t i = RESET_RECORDS; i < got.size() && got[i].timeUs == 0; ++i) {
        const std::uint32_t word = got[i].eventWord;
        if (IsNote(word) || (word & 0xFFF0u) == 0x40B0u || (word & 0xF0u) == 0xC0u) chased.push_back(word & 0xFFFFFFu);
    }
    // Channel 0: program 5, note 60 at 90, program 9 and the pedal's last
    // word (up: 62 and 64 are over). Channel 1: all notes off ended 70 and
    // 72. Channel 2: 48 held by the pedal, its note-off after the pedal.
    // Channel 3: 50 at 60.
    const std::vector<std::uint32_t> expected = {0x05C0u,   0x5A3C90u, 0x09C0u,   0x0040B0u,
                                                 0x143092u, 0x6440B2u, 0x003082u, 0x3C3293u};
    EXPECT_EQ(chased, expected);
}

TEST_F(PlayerControlsTest, AFarSeekSendsEachReplacedKindOnce) {
    Load(96, StatefulLoopingSong());
    const std::vector<SimulatedEvent> got = SeekAndPlayUntil(600'000'000, 0);
    // Ten minutes of passes: volume, program and the exclusive message of
    // every pass go out once, the last; parameter selection and data entry
    // go out in their order, pass by pass.
    std::size_t volumes = 0, programs = 0, exclusive = 0, dataEntries = 0;
    for (const SimulatedEvent& e : got) {
        volumes += (e.eventWord & 0xFFFFu) == 0x07B0u ? 1 : 0;
        programs += (e.eventWord & 0xFFu) == 0xC0u ? 1 : 0;
        exclusive += (e.eventWord & MEVT_F_LONG) && e.parameters.size() == 11 ? 1 : 0;
        dataEntries += (e.eventWord & 0xFFFFu) == 0x06B0u ? 1 : 0;
    }
    EXPECT_EQ(volumes, 2u) << "the reset's volume and the song's last one";
    EXPECT_EQ(programs, 2u);
    EXPECT_EQ(exclusive, 1u);
    EXPECT_GT(dataEntries, 100u);
}

TEST_F(PlayerControlsTest, ASeekPastTheEndOfASongThatEndsSendsItsStateAndEnds) {
    std::vector<TestEvent> events = {Short(0, 0xC4, 9)};
    Append(events, Notes(4, 60, 4, 96));
    events.push_back(Short(0, 0xB4, 7, 77));
    Load(96, {{1, 0, events}});
    ASSERT_EQ(StartPlaybackAt(60'000'000), RESULT_OK);
    for (int i = 0; i < 5000 && IsPlaying(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(IsPlaying(), 0) << "the song ends by itself";
    std::vector<SimulatedEvent> got = SimulatedMidiEvents();
    ASSERT_EQ(got.size(), RESET_RECORDS + 2);
    EXPECT_EQ(got[RESET_RECORDS].eventWord, 0x09C4u);
    EXPECT_EQ(got[RESET_RECORDS + 1].eventWord, 0x4D07B4u);
}

TEST_F(PlayerControlsTest, APlainStartAfterASeekIsNotASeek) {
    Load(96, StatefulLoopingSong());
    const std::vector<SimulatedEvent> plain = PlayUntil(3'000'000, StartPlayback);
    SimulatedMidiSetHorizonUs(0);
    ASSERT_EQ(StartPlaybackAt(5'000'000), RESULT_OK);
    ASSERT_EQ(StopPlayback(), RESULT_OK);  // before the seek has sent all it planned
    const std::vector<SimulatedEvent> again = PlayUntil(3'000'000, StartPlayback);
    ASSERT_EQ(again.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(again[i].eventWord, plain[i].eventWord) << i;
        EXPECT_EQ(again[i].timeUs, plain[i].timeUs) << i;
    }
}

// The timeline against what the device receives: the loop's first block
// begins with the only controller 110 of the song.
TEST_F(PlayerControlsTest, TheTimelineGivesWhereTheLoopsPassesBeginAndWhereASongEnds) {
    std::vector<TestBlock> song = StatefulLoopingSong();
    song[1].events.insert(song[1].events.begin(), Short(0, 0xBF, 110, 1));
    Load(96, song);
    RouteTimes t = WalkRouteTimes();
    ASSERT_TRUE(t.loops);
    std::vector<std::uint64_t> starts;
    for (const SimulatedEvent& e : PlayUntil(40'000'000, StartPlayback)) {
        if ((e.eventWord & 0xFFFFFFu) == 0x016EBFu) starts.push_back(e.timeUs);
    }
    ASSERT_GE(starts.size(), 4u);
    EXPECT_EQ(t.loopStart.us, starts[0]);
    EXPECT_EQ(LoopFirstPassUs(t), starts[1] - starts[0]);
    EXPECT_EQ(LoopPassUs(t), starts[2] - starts[1]);
    EXPECT_EQ(starts[3] - starts[2], LoopPassUs(t));
    EXPECT_NE(LoopFirstPassUs(t), LoopPassUs(t)) << "the fixture's loop no longer changes the tempo it begins with";

    const std::pair<std::uint64_t, std::uint32_t> passes[] = {
        {0, 1}, {starts[1] - 1, 1}, {starts[1], 2}, {starts[2] - 1, 2}, {starts[2], 3}, {starts[3] + 1, 4}};
    for (auto [us, pass] : passes) EXPECT_EQ(LoopPassAt(t, us), pass) << us;

    std::vector<TestEvent> ends = Notes(0, 60, 5, 50);
    ends.push_back(Held(500));
    Load(96, {{1, 7, ends}, {2, 9, {}}});
    t = WalkRouteTimes();
    EXPECT_FALSE(t.loops);
    EXPECT_EQ(LoopPassAt(t, 1'000'000), 0u);
    EXPECT_EQ(t.lastEvent.us, PlayUntil(UINT64_MAX, StartPlayback).back().timeUs);
}

}  // namespace
