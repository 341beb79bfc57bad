// Start-up and exit: where the window comes up, which device plays, the
// exit code, and what the settings file beside the executable holds after.

#include "midi_log.h"
#include "program_test.h"
#include "rqv_song.h"

#include "app/app_state.h"
#include "resource_ids.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string SettingsText() {
    std::ifstream in(SettingsFilePath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

POINT WindowOrigin(HWND window) {
    RECT frame{};
    GetWindowRect(window, &frame);
    return {frame.left, frame.top};
}

std::size_t SysexCopies(const std::vector<MidiLogEntry>& entries, int device) {
    std::size_t copies = 0;
    for (const MidiLogEntry& entry : Only(entries, "LONGDATA"))
        if (entry.device == device) ++copies;
    return copies;
}

class StartAndExit : public ProgramTest {};

TEST_F(StartAndExit, WithoutASettingsFileStartsAtTheOriginWithTheMapperAndWritesAllFourKeys) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const POINT origin = WindowOrigin(program.Window());
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);

    // Through the mapper every system-exclusive message arrives once per channel.
    const std::string song = SongPath("DEMO01.RQV");
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(song));
    ASSERT_TRUE(WaitUntil([&] { return SysexCopies(ReadMidiLog(mark), 0) == 16; }, 3000));
    EXPECT_EQ(Only(ReadMidiLog(mark), "OPEN").front().device, 0);

    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("General", "LastPath"), song);
    EXPECT_EQ(SettingsValue("Window", "X"), "0");
    EXPECT_EQ(SettingsValue("Window", "Y"), "0");
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Mapper");
}

TEST_F(StartAndExit, StartsWhereTheSettingsFileSaysAndOpensOnTheLastSong) {
    const std::string last = SongPath("DEMO02.RQV");
    WriteSettings("[General]\r\nLastPath=" + last +
                  "\r\n[Window]\r\nX=120\r\nY=80\r\n[MIDI]\r\nMidiOutDevice=MIDI Log 2\r\n");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const POINT origin = WindowOrigin(program.Window());
    EXPECT_EQ(origin.x, 120);
    EXPECT_EQ(origin.y, 80);
    EXPECT_EQ(appState.outputDevice, 1);
    // The last path only seeds the open dialog: nothing is loaded.
    EXPECT_EQ(Labels(), SetUpLabels());

    HWND dialog = CommandDialog(IDC_OPEN_BUTTON, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(appState.openFileName, last.c_str());
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(DialogGone(dialog));
    Settle();

    const std::uint64_t mark = MidiLogEnd();
    const std::string song = SongPath("DEMO01.RQV");
    ASSERT_NO_FATAL_FAILURE(Open(song));
    ASSERT_TRUE(WaitUntil([&] { return SysexCopies(ReadMidiLog(mark), 1) > 0; }, 3000));
    PumpMessagesFor(200);
    EXPECT_EQ(SysexCopies(ReadMidiLog(mark), 1), 1u);
    EXPECT_EQ(SysexCopies(ReadMidiLog(mark), 0), 0u);

    program.Command(IDM_EXIT);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("General", "LastPath"), song);
    EXPECT_EQ(SettingsValue("Window", "X"), "120");
    EXPECT_EQ(SettingsValue("Window", "Y"), "80");
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Log 2");
}

TEST_F(StartAndExit, ExitKeepsWhereTheWindowIsAtThatMoment) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    SetWindowPos(program.Window(), nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Settle();
    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("Window", "X"), "200");
    EXPECT_EQ(SettingsValue("Window", "Y"), "150");
}

TEST_F(StartAndExit, WritesOnlyTheLastPathWhenNothingMarkedTheSettings) {
    // "00" reads as 0 but would be written back as "0".
    WriteSettings(
        "[General]\r\nLastPath=\r\n[Window]\r\nX=00\r\nY=00\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n"
        "[Elsewhere]\r\nKept=yes\r\n");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_EQ(appState.settingsDirty, 0);
    const std::string song = SongPath("DEMO04.RQV");
    ASSERT_NO_FATAL_FAILURE(Open(song));
    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("General", "LastPath"), song);
    const std::string text = SettingsText();
    EXPECT_NE(text.find("X=00"), std::string::npos) << text;
    EXPECT_NE(text.find("Y=00"), std::string::npos) << text;
    EXPECT_EQ(SettingsValue("Elsewhere", "Kept"), "yes");
}

TEST_F(StartAndExit, WritesAnEmptyLastPathWhenNoSongWasOpened) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("General", "LastPath"), "");
    EXPECT_NE(SettingsText().find("LastPath="), std::string::npos);
}

TEST_F(StartAndExit, EveryWayOfClosingEndsTheProgramWithExitCodeZero) {
    const struct {
        const char* how;
        void (*close)(HWND window);
    } ways[] = {{"Exit button", [](HWND window) { PostMessageA(window, WM_COMMAND, IDC_EXIT_BUTTON, 0); }},
                {"Exit menu item", [](HWND window) { PostMessageA(window, WM_COMMAND, IDM_EXIT, 0); }},
                {"close box", [](HWND window) { PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
                {"Alt+F4", [](HWND window) {
                     FocusWindow(window);
                     PressKeys({VK_MENU, VK_F4});
                 }}};
    for (const auto& way : ways) {
        DeleteFileA(SettingsFilePath().c_str());
        ProgramRun run;
        ASSERT_TRUE(run.Start()) << way.how;
        way.close(run.Window());
        EXPECT_EQ(run.WaitForExit(), 0) << way.how;
        EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Mapper") << way.how;
    }
}

}  // namespace
