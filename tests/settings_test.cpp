// SPDX-License-Identifier: BSD-3-Clause
#include "settings/settings.h"

#include "platform/simulated/simulated_midi.h"
#include "app/app_state.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// ExeDirectoryFromCommandLine on Windows command lines.

struct DirectoryCase {
    const char* commandLine;
    const char* directory;
};

class ExeDirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(ExeDirectoryTest, TakesTheFirstTokensDirectory) {
    char directory[256];
    // The buffer starts full of '#' with no terminator, so a call that wrote nothing would not
    // read as the empty text that many of the cases expect.
    std::memset(directory, '#', sizeof directory);
    ExeDirectoryFromCommandLine(directory, sizeof directory, GetParam().commandLine);
    EXPECT_STREQ(directory, GetParam().directory) << GetParam().commandLine;
}

// The directory keeps its last backslash. An unquoted token ends at the first space, so C:\Program
// Files\Player\player.exe is cut to C:\Program and gives C:\, while the quoted form keeps the
// whole path. A leading space makes the first token empty, and so the directory too.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ExeDirectoryTest,
    ::testing::Values(DirectoryCase{"\"C:\\Games\\Player\\player.exe\" -x C:\\Songs\\a.rqv", "C:\\Games\\Player\\"},
                      DirectoryCase{"C:\\Program Files\\Player\\player.exe", "C:\\"},
                      DirectoryCase{"\"C:\\Program Files\\Player\\player.exe\"", "C:\\Program Files\\Player\\"},
                      DirectoryCase{"player.exe", ""}, DirectoryCase{"player.exe C:\\Songs\\a.rqv", ""},
                      DirectoryCase{"\"player.exe\" C:\\Songs\\a.rqv", ""},
                      // The first character is never taken for a separator.
                      DirectoryCase{"\\player.exe", ""}, DirectoryCase{"\\\\player.exe", "\\\\"},
                      DirectoryCase{"\"\\player.exe\"", ""},
                      // Without its closing quote the token runs to the end.
                      DirectoryCase{"\"C:\\My Games\\player.exe -x", "C:\\My Games\\"},
                      // Tabs do not end a token.
                      DirectoryCase{"C:\\a\\player.exe\tD:\\b\\c", "C:\\a\\player.exe\tD:\\b\\"},
                      DirectoryCase{"C:\\dir\\ x\\y", "C:\\dir\\"}, DirectoryCase{"", ""}, DirectoryCase{"\"\"", ""},
                      DirectoryCase{"\"", ""}, DirectoryCase{" C:\\a\\p.exe", ""}));

TEST(ExeDirectory, DirectoryThatDoesNotFitGivesTheEmptyText) {
    const std::string directory = "C:\\" + std::string(6, 'd') + "\\";  // 10 bytes
    const std::string commandLine = "\"" + directory + "p.exe\"";
    char buffer[16];
    // Size 11 is an exact fit: the 10 bytes of the directory and the terminator.
    ExeDirectoryFromCommandLine(buffer, 11, commandLine.c_str());
    EXPECT_EQ(std::string(buffer), directory);
    // The first call left the directory in the buffer. Refilling it makes sure that the empty text
    // comes from the next call.
    std::memset(buffer, '#', sizeof buffer);
    // Size 10 would hold the characters but not the terminator. The result is then empty, not a
    // directory cut short, which would name some other folder.
    ExeDirectoryFromCommandLine(buffer, 10, commandLine.c_str());
    EXPECT_STREQ(buffer, "");
}

// LoadSettings and SaveSettings in a fresh folder, which is also the current
// one, so that relative settings paths stay inside it.

class SettingsTest : public ::testing::Test {
protected:
    TempFolder folder;
    // The current folder belongs to the whole process, so it is kept here and put back for the
    // tests that follow.
    std::filesystem::path previousFolder;

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test writes its settings
        // file outside a temporary folder.
        ASSERT_FALSE(folder.path.empty());
        previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(folder.path);
        SimulatedMidiInstall();
        SimulatedMidiReset();
        // A device's id is its place in this list: "Synth A" is both 0 and 2, "Synth B" is 1 and
        // "Port 1" is 3. The expected outputDevice values below rest on this order.
        SimulatedMidiSetDevices({"Synth A", "Synth B", "Synth A", "Port 1"});
        ASSERT_EQ(AppStateInit(), 0);
    }
    void TearDown() override {
        AppStateRelease();
        SimulatedMidiReset();
        SimulatedMidiUninstall();
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // temporary folder by the time the folder member goes.
        std::filesystem::current_path(previousFolder);
    }

    // A command line whose executable has no directory: the file is
    // DURIZAZ.INI in the current folder.
    static constexpr const char* LOCAL = "rqvplayer.exe";

    // Without a file the text is "<missing>", which lets a test tell a file that was never written
    // from an empty one.
    static std::string File() { return ReadTextFile("DURIZAZ.INI"); }
    static void Store(const std::string& text) { WriteTextFile("DURIZAZ.INI", text); }
    // Builds the text with the sections, key order and CRLF endings that SaveSettings gives a new
    // file, so tests can use it both as input and as the expected output. LastPath is fixed, and
    // callers compare it with C:\Songs\a.rqv.
    static std::string AllKeys(const std::string& x, const std::string& y, const std::string& device) {
        return "[General]\r\nLastPath=C:\\Songs\\a.rqv\r\n[Window]\r\nX=" + x + "\r\nY=" + y +
               "\r\n[MIDI]\r\nMidiOutDevice=" + device + "\r\n";
    }
};

TEST_F(SettingsTest, SettingsPathIsBesideTheExecutable) {
    // The folder named here does not exist, and the result is still 1: a settings file that cannot
    // be found is not an error.
    EXPECT_EQ(LoadSettings("\"C:\\Games\\Player\\player.exe\" C:\\Songs\\a.rqv"), 1);
    EXPECT_STREQ(appState.iniPath, "C:\\Games\\Player\\DURIZAZ.INI");
}

TEST_F(SettingsTest, UnquotedPathEndsAtTheFirstSpace) {
    LoadSettings("C:\\Program Files\\Player\\player.exe");
    EXPECT_STREQ(appState.iniPath, "C:\\DURIZAZ.INI");
}

TEST_F(SettingsTest, NoDirectoryGivesTheBareFileName) {
    LoadSettings(LOCAL);
    EXPECT_STREQ(appState.iniPath, "DURIZAZ.INI");
}

TEST_F(SettingsTest, LongestDirectoryThatFitsAndOneTooLong) {
    // 3 + 240 + 1 bytes make 244, and the 11 of DURIZAZ.INI bring the path to 255, or 256 with its
    // terminator.
    const std::string fits = "C:\\" + std::string(240, 'd') + "\\";  // 244 bytes
    LoadSettings(("\"" + fits + "p.exe\"").c_str());
    EXPECT_EQ(std::string(appState.iniPath), fits + "DURIZAZ.INI");
    EXPECT_EQ(std::strlen(appState.iniPath), 255u);

    // One byte more makes the path 256 characters long. The directory is then dropped as a whole,
    // and the bare file name replaces the path left by the first load.
    const std::string tooLong = "C:\\" + std::string(241, 'd') + "\\";
    LoadSettings(("\"" + tooLong + "p.exe\"").c_str());
    EXPECT_STREQ(appState.iniPath, "DURIZAZ.INI");
}

TEST_F(SettingsTest, SettingsFileIsTheOneThePathNames) {
    // On Linux the backslashes are part of one file name.
    WriteTextFile("C:\\Games\\DURIZAZ.INI", AllKeys("7", "8", "Port 1"));
    LoadSettings("\"C:\\Games\\player.exe\"");
    EXPECT_STREQ(appState.lastPath, "C:\\Songs\\a.rqv");
    EXPECT_EQ(appState.windowX, 7);
    EXPECT_EQ(appState.outputDevice, 3);
}

TEST_F(SettingsTest, FirstRunStartsAtTheOriginWithTheMapperAndWritesAllFourKeys) {
    LoadSettings(LOCAL);
    EXPECT_STREQ(appState.lastPath, "");
    EXPECT_EQ(appState.windowX, 0);
    EXPECT_EQ(appState.windowY, 0);
    EXPECT_EQ(appState.outputDevice, -1);
    // Missing keys raise the flag, and the raised flag is what makes the save below write the
    // position and device as well as the last path.
    EXPECT_EQ(appState.settingsDirty, 1);
    EXPECT_EQ(File(), "<missing>");  // reading writes nothing

    EXPECT_EQ(SaveSettings(), 1);
    EXPECT_EQ(File(), "[General]\r\nLastPath=\r\n[Window]\r\nX=0\r\nY=0\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n");
}

TEST_F(SettingsTest, StoredSettingsAreTakenAndLeaveTheFlagClear) {
    Store(AllKeys("-20", "300", "Synth B"));
    LoadSettings(LOCAL);
    EXPECT_STREQ(appState.lastPath, "C:\\Songs\\a.rqv");
    EXPECT_EQ(appState.windowX, -20);
    EXPECT_EQ(appState.windowY, 300);
    EXPECT_EQ(appState.outputDevice, 1);
    // Each key was present and usable, so there is nothing to write back beyond the last path.
    EXPECT_EQ(appState.settingsDirty, 0);
}

// One stored position with the window coordinates and the settingsDirty value that loading it must
// give.
struct PositionCase {
    const char* x;
    const char* y;
    std::int32_t windowX;
    std::int32_t windowY;
    std::int32_t dirty;
};

// Adds parameters to SettingsTest, so each case still gets its own folder, device list and
// application state from SetUp.
class SettingsPositionTest : public SettingsTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(SettingsPositionTest, MinusOneReadsAsMissing) {
    const PositionCase& c = GetParam();
    // The mapper's name is valid and leaves the flag alone, so the flag checked below depends on X
    // and Y.
    Store(AllKeys(c.x, c.y, "MIDI Mapper"));
    LoadSettings(LOCAL);
    EXPECT_EQ(appState.windowX, c.windowX);
    EXPECT_EQ(appState.windowY, c.windowY);
    EXPECT_EQ(appState.settingsDirty, c.dirty);
}

// A stored -1 becomes 0 and raises the flag, while the other coordinate is kept. Other negative
// numbers are ordinary positions. Text is read as far as it is a number: "12px" gives 12 and "abc"
// gives 0, and neither raises the flag.
INSTANTIATE_TEST_SUITE_P(Positions, SettingsPositionTest,
                         ::testing::Values(PositionCase{"-1", "50", 0, 50, 1}, PositionCase{"40", "-1", 40, 0, 1},
                                           PositionCase{"-2", "-300", -2, -300, 0}, PositionCase{"0", "0", 0, 0, 0},
                                           PositionCase{"12px", "abc", 12, 0, 0}));

TEST_F(SettingsTest, MissingPositionKeysSetTheFlag) {
    // The last path and the device are present, so the raised flag can be put down to the missing
    // X and Y.
    Store("[General]\r\nLastPath=x\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n");
    LoadSettings(LOCAL);
    EXPECT_EQ(appState.windowX, 0);
    EXPECT_EQ(appState.windowY, 0);
    EXPECT_EQ(appState.settingsDirty, 1);
}

struct DeviceCase {
    const char* stored;
    std::int32_t outputDevice;
    std::int32_t dirty;
};

class SettingsDeviceTest : public SettingsTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SettingsDeviceTest, DeviceIsFoundByItsName) {
    const DeviceCase& c = GetParam();
    // The position is valid, so the flag shows the outcome of the device lookup alone.
    Store(AllKeys("1", "2", c.stored));
    LoadSettings(LOCAL);
    EXPECT_EQ(appState.outputDevice, c.outputDevice) << c.stored;
    EXPECT_EQ(appState.settingsDirty, c.dirty) << c.stored;
}

// A stored "MIDI Mapper" and an unknown name both end at -1. The flag tells them apart: it stays
// clear for the mapper and is raised for a name that was not found, the empty one included.
INSTANTIATE_TEST_SUITE_P(Devices, SettingsDeviceTest,
                         ::testing::Values(DeviceCase{"MIDI Mapper", -1, 0}, DeviceCase{"Port 1", 3, 0},
                                           // Two devices of one name: the lower id.
                                           DeviceCase{"Synth A", 0, 0},
                                           // No longer present.
                                           DeviceCase{"Synth C", -1, 1},
                                           // Names compare case by case, the mapper's too.
                                           DeviceCase{"synth b", -1, 1}, DeviceCase{"midi mapper", -1, 1},
                                           // Blanks around the value are not part of the name.
                                           DeviceCase{"  Synth B  ", 1, 0}, DeviceCase{"", -1, 1}));

TEST_F(SettingsTest, OnlyThirtyOneBytesOfTheStoredNameCount) {
    const std::string longName = std::string(31, 'n');
    // The long name stands second, so a match gives 1, which can be mistaken neither for the
    // mapper's -1 nor for a field left at 0.
    SimulatedMidiSetDevices({"Other", longName});
    Store(AllKeys("1", "2", longName + "-and-more"));
    LoadSettings(LOCAL);
    EXPECT_EQ(appState.outputDevice, 1);
    EXPECT_EQ(appState.settingsDirty, 0);
}

TEST_F(SettingsTest, NoDevicesAtAllFallsBackToTheMapper) {
    SimulatedMidiSetDevices({});
    Store(AllKeys("1", "2", "Synth A"));
    LoadSettings(LOCAL);
    EXPECT_EQ(appState.outputDevice, -1);
    EXPECT_EQ(appState.settingsDirty, 1);
}

TEST_F(SettingsTest, LastPathOf255BytesIsKeptAndLongerIsCut) {
    const std::string longest = "C:\\" + std::string(248, 's') + ".rqv";  // 255 bytes
    Store("[General]\r\nLastPath=" + longest + "\r\n");
    LoadSettings(LOCAL);
    EXPECT_EQ(std::string(appState.lastPath), longest);

    // Three bytes more are cut off at 255, which leaves the same text as before.
    Store("[General]\r\nLastPath=" + longest + "xyz\r\n");
    LoadSettings(LOCAL);
    EXPECT_EQ(std::string(appState.lastPath), longest);
}

TEST_F(SettingsTest, CleanExitWritesOnlyTheLastPath) {
    // The comment line and the unusual order of the sections show that saving replaces one value
    // in place and does not write the file anew.
    const std::string stored =
        "; kept\r\n[Window]\r\nX=5\r\nY=6\r\n[MIDI]\r\nMidiOutDevice=Synth B\r\n[General]\r\nLastPath=old\r\n";
    Store(stored);
    LoadSettings(LOCAL);
    ASSERT_EQ(appState.settingsDirty, 0);
    // Whatever the window did, a clean flag keeps the stored position.
    appState.windowX = 99;
    appState.outputDevice = 0;
    std::strcpy(appState.lastPath, "C:\\Songs\\new.rqv");
    EXPECT_EQ(SaveSettings(), 1);
    EXPECT_EQ(File(),
              "; kept\r\n[Window]\r\nX=5\r\nY=6\r\n[MIDI]\r\nMidiOutDevice=Synth "
              "B\r\n[General]\r\nLastPath=C:\\Songs\\new.rqv\r\n");
}

TEST_F(SettingsTest, EmptyLastPathIsStillWritten) {
    Store("[General]\r\nLastPath=old\r\n[Window]\r\nX=5\r\nY=6\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n");
    LoadSettings(LOCAL);
    // The empty path must replace "old". If saving skipped it, the next start would bring the old
    // path back.
    appState.lastPath[0] = '\0';
    SaveSettings();
    EXPECT_EQ(File(), "[General]\r\nLastPath=\r\n[Window]\r\nX=5\r\nY=6\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n");
}

TEST_F(SettingsTest, DirtyExitWritesPositionAndDeviceName) {
    Store(AllKeys("1", "2", "MIDI Mapper"));
    LoadSettings(LOCAL);
    appState.settingsDirty = 1;  // as the MIDI setting dialog's OK does
    // The file stores the name behind the id, so 3 is expected there as "Port 1".
    appState.outputDevice = 3;
    appState.windowX = -8;
    // The largest 32-bit value has to survive being written as text and read again.
    appState.windowY = 2147483647;
    SaveSettings();
    EXPECT_EQ(File(), AllKeys("-8", "2147483647", "Port 1"));

    // And the next start reads back the same.
    AppStateRelease();
    // A new application state makes sure that the values checked below come from the file and not
    // from memory.
    ASSERT_EQ(AppStateInit(), 0);
    LoadSettings(LOCAL);
    EXPECT_STREQ(appState.lastPath, "C:\\Songs\\a.rqv");
    EXPECT_EQ(appState.windowX, -8);
    EXPECT_EQ(appState.windowY, 2147483647);
    EXPECT_EQ(appState.outputDevice, 3);
    EXPECT_EQ(appState.settingsDirty, 0);
}

TEST_F(SettingsTest, DeviceThatIsGoneIsWrittenAsTheMapper) {
    Store(AllKeys("1", "2", "Synth C"));
    LoadSettings(LOCAL);
    // The name that was not found has already raised the flag, so the save replaces it without any
    // change by the user.
    ASSERT_EQ(appState.settingsDirty, 1);
    SaveSettings();
    EXPECT_EQ(File(), AllKeys("1", "2", "MIDI Mapper"));

    // Chosen, then gone before the exit: its name can no longer be read.
    appState.outputDevice = 2;
    SimulatedMidiSetDevices({"Synth A"});
    SaveSettings();
    EXPECT_EQ(File(), AllKeys("1", "2", "MIDI Mapper"));
}

TEST_F(SettingsTest, UnwritableSettingsFileIsLeftSilently) {
    // A directory under the file's name can be neither read nor written as a file, so both calls
    // meet a failure.
    std::filesystem::create_directory("DURIZAZ.INI");
    LoadSettings(LOCAL);
    // Nothing can be read, so the load ends as on a first run, with the flag raised.
    EXPECT_EQ(appState.settingsDirty, 1);
    EXPECT_EQ(SaveSettings(), 1);
    EXPECT_TRUE(std::filesystem::is_directory("DURIZAZ.INI"));
}

}  // namespace
