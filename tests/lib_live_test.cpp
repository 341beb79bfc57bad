// SPDX-License-Identifier: BSD-3-Clause
// What a live player reads off a handle while it renders: the tempo in
// force at the position and the mode the song plays in.
#include "rqv/rqv.h"

#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

struct Handle {
    rqv_song* song = nullptr;
    explicit Handle(const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    }
    ~Handle() { rqv_close(song); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// A song whose tempo halves after a second (at 120 BPM, 96 ticks a beat).
std::vector<std::uint8_t> TempoSong() {
    return BuildSong(
        96,
        {{1, 0, {NoteOn(0, 0, 60), NoteOff(96, 0, 60), Tempo(96, 1'000'000), NoteOn(0, 0, 62), NoteOff(192, 0, 62)}}});
}

const std::vector<std::uint8_t> XG_ON{0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
const std::vector<std::uint8_t> GM_ON{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

std::vector<std::uint8_t> ModuleSong(const std::vector<std::uint8_t>& reset) {
    return BuildSong(96, {{1, 0, {Long(0, reset), NoteOn(0, 0, 60), NoteOff(96, 0, 60)}}});
}

TEST(LibLiveFacts, TheModuleIsTheSongsOwn) {
    Handle xg(ModuleSong(XG_ON)), gm(ModuleSong(GM_ON)), plain(TempoSong());
    EXPECT_STREQ(rqv_sound_module(xg.song), "XG");
    EXPECT_STREQ(rqv_sound_module(gm.song), "GM");
    // No reset and no catalogue entry: GS.
    EXPECT_STREQ(rqv_sound_module(plain.song), "GS");
    EXPECT_EQ(rqv_sound_module(nullptr), nullptr);
}

#if RQV_LIB_RENDERS
TEST(LibLiveFacts, TheTempoIsTheOneInForceAtThePosition) {
    if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    Handle h(TempoSong());
    EXPECT_EQ(rqv_render_tempo(h.song), 0u);
    ASSERT_EQ(rqv_set_sound_font(h.song, SOUND_FONT), RQV_OK);
    ASSERT_EQ(rqv_render_start(h.song), RQV_OK);
    std::vector<float> buffer(std::size_t{2} * 4410);
    ASSERT_EQ(rqv_render_read_float(h.song, buffer.data(), 4410), 4410);
    EXPECT_EQ(rqv_render_tempo(h.song), 500'000u);
    // Past the change, and after a seek there from the start again.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(rqv_render_read_float(h.song, buffer.data(), 4410), 4410);
    EXPECT_EQ(rqv_render_tempo(h.song), 1'000'000u);
    ASSERT_EQ(rqv_render_seek_ms(h.song, 0), RQV_OK);
    ASSERT_EQ(rqv_render_read_float(h.song, buffer.data(), 4410), 4410);
    EXPECT_EQ(rqv_render_tempo(h.song), 500'000u);
    ASSERT_EQ(rqv_render_seek_ms(h.song, 1500), RQV_OK);
    EXPECT_EQ(rqv_render_tempo(h.song), 1'000'000u);
    EXPECT_EQ(rqv_render_tempo(nullptr), 0u);
}
#endif

}  // namespace
