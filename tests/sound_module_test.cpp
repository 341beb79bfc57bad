// SPDX-License-Identifier: BSD-3-Clause
// Which sound module a song is for: its first reset message along the
// packer's route, else the catalogue's type, else GS.
#include "base/stream_events.h"
#include "playback/player.h"
#include "playback/sound_module.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::uint8_t> GM_ON = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
const std::vector<std::uint8_t> GM2_ON = {0xF0, 0x7E, 0x10, 0x09, 0x03, 0xF7};
const std::vector<std::uint8_t> GS_RESET = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
const std::vector<std::uint8_t> SC88_MODE = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x00, 0x00, 0x7F, 0x01, 0x00, 0xF7};
const std::vector<std::uint8_t> XG_ON = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
const std::vector<std::uint8_t> XG_ON_DEVICE_3 = {0xF0, 0x43, 0x13, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
// An XG parameter change, not a reset: the device byte's high nibble is 1.
const std::vector<std::uint8_t> XG_REVERB = {0xF0, 0x43, 0x10, 0x4C, 0x02, 0x01, 0x00, 0x01, 0xF7};
// A reset with another byte where the device's status would be.
const std::vector<std::uint8_t> NOT_XG = {0xF0, 0x43, 0x30, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TestEvent HeldLong(const std::vector<std::uint8_t>& bytes) {
    TestEvent e = Long(0, bytes);
    e.eventWord = MEVT_F_LONG | 0xFFu;  // the packer holds it back: 255 parameter bytes
    e.parameters.resize(255, 0);
    return e;
}

struct ModuleCase {
    std::string name;
    std::vector<TestBlock> blocks;
    std::optional<SoundModule> reset;
};

std::vector<ModuleCase> ModuleCases() {
    return {
        {"NoResetAtAll", {{1, 0, {NoteOn(0, 0, 60)}}}, std::nullopt},
        {"GmSystemOn", {{1, 0, {Long(0, GM_ON), NoteOn(0, 0, 60)}}}, SoundModule::Gm},
        {"Gm2SystemOn", {{1, 0, {Long(0, GM2_ON)}}}, SoundModule::Gm},
        {"GsReset", {{1, 0, {Long(0, GS_RESET)}}}, SoundModule::Gs},
        {"Sc88ModeSet", {{1, 0, {Long(0, SC88_MODE)}}}, SoundModule::Gs},
        {"XgSystemOn", {{1, 0, {Long(0, XG_ON)}}}, SoundModule::Xg},
        {"XgOnAnotherDevice", {{1, 0, {Long(0, XG_ON_DEVICE_3)}}}, SoundModule::Xg},
        {"AnXgParameterIsNoReset", {{1, 0, {Long(0, XG_REVERB)}}}, std::nullopt},
        {"ABadDeviceByteIsNoReset", {{1, 0, {Long(0, NOT_XG)}}}, std::nullopt},
        // The first one along the route decides.
        {"TheFirstOfTwo", {{1, 0, {Long(0, XG_ON)}}, {2, 0, {Long(10, GS_RESET)}}}, SoundModule::Xg},
        // Several messages in one long event, the reset after another.
        {"InsideALongEvent", {{1, 0, {Long(0, Concat(XG_REVERB, GM_ON))}}}, SoundModule::Gm},
        // A held-back event is never sent.
        {"HeldBackIsNotSent", {{1, 0, {HeldLong(GS_RESET), Long(5, XG_ON)}}}, SoundModule::Xg},
        // Only what the packer's route reaches: block 3 is left by the loop.
        {"AfterTheLoopIsNeverReached",
         {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {Long(0, GM_ON)}}, {3, 0, {Long(0, XG_ON)}}},
         SoundModule::Gm},
        {"InTheLoop",
         {{1, 0, {NoteOn(0, 0, 60)}}, {2, 0, {Long(0, XG_ON)}}, {3, 2, {NoteOn(1, 0, 61)}}},
         SoundModule::Xg},
        // Short messages with a reset's bytes are no reset.
        {"ShortEventsAreNot", {{1, 0, {Short(0, 0xF0, 0x7E, 0x7F)}}}, std::nullopt},
    };
}

class SoundModuleTest : public ::testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override { ASSERT_EQ(PlayerInit(), RESULT_OK); }
    void TearDown() override { PlayerShutdown(); }
};

TEST_P(SoundModuleTest, TheFirstResetAlongTheRoute) {
    ASSERT_EQ(LoadSongBytes(BuildSong(96, GetParam().blocks)), RESULT_OK);
    EXPECT_EQ(FirstModuleReset(), GetParam().reset);
}

INSTANTIATE_TEST_SUITE_P(Songs, SoundModuleTest, ::testing::ValuesIn(ModuleCases()),
                         [](const auto& param) { return param.param.name; });

class SongModuleChoice : public SoundModuleTest {};

TEST_F(SongModuleChoice, TheResetThenTheCatalogueThenGs) {
    CatalogueEntry entry{};
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {{1, 0, {NoteOn(0, 0, 60)}}})), RESULT_OK);
    EXPECT_EQ(SongSoundModule(nullptr), SoundModule::Gs) << "a song the catalogue does not know";
    const std::pair<ModuleType, SoundModule> byType[] = {
        {0, SoundModule::Gs}, {1, SoundModule::Gm}, {2, SoundModule::Gs}, {3, SoundModule::Gs},
        {4, SoundModule::Xg}, {5, SoundModule::Gs}, {6, SoundModule::Gs}};
    for (auto [type, module] : byType) {
        entry.moduleType = type;
        EXPECT_EQ(SongSoundModule(&entry), module) << "module type " << type;
    }
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {{1, 0, {Long(0, GM_ON)}}})), RESULT_OK);
    entry.moduleType = 4;
    EXPECT_EQ(SongSoundModule(&entry), SoundModule::Gm) << "the song's own reset before the catalogue";
}

}  // namespace
