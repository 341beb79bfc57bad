// SPDX-License-Identifier: BSD-3-Clause
// librqv through its C API: opening and its errors, what it tells of a
// song, the events against the real player on the simulated device, the
// MIDI file, and (in a build with the synthesizer) rendering: its length,
// reads in any pieces, 16 bits, seeks, settings and their errors, and
// that reading what is known of a song makes no synthesizer.
#include "rqv/rqv.h"

#include "lib/song_rendering.h"
#include "platform/pcm16.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "support/load_song.h"
#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

// The tests that render with this font are skipped where the file is absent.
constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// 96 ticks a quarter at 500000 us: a tick is 5208.3 us. An intro of half a
// second, then a loop of one second (blocks 2 and 3, block 3 jumping back
// to block 2), with a program, a controller and a long event the seek keeps.
std::vector<std::uint8_t> LoopingSong() {
    // The first four events share time 0, so their order in the list is all that orders them. The
    // note-off 96 ticks later ends the intro at 500 ms.
    std::vector<TestEvent> intro{Short(0, 0xC0, 0), Short(0, 0xB0, 7, 100),
                                 Long(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), NoteOn(0, 0, 60), NoteOff(96, 0, 60)};
    std::vector<TestEvent> loop;
    // Four notes of 48 ticks each are 192 ticks, one second.
    for (std::uint32_t i = 0; i < 4; ++i) {
        loop.push_back(NoteOn(0, 0, 64 + i));
        loop.push_back(NoteOff(48, 0, 64 + i));
    }
    // Block 2 holds only a program change without a delay, so it adds no time to a pass: the whole
    // second comes from block 3.
    return BuildSong(96, {{1, 0, intro}, {2, 0, {Short(0, 0xC0, 10)}}, {3, 2, loop}});
}

// A second and a half of notes on two channels, then the end.
std::vector<std::uint8_t> EndingSong() {
    // Each round takes 2 + 10 = 12 ticks, 62.5 ms, so the twelve notes end at tick 144, 750 ms.
    // The lengths expected further down rest on this.
    std::vector<TestEvent> events{Short(0, 0xC1, 40)};
    for (std::uint32_t i = 0; i < 12; ++i) {
        events.push_back(NoteOn(0, i % 2, 55 + i));
        // Takes up ticks without giving the listing an event of its own, so a delay is split over
        // two events of the song.
        events.push_back(Held(2));
        events.push_back(NoteOff(10, i % 2, 55 + i));
    }
    return BuildSong(96, {{5, 9, events}});
}

// Closes its song at the end of the scope. It cannot be copied, since two copies would close one
// song twice.
struct Handle {
    rqv_song* song = nullptr;
    Handle() = default;
    explicit Handle(const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    }
    ~Handle() { rqv_close(song); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The expected line for an event of the device, in the format of rqv_get_events_text: time, delta
// and event word, then any parameter bytes in hex after one space. The library's text is compared
// with these lines as a whole, so a change to either format needs the other.
std::string EventLine(const SimulatedEvent& e) {
    char line[64];
    (void)std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e.timeUs, e.deltaTicks, e.eventWord);
    std::string text = line;
    if (!e.parameters.empty()) {
        text += ' ';
        for (std::uint8_t b : e.parameters) {
            (void)std::snprintf(line, sizeof line, "%02X", b);
            text += line;
        }
    }
    return text + "\n";
}

// What the real player sends from the start on the simulated device, up
// to the horizon: the oracle of the events.
std::vector<SimulatedEvent> PlayedOnDevice(const std::vector<std::uint8_t>& bytes, std::uint64_t horizonUs) {
    // The device and the player are shared by the whole process, so the order matters: the device
    // is installed, emptied and given its horizon before the player starts.
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(horizonUs);
    EXPECT_EQ(PlayerInit(), RESULT_OK);
    EXPECT_EQ(LoadSongBytes(bytes), RESULT_OK);
    EXPECT_EQ(StartPlayback(), RESULT_OK);
    // Only EXPECT can be used in a function that returns a value. A failure is recorded and the
    // shutdown and uninstall below still run, so the next test does not find this device
    // installed.
    EXPECT_TRUE(SimulatedMidiWaitHeldOrClosed(10'000));
    PlayerShutdown();
    // Taken after the player has shut down, and before the device that recorded them is
    // uninstalled.
    std::vector<SimulatedEvent> events = SimulatedMidiEvents();
    SimulatedMidiUninstall();
    return events;
}

// --- Opening and what is known of a song -------------------------------

TEST(LibOpen, GivesTheLoadersCodesAndMessages) {
    // Each failure has to give its code, a null song and a message that begins with the path.
    // Building the table writes the broken files; the missing one is only named, and the folder
    // itself stands for a path that exists but is no readable file.
    TempFolder folder;
    std::vector<std::uint8_t> notRqv = LoopingSong();
    notRqv[0] = 'X';
    std::vector<std::uint8_t> badSizes = LoopingSong();
    // Overwrites the four bytes at offset 12 and leaves the first bytes alone, so the file still
    // passes as an RQV file and fails later, on its sizes.
    PutLe32(badSizes, 12, 5);
    const std::string missing = folder.File("missing.rqv");
    const struct {
        std::string path;
        int code;
        std::string message;
    } cases[] = {
        {missing, RQV_ERROR_FILE_NOT_FOUND, missing + ": the file does not exist"},
        {folder.path.string(), RQV_ERROR_FILE, folder.path.string() + ": the file could not be opened or read"},
        {folder.Write("x.rqv", notRqv), RQV_ERROR_NOT_RQV, folder.File("x.rqv") + ": not an RQV file"},
        {folder.Write("bad.rqv", badSizes), RQV_ERROR_BAD_RQV,
         folder.File("bad.rqv") + ": invalid RQV file: its sizes or blocks do not agree"},
    };
    for (const auto& c : cases) {
        rqv_song* song = reinterpret_cast<rqv_song*>(&folder);  // must be overwritten
        char* message = nullptr;
        EXPECT_EQ(rqv_open_file(c.path.c_str(), &song, &message), c.code) << c.path;
        EXPECT_EQ(song, nullptr);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message), c.message);
        // The message belongs to the caller and goes back through the library's own free function.
        rqv_free(message);
    }
    rqv_song* song = nullptr;
    char* message = nullptr;
    EXPECT_EQ(rqv_open_memory(badSizes.data(), badSizes.size(), &song, &message), RQV_ERROR_BAD_RQV);
    // Opened from memory there is no path, so the same reason comes without a prefix.
    EXPECT_STREQ(message, "invalid RQV file: its sizes or blocks do not agree");
    rqv_free(message);
    // No bytes at all is an empty file, which is not an RQV file; a null pointer said to hold 20
    // bytes is a wrong argument.
    EXPECT_EQ(rqv_open_memory(nullptr, 0, &song, nullptr), RQV_ERROR_NOT_RQV);
    EXPECT_EQ(rqv_open_memory(nullptr, 20, &song, nullptr), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_open_file(nullptr, &song, nullptr), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_open_memory(badSizes.data(), badSizes.size(), nullptr, nullptr), RQV_ERROR_INVALID_ARGUMENT);
}

TEST(LibOpen, FromMemoryAndFromAFileTellTheSame) {
    TempFolder folder;
    const std::vector<std::uint8_t> bytes = LoopingSong();
    rqv_song* fromFile = nullptr;
    char* message = nullptr;
    // The string that `Write` returns lives until the end of this whole expression, so its
    // `c_str()` is valid during the call.
    ASSERT_EQ(rqv_open_file(folder.Write("song.rqv", bytes).c_str(), &fromFile, &message), RQV_OK);
    EXPECT_EQ(message, nullptr);
    std::vector<std::uint8_t> copy = bytes;
    rqv_song* fromMemory = nullptr;
    ASSERT_EQ(rqv_open_memory(copy.data(), copy.size(), &fromMemory, nullptr), RQV_OK);
    std::fill(copy.begin(), copy.end(), 0);  // the library keeps its own copy

    rqv_info a{}, b{};
    // Has to be set before rqv_get_info, which goes by it to know how much of the struct the
    // caller has.
    a.struct_size = b.struct_size = sizeof(rqv_info);
    ASSERT_EQ(rqv_get_info(fromFile, &a), RQV_OK);
    ASSERT_EQ(rqv_get_info(fromMemory, &b), RQV_OK);
    EXPECT_EQ(a.size, bytes.size());
    EXPECT_EQ(a.timebase, 96u);
    EXPECT_EQ(a.blocks, 3u);
    EXPECT_EQ(a.loops, 1);
    EXPECT_EQ(a.loop_start_us, 500'000u);
    EXPECT_EQ(a.loop_length_us, 1'000'000u);
    // The intro and one pass of the loop, without repeats or a fade: 500 + 1000 ms.
    EXPECT_EQ(a.total_ms, 1500u);
    // This song was built by the test and has no entry in the catalogue, so the texts are null and
    // not empty strings.
    EXPECT_EQ(a.game, nullptr);
    EXPECT_EQ(a.title, nullptr);
    EXPECT_EQ(a.type, nullptr);
    // Compares the bytes before `game` only: text pointers of two handles could differ even where
    // the texts are equal.
    EXPECT_EQ(std::memcmp(&a, &b, offsetof(rqv_info, game)), 0);
    // With no failure so far the message is an empty string, not null.
    EXPECT_STREQ(rqv_last_message(fromMemory), "");
    rqv_close(fromFile);
    rqv_close(fromMemory);
}

TEST(LibOpen, TellsTheCataloguesTextsInUtf8) {
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_file(RQV_SOURCE_DIR "/songs/DEMO02.RQV", &song, nullptr), RQV_OK);
    rqv_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(rqv_get_info(song, &info), RQV_OK);
    // The expected texts are the bytes of this source file, so it has to stay in UTF-8. These
    // values and the checksum belong to this one song file and change if it is replaced.
    EXPECT_STREQ(info.game, "RQVデモ曲集");
    EXPECT_STREQ(info.title, "森の小径");
    EXPECT_STREQ(info.type, "SC-55");
    EXPECT_EQ(info.crc32, 0x7E8B2EADu);
    EXPECT_EQ(rqv_get_info(song, nullptr), RQV_ERROR_INVALID_ARGUMENT);
    rqv_close(song);
}

TEST(LibVersion, IsTheProjects) {
    // Four sources have to agree: the compiled library, the header's number and string, the three
    // separate parts, and the version given by the build. Raising the version in only one of them
    // fails here.
    EXPECT_EQ(rqv_version(), static_cast<std::uint32_t>(RQV_VERSION));
    EXPECT_STREQ(rqv_version_string(), RQV_VERSION_STRING);
    char expected[32];
    (void)std::snprintf(expected, sizeof expected, "%d.%d.%d", RQV_VERSION_MAJOR, RQV_VERSION_MINOR, RQV_VERSION_PATCH);
    EXPECT_STREQ(rqv_version_string(), expected);
    EXPECT_STREQ(rqv_version_string(), RQV_PROJECT_VERSION);
}

TEST(LibErrors, EveryCodeHasItsText) {
    // Listed by hand, as nothing in C enumerates macros: a new error code is covered only once it
    // is added here.
    const int codes[] = {RQV_OK,
                         RQV_ERROR_FILE_NOT_FOUND,
                         RQV_ERROR_OUT_OF_MEMORY,
                         RQV_ERROR_FILE,
                         RQV_ERROR_NOT_RQV,
                         RQV_ERROR_BAD_RQV,
                         RQV_ERROR_SYNTHESIZER,
                         RQV_ERROR_DEVICE,
                         RQV_ERROR_INVALID_ARGUMENT,
                         RQV_ERROR_NOT_RENDERING,
                         RQV_ERROR_NO_SYNTHESIZER,
                         RQV_ERROR_TOO_LONG,
                         RQV_ERROR_INTERNAL};
    std::vector<std::string> texts;
    for (int code : codes) {
        const std::string text = rqv_error_string(code);
        EXPECT_NE(text, "unknown error") << code;
        // Counted before the text is added, so a hit means that two codes share one text.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
        texts.push_back(text);
    }
    // A code the library does not know still gives a text that can be printed.
    EXPECT_STREQ(rqv_error_string(0x7777), "unknown error");
}

// --- Events and the MIDI file --------------------------------------------

TEST(LibEvents, AreWhatThePlayerSendsOnTheDevice) {
    // At 400 ms the ending song is within its seventh note of 62.5 ms. At 3.25 s the looping song
    // has played its intro and two passes and is 750 ms into the third. At 500 ms the intro's
    // note-off, the program change and the loop's first note-on all coincide, which tests whether
    // the limit itself is included.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t maxUs;
    } cases[] = {
        {"a song that ends", EndingSong(), RQV_NO_LIMIT},
        {"a song that ends, cut", EndingSong(), 400'000},
        {"a looping song through passes of its loop", LoopingSong(), 3'250'000},
        {"a limit at a moment of several events", LoopingSong(), 500'000},
    };
    for (const auto& c : cases) {
        const std::vector<SimulatedEvent> device = PlayedOnDevice(c.bytes, c.maxUs);
        // Keeps the comparison from passing on two empty or nearly empty lists.
        ASSERT_GT(device.size(), 4u) << c.name;
        Handle h(c.bytes);
        rqv_event* events = nullptr;
        std::size_t count = 0;
        ASSERT_EQ(rqv_get_events(h.song, c.maxUs, sizeof(rqv_event), &events, &count), RQV_OK) << c.name;
        // Fatal, because the loop below indexes `device` by the library's count.
        ASSERT_EQ(count, device.size()) << c.name;
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(events[i].time_us, device[i].timeUs) << c.name << " " << i;
            EXPECT_EQ(events[i].delta_ticks, device[i].deltaTicks) << c.name << " " << i;
            EXPECT_EQ(events[i].event_word, device[i].eventWord) << c.name << " " << i;
            const std::vector<std::uint8_t> bytes(events[i].parameters,
                                                  events[i].parameters + events[i].parameter_bytes);
            EXPECT_EQ(bytes, device[i].parameters) << c.name << " " << i;
            lines += EventLine(device[i]);
        }
        // One call releases the listing; the parameter bytes have been compared by then.
        rqv_free(events);
        char* text = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(rqv_get_events_text(h.song, c.maxUs, &text, &size), RQV_OK);
        EXPECT_EQ(std::string(text, size), lines) << c.name;
        // The size leaves out the terminator, and no zero byte lies within the text.
        EXPECT_EQ(std::strlen(text), size);
        rqv_free(text);
    }
}

TEST(LibEvents, RefuseWhatHasNoEndAndTellASilentSongsNone) {
    Handle looping(LoopingSong());
    rqv_event* events = nullptr;
    // A value that the failing call has to replace with 0, so a caller never loops over events
    // that it did not get.
    std::size_t count = 7;
    EXPECT_EQ(rqv_get_events(looping.song, RQV_NO_LIMIT, sizeof(rqv_event), &events, &count), RQV_ERROR_TOO_LONG);
    EXPECT_EQ(events, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_STRNE(rqv_last_message(looping.song), "");

    // A song that only waits sends nothing. That is a success with an empty text, which still has
    // to be freed.
    Handle silent(BuildSong(96, {{1, 0, {Held(96)}}}));
    char* text = nullptr;
    ASSERT_EQ(rqv_get_events_text(silent.song, RQV_NO_LIMIT, &text, nullptr), RQV_OK);
    EXPECT_STREQ(text, "");
    rqv_free(text);

    // 0x8000 is 32768, the number looked for in the message.
    Handle badTimebase(BuildSong(0x8000, {{1, 0, {NoteOn(0, 0, 60)}}}));
    EXPECT_EQ(rqv_get_events(badTimebase.song, RQV_NO_LIMIT, sizeof(rqv_event), &events, &count), RQV_ERROR_DEVICE);
    EXPECT_NE(std::string(rqv_last_message(badTimebase.song)).find("32768"), std::string::npos);
}

// The MIDI file's track: its events after the header, as (tick, bytes).
struct SmfEvent {
    // Counted from the start of the track, not from the event before.
    std::uint64_t tick;
    // From the status byte on, without the delta time before it; a meta event keeps its type and
    // length bytes.
    std::vector<std::uint8_t> bytes;
};

// Reads only what the exporter writes: one track, with a status byte at the start of each event,
// so running status is not handled.
std::vector<SmfEvent> ReadTrack(const std::uint8_t* data, std::size_t size, std::uint32_t* division) {
    EXPECT_GE(size, 22u);
    // The header's name, its length of 6, format 0 and one track.
    EXPECT_EQ(std::memcmp(data, "MThd\0\0\0\6\0\0\0\1", 12), 0);
    *division = static_cast<std::uint32_t>(data[12] << 8 | data[13]);
    EXPECT_EQ(std::memcmp(data + 14, "MTrk", 4), 0);
    const std::uint32_t length = static_cast<std::uint32_t>(data[18] << 24 | data[19] << 16 | data[20] << 8 | data[21]);
    // 14 bytes of file header and 8 of track header; the track has to fill the rest exactly.
    EXPECT_EQ(length + 22u, size);
    std::vector<SmfEvent> events;
    std::size_t at = 22;
    std::uint64_t tick = 0;
    // Reads a variable-length number and moves `at` past it. Each byte gives seven bits, and a set
    // top bit means that more follow: 0x81 0x00 is 1 * 128 + 0 = 128.
    auto number = [&] {
        std::uint64_t v = 0;
        while (data[at] & 0x80) v = (v << 7) | (data[at++] & 0x7F);
        return (v << 7) | data[at++];
    };
    while (at < size) {
        tick += number();
        const std::size_t start = at;
        const std::uint8_t status = data[at];
        if (status == 0xFF) {
            at += 2;
            // `number()` moves `at` itself. From C++17 on the right side is evaluated first, so
            // the payload's length is added to the position after the length bytes.
            at += number();
        } else if (status == 0xF0 || status == 0xF7) {
            ++at;
            at += number();
        } else {
            // The mask joins 0xC0 and 0xD0, the program change and the channel pressure, which
            // have one data byte; the other channel messages have two.
            at += (status & 0xE0) == 0xC0 ? 2 : 3;
        }
        events.push_back({tick, std::vector<std::uint8_t>(data + start, data + at)});
    }
    return events;
}

TEST(LibMidiFile, HoldsTheEventsWithTheLoopMarked) {
    Handle h(LoopingSong());
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The intro takes 96 ticks and a pass 192, so the first pass runs from 96 to 288 and the
    // second from 288 to 480.
    ASSERT_EQ(rqv_export_midi(h.song, 2, &data, &size), RQV_OK);
    std::uint32_t division = 0;
    const std::vector<SmfEvent> track = ReadTrack(data, size, &division);
    // The events in `track` are copies, so the file can go already.
    rqv_free(data);
    EXPECT_EQ(division, 96u);
    // A marker meta event as it stands in the file. The length is written as a single byte, which
    // holds for names shorter than 128 characters.
    auto marker = [](const char* name) {
        std::vector<std::uint8_t> m{0xFF, 0x06, static_cast<std::uint8_t>(std::strlen(name))};
        m.insert(m.end(), name, name + std::strlen(name));
        return m;
    };
    std::vector<std::uint64_t> notes, starts, ends;
    for (const SmfEvent& e : track) {
        if ((e.bytes[0] & 0xF0) == 0x90) notes.push_back(e.tick);
        if (e.bytes == marker("loopStart")) starts.push_back(e.tick);
        if (e.bytes == marker("loopEnd")) ends.push_back(e.tick);
    }
    // The intro's note, then two passes of four: the second is the loop.
    EXPECT_EQ(notes, (std::vector<std::uint64_t>{0, 96, 144, 192, 240, 288, 336, 384, 432}));
    EXPECT_EQ(starts, std::vector<std::uint64_t>{288});
    EXPECT_EQ(ends, std::vector<std::uint64_t>{480});
    // A track has to close with the end-of-track event.
    EXPECT_EQ(track.back().bytes, (std::vector<std::uint8_t>{0xFF, 0x2F, 0x00}));

    EXPECT_EQ(rqv_export_midi(h.song, 0, &data, &size), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_export_midi(h.song, 1001, &data, &size), RQV_ERROR_INVALID_ARGUMENT);
    // This song sends no event, yet the export fails, since the file's header needs a division in
    // any case.
    Handle silentBadTimebase(BuildSong(0, {{1, 0, {Held(3)}}}));
    EXPECT_EQ(rqv_export_midi(silentBadTimebase.song, 1, &data, &size), RQV_ERROR_DEVICE);
    EXPECT_STREQ(rqv_last_message(silentBadTimebase.song), "a timebase of 0 is no MIDI file's division");
}

// A loop that lasts for ages needs so many empty events to cut its waits
// that two passes pass 256 MiB: refused, without memory to match; one
// pass is a whole file.
TEST(LibMidiFile, RefusesAFileOver256MiB) {
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_file(RQV_SOURCE_DIR "/tests/fuzz/corpus/song/found-export-grows-with-ticks.rqv", &song, nullptr),
              RQV_OK);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(rqv_export_midi(song, 2, &data, &size), RQV_ERROR_TOO_LONG);
    // The limit is 256 * 1024 * 1024 bytes. The exact size in the message shows that it is worked
    // out before anything is written.
    EXPECT_STREQ(rqv_last_message(song),
                 "the MIDI file would have 481036339844 bytes; an export writes at most 268435456");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(rqv_export_midi(song, 1, &data, &size), RQV_OK);
    // Fatal, so that the header bytes read below are known to exist.
    ASSERT_GE(size, 22u);
    EXPECT_EQ(std::memcmp(data, "MThd", 4), 0);
    EXPECT_EQ(std::memcmp(data + 14, "MTrk", 4), 0);
    // Each byte is widened before its shift; as an int, a first byte of 128 or more would overflow
    // when shifted by 24.
    const std::size_t track =
        std::size_t{data[18]} << 24 | std::size_t{data[19]} << 16 | std::size_t{data[20]} << 8 | data[21];
    EXPECT_EQ(track, size - 22);
    rqv_free(data);
    rqv_close(song);
}

// --- Rendering ---------------------------------------------------------------

// Settings as the tests choose them, set on a handle by its setters.
struct RenderChoice {
    // The defaults are the header's own, so a choice left untouched asks for what a new handle
    // already has.
    std::uint32_t sample_rate = RQV_DEFAULT_SAMPLE_RATE;
    std::uint32_t loops = RQV_DEFAULT_LOOPS;
    double fade_seconds = RQV_DEFAULT_FADE_SECONDS;
    double gain = RQV_DEFAULT_GAIN;
    const char* sound_font = nullptr;
};

// RQV_OK, or the code of the first setting refused.
int Choose(rqv_song* song, const RenderChoice& s) {
    // The list in braces is built completely before the loop looks at it, so all five setters run,
    // in this order, even if an early one refuses. The handle may then hold the later settings
    // although an error is returned.
    for (int code :
         {rqv_set_sample_rate(song, s.sample_rate), rqv_set_loops(song, s.loops), rqv_set_fade(song, s.fade_seconds),
          rqv_set_gain(song, s.gain), rqv_set_sound_font(song, s.sound_font)}) {
        if (code != RQV_OK) return code;
    }
    return RQV_OK;
}

// Its callers are compiled only with the synthesizer; without one it would be an unused function
// and give a warning.
[[maybe_unused]] int Start(rqv_song* song, const RenderChoice& s) {
    const int code = Choose(song, s);
    return code != RQV_OK ? code : rqv_render_start(song);
}

// Either output may be null, as some tests below pass it.
int Length(rqv_song* song, const RenderChoice& s, std::uint64_t* frames, std::uint64_t* most) {
    const int code = Choose(song, s);
    return code != RQV_OK ? code : rqv_render_length(song, frames, most);
}

// Short values keep the renderings quick: the looping song takes 0.5 s of intro, 1 s of loop and
// 0.5 s of fade, 88200 frames at the default rate.
RenderChoice Settings(std::uint32_t loops = 1, double fade = 0.5) {
    RenderChoice s;
    s.sound_font = SOUND_FONT;
    s.loops = loops;
    s.fade_seconds = fade;
    return s;
}

TEST(LibRender, DefaultsAreRqvplays) {
    Handle h(LoopingSong());
    // Checked against plain numbers and then against the header's macros, so that a change to a
    // default is noticed even when library and header change together.
    EXPECT_EQ(rqv_get_sample_rate(h.song), 44100u);
    EXPECT_EQ(rqv_get_loops(h.song), 2u);
    EXPECT_EQ(rqv_get_fade(h.song), 8.0);
    EXPECT_EQ(rqv_get_gain(h.song), 0.2);
    EXPECT_EQ(rqv_get_synth_threads(h.song), 1u);
    EXPECT_EQ(rqv_get_sample_rate(h.song), std::uint32_t{RQV_DEFAULT_SAMPLE_RATE});
    EXPECT_EQ(rqv_get_loops(h.song), std::uint32_t{RQV_DEFAULT_LOOPS});
    EXPECT_EQ(rqv_get_fade(h.song), RQV_DEFAULT_FADE_SECONDS);
    EXPECT_EQ(rqv_get_gain(h.song), RQV_DEFAULT_GAIN);
    // A getter has no way to return an error code; for a null song it gives 0, which is not a
    // number of loops that can be set.
    EXPECT_EQ(rqv_get_loops(nullptr), 0u);
}

TEST(LibRender, LengthsAreWorkedOutWithoutASynthesizer) {
    Handle looping(LoopingSong());
    Handle ending(EndingSong());
    // The count covers the whole process, and other tests may have raised it, so only the
    // difference from here on means anything.
    const std::uint64_t made = SynthesizersMade();
    RenderChoice s = Settings(3, 2.0);
    std::uint64_t frames = 0, most = 0;
    ASSERT_EQ(Length(looping.song, s, &frames, &most), RQV_OK);
    // The intro, three passes of a second, then the fade.
    EXPECT_EQ(frames, 44100u * 11 / 2);
    // A looping song ends with its fade at a known frame, so both figures agree.
    EXPECT_EQ(most, frames);
    s.sample_rate = 22050;
    ASSERT_EQ(Length(ending.song, s, &frames, &most), RQV_OK);
    // 12 notes of 12 ticks (62.5 ms), then the player's 400 ms.
    EXPECT_EQ(frames, 22050u * 1150 / 1000);
    // How long the last notes take to die away is known only once they are rendered, so the upper
    // figure allows 5 seconds more.
    EXPECT_EQ(most, frames + std::uint64_t{5} * 22050);
    EXPECT_EQ(rqv_render_length(ending.song, nullptr, nullptr), RQV_OK);
    EXPECT_EQ(SynthesizersMade(), made);

    // Each value out of range is refused by its setter, with a message,
    // and the setting stays as it was.
    ASSERT_EQ(Choose(looping.song, Settings(3, 2.0)), RQV_OK);
    // Values outside the accepted ranges, each in a function so that it can be tried on a song and
    // on null. NaN has a row of its own because comparing it with any bound gives false, so a
    // check for "too small or too large" would let it pass.
    const struct {
        const char* name;
        int (*set)(rqv_song*);
    } bad[] = {
        {"rate 7999", [](rqv_song* song) { return rqv_set_sample_rate(song, 7999); }},
        {"rate 96001", [](rqv_song* song) { return rqv_set_sample_rate(song, 96001); }},
        {"loops 0", [](rqv_song* song) { return rqv_set_loops(song, 0); }},
        {"loops 1001", [](rqv_song* song) { return rqv_set_loops(song, 1001); }},
        {"fade -0.1", [](rqv_song* song) { return rqv_set_fade(song, -0.1); }},
        {"fade 3600.5", [](rqv_song* song) { return rqv_set_fade(song, 3600.5); }},
        {"fade NaN", [](rqv_song* song) { return rqv_set_fade(song, std::nan("")); }},
        {"gain 10.5", [](rqv_song* song) { return rqv_set_gain(song, 10.5); }},
        {"threads 257", [](rqv_song* song) { return rqv_set_synth_threads(song, 257); }},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(b.set(looping.song), RQV_ERROR_INVALID_ARGUMENT) << b.name;
        EXPECT_NE(std::string(rqv_last_message(looping.song)), "") << b.name;
        EXPECT_EQ(b.set(nullptr), RQV_ERROR_INVALID_ARGUMENT) << b.name;
    }
    EXPECT_EQ(rqv_get_sample_rate(looping.song), 44100u);
    EXPECT_EQ(rqv_get_loops(looping.song), 3u);
    EXPECT_EQ(rqv_get_fade(looping.song), 2.0);
    EXPECT_EQ(rqv_get_gain(looping.song), 0.2);
    EXPECT_EQ(rqv_get_synth_threads(looping.song), 1u);
    // The length comes out as before, so the refused values had no effect behind the getters
    // either.
    ASSERT_EQ(rqv_render_length(looping.song, &frames, &most), RQV_OK);
    EXPECT_EQ(frames, 44100u * 11 / 2);
    EXPECT_EQ(SynthesizersMade(), made);
}

TEST(LibRender, KnowingASongMakesNoSynthesizer) {
    const std::uint64_t made = SynthesizersMade();
    Handle h(LoopingSong());
    rqv_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(rqv_get_info(h.song, &info), RQV_OK);
    char* text = nullptr;
    ASSERT_EQ(rqv_get_events_text(h.song, 2'000'000, &text, nullptr), RQV_OK);
    rqv_free(text);
    std::uint8_t* smf = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(rqv_export_midi(h.song, 1, &smf, &size), RQV_OK);
    rqv_free(smf);
    // Reading the info, listing the events and exporting the MIDI file have made none.
    EXPECT_EQ(SynthesizersMade(), made);
#if RQV_LIB_RENDERS
    // Skips only here, so the part above is tested even without the font.
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    const RenderChoice s = Settings();
    ASSERT_EQ(Start(h.song, s), RQV_OK);
    EXPECT_EQ(SynthesizersMade(), made + 1);
#else
    EXPECT_EQ(rqv_render_start(h.song), RQV_ERROR_NO_SYNTHESIZER);
    EXPECT_NE(std::string(rqv_last_message(h.song)).find("FluidSynth"), std::string::npos);
    float samples[2];
    // A read returns frames as a count, so an error comes back as its negated code.
    EXPECT_EQ(rqv_render_read_float(h.song, samples, 1), -RQV_ERROR_NOT_RENDERING);
#endif
}

#if RQV_LIB_RENDERS

// A skip in `SetUp` keeps the test's body from running, so the tests below can take the font as
// present.
class LibRendering : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    }
};

// Everything a started handle renders, read `piece` frames at a time.
std::vector<float> ReadAll(rqv_song* song, std::size_t piece) {
    // Two samples a frame, left and right in turn.
    std::vector<float> all, buffer(piece * 2);
    for (;;) {
        const std::int64_t got = rqv_render_read_float(song, buffer.data(), piece);
        EXPECT_GE(got, 0);
        // 0 is the end; a negative code has been recorded above and also ends the loop, which
        // would otherwise not stop.
        if (got <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + got * 2);
    }
    EXPECT_EQ(rqv_render_read_float(song, buffer.data(), piece), 0) << "the end stays the end";
    return all;
}

// A new handle for each call, so that nothing of an earlier rendering can reach the samples.
std::vector<float> Rendered(const std::vector<std::uint8_t>& bytes, const RenderChoice& s, std::size_t piece = 4096) {
    Handle h(bytes);
    EXPECT_EQ(Start(h.song, s), RQV_OK) << rqv_last_message(h.song);
    return ReadAll(h.song, piece);
}

// The sum of the squares over both channels, kept in double so that small samples are not lost
// beside a large sum. It is 0 just when each sample is 0.
double Energy(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return sum;
}

TEST_F(LibRendering, GivesTheLengthItTellsInAnyPieces) {
    const RenderChoice s = Settings();
    for (const auto& bytes : {LoopingSong(), EndingSong()}) {
        Handle h(bytes);
        std::uint64_t frames = 0, most = 0;
        ASSERT_EQ(Length(h.song, s, &frames, &most), RQV_OK);
        const std::vector<float> whole = Rendered(bytes, s, 4096);
        // The ending song's release has no length known beforehand, so only the bounds are checked
        // here; the looping song's exact length follows at the end.
        EXPECT_GE(whole.size() / 2, frames);
        EXPECT_LE(whole.size() / 2, most);
        EXPECT_GT(Energy(whole), 1.0) << "it sounds";
        // A single frame, a size that does not divide the length evenly, and one larger than the
        // looping song's 88200 frames. The samples have to be equal to the bit, so the rendering
        // may not depend on how it is read.
        for (std::size_t piece : {std::size_t{1}, std::size_t{333}, std::size_t{100'000}}) {
            EXPECT_EQ(Rendered(bytes, s, piece), whole) << "pieces of " << piece;
        }
    }
    Handle looping(LoopingSong());
    std::uint64_t frames = 0;
    ASSERT_EQ(Length(looping.song, s, &frames, nullptr), RQV_OK);
    EXPECT_EQ(Rendered(LoopingSong(), s).size() / 2, frames) << "a looping song's length is exact";
}

TEST_F(LibRendering, SixteenBitsAreTheFloatsRoundedAndClipped) {
    RenderChoice s = Settings();
    s.gain = 6;  // loud enough to clip
    const std::vector<float> floats = Rendered(LoopingSong(), s);
    Handle h(LoopingSong());
    ASSERT_EQ(Start(h.song, s), RQV_OK);
    std::vector<std::int16_t> shorts(floats.size());
    std::size_t done = 0;
    // A negative code also counts as true and enters the body, where the assertion ends the test.
    // `done` counts frames, hence the factor 2 for the place to write.
    while (std::int64_t got = rqv_render_read_s16(h.song, shorts.data() + 2 * done, 1000)) {
        ASSERT_GT(got, 0);
        done += static_cast<std::size_t>(got);
    }
    ASSERT_EQ(done * 2, floats.size());
    bool clipped = false;
    for (std::size_t i = 0; i < floats.size(); ++i) {
        // Compared with the conversion itself, so the test does not state the rounding a second
        // time.
        ASSERT_EQ(shorts[i], Pcm16Sample(floats[i])) << i;
        clipped = clipped || std::fabs(floats[i]) > 1.0f;
    }
    // Without a sample beyond full scale the clipping would not have been tested at all.
    EXPECT_TRUE(clipped);
}

TEST_F(LibRendering, SeeksGoOnAsAFreshHandleWouldFromThere) {
    // 0.5 s of intro, two passes and 0.5 s of fade are 3 s. The target at 2 s lies within the
    // second pass, which runs from 1.5 s to 2.5 s, before the fade.
    const RenderChoice s = Settings(2, 0.5);
    const std::vector<float> fromStart = Rendered(LoopingSong(), s);
    const std::uint64_t target = std::uint64_t{44100} * 2;  // in the second pass
    Handle fresh(LoopingSong());
    ASSERT_EQ(Start(fresh.song, s), RQV_OK);
    ASSERT_EQ(rqv_render_seek(fresh.song, target), RQV_OK);
    EXPECT_EQ(rqv_render_position(fresh.song), target);
    const std::vector<float> afterSeek = ReadAll(fresh.song, 4096);
    // Only the length is compared with the rendering from the start, not the samples; the samples
    // after a seek serve as the reference for the used handle below.
    EXPECT_EQ(afterSeek.size() / 2, fromStart.size() / 2 - target) << "the fade lies where it lies";
    EXPECT_GT(Energy(afterSeek), 1.0);

    // A handle that has rendered, seeks: the same as the fresh one; and
    // back to the start: the same as from the start.
    Handle used(LoopingSong());
    ASSERT_EQ(Start(used.song, s), RQV_OK);
    std::vector<float> some(std::size_t{2} * 30'000);
    ASSERT_EQ(rqv_render_read_float(used.song, some.data(), 30'000), 30'000);
    EXPECT_EQ(rqv_render_position(used.song), 30'000u);
    ASSERT_EQ(rqv_render_seek(used.song, target), RQV_OK);
    // Also read in other pieces than the reference, so neither what was rendered before nor the
    // piece size may show.
    EXPECT_EQ(ReadAll(used.song, 777), afterSeek);
    ASSERT_EQ(rqv_render_seek(used.song, 0), RQV_OK);
    EXPECT_EQ(ReadAll(used.song, 4096), fromStart);
    EXPECT_EQ(rqv_render_position(used.song), fromStart.size() / 2);

    // At or past the end nothing is left.
    ASSERT_EQ(rqv_render_seek(used.song, fromStart.size() / 2), RQV_OK);
    EXPECT_TRUE(ReadAll(used.song, 64).empty());
    Handle ending(EndingSong());
    ASSERT_EQ(Start(ending.song, s), RQV_OK);
    // Far past the end, which lies at 1.15 s and at most 5 s of release. The seek succeeds, and
    // the position tells the frame asked for, not one cut back to the end.
    ASSERT_EQ(rqv_render_seek(ending.song, std::uint64_t{44100} * 60), RQV_OK);
    EXPECT_TRUE(ReadAll(ending.song, 64).empty());
    EXPECT_EQ(rqv_render_position(ending.song), 44100u * 60);
}

TEST_F(LibRendering, RefusesWhatItCannotRender) {
    Handle h(LoopingSong());
    float samples[8];
    EXPECT_EQ(rqv_render_read_float(h.song, samples, 4), -RQV_ERROR_NOT_RENDERING);
    EXPECT_EQ(rqv_render_seek(h.song, 10), RQV_ERROR_NOT_RENDERING);
    // The position has no error of its own: without a rendering it is 0.
    EXPECT_EQ(rqv_render_position(h.song), 0u);

    TempFolder folder;
    // A file that exists but holds three bytes, and a path with no file, have to fail in the same
    // way, each with its path in the message.
    const std::string notAFont = folder.Write("font.sf2", {1, 2, 3});
    const std::string missing = folder.File("missing.sf2");
    for (const std::string& font : {notAFont, missing}) {
        RenderChoice s = Settings();
        s.sound_font = font.c_str();
        EXPECT_EQ(Start(h.song, s), RQV_ERROR_SYNTHESIZER) << font;
        EXPECT_NE(std::string(rqv_last_message(h.song)).find(font), std::string::npos) << rqv_last_message(h.song);
        // After a failed start the handle is as it was: not rendering.
        EXPECT_EQ(rqv_render_read_float(h.song, samples, 4), -RQV_ERROR_NOT_RENDERING);
    }

    Handle badTimebase(BuildSong(0, {{1, 0, {NoteOn(0, 0, 60)}}}));
    const RenderChoice s = Settings();
    EXPECT_EQ(Start(badTimebase.song, s), RQV_ERROR_DEVICE);

    // A loop of a tenth of a microsecond a pass, to be played for seconds.
    Handle tiny(BuildSong(
        32767, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 0, {Tempo(0, 1), NoteOff(1, 0, 60)}}, {3, 2, {NoteOn(1, 0, 61)}}}));
    rqv_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(rqv_get_info(tiny.song, &info), RQV_OK);
    // Makes sure that the song counts as looping; otherwise the refusals below would not test its
    // loop.
    ASSERT_EQ(info.loops, 1);
    EXPECT_EQ(Length(tiny.song, s, nullptr, nullptr), RQV_ERROR_TOO_LONG);
    // Start refuses with the same code as the length does, so a caller can ask for the length
    // first and know.
    EXPECT_EQ(Start(tiny.song, s), RQV_ERROR_TOO_LONG);
}

TEST_F(LibRendering, ASongWithoutANoteIsThePlayersWaitInSilence) {
    // Nothing sent: the player's 400 ms alone. A controller half a second
    // in: the wait after it.
    const struct {
        // The wait of 96 ticks lasts 500 ms but adds nothing when no event follows it: the first
        // case is 400 ms, 17640 frames. In the second the controller comes at 500 ms and the wait
        // after it brings 900 ms, 39690 frames.
        std::vector<TestEvent> events;
        std::uint64_t frames;
    } cases[] = {{{Held(96)}, 44100u * 400 / 1000}, {{Held(96), Short(0, 0xB0, 7, 100)}, 44100u * 900 / 1000}};
    for (const auto& c : cases) {
        const std::vector<float> samples = Rendered(BuildSong(96, {{1, 0, c.events}}), Settings());
        EXPECT_EQ(samples.size() / 2, c.frames);
        // Exactly 0, not merely quiet: a synthesizer that has been given no note must not add
        // noise.
        EXPECT_EQ(Energy(samples), 0.0);
    }
}

#endif  // RQV_LIB_RENDERS

}  // namespace
