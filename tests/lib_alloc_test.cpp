// SPDX-License-Identifier: BSD-3-Clause
// After rqv_render_start, reads (float and 16-bit), gain changes and the
// position allocate nothing: counted by this program's own malloc, which
// every library of the process (FluidSynth, GLib, the C++ runtime) calls.
#include "rqv/rqv.h"

#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// glibc's own allocator under its public names, which this program's
// replace.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Counted on the thread under test only.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t openMpTeams = 0;
thread_local std::uint64_t bytesAsked = 0;

// FluidSynth as built with OpenMP enters a parallel region for each
// block it renders, and the OpenMP runtime allocates its team of one
// thread for each: counted apart, as no setting of the library avoids it.
bool FromOpenMp(void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libgomp") != nullptr;
}

void Count(void* caller, std::size_t bytes) {
    if (!counting) return;
    counting = false;
    ++(FromOpenMp(caller) ? openMpTeams : allocations);
    bytesAsked += bytes;
    counting = true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    Count(__builtin_return_address(0), size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Count(__builtin_return_address(0), count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size) {
    Count(__builtin_return_address(0), size);
    return __libc_realloc(memory, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0), size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0), size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0), size);
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : ENOMEM;
}

}  // extern "C"

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Notes, controllers, a program change and an exclusive message in every
// pass of a loop of a second.
std::vector<std::uint8_t> BusySong() {
    std::vector<TestEvent> loop{Short(0, 0xC0, 5),
                                Long(0, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})};
    for (std::uint32_t i = 0; i < 8; ++i) {
        loop.push_back(NoteOn(0, i % 3, 60 + i));
        loop.push_back(Short(0, static_cast<std::uint8_t>(0xB0 + i % 3), 7, static_cast<std::uint8_t>(90 + i)));
        loop.push_back(NoteOff(12, i % 3, 60 + i));
    }
    return BuildSong(96, {{1, 0, {Short(0, 0xC1, 40)}}, {2, 0, {}}, {3, 2, loop}});
}

// Notes held to the end of a song that ends: the release after the
// player's stop is read too.
std::vector<std::uint8_t> EndingSong() {
    std::vector<TestEvent> events{Short(0, 0xC0, 48)};
    for (std::uint32_t i = 0; i < 6; ++i) events.push_back(NoteOn(24, 0, 50 + i * 3));
    return BuildSong(96, {{1, 0, events}});
}

TEST(LibAllocations, NoReadAfterTheStartAllocates) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    const std::vector<std::uint8_t> busy = BusySong();
    const std::vector<std::uint8_t> ending = EndingSong();
    for (const bool s16 : {false, true}) {
        const std::vector<std::uint8_t>& bytes = s16 ? ending : busy;
        rqv_song* song = nullptr;
        ASSERT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
        ASSERT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
        ASSERT_EQ(rqv_set_loops(song, 1000), RQV_OK);
        ASSERT_EQ(rqv_render_start(song), RQV_OK) << rqv_last_message(song);
        std::vector<float> floats(std::size_t{2} * 512);
        std::vector<std::int16_t> words(std::size_t{2} * 512);
        std::int64_t frames = 0;
        allocations = openMpTeams = 0;
        counting = true;
        for (int i = 0; i < 2000; ++i) {
            if (i % 100 == 50) (void)rqv_set_gain(song, i % 200 == 50 ? 0.4 : 0.2);
            const std::int64_t got =
                s16 ? rqv_render_read_s16(song, words.data(), 512) : rqv_render_read_float(song, floats.data(), 512);
            frames += got;
            (void)rqv_render_position(song);
        }
        counting = false;
        EXPECT_EQ(allocations, 0u) << (s16 ? "16-bit" : "float") << " reads";
        RecordProperty(s16 ? "openmp_teams_s16" : "openmp_teams_float", static_cast<int>(openMpTeams));
        if (s16) {
            EXPECT_EQ(rqv_render_read_s16(song, words.data(), 512), 0) << "read to its end, the release included";
        } else {
            EXPECT_EQ(frames, std::int64_t{2000} * 512) << rqv_last_message(song);
        }
        rqv_close(song);
    }
}

// A song opened in place is not copied: what the open allocates is its
// index, a small part of the song, where a copying open takes the song's
// size again.
TEST(LibAllocations, OpeningInPlaceLeavesTheSongWhereItIs) {
    std::vector<TestBlock> blocks;
    for (std::uint32_t b = 1; b <= 2000; ++b) {
        std::vector<TestEvent> notes;
        for (std::uint32_t i = 0; i < 4; ++i) {
            notes.push_back(NoteOn(0, 0, 60 + i));
            notes.push_back(NoteOff(12, 0, 60 + i));
        }
        blocks.push_back({b, 0, notes});
    }
    const std::vector<std::uint8_t> bytes = BuildSong(96, blocks);
    for (const bool inPlace : {false, true}) {
        rqv_song* song = nullptr;
        bytesAsked = 0;
        counting = true;
        const int code = inPlace ? rqv_open_memory_in_place(bytes.data(), bytes.size(), &song, nullptr)
                                 : rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr);
        counting = false;
        ASSERT_EQ(code, RQV_OK);
        if (inPlace) {
            EXPECT_LT(bytesAsked, bytes.size() / 4) << "opened in place";
        } else {
            EXPECT_GE(bytesAsked, bytes.size()) << "copied";
        }
        rqv_close(song);
    }
}

// Reads counted from `reads` reads of 512 frames on.
std::uint64_t AllocationsOfReads(rqv_song* song, int reads, std::int64_t* frames) {
    std::vector<float> floats(std::size_t{2} * 512);
    allocations = openMpTeams = 0;
    counting = true;
    for (int i = 0; i < reads; ++i) {
        const std::int64_t got = rqv_render_read_float(song, floats.data(), 512);
        if (got > 0) *frames += got;
        (void)rqv_render_position(song);
    }
    counting = false;
    return allocations;
}

// What a player does between reads (a seek, whose held notes are struck
// again; changes of loops and fade; a fade-out now) leaves the reads after
// it as free of allocations as those after the start.
TEST(LibAllocations, NoReadAfterASeekOrAChangeAllocates) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    const std::vector<std::uint8_t> bytes = BusySong();
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    ASSERT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
    ASSERT_EQ(rqv_set_loops(song, RQV_LOOPS_FOREVER), RQV_OK);
    ASSERT_EQ(rqv_render_start(song), RQV_OK) << rqv_last_message(song);
    std::int64_t frames = 0;
    EXPECT_EQ(AllocationsOfReads(song, 200, &frames), 0u) << "reads played for ever";
    // Into a pass, its notes sounding.
    ASSERT_EQ(rqv_render_seek_ms(song, 30'270), RQV_OK);
    EXPECT_EQ(AllocationsOfReads(song, 200, &frames), 0u) << "reads after a seek";
    ASSERT_EQ(rqv_set_loops(song, 1000), RQV_OK);
    ASSERT_EQ(rqv_set_fade(song, 2), RQV_OK);
    EXPECT_EQ(AllocationsOfReads(song, 200, &frames), 0u) << "reads after a change of plan";
    ASSERT_EQ(rqv_set_loops(song, 1), RQV_OK);
    EXPECT_EQ(AllocationsOfReads(song, 200, &frames), 0u) << "reads in a fade started by a change";
    ASSERT_EQ(rqv_render_seek_ms(song, 40'100), RQV_OK);
    ASSERT_EQ(rqv_render_fade_out_now(song, 1), RQV_OK);
    frames = 0;
    EXPECT_EQ(AllocationsOfReads(song, 200, &frames), 0u) << "reads of a fade-out now, to its end";
    EXPECT_LT(frames, std::int64_t{200} * 512) << "the fade-out ended it";
    rqv_close(song);
}

// The event stream's reads into the caller's array allocate nothing once
// it has started, through the loop's passes and the player's stop.
TEST(LibAllocations, NoEventStreamReadAllocates) {
    const std::vector<std::uint8_t> bytes = BusySong();
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    ASSERT_EQ(rqv_events_start(song, 20, 1), RQV_OK);
    std::vector<rqv_event> events(16);
    std::size_t count = 0, total = 0;
    allocations = 0;
    counting = true;
    for (std::uint64_t us = 0; us < 60'000'000; us += 10'000) {
        do {
            ASSERT_EQ(rqv_events_read(song, us, sizeof(rqv_event), events.data(), events.size(), &count), RQV_OK);
            total += count;
        } while (count == events.size());
    }
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(rqv_events_ended(song), 1);
    EXPECT_GT(total, 20u * 26);
    rqv_close(song);
}

}  // namespace
