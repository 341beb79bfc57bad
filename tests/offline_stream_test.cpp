// SPDX-License-Identifier: BSD-3-Clause
// The offline stream against its oracle, the real player on the simulated
// device: from the start and from seek targets (before the loop, in its
// passes, beyond the end), each event at the same time with the same
// bytes, held-back records and long events included.
#include "platform/simulated/simulated_midi.h"
#include "playback/offline_stream.h"
#include "playback/player.h"
#include "support/load_song.h"
#include "support/player_fixture.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sends the same song bytes down two paths, the player on the simulated device and a walk with
// NextOfflineEvent, and compares the two lists of events field by field. A looping song has no
// end, so a horizon in microseconds bounds both: the device is held there, and the walk stops at
// the first event past it. The offline path has a fixed order: init, load, start, walk, then end,
// unload and release. Songs that end by themselves run without a horizon.
constexpr std::uint64_t NO_HORIZON = std::numeric_limits<std::uint64_t>::max();
constexpr int WAIT_MS = 10'000;

// A looping song that fills several buffers, with a tempo change in its
// loop, held-back records, a long event and controllers the seek keeps:
// an intro of 6.25 s, then passes of 3.3 s.
std::vector<std::uint8_t> LoopingSong() {
    std::vector<TestEvent> intro{Short(0, 0xC0, 5), Short(0, 0xB0, 7, 90),
                                 Long(0, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})};
    // Each round takes 4 + 1 + 3 = 8 ticks, 1200 in all. At 96 ticks a quarter note and the
    // default 500000 us for one, that is 12.5 * 0.5 = 6.25 s.
    for (std::uint32_t i = 0; i < 150; ++i) {
        intro.push_back(NoteOn(4, 0, 40 + i % 40));
        intro.push_back(Held(1));
        intro.push_back(NoteOff(3, 0, 40 + i % 40));
    }
    std::vector<TestEvent> loop{Tempo(0, 400000), Short(0, 0xB0, 10, 20)};
    // 200 rounds of 4 ticks, and 5 more in the third block, make 805 ticks at 400000 us a quarter
    // note, about 3.35 s. The fourth pass so runs from about 16.3 to 19.7 s, which is where the
    // seek to 19 s lands.
    for (std::uint32_t i = 0; i < 200; ++i) {
        loop.push_back(NoteOn(2, 1, 50 + i % 20));
        loop.push_back(Short(1, 0xE1, 0, static_cast<std::uint8_t>(i % 128)));
        loop.push_back(NoteOff(1, 1, 50 + i % 20));
    }
    // The third block's link, 2, closes the loop. Its tempo of 500000 holds for no time at all, as
    // the second block sets 400000 again at the same tick.
    return BuildSong(96, {{1, 0, intro}, {2, 0, loop}, {3, 2, {Tempo(5, 500000)}}});
}

std::vector<std::uint8_t> EndingSong() {
    std::vector<TestEvent> events{Tempo(0, 300000)};
    for (std::uint32_t i = 0; i < 400; ++i) {
        events.push_back(NoteOn(10, 2, 60 + i % 12));
        events.push_back(NoteOff(10, 2, 60 + i % 12));
    }
    // The link goes to 8, an id no block has, so the song ends here: 8000 ticks at 480 a quarter
    // note and 300000 us each, 5 s in all.
    return BuildSong(480, {{7, 8, events}});
}

class OfflineStreamTest : public SimulatedPlayerTest {
protected:
    // What the player sends on the device from the start or from `seek`,
    // up to the horizon.
    std::vector<SimulatedEvent> OnDevice(const std::vector<std::uint8_t>& bytes, std::optional<std::uint64_t> seek,
                                         std::uint64_t horizonUs) {
        SimulatedMidiReset();
        SimulatedMidiSetHorizonUs(horizonUs);
        EXPECT_EQ(LoadSongBytes(bytes), RESULT_OK);
        EXPECT_EQ(seek ? StartPlaybackAt(*seek) : StartPlayback(), RESULT_OK);
        // Comes back once the device is held at the horizon or the song has ended and closed it.
        // Playback is stopped before the events are fetched, so that the list is complete.
        EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(WAIT_MS));
        StopPlayback();
        return SimulatedMidiEvents();
    }

    // The same walked offline, on a song and player of its own.
    static std::vector<SimulatedEvent> Offline(const std::vector<std::uint8_t>& bytes,
                                               std::optional<std::uint64_t> seek, std::uint64_t horizonUs) {
        SongImage song{};
        PlayerState loader{};
        EXPECT_EQ(OfflinePlayerInit(loader, song), RESULT_OK);
        EXPECT_EQ(LoadSongFromMemory(song, loader, bytes.data(), static_cast<std::uint32_t>(bytes.size())), RESULT_OK);
        OfflineStream stream;
        // Whether to seek is passed apart from where to: a seek to 0 sends the reset first, which
        // a plain start does not.
        EXPECT_EQ(StartOfflineStream(stream, song, seek.has_value(), seek.value_or(0)), RESULT_OK);
        std::vector<SimulatedEvent> events;
        PlayedEvent e{};
        // An event exactly at the horizon still counts; the first one later has been read but is
        // dropped.
        while (NextOfflineEvent(stream, &e) && e.timeUs <= horizonUs) {
            // The parameters are copied out, as e is filled anew by the next call.
            events.push_back({e.timeUs, e.deltaTicks, e.eventWord,
                              std::vector<std::uint8_t>(e.parameters, e.parameters + e.parameterBytes)});
        }
        EndOfflineStream(stream);
        UnloadSong(song, loader);
        OfflinePlayerRelease(loader);
        return events;
    }
};

void ExpectSame(const std::vector<SimulatedEvent>& got, const std::vector<SimulatedEvent>& want,
                const std::string& what) {
    // The sizes come first because the loop indexes want by the length of got. A failed ASSERT
    // leaves this function only, so the caller goes on to its next case.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].timeUs, want[i].timeUs) << what << " event " << i;
        ASSERT_EQ(got[i].deltaTicks, want[i].deltaTicks) << what << " event " << i;
        ASSERT_EQ(got[i].eventWord, want[i].eventWord) << what << " event " << i;
        ASSERT_EQ(got[i].parameters, want[i].parameters) << what << " event " << i;
    }
}

struct Case {
    const char* name;
    bool looping;
    std::optional<std::uint64_t> seek;
};

TEST_F(OfflineStreamTest, SendsWhatThePlayerSendsOnTheDevice) {
    const std::vector<std::uint8_t> looping = LoopingSong();
    const std::vector<std::uint8_t> ending = EndingSong();
    const Case cases[] = {
        {"looping from the start", true, std::nullopt},
        {"looping, a seek to 0 (the reset first)", true, 0},
        {"looping, a seek into the intro", true, 1'234'567},
        {"looping, a seek into its fourth pass", true, 19'000'000},
        {"ending from the start", false, std::nullopt},
        {"ending, a seek part-way", false, 2'500'000},
        {"ending, a seek beyond its end", false, 60'000'000},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t>& bytes = c.looping ? looping : ending;
        const std::uint64_t horizon = c.looping ? 30'000'000 : NO_HORIZON;
        const std::vector<SimulatedEvent> device = OnDevice(bytes, c.seek, horizon);
        // Two empty lists would compare equal, so the device must have sent more than 300 events.
        // After a seek beyond the end more than none will do, as no notes are left.
        ASSERT_GT(device.size(), c.seek && !c.looping && *c.seek > 10'000'000 ? 0u : 300u) << c.name;
        ExpectSame(Offline(bytes, c.seek, horizon), device, c.name);
    }
}

TEST_F(OfflineStreamTest, RefusesATimebaseTheStreamRefuses) {
    for (std::uint32_t timebase : {0u, 0x8000u}) {
        const std::vector<std::uint8_t> bytes = BuildSong(timebase, {{1, 0, {NoteOn(0, 0, 60)}}});
        SongImage song{};
        PlayerState loader{};
        ASSERT_EQ(OfflinePlayerInit(loader, song), RESULT_OK);
        // The loader takes both timebases; it is starting the stream that refuses them.
        ASSERT_EQ(LoadSongFromMemory(song, loader, bytes.data(), static_cast<std::uint32_t>(bytes.size())), RESULT_OK);
        OfflineStream stream;
        EXPECT_EQ(StartOfflineStream(stream, song, false, 0), RESULT_DEVICE_ERROR) << timebase;
        // Called although the start failed, so it has to cope with a stream that never ran.
        EndOfflineStream(stream);
        UnloadSong(song, loader);
        OfflinePlayerRelease(loader);
    }
}

}  // namespace
