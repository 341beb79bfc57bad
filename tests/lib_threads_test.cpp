// SPDX-License-Identifier: BSD-3-Clause
// Many librqv handles at once on several threads, of one song and of
// different ones: each renders what it renders alone.
#include "rqv/rqv.h"

#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#if RQV_LIB_RENDERS

namespace {

// The first two tests render each song alone on the main thread for a reference, then render the
// same songs from several threads and compare the floats exactly. Workers only write to slots of
// their own, and the main thread reads those slots after joining. The third test checks a setting
// of the calling thread around rqv_render_start. Each test skips itself when the sound font is not
// installed.
constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int THREADS = 4;
constexpr int HANDLES_PER_THREAD = 3;

// Three short songs: one that loops, one that ends, one with a seek.
std::vector<std::vector<std::uint8_t>> Songs() {
    // The order of the returned list matters: the first test seeks in the song at index 2, and the
    // OpenMP test takes the one at index 1.
    std::vector<TestEvent> loop, ending, chords;
    for (std::uint32_t i = 0; i < 8; ++i) {
        loop.push_back(NoteOn(0, 0, 60 + i));
        loop.push_back(NoteOff(24, 0, 60 + i));
        ending.push_back(NoteOn(0, 1, 40 + i * 2));
        ending.push_back(NoteOff(12, 1, 40 + i * 2));
        chords.push_back(NoteOn(0, 9, 36 + i % 3));
        chords.push_back(NoteOn(0, 2, 48 + i));
        chords.push_back(NoteOff(16, 2, 48 + i));
    }
    return {BuildSong(96, {{1, 0, {Short(0, 0xC0, 19)}}, {2, 0, {Tempo(0, 400000)}}, {3, 2, loop}}),
            BuildSong(96, {{4, 0, ending}}), BuildSong(120, {{6, 0, chords}, {7, 6, {}}})};
}

// Renders one song from open to close on the calling thread. A seek of 0 means no seek call. The
// failure string is written only on an error, so callers pass it in empty and test it afterwards.
// After a failed read, the frames gathered so far are still returned.
std::vector<float> Render(const std::vector<std::uint8_t>& bytes, std::uint64_t seek, std::string* failure) {
    rqv_song* song = nullptr;
    std::vector<float> all;
    if (rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr) != RQV_OK) {
        *failure = "open";
        return all;
    }
    // The || chain stops at the first call that fails, so the message fetched below belongs to
    // that call. It has to be copied before rqv_close ends the handle.
    if (rqv_set_sound_font(song, SOUND_FONT) != RQV_OK || rqv_set_loops(song, 1) != RQV_OK ||
        rqv_set_fade(song, 1) != RQV_OK || rqv_render_start(song) != RQV_OK ||
        (seek && rqv_render_seek(song, seek) != RQV_OK)) {
        *failure = rqv_last_message(song);
    } else {
        std::vector<float> buffer(std::size_t{2} * 1500);
        // Zero ends the loop, but a negative result counts as true and enters the body, hence the
        // check there.
        while (std::int64_t got = rqv_render_read_float(song, buffer.data(), 1500)) {
            if (got < 0) {
                *failure = rqv_last_message(song);
                break;
            }
            // Counts are in frames of two floats: a full read of 1500 frames appends 3000 values,
            // and a short last read appends only what it filled.
            all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * got);
        }
    }
    rqv_close(song);
    return all;
}

TEST(LibThreads, EachHandleRendersWhatItRendersAlone) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    const std::vector<std::vector<std::uint8_t>> songs = Songs();
    // The song each handle plays and where it seeks to (0: from the start).
    auto songOf = [&](int handle) { return static_cast<std::size_t>(handle) % songs.size(); };
    auto seekOf = [&](int handle) { return songOf(handle) == 2 ? std::uint64_t{20'000} : 0; };
    std::vector<std::vector<float>> alone(songs.size());
    for (std::size_t i = 0; i < songs.size(); ++i) {
        std::string failure;
        alone[i] = Render(songs[i], i == 2 ? 20'000 : 0, &failure);
        ASSERT_EQ(failure, "") << "song " << i;
        // 44,100 floats are 22,050 frames. Without this floor, two empty renders would compare
        // equal and prove nothing.
        ASSERT_GT(alone[i].size(), 44'100u) << "song " << i;
    }

    constexpr int HANDLES = THREADS * HANDLES_PER_THREAD;
    // Both vectors get their full size before any thread starts, so no element moves, and each
    // index is used by one thread alone. That is why no lock is needed.
    std::vector<std::vector<float>> got(HANDLES);
    std::vector<std::string> failures(HANDLES);
    // Each thread keeps its handles open at once and renders them in turns
    // of a few thousand frames, so that they all run side by side.
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is copied because the loop changes it. Everything else is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<rqv_song*> open;
            for (int k = 0; k < HANDLES_PER_THREAD; ++k) {
                // Thread 2 owns handles 6, 7 and 8, which play songs 0, 1 and 2. So every thread
                // mixes all three songs, and each song is open on four threads.
                const int h = t * HANDLES_PER_THREAD + k;
                rqv_song* song = nullptr;
                const std::vector<std::uint8_t>& bytes = songs[songOf(h)];
                if (rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr) != RQV_OK ||
                    rqv_set_sound_font(song, SOUND_FONT) != RQV_OK || rqv_set_loops(song, 1) != RQV_OK ||
                    rqv_set_fade(song, 1) != RQV_OK || rqv_render_start(song) != RQV_OK ||
                    (seekOf(h) && rqv_render_seek(song, seekOf(h)) != RQV_OK)) {
                    failures[static_cast<std::size_t>(h)] = song ? rqv_last_message(song) : "open";
                }
                // Pushed even after a failure, so that position k in this list stays handle k of
                // the thread.
                open.push_back(song);
            }
            // One buffer serves all the thread's handles, since each read is copied out before the
            // next. Reads here are 2048 frames against 1500 in Render, so the result must not
            // depend on the read size either.
            std::vector<float> buffer(std::size_t{2} * 2048);
            bool any = true;
            // Stops after a full round in which no handle gave frames. A song that has ended is
            // still asked again while longer ones play.
            while (any) {
                any = false;
                for (int k = 0; k < HANDLES_PER_THREAD; ++k) {
                    const int handle = t * HANDLES_PER_THREAD + k;
                    const auto h = static_cast<std::size_t>(handle);
                    if (!failures[h].empty()) continue;
                    const std::int64_t n =
                        rqv_render_read_float(open[static_cast<std::size_t>(k)], buffer.data(), 2048);
                    if (n < 0) failures[h] = "read";
                    if (n <= 0) continue;
                    got[h].insert(got[h].end(), buffer.begin(), buffer.begin() + 2 * n);
                    any = true;
                }
            }
            for (rqv_song* song : open) rqv_close(song);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int h = 0; h < HANDLES; ++h) {
        EXPECT_EQ(failures[static_cast<std::size_t>(h)], "") << "handle " << h;
        EXPECT_TRUE(got[static_cast<std::size_t>(h)] == alone[songOf(h)]) << "handle " << h << " of song " << songOf(h);
    }
}

// As a program renders a list on a few threads: each handle opened,
// rendered and closed while the others' synthesizers are made and deleted.
TEST(LibThreads, HandlesMadeAndClosedInTurnsRenderAsAlone) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    const std::vector<std::vector<std::uint8_t>> songs = Songs();
    std::vector<std::vector<float>> alone(songs.size());
    for (std::size_t i = 0; i < songs.size(); ++i) {
        std::string failure;
        alone[i] = Render(songs[i], 0, &failure);
        ASSERT_EQ(failure, "") << "song " << i;
    }
    constexpr int TURNS = 4;
    std::vector<std::string> failures(THREADS);
    std::vector<int> differ(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int turn = 0; turn < TURNS; ++turn) {
                // Thread 0 plays songs 0, 1, 2, 0 and thread 1 plays 1, 2, 0, 1, so different
                // songs overlap with equal ones.
                const std::size_t song = static_cast<std::size_t>(t + turn) % songs.size();
                std::string failure;
                if (Render(songs[song], 0, &failure) != alone[song]) ++differ[static_cast<std::size_t>(t)];
                if (!failure.empty()) failures[static_cast<std::size_t>(t)] = failure;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
        EXPECT_EQ(differ[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

// A start loads its font with the calling thread's OpenMP team set to
// one thread: the caller's own setting is back after it.
TEST(LibThreads, AStartLeavesTheCallersOpenMpTeamAsItWas) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    void* set = dlsym(RTLD_DEFAULT, "omp_set_num_threads");
    void* get = dlsym(RTLD_DEFAULT, "omp_get_max_threads");
    if (!set || !get) GTEST_SKIP() << "FluidSynth built without OpenMP";
    void (*setThreads)(int) = nullptr;
    int (*getThreads)() = nullptr;
    // Copying the bytes turns the object pointer from dlsym into a function pointer without a
    // direct cast between the two kinds.
    std::memcpy(&setThreads, &set, sizeof set);
    std::memcpy(&getThreads, &get, sizeof get);
    const int before = getThreads();
    // Three differs from the one thread used during the load, so a setting left behind would show
    // in the check below.
    setThreads(3);
    // Copied, not bound by reference, because the list returned by Songs is gone at the end of
    // this statement.
    const std::vector<std::uint8_t> bytes = Songs()[1];
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    ASSERT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
    EXPECT_EQ(rqv_render_start(song), RQV_OK) << rqv_last_message(song);
    EXPECT_EQ(getThreads(), 3);
    rqv_close(song);
    setThreads(before);
}

}  // namespace

#endif  // RQV_LIB_RENDERS
