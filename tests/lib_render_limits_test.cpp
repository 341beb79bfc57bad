// SPDX-License-Identifier: BSD-3-Clause
// librqv's time limit and loop points: what `rqvplay --render --max-ms`
// and `--loop-points` render, against the same handle's rendering
// without them; and a rendering that leaves no thread behind.
#include "rqv/rqv.h"

#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr std::uint64_t RATE = 44100;

// An intro of half a second, then a loop of one second (blocks 2 and 3).
std::vector<std::uint8_t> LoopingSong() {
    std::vector<TestEvent> intro{Short(0, 0xC0, 0), NoteOn(0, 0, 60), NoteOff(96, 0, 60)};
    std::vector<TestEvent> loop;
    for (std::uint32_t i = 0; i < 4; ++i) {
        loop.push_back(NoteOn(0, 0, 64 + i));
        loop.push_back(NoteOff(48, 0, 64 + i));
    }
    return BuildSong(96, {{1, 0, intro}, {2, 0, {Short(0, 0xC0, 10)}}, {3, 2, loop}});
}

// A second and a half of notes, then the end.
std::vector<std::uint8_t> EndingSong() {
    std::vector<TestEvent> events{Short(0, 0xC1, 40)};
    for (std::uint32_t i = 0; i < 6; ++i) {
        events.push_back(NoteOn(0, 1, 55 + i));
        events.push_back(NoteOff(48, 1, 55 + i));
    }
    return BuildSong(96, {{5, 9, events}});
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

TEST(LibRenderLimits, SettersCheckTheirValues) {
    Handle looping(LoopingSong());
    EXPECT_EQ(rqv_get_time_limit(looping.song), RQV_NO_LIMIT);
    EXPECT_EQ(rqv_set_time_limit(looping.song, 1500), RQV_OK);
    EXPECT_EQ(rqv_get_time_limit(looping.song), 1500u);
    EXPECT_EQ(rqv_set_time_limit(looping.song, UINT64_MAX - 1), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(rqv_last_message(looping.song), "the time limit is too large");
    EXPECT_EQ(rqv_get_time_limit(looping.song), 1500u);
    EXPECT_EQ(rqv_set_time_limit(looping.song, RQV_NO_LIMIT), RQV_OK);
    EXPECT_EQ(rqv_get_time_limit(looping.song), RQV_NO_LIMIT);
    EXPECT_EQ(rqv_get_time_limit(nullptr), RQV_NO_LIMIT);

    std::uint64_t start = 0, length = 0;
    EXPECT_EQ(rqv_render_loop_frames(looping.song, &start, &length), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_set_loop_points(looping.song, 2), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(rqv_get_loop_points(looping.song), 0);
    EXPECT_EQ(rqv_set_loop_points(looping.song, 1), RQV_OK);
    EXPECT_EQ(rqv_get_loop_points(looping.song), 1);
    EXPECT_EQ(rqv_render_loop_frames(looping.song, nullptr, &length), RQV_ERROR_INVALID_ARGUMENT);

    Handle ending(EndingSong());
    EXPECT_EQ(rqv_set_loop_points(ending.song, 1), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(rqv_last_message(ending.song), "the song does not loop: loop points need a song that loops");
    EXPECT_EQ(rqv_get_loop_points(ending.song), 0);
}

TEST(LibRenderLimits, LengthsCountTheLimitAndTheLoopPoints) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> song;
        std::uint64_t limitMs;
        bool loopPoints;
        std::uint64_t frames, framesAtMost;
    };
    const Case cases[] = {
        // The intro, two passes, 8 s of fade: 10.5 s; the limit cuts it.
        {"looping, cut", LoopingSong(), 1200, false, 1200 * RATE / 1000, 1200 * RATE / 1000},
        {"looping, limit after the fade", LoopingSong(), 20'000, false, 10'500 * RATE / 1000, 10'500 * RATE / 1000},
        // The intro and one pass of the loop.
        {"loop points", LoopingSong(), RQV_NO_LIMIT, true, 1500 * RATE / 1000, 1500 * RATE / 1000},
        // A song that ends: its stop 400 ms after its last event at 1.5 s,
        // and its release, both cut.
        {"ending, cut", EndingSong(), 1000, false, RATE, RATE},
        {"ending, release cut", EndingSong(), 3000, false, 1900 * RATE / 1000, 3 * RATE},
    };
    for (const Case& c : cases) {
        Handle h(c.song);
        ASSERT_EQ(rqv_set_time_limit(h.song, c.limitMs), RQV_OK);
        ASSERT_EQ(rqv_set_loop_points(h.song, c.loopPoints ? 1 : 0), RQV_OK);
        std::uint64_t frames = 0, most = 0;
        ASSERT_EQ(rqv_render_length(h.song, &frames, &most), RQV_OK) << c.what;
        EXPECT_EQ(frames, c.frames) << c.what;
        EXPECT_EQ(most, c.framesAtMost) << c.what;
    }
}

#if RQV_LIB_RENDERS

class LibRenderLimitsPlaying : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    }
};

std::vector<float> RenderAll(rqv_song* song) {
    EXPECT_EQ(rqv_set_sound_font(song, SOUND_FONT), RQV_OK);
    EXPECT_EQ(rqv_render_start(song), RQV_OK) << rqv_last_message(song);
    std::vector<float> all, buffer(std::size_t{2000});
    for (;;) {
        const std::int64_t got = rqv_render_read_float(song, buffer.data(), 1000);
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + got * 2);
    }
    return all;
}

float Peak(const std::vector<float>& samples, std::size_t fromFrame, std::size_t toFrame) {
    float peak = 0;
    for (std::size_t i = 2 * fromFrame; i < 2 * toFrame; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

TEST_F(LibRenderLimitsPlaying, ALimitCutsWithAShortFade) {
    Handle whole(LoopingSong());
    const std::vector<float> unlimited = RenderAll(whole.song);
    Handle cut(LoopingSong());
    ASSERT_EQ(rqv_set_time_limit(cut.song, 1200), RQV_OK);
    const std::vector<float> limited = RenderAll(cut.song);
    const std::size_t end = 1200 * RATE / 1000, fadeFrames = 20 * RATE / 1000;
    ASSERT_EQ(limited.size(), 2 * end);
    EXPECT_EQ(rqv_render_position(cut.song), end);
    // The same up to the cut's fade, then fading to silence.
    const std::size_t fade = end - fadeFrames;
    EXPECT_TRUE(
        std::equal(limited.begin(), limited.begin() + static_cast<std::ptrdiff_t>(2 * fade), unlimited.begin()));
    EXPECT_GT(Peak(unlimited, end - 100, end), 0.001f);
    EXPECT_LT(Peak(limited, end - 100, end), Peak(unlimited, end - 100, end) / 10);
}

TEST_F(LibRenderLimitsPlaying, LoopPointsGiveTheIntroThenTheSecondPass) {
    Handle whole(LoopingSong());
    ASSERT_EQ(rqv_set_loops(whole.song, 3), RQV_OK);
    const std::vector<float> plain = RenderAll(whole.song);
    Handle looped(LoopingSong());
    ASSERT_EQ(rqv_set_loop_points(looped.song, 1), RQV_OK);
    std::uint64_t start = 0, length = 0;
    ASSERT_EQ(rqv_render_loop_frames(looped.song, &start, &length), RQV_OK);
    EXPECT_EQ(start, RATE / 2);
    EXPECT_EQ(length, RATE);
    const std::vector<float> file = RenderAll(looped.song);
    ASSERT_EQ(file.size(), 2 * (start + length));
    EXPECT_EQ(rqv_render_position(looped.song), start + length);
    EXPECT_EQ(rqv_render_end(looped.song), start + length);
    // [0, start) of the rendering, then [start + length, start + 2 * length):
    // the second pass, in the first one's place, unfaded.
    const auto intro = static_cast<std::ptrdiff_t>(2 * start);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + intro, plain.begin()));
    EXPECT_TRUE(
        std::equal(file.begin() + intro, file.end(), plain.begin() + intro + static_cast<std::ptrdiff_t>(2 * length)));
    EXPECT_GT(Peak(file, start + length - 1000, start + length), 0.001f);

    // A seek counts the frames read as well.
    ASSERT_EQ(rqv_render_seek(looped.song, start + 100), RQV_OK);
    EXPECT_EQ(rqv_render_position(looped.song), start + 100);
}

std::size_t ThreadsOfProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// FluidSynth loads the font in an OpenMP parallel region: the library
// keeps it on the loading thread, so that no pool of workers (one a
// processor, spinning after the load) is made, nor kept after the close.
TEST_F(LibRenderLimitsPlaying, AStartLeavesNoThreadBehind) {
    const std::size_t before = ThreadsOfProcess();
    {
        Handle h(LoopingSong());
        ASSERT_EQ(rqv_set_time_limit(h.song, 100), RQV_OK);
        EXPECT_FALSE(RenderAll(h.song).empty());
        EXPECT_EQ(ThreadsOfProcess(), before);
    }
    EXPECT_EQ(ThreadsOfProcess(), before);
}

#endif  // RQV_LIB_RENDERS

}  // namespace
