// SPDX-License-Identifier: BSD-3-Clause
// The MIDI setting and About dialogs, opened from the main window's menu.
// The MIDI setting suites run with the device lists that CMakeLists.txt
// gives the logging driver: three devices, or none.

#include "midi_log.h"
#include "playback_schedule.h"
#include "program_test.h"

#include "resource_ids.h"
#include "app/app_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Window at the origin and the mapper as the device: nothing to write back
// at exit unless something marks the settings.
const char* const UNCHANGED_SETTINGS =
    "[General]\r\nLastPath=\r\n[Window]\r\nX=0\r\nY=0\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n";

// The song opens with one system-exclusive message, which ExpectPlayedOn counts to tell a device
// played directly from one reached through the mapper. The notes after it keep short messages
// coming, so that a test can still see which device is sounding later on. A LOOP.RQV already in
// the folder is written over, so callers pass a fresh one.
std::string WriteShortLoop(const std::string& folder) {
    const std::string path = folder + "\\LOOP.RQV";
    WriteWholeFile(path, BuildSong(96, {{1, 0, {Long(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7})}},
                                        {2, 0, {Short(0, 0x90, 60, 100), Short(48, 0x80, 60)}},
                                        {3, 2, {Short(0, 0x90, 62, 100), Short(48, 0x80, 62)}}}));
    return path;
}

class MidiSettingDialog : public ProgramTest {
protected:
    HWND OpenSetting() const { return CommandDialog(IDM_MIDI_SETTING, "MIDI Setting"); }

    static HWND List(HWND dialog) { return GetDlgItem(dialog, IDC_DEVICE_LIST); }

    // Gives the entries in list order. CB_GETLBTEXT is told no buffer size, so an entry must fit
    // in 64 bytes with its terminator. An empty list gives an empty vector.
    static std::vector<std::string> Entries(HWND dialog) {
        std::vector<std::string> entries;
        const LRESULT count = SendMessageA(List(dialog), CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            char text[64] = {};
            SendMessageA(List(dialog), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            entries.push_back(text);
        }
        return entries;
    }

    // Entry 0 is the mapper, so device n stands at index n + 1: index 2 is device 1. CB_ERR means
    // that nothing is selected.
    static LRESULT Selection(HWND dialog) { return SendMessageA(List(dialog), CB_GETCURSEL, 0, 0); }

    // CB_SETCURSEL sends the dialog no CBN_SELCHANGE, so the choice can reach the program only
    // when the dialog reads its list.
    static void Select(HWND dialog, int index) {
        SendMessageA(List(dialog), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }

    // Posted rather than sent, so this returns before the dialog has acted and callers wait for
    // DialogGone. It is static because the lambdas in the tables below become plain function
    // pointers and cannot capture a fixture.
    static void Click(HWND dialog, int button) {
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
    }

    // The device this run plays on: the last one opened, and whether the
    // mapper stands between (a system-exclusive message then arrives once
    // per channel).
    static void ExpectPlayedOn(const std::vector<MidiLogEntry>& entries, int device, std::size_t sysexCopies) {
        const std::vector<MidiLogEntry> opens = Only(entries, "OPEN");
        // back() needs at least one entry. A failed assertion leaves this helper only; the calling
        // test goes on.
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens.back().device, device);
        std::size_t copies = 0;
        for (const MidiLogEntry& entry : Only(entries, "LONGDATA"))
            if (entry.device == device) ++copies;
        EXPECT_EQ(copies, sysexCopies);
    }
};

// Adds nothing but a suite name, by which the tests that need three devices can be run apart from
// those that need none.
class MidiSettingSeveralDevices : public MidiSettingDialog {};

TEST_F(MidiSettingSeveralDevices, ListsTheMapperThenEachDeviceInTheSystemsOrder) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    HWND dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(Entries(dialog), (std::vector<std::string>{"MIDI Mapper", "Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(Selection(dialog), 0);
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), program.Window());
    // A disabled owner is what makes the dialog modal: the main window takes no input until the
    // dialog closes.
    EXPECT_FALSE(IsWindowEnabled(program.Window()));
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the size is filled in first.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetGUIThreadInfo(program.Thread(), &info));
    // A combo box may hold the focus itself or pass it to its edit child, so both count.
    EXPECT_TRUE(info.hwndFocus == List(dialog) || GetParent(info.hwndFocus) == List(dialog));
    Click(dialog, IDCANCEL);
    EXPECT_TRUE(DialogGone(dialog));
}

TEST_F(MidiSettingSeveralDevices, SelectsTheEntryOfTheCurrentDevice) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    // Devices 0 and 2 are expected one entry further down, at 1 and 3, since the mapper comes
    // first. A negative number, -7 as well as -1, selects the mapper. With three devices the
    // highest number is 2, so 3 and 40 select nothing.
    const struct {
        std::int32_t outputDevice;
        LRESULT selection;
    } cases[] = {{-1, 0}, {0, 1}, {2, 3}, {-7, 0}, {3, CB_ERR}, {40, CB_ERR}};
    for (const auto& c : cases) {
        Settle();
        appState.outputDevice = c.outputDevice;
        HWND dialog = OpenSetting();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(Selection(dialog), c.selection) << "device " << c.outputDevice;
        // Cancel, not OK, so that closing the dialog does not choose a device while the table sets
        // them.
        Click(dialog, IDCANCEL);
        ASSERT_TRUE(DialogGone(dialog));
    }
}

TEST_F(MidiSettingSeveralDevices, OkOrEnterTakesTheSelectedDeviceForTheNextStart) {
    // These settings leave settingsDirty at 0 after the start, so the 1 checked later can only
    // come from the dialog.
    WriteSettings(UNCHANGED_SETTINGS);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_EQ(appState.settingsDirty, 0);

    HWND dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    Select(dialog, 2);
    Click(dialog, IDOK);
    ASSERT_TRUE(DialogGone(dialog));
    Settle();
    EXPECT_EQ(appState.outputDevice, 1);
    EXPECT_EQ(appState.settingsDirty, 1);

    // The mark is taken before the song opens, so the log read from it holds this start alone and
    // not what earlier steps logged.
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(WriteShortLoop(FreshFolder())));
    ASSERT_TRUE(WaitUntil([&] { return !Only(ReadMidiLog(mark), "LONGDATA").empty(); }, 3000));
    // Device 1 was opened directly, so the song's one system-exclusive message arrives once, not
    // sixteen times.
    ExpectPlayedOn(ReadMidiLog(mark), 1, 1);

    // The dialog opens on the device in use; Enter is OK.
    dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Selection(dialog), 2);
    Select(dialog, 3);
    // Keystrokes go to whatever has the focus, so the dialog must have it before Enter is pressed.
    ASSERT_TRUE(FocusWindow(dialog));
    PressKeys({VK_RETURN});
    ASSERT_TRUE(DialogGone(dialog));
    Settle();
    EXPECT_EQ(appState.outputDevice, 2);

    program.Command(IDC_EXIT_BUTTON);
    ASSERT_EQ(program.WaitForExit(), 0);
    // The file keeps the device's name, not its number: device 2 is saved as Gamma.
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "Gamma");
}

// OK marks the settings without comparing old and new: device 1 stays device 1, yet settingsDirty
// goes from 0 to 1.
TEST_F(MidiSettingSeveralDevices, OkWithTheSelectionUnchangedStillMarksTheSettings) {
    WriteSettings("[Window]\r\nX=0\r\nY=0\r\n[MIDI]\r\nMidiOutDevice=Beta\r\n");
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_EQ(appState.outputDevice, 1);
    ASSERT_EQ(appState.settingsDirty, 0);
    HWND dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Selection(dialog), 2);
    Click(dialog, IDOK);
    ASSERT_TRUE(DialogGone(dialog));
    Settle();
    EXPECT_EQ(appState.outputDevice, 1);
    EXPECT_EQ(appState.settingsDirty, 1);
}

TEST_F(MidiSettingSeveralDevices, CancelEscapeAndTheCloseButtonLeaveTheDeviceAlone) {
    WriteSettings(UNCHANGED_SETTINGS);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const struct {
        const char* how;
        void (*close)(HWND dialog);
    } ways[] = {{"Cancel", [](HWND dialog) { Click(dialog, IDCANCEL); }},
                {"Escape",
                 [](HWND dialog) {
                     FocusWindow(dialog);
                     PressKeys({VK_ESCAPE});
                 }},
                {"close button", [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }}};
    for (const auto& way : ways) {
        HWND dialog = OpenSetting();
        ASSERT_NE(dialog, nullptr) << way.how;
        // Another device is selected first, so that each way of closing has a change to throw
        // away. One program serves all three, so a choice that slipped through would also show in
        // the later passes.
        Select(dialog, 3);
        way.close(dialog);
        ASSERT_TRUE(DialogGone(dialog)) << way.how;
        Settle();
        EXPECT_EQ(appState.outputDevice, -1) << way.how;
        EXPECT_EQ(appState.settingsDirty, 0) << way.how;
    }
    program.Command(IDC_EXIT_BUTTON);
    ASSERT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Mapper");
}

// The choice is only stored while a song plays. The stream in use stays open on the old device,
// and the next press of Play opens the new one.
TEST_F(MidiSettingSeveralDevices, DeviceChosenDuringPlaybackTakesEffectAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(WriteShortLoop(FreshFolder())));
    HWND dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    Select(dialog, 3);
    Click(dialog, IDOK);
    ASSERT_TRUE(DialogGone(dialog));
    Settle();
    // Taken after the dialog has closed, so the entries read from here show only what happens once
    // the new device is chosen.
    const std::uint64_t chosen = MidiLogEnd();
    PumpMessagesFor(600);
    std::vector<MidiLogEntry> meanwhile = ReadMidiLog(chosen);
    EXPECT_TRUE(Only(meanwhile, "OPEN").empty());
    EXPECT_TRUE(Only(meanwhile, "CLOSE").empty());
    // Without this the loop below could pass over an empty list and prove nothing.
    ASSERT_FALSE(Only(meanwhile, "DATA").empty());
    for (const MidiLogEntry& entry : Only(meanwhile, "DATA")) EXPECT_EQ(entry.device, 0);
    // Read from the first mark, to take in the start: through the mapper, device 0 got the message
    // once for each of the 16 channels. After the restart, device 2 gets it directly, hence one
    // copy.
    ExpectPlayedOn(ReadMidiLog(mark), 0, 16);

    const std::uint64_t restarted = MidiLogEnd();
    program.Command(IDC_PLAY_BUTTON);
    ASSERT_TRUE(WaitUntil([&] { return !Only(ReadMidiLog(restarted), "LONGDATA").empty(); }, 3000));
    ExpectPlayedOn(ReadMidiLog(restarted), 2, 1);
}

// The counterpart suite, for a run in which the logging driver offers no device.
class MidiSettingNoDevice : public MidiSettingDialog {};

TEST_F(MidiSettingNoDevice, OpensWithAnEmptyListAndOkStillMarksTheSettings) {
    WriteSettings(UNCHANGED_SETTINGS);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_EQ(appState.settingsDirty, 0);
    HWND dialog = OpenSetting();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(Entries(dialog).empty());
    // Not even the mapper is listed when there are no devices, so there is nothing to select.
    EXPECT_EQ(Selection(dialog), CB_ERR);
    Click(dialog, IDOK);
    ASSERT_TRUE(DialogGone(dialog));
    Settle();
    EXPECT_EQ(appState.outputDevice, -1);
    // OK marks the settings even with no selection, and the device stays -1, which is saved below
    // under the mapper's name.
    EXPECT_EQ(appState.settingsDirty, 1);
    program.Command(IDC_EXIT_BUTTON);
    ASSERT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Mapper");
}

TEST_F(MidiSettingNoDevice, PlayTellsThatTheDeviceCannotBeOpened) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const std::string path = WriteShortLoop(FreshFolder());
    ASSERT_NO_FATAL_FAILURE(Open(path));
    // The message says that another program has the MIDI device open; it appears here too, where
    // there is no device at all. The file itself was accepted, so its path is shown while the time
    // label stays without a time.
    EXPECT_EQ(program.StatusText(), Cp932("既に他のプログラムによって MIDI デバイスがオープンされています"));
    EXPECT_EQ(program.Text(IDC_FILE_LABEL), path);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");
    EXPECT_TRUE(program.Running());
}

class AboutDialog : public ProgramTest {
protected:
    // The base set-up must come first. If the start fails here, GoogleTest skips the test's body,
    // so the tests can rely on a running program.
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartProgram());
    }
    HWND OpenAbout() const { return CommandDialog(IDM_ABOUT, "About RQV Player"); }
};

TEST_F(AboutDialog, ShowsTheProgramsNameAndVersion) {
    HWND dialog = OpenAbout();
    ASSERT_NE(dialog, nullptr);
    char text[64] = {};
    // For WM_GETTEXT the size includes the terminator, so at most 63 characters are copied.
    SendMessageA(GetDlgItem(dialog, IDC_VERSION_TEXT), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    EXPECT_STREQ(text, "RQV Player  ver0.5.0");
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), program.Window());
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(DialogGone(dialog));
}

TEST_F(AboutDialog, ClosesOnItsOkButtonOnEnterAndOnTheCloseButton) {
    const struct {
        const char* how;
        void (*close)(HWND dialog);
    } ways[] = {{"OK button",
                 [](HWND dialog) {
                     PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                                  reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
                 }},
                {"Enter",
                 [](HWND dialog) {
                     // Enter reaches the dialog only while it has the focus.
                     FocusWindow(dialog);
                     PressKeys({VK_RETURN});
                 }},
                {"close button", [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }}};
    for (const auto& way : ways) {
        HWND dialog = OpenAbout();
        ASSERT_NE(dialog, nullptr) << way.how;
        way.close(dialog);
        EXPECT_TRUE(DialogGone(dialog)) << way.how;
        Settle();
        // Each way of closing must give the main window its input back; left disabled, it would be
        // on screen but unusable.
        EXPECT_TRUE(IsWindowEnabled(program.Window())) << way.how;
    }
    EXPECT_TRUE(program.Running());
}

}  // namespace
