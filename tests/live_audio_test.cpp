// SPDX-License-Identifier: BSD-3-Clause
// Live play's audio output as its thread reads: the library's frames,
// exactly and allocating nothing; a pause reads nothing, and going on
// again starts from the frame it paused at. Counted by this program's own
// malloc, as in the library's allocation test.
#include "cli/live_audio.h"

#include "rqv/rqv.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

// FluidSynth built with OpenMP allocates a team of one thread for each
// block it renders, whoever reads: not the output's doing.
void Count(void* caller) {
    if (!counting) return;
    counting = false;
    Dl_info info{};
    const bool openMp =
        dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libgomp") != nullptr;
    if (!openMp) ++allocations;
    counting = true;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Count(__builtin_return_address(0));
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Count(__builtin_return_address(0));
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    Count(__builtin_return_address(0));
    return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    Count(__builtin_return_address(0));
    *memory = __libc_memalign(alignment, size);
    return *memory ? 0 : ENOMEM;
}
}  // extern "C"

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Notes and controllers in every pass of a loop of a second.
std::vector<std::uint8_t> LoopSong() {
    std::vector<TestEvent> loop{Short(0, 0xC0, 19)};
    for (std::uint32_t i = 0; i < 8; ++i) {
        loop.push_back(NoteOn(0, 0, 60 + i));
        loop.push_back(Short(0, 0xB0, 7, static_cast<std::uint8_t>(90 + i)));
        loop.push_back(NoteOff(12, 0, 60 + i));
    }
    return BuildSong(96, {{1, 0, {Short(0, 0xC1, 40)}}, {2, 0, {}}, {3, 2, loop}});
}

rqv_song* Started(const std::vector<std::uint8_t>& bytes) {
    rqv_song* song = nullptr;
    EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    EXPECT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
    EXPECT_EQ(rqv_set_sample_rate(song, LIVE_AUDIO_RATE), RQV_OK);
    EXPECT_EQ(rqv_set_loops(song, RQV_LOOPS_FOREVER), RQV_OK);
    EXPECT_EQ(rqv_render_start(song), RQV_OK) << rqv_last_message(song);
    return song;
}

// `frames` frames through the output, in periods of `period`, interleaved.
std::vector<float> Pull(std::size_t frames, std::size_t period) {
    std::vector<float> out, left(period), right(period);
    for (std::size_t done = 0; done < frames; done += period) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        counting = true;
        PullLiveAudioFrames(left.data(), right.data(), period);
        counting = false;
        for (std::size_t i = 0; i < period; ++i) {
            out.push_back(left[i]);
            out.push_back(right[i]);
        }
    }
    return out;
}

std::vector<float> Read(rqv_song* song, std::size_t frames) {
    std::vector<float> out(2 * frames);
    EXPECT_EQ(rqv_render_read_float(song, out.data(), frames), static_cast<std::int64_t>(frames));
    return out;
}

class LiveAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    }
    void TearDown() override { rqv_close(SwapLiveAudioSong(nullptr, false)); }
};

TEST_F(LiveAudio, GivesTheLibrarysFramesExactlyAndAllocatesNothing) {
    const std::vector<std::uint8_t> bytes = LoopSong();
    rqv_song* twin = Started(bytes);
    SetLiveAudioGain(RQV_DEFAULT_GAIN);
    EXPECT_EQ(SwapLiveAudioSong(Started(bytes), false), nullptr);
    allocations = 0;
    // Periods of any length, longer than one library read too.
    constexpr std::size_t SHORT_PERIODS = 6400;  // 100 periods of 64
    constexpr std::size_t LONG_PERIODS = 12000;  // 4 periods of 3000
    std::vector<float> heard = Pull(SHORT_PERIODS, 64);
    std::vector<float> more = Pull(LONG_PERIODS, 3000);
    heard.insert(heard.end(), more.begin(), more.end());
    EXPECT_EQ(heard, Read(twin, SHORT_PERIODS + LONG_PERIODS));
    EXPECT_EQ(LiveAudioFrame(), SHORT_PERIODS + LONG_PERIODS);
    // A new gain is taken at the next read, as the library takes it.
    SetLiveAudioGain(0.5);
    ASSERT_EQ(rqv_set_gain(twin, 0.5), RQV_OK);
    EXPECT_EQ(Pull(4096, 256), Read(twin, 4096));
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(LiveAudioTempo(), rqv_render_tempo(twin));
    rqv_close(twin);
    SetLiveAudioGain(RQV_DEFAULT_GAIN);
}

TEST_F(LiveAudio, APauseReadsNothingAndGoesOnFromWhereItPaused) {
    const std::vector<std::uint8_t> bytes = LoopSong();
    rqv_song* twin = Started(bytes);
    SwapLiveAudioSong(Started(bytes), false);
    (void)Pull(22050, 256);
    const std::uint64_t at = LiveAudioFrame();
    ASSERT_EQ(PauseLiveAudio(true), RQV_OK);
    const std::vector<float> paused = Pull(8192, 256);
    EXPECT_TRUE(std::all_of(paused.begin(), paused.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(LiveAudioFrame(), at);
    ASSERT_EQ(PauseLiveAudio(false), RQV_OK);
    EXPECT_EQ(LiveAudioFrame(), at);
    // On again as a seek to that frame: the notes held there sound again.
    ASSERT_EQ(rqv_render_seek(twin, at), RQV_OK);
    EXPECT_EQ(Pull(4096, 256), Read(twin, 4096));
    rqv_close(twin);
}

TEST_F(LiveAudio, NothingAtHandIsSilence) {
    EXPECT_EQ(SeekLiveAudioMs(0, false), RQV_ERROR_NOT_RENDERING);
    const std::vector<float> none = Pull(1024, 256);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
