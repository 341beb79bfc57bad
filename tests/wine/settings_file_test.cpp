// SPDX-License-Identifier: BSD-3-Clause
// The settings file through Windows' own private-profile functions (Wine's
// here): where the file is, how its numbers read, what is written and in
// which order, and how stored device names match. No window: the settings
// operations alone, on the state they fill.

#include "program.h"

#include "platform/profile.h"
#include "platform/simulated/simulated_midi.h"
#include "settings/settings.h"
#include "app/app_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every write, with the platform's own service doing the work.
std::vector<std::string> writes;

std::string Shown(const char* text) { return text ? text : "<null>"; }

bool RecordWrite(const char* section, const char* key, const char* value, const char* file) {
    writes.push_back(Shown(section) + "/" + Shown(key) + "=" + Shown(value) + " in " + Shown(file));
    return PlatformProfileService().writeString(section, key, value, file);
}

ProfileService RecordingProfile() {
    ProfileService service = PlatformProfileService();
    service.writeString = RecordWrite;
    return service;
}

class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(AppStateInit(), 0);
        writes.clear();
    }
    void TearDown() override {
        SetProfileService(nullptr);
        AppStateRelease();
    }

    // The program as if it ran from `folder`.
    std::string CommandLine() const { return "\"" + folder + "\\rqvplayer.exe\" C:\\Songs\\a.rqv"; }
    std::string Ini() const { return folder + "\\DURIZAZ.INI"; }

    void Store(const std::string& text) const {
        std::ofstream out(Ini(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // A fresh state, then the file read into it.
    void Load() const {
        AppStateRelease();
        ASSERT_EQ(AppStateInit(), 0);
        LoadSettings(CommandLine().c_str());
    }
    std::string Stored(const char* section, const char* key) const {
        char value[256];
        GetPrivateProfileStringA(section, key, "<absent>", value, sizeof value, Ini().c_str());
        return value;
    }

    const std::string folder = FreshFolder();
};

TEST_F(SettingsFile, CommandLineWithoutAFolderFindsTheFileBesideTheExecutable) {
    const struct {
        const char* commandLine;
        std::string iniPath;
    } cases[] = {{"rqvplayer.exe", SettingsFilePath()},
                 {"rqvplayer.exe C:\\Songs\\a.rqv", SettingsFilePath()},
                 {"\"rqvplayer.exe\" C:\\Songs\\a.rqv", SettingsFilePath()},
                 // A folder on the command line is taken as it is.
                 {"\"C:\\Games\\player.exe\"", "C:\\Games\\DURIZAZ.INI"}};
    for (const auto& c : cases) {
        LoadSettings(c.commandLine);
        EXPECT_EQ(appState.iniPath, c.iniPath) << c.commandLine;
    }
}

// What Windows' integer reading makes of the values a hand-edited file may
// hold: base prefixes, values past 32 bits wrapped, an empty value read as
// missing. (The Linux service reads plain decimals only.)
TEST_F(SettingsFile, WindowPositionReadsAsWindowsReadsIntegers) {
    const struct {
        const char* value;
        std::int32_t windowX;
        std::int32_t settingsDirty;
    } cases[] = {{"120", 120, 0},
                 {"-20", -20, 0},
                 {"0x10", 16, 0},
                 {"0X1f", 0, 0},
                 {"0b101", 5, 0},
                 {"99999999999", 1215752191, 0},
                 {"2147483648", INT32_MIN, 0},
                 {"4294967295", 0, 1},
                 {"-1", 0, 1},
                 {"12abc", 12, 0},
                 {"abc", 0, 0},
                 {"  \"42\"  ", 42, 0},
                 {"", 0, 1}};
    for (const auto& c : cases) {
        Store(std::string("[Window]\r\nX=") + c.value + "\r\nY=5\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n");
        ASSERT_NO_FATAL_FAILURE(Load());
        EXPECT_EQ(appState.windowX, c.windowX) << "X=" << c.value;
        EXPECT_EQ(appState.windowY, 5) << "X=" << c.value;
        EXPECT_EQ(appState.settingsDirty, c.settingsDirty) << "X=" << c.value;
    }
}

// Reading writes nothing; the exit writes the last path, the marked keys,
// then flushes the system's cached copy of the file.
TEST_F(SettingsFile, SaveWritesTheLastPathAndTheMarkedKeysThenFlushes) {
    const struct {
        const char* file;  // null: none
        std::vector<std::string> writes;
    } cases[] = {
        {"[General]\r\nLastPath=C:\\a.rqv\r\n[Window]\r\nX=3\r\nY=4\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n",
         {"General/LastPath=C:\\a.rqv", "<null>/<null>=<null>"}},
        {nullptr,
         {"General/LastPath=", "Window/X=0", "Window/Y=0", "MIDI/MidiOutDevice=MIDI Mapper", "<null>/<null>=<null>"}}};
    const ProfileService recording = RecordingProfile();
    for (const auto& c : cases) {
        DeleteFileA(Ini().c_str());
        if (c.file) Store(c.file);
        SetProfileService(&recording);
        writes.clear();
        ASSERT_NO_FATAL_FAILURE(Load());
        EXPECT_EQ(writes, std::vector<std::string>{});
        SaveSettings();
        std::vector<std::string> expected;
        for (const std::string& write : c.writes) expected.push_back(write + " in " + Ini());
        EXPECT_EQ(writes, expected);
    }
}

// A device's name goes into the file through the code page and comes back
// as the file could keep it; it is compared the way the system compares
// texts, so the device is found again, and the case of letters counts.
TEST_F(SettingsFile, EveryDeviceIsFoundAgainByTheNameStoredForIt) {
    // "A", a lead byte without its trail byte, "B": not a text of code
    // page 932, so the file cannot keep its bytes.
    const std::vector<std::string> names = {"Alpha", "alpha", "Gamma",
                                            "A\x82"
                                            "B"};
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetDevices(names);
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(names.size()); ++id) {
        DeleteFileA(Ini().c_str());
        ASSERT_NO_FATAL_FAILURE(Load());
        appState.outputDevice = id;
        SaveSettings();
        ASSERT_NE(Stored("MIDI", "MidiOutDevice"), "<absent>");
        ASSERT_NO_FATAL_FAILURE(Load());
        EXPECT_EQ(appState.outputDevice, id) << "stored as " << Stored("MIDI", "MidiOutDevice");
        EXPECT_EQ(appState.settingsDirty, 0) << names[static_cast<std::size_t>(id)];
    }
    EXPECT_NE(Stored("MIDI", "MidiOutDevice"), names.back());
    SimulatedMidiUninstall();
}

}  // namespace
