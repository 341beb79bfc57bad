// SPDX-License-Identifier: BSD-3-Clause
// The main window as the user meets it: its first texts, its command
// table, the status bar's messages and the open command.

#include "midi_log.h"
#include "playback_schedule.h"
#include "program_test.h"

#include "platform/clock.h"
#include "resource_ids.h"
#include "app/app_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The static inside the function is built on the first call and kept, so later calls return the
// same string and the reference stays valid for the rest of the run. Tests compare it byte for
// byte with what the status bar holds.
const std::string& NotLoaded() {
    static const std::string text = Cp932("RQV がロードされていません");
    return text;
}

// Works as NotLoaded does. Besides telling that a song plays, it is the text the status bar must
// return to when a timed message ends during playback.
const std::string& Playing() {
    static const std::string text = Cp932("再生中");
    return text;
}

// A song that plays until it is stopped: a first block, then two that
// loop, a quarter note (500 ms) each.
std::string WriteLoopingSong(const std::string& folder) {
    const std::string path = folder + "\\LOOP.RQV";
    // At a timebase of 96 a quarter note is 96 ticks, which is where both notes end. The second
    // number of a block names the block to go on to: block 3 gives 2 and so returns to block 2,
    // while the program change of block 1 stays outside the loop.
    WriteWholeFile(path, BuildSong(96, {{1, 0, {Short(0, 0xC0, 5)}},
                                        {2, 0, {Short(0, 0x90, 60, 100), Short(96, 0x80, 60)}},
                                        {3, 2, {Short(0, 0x90, 64, 100), Short(96, 0x80, 64)}}}));
    return path;
}

// Ticks of one millisecond each (a timebase of 1000 at one second per
// quarter note), so the total time is exact.
std::string WriteSongOfMilliseconds(const std::string& folder, std::uint32_t milliseconds) {
    const std::string path = folder + "\\TIMED.RQV";
    // Block 7 sets the tempo and starts the note at tick 0, so it adds no time. Block 8 ends the
    // note after the given number of ticks: 83042 ticks of 1 ms make a total of 83.042 s.
    WriteWholeFile(path, BuildSong(1000, {{7, 0, {Tempo(0, 1000000), Short(0, 0x90, 60, 100)}},
                                          {8, 0, {Short(milliseconds, 0x80, 60)}}}));
    return path;
}

// Fixture of the tests here: each one begins with a program just started, its window up and no
// song loaded. What a test needs beyond that, such as an opened song, it sets up itself.
class MainWindow : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // A fatal failure inside a helper returns from that helper alone. The wrapper makes SetUp
        // return as well, and GoogleTest then skips the test body, which would otherwise use a
        // window that does not exist.
        ASSERT_NO_FATAL_FAILURE(StartProgram());
    }

    HMENU Menu() const { return GetMenu(program.Window()); }

    // Gives the window the message Windows sends when the menu highlight moves: item in the low
    // word, flags in the high word. SendMessage returns after the window has handled it, so the
    // status text can be read right away without polling.
    void SelectMenu(WORD id, WORD flags) const {
        SendMessageA(program.Window(), WM_MENUSELECT, MAKEWPARAM(id, flags), reinterpret_cast<LPARAM>(Menu()));
    }

    // Ends a timed message at once, as the closing of a menu does.
    void RestoreStatus() const { SelectMenu(0, 0xFFFF); }
};

// Compares the seven labels as one list with the set-up texts, the same list that later tests use
// to show that a command changed nothing.
TEST_F(MainWindow, ShowsTheSetUpTextsOfItsSevenLabels) {
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_EQ(program.StatusText(), "");
    char caption[64] = {};
    GetWindowTextA(program.Window(), caption, sizeof caption);
    EXPECT_STREQ(caption, "RQV Player");
    // The Japanese texts reach the program through the 8-bit functions.
    EXPECT_EQ(GetACP(), 932u);
}

TEST_F(MainWindow, HasTheFourButtonsOfTheCommandTableInTabOrder) {
    const struct {
        int id;
        const char* text;
    } buttons[] = {
        {IDC_OPEN_BUTTON, "Open"}, {IDC_PLAY_BUTTON, "Play"}, {IDC_STOP_BUTTON, "Stop"}, {IDC_EXIT_BUTTON, "Exit"}};
    for (const auto& button : buttons) {
        HWND control = GetDlgItem(program.Window(), button.id);
        // Fatal, because the calls below need a real control; the button's text in the failure
        // message tells which one was missing.
        ASSERT_NE(control, nullptr) << button.text;
        char className[16] = {};
        GetClassNameA(control, className, sizeof className);
        EXPECT_STRCASEEQ(className, "Button");
        EXPECT_EQ(program.Text(button.id), button.text);
    }
    // Tabbing must go round in a ring. From Exit, i is 3 and (3 + 1) % 4 is 0, so the next stop is
    // Open again. Any further control with a tab stop would turn up between two of the four and
    // break the match.
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        HWND next = GetNextDlgTabItem(program.Window(), GetDlgItem(program.Window(), buttons[i].id), FALSE);
        EXPECT_EQ(GetDlgCtrlID(next), buttons[(i + 1) % std::size(buttons)].id) << buttons[i].text;
    }
}

TEST_F(MainWindow, HasTheMenuItemsOfTheCommandTable) {
    // Positions count separators too: in the File menu Open is at 0, the separator at 1 and Exit
    // at 2, hence also the 3 in itemCounts.
    const struct {
        int popup;
        int position;
        int id;
        const char* text;
    } items[] = {{0, 0, IDM_OPEN, "&Open\tCtrl+O"},         {0, 2, IDM_EXIT, "E&xit"},
                 {1, 0, IDM_PLAY, "&Play\tCtrl+P"},         {1, 1, IDM_STOP, "&Stop\tCtrl+S"},
                 {2, 0, IDM_MIDI_SETTING, "MIDI &Setting"}, {3, 0, IDM_ABOUT, "&About"}};
    const char* popups[] = {"&File", "&Play", "&Option", "&Help"};
    const int itemCounts[] = {3, 2, 1, 1};
    HMENU menu = Menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    char text[64];
    for (int popup = 0; popup < 4; ++popup) {
        GetMenuStringA(menu, static_cast<UINT>(popup), text, sizeof text, MF_BYPOSITION);
        EXPECT_STREQ(text, popups[popup]);
        EXPECT_EQ(GetMenuItemCount(GetSubMenu(menu, popup)), itemCounts[popup]) << popups[popup];
    }
    // A separator has no text or command to compare, so its state flag is what identifies it.
    EXPECT_EQ(GetMenuState(GetSubMenu(menu, 0), 1, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
    for (const auto& item : items) {
        HMENU popup = GetSubMenu(menu, item.popup);
        EXPECT_EQ(GetMenuItemID(popup, item.position), static_cast<UINT>(item.id)) << item.text;
        GetMenuStringA(popup, static_cast<UINT>(item.position), text, sizeof text, MF_BYPOSITION);
        EXPECT_STREQ(text, item.text);
        // Every menu command id carries this bit. An item added to the menu must keep to that.
        EXPECT_NE(item.id & IDM_COMMAND_BIT, 0);
    }
}

TEST_F(MainWindow, HasTheThreeAcceleratorsOfTheCommandTable) {
    // The table is loaded from the module of the running test itself, so the program's resources
    // have to be linked into the test executable.
    HACCEL table = LoadAcceleratorsA(GetModuleHandleA(nullptr), "MainAccel");
    ASSERT_NE(table, nullptr);
    // There is room for more than the three expected entries on purpose: a fourth accelerator
    // would show up as a count of 4 instead of being cut off unseen.
    ACCEL entries[8];
    ASSERT_EQ(CopyAcceleratorTableA(table, entries, 8), 3);
    const struct {
        WORD key;
        WORD command;
    } expected[] = {{'O', IDM_OPEN}, {'P', IDM_PLAY}, {'S', IDM_STOP}};
    for (int i = 0; i < 3; ++i) {
        // The mask picks out the key type and the three modifiers, so an entry must be a virtual
        // key with Ctrl and without Shift or Alt. Bits outside the mask, such as FNOINVERT, are
        // not compared.
        EXPECT_EQ(entries[i].fVirt & (FVIRTKEY | FCONTROL | FSHIFT | FALT), FVIRTKEY | FCONTROL);
        EXPECT_EQ(entries[i].key, expected[i].key);
        EXPECT_EQ(entries[i].cmd, expected[i].command);
    }
}

// Each way to give a command reaches the same one: with no song, Play
// tells that none is loaded.
TEST_F(MainWindow, ButtonMenuItemAndAcceleratorGiveTheSamePlayCommand) {
    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.StatusText(), NotLoaded());
    // The message must be gone before the next way is tried, or the text left by the button would
    // let the menu item pass without doing anything.
    RestoreStatus();
    ASSERT_EQ(program.StatusText(), "");

    program.Command(IDM_PLAY);
    EXPECT_EQ(program.StatusText(), NotLoaded());
    RestoreStatus();

    ASSERT_TRUE(FocusWindow(program.Window()));
    PressKeys({VK_CONTROL, 'P'});
    // Key presses reach the window through the input queue, so their effect is awaited. The
    // message lasts about two seconds, and the polling has to catch it within that time.
    EXPECT_TRUE(WaitUntil([&] { return program.StatusText() == NotLoaded(); }, 3000));
}

TEST_F(MainWindow, AcceleratorsWorkWhicheverButtonHasTheFocus) {
    ASSERT_TRUE(FocusWindow(program.Window()));
    for (int id : {IDC_OPEN_BUTTON, IDC_PLAY_BUTTON, IDC_STOP_BUTTON, IDC_EXIT_BUTTON}) {
        // With TRUE as the last argument, WM_NEXTDLGCTL takes the handle of the control that is to
        // get the focus, so the focus moves without a click that would press the button.
        SendMessageA(program.Window(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(program.Window(), id)), TRUE);
        RestoreStatus();
        PressKeys({VK_CONTROL, 'P'});
        EXPECT_TRUE(WaitUntil([&] { return program.StatusText() == NotLoaded(); }, 3000)) << "focus on " << id;
    }
    // The last round had the focus on Exit, so this also shows that Ctrl+P did not set off the
    // focused button.
    EXPECT_TRUE(program.Running());
}

TEST_F(MainWindow, OpenFromButtonMenuItemOrAcceleratorBringsUpTheFileDialog) {
    // An ASSERT in here returns from the lambda alone, so after a failure the test goes on to the
    // next way; the text in how tells which one failed.
    const auto cancelDialog = [&](const char* how) {
        HWND dialog = WaitForDialog(program.Thread(), program.Window(), nullptr);
        ASSERT_NE(dialog, nullptr) << how;
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
        ASSERT_TRUE(DialogGone(dialog)) << how;
        Settle();
    };
    // Posted rather than sent, so the test goes on at once and can find and cancel the dialog,
    // which stays up until somebody answers it.
    program.PostCommand(IDC_OPEN_BUTTON);
    cancelDialog("button");
    program.PostCommand(IDM_OPEN);
    cancelDialog("menu item");
    ASSERT_TRUE(FocusWindow(program.Window()));
    PressKeys({VK_CONTROL, 'O'});
    cancelDialog("accelerator");
    // Cancelling changes nothing.
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_EQ(program.StatusText(), "");
}

TEST_F(MainWindow, StopFromButtonMenuItemOrAcceleratorEndsThePlayback) {
    ASSERT_NO_FATAL_FAILURE(Open(WriteLoopingSong(FreshFolder())));
    ASSERT_EQ(program.StatusText(), Playing());
    // Both signs have to agree: an empty status bar and a time label without a time. Either one
    // alone could be seen while the other still shows the playback.
    const auto stopped = [&] { return program.StatusText().empty() && program.Text(IDC_TIME_LABEL) == "TIME :"; };

    program.Command(IDC_STOP_BUTTON);
    EXPECT_TRUE(stopped()) << "button";
    // Play after Stop needs no new Open, since the song stays loaded. The song loops, so it cannot
    // end by itself and be taken for stopped.
    program.Command(IDC_PLAY_BUTTON);
    ASSERT_EQ(program.StatusText(), Playing());
    program.Command(IDM_STOP);
    EXPECT_TRUE(stopped()) << "menu item";
    program.Command(IDM_PLAY);
    ASSERT_EQ(program.StatusText(), Playing());
    ASSERT_TRUE(FocusWindow(program.Window()));
    PressKeys({VK_CONTROL, 'S'});
    EXPECT_TRUE(WaitUntil(stopped, 3000)) << "accelerator";
}

TEST_F(MainWindow, EscapeAndCommandsOutsideTheTableDoNothing) {
    // IDCANCEL is the command that dialog key handling makes out of Escape, so the window must
    // ignore it rather than close. The key itself is pressed further down.
    EXPECT_EQ(SendMessageA(program.Window(), WM_COMMAND, IDCANCEL, 0), 0);
    EXPECT_EQ(SendMessageA(program.Window(), WM_COMMAND, 0x1234, 0), 0);
    ASSERT_TRUE(FocusWindow(program.Window()));
    PressKeys({VK_ESCAPE});
    // That nothing happens cannot be polled for, so the key gets a fixed 300 ms to take effect
    // before the checks.
    PumpMessagesFor(300);
    Settle();
    EXPECT_TRUE(program.Running());
    EXPECT_TRUE(IsWindowVisible(program.Window()));
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_EQ(program.StatusText(), "");
}

TEST_F(MainWindow, MenuHelpShowsEachCommandsTextAndGivesWayAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Open(WriteLoopingSong(FreshFolder())));
    const struct {
        WORD id;
        const char* help;
    } items[] = {{IDM_OPEN, "RQV ファイルを開きます"},
                 {IDM_EXIT, "RQV Player を終了します"},
                 {IDM_PLAY, "再生します"},
                 {IDM_STOP, "停止します"},
                 {IDM_MIDI_SETTING, "MIDI に関する設定を変更します"},
                 {IDM_ABOUT, "RQV Player について"}};
    // What the highlight can rest on besides a command with help.
    const struct {
        WORD id;
        WORD flags;
        const char* what;
    } others[] = {{1, MF_HILITE | MF_POPUP, "a pop-up title"},
                  {0, MF_HILITE | MF_SEPARATOR, "a separator"},
                  {SC_CLOSE, MF_HILITE | MF_SYSMENU, "a system menu item"},
                  {IDM_OPEN, 0, "a command not highlighted"},
                  {0, 0xFFFF, "the closing of the menu"}};
    for (const auto& item : items) {
        for (const auto& other : others) {
            // Each of the 30 pairs shows the help afresh, because the second selection of the pair
            // before has taken it away.
            SelectMenu(item.id, MF_HILITE | MF_MOUSESELECT);
            EXPECT_EQ(program.StatusText(), Cp932(item.help)) << item.help;
            SelectMenu(other.id, other.flags);
            EXPECT_EQ(program.StatusText(), Playing()) << item.help << ", then " << other.what;
        }
    }
}

TEST_F(MainWindow, MenuHelpFollowsTheHighlightOfTheRealMenu) {
    ASSERT_TRUE(FocusWindow(program.Window()));
    // Alt+F opens the File menu on its first item.
    PressKeys({VK_MENU, 'F'});
    // Awaiting the text before the next key makes sure that the menu is open and Down moves its
    // highlight.
    EXPECT_TRUE(WaitUntil([&] { return program.StatusText() == Cp932("RQV ファイルを開きます"); }, 3000));
    // Down passes over the separator to Exit.
    PressKeys({VK_DOWN});
    EXPECT_TRUE(WaitUntil([&] { return program.StatusText() == Cp932("RQV Player を終了します"); }, 3000));
    // The first Escape closes the File menu and leaves the menu bar active; the second leaves the
    // menu bar. Without it later keys would still go to the menu.
    PressKeys({VK_ESCAPE});
    PressKeys({VK_ESCAPE});
    EXPECT_TRUE(WaitUntil([&] { return program.StatusText().empty(); }, 3000));
    Settle();
    EXPECT_TRUE(program.Running());
}

TEST_F(MainWindow, TimedMessageLastsTwoSeconds) {
    // Taken before the command, so the measured time can come out a little too long but not too
    // short on that account. The subtraction below is unsigned and stays right even if the tick
    // count wraps in between.
    const DWORD shown = GetTickCount();
    program.Command(IDC_PLAY_BUTTON);
    ASSERT_EQ(program.StatusText(), NotLoaded());
    Sleep(1500);
    EXPECT_EQ(program.StatusText(), NotLoaded());
    ASSERT_TRUE(WaitUntil([&] { return program.StatusText().empty(); }, 2000));
    const DWORD lasted = GetTickCount() - shown;
    // The message should last 2000 ms. The lower bound allows for the coarse steps of the tick
    // count, the upper one for a late timer and the polling.
    EXPECT_GE(lasted, 1900u);
    EXPECT_LE(lasted, 2600u);
}

TEST_F(MainWindow, NewTimedMessageReplacesTheOldAndLastsItsOwnTwoSeconds) {
    program.Command(IDC_PLAY_BUTTON);
    ASSERT_EQ(program.StatusText(), NotLoaded());
    // The first message would end at about 2000 ms and the second starts at 1000. The check after
    // the next sleep falls at about 2500, when a timer left over from the first message would
    // already have cleared the second.
    Sleep(1000);
    const DWORD replaced = GetTickCount();
    // Menu help is a timed message like the one it replaces, which is why the same bounds apply to
    // it.
    SelectMenu(IDM_ABOUT, MF_HILITE | MF_MOUSESELECT);
    EXPECT_EQ(program.StatusText(), Cp932("RQV Player について"));
    // Past the end of the first message's time.
    Sleep(1500);
    EXPECT_EQ(program.StatusText(), Cp932("RQV Player について"));
    ASSERT_TRUE(WaitUntil([&] { return program.StatusText().empty(); }, 2000));
    const DWORD lasted = GetTickCount() - replaced;
    EXPECT_GE(lasted, 1900u);
    EXPECT_LE(lasted, 2600u);
}

TEST_F(MainWindow, PlayWithNoSongTellsThatNoneIsLoadedAndChangesNothingElse) {
    // Remembers where the log ends now, so that what is read from there on holds just the entries
    // made after this point.
    const std::uint64_t mark = MidiLogEnd();
    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.StatusText(), NotLoaded());
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_TRUE(Only(ReadMidiLog(mark), "OPEN").empty());
}

TEST_F(MainWindow, StopWhileIdleChangesNothingNotEvenTheStatusBar) {
    const std::uint64_t mark = MidiLogEnd();
    // Puts a message on view first. If Stop cleared the status bar while idle, an empty bar would
    // not show it, but the loss of this message does.
    program.Command(IDC_PLAY_BUTTON);
    ASSERT_EQ(program.StatusText(), NotLoaded());
    program.Command(IDC_STOP_BUTTON);
    EXPECT_EQ(program.StatusText(), NotLoaded());
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_TRUE(ReadMidiLog(mark).empty() || Only(ReadMidiLog(mark), "OPEN").empty());
}

struct CataloguedSong {
    const char* file;
    const char* game;
    const char* title;  // empty: the row has none
    const char* type;
};

// Adds the song as a parameter to the same fixture, so each row runs as a test of its own with a
// newly started program.
class MainWindowOpensACataloguedSong : public MainWindow, public testing::WithParamInterface<CataloguedSong> {};

TEST_P(MainWindowOpensACataloguedSong, ShowsItsRowAndPlaysIt) {
    const CataloguedSong& song = GetParam();
    const std::string path = SongPath(song.file);
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(path));

    const std::vector<std::string> labels = Labels();
    EXPECT_EQ(labels[0], path);
    EXPECT_EQ(labels[1], Cp932(" GAME : ") + Cp932(song.game));
    EXPECT_EQ(labels[2], Cp932("TITLE : ") + Cp932(song.title));
    EXPECT_EQ(labels[3], std::string(" TYPE : ") + song.type);
    // The timebase is a 16-bit value at offset 4 of the file, low byte first: the bytes E0 01 give
    // 0x01E0, which is 480. The shift binds tighter than the OR.
    EXPECT_EQ(labels[4], "TIMEBASE : " + std::to_string(bytes[4] | bytes[5] << 8));
    EXPECT_EQ(labels[5], "TIME : 00:00");
    // The whole seconds and milliseconds of one pass, the remainders dropped.
    unsigned seconds = 0;
    unsigned milliseconds = 0;
    ASSERT_EQ(std::sscanf(labels[6].c_str(), "TOTALTIME : %u.%3u", &seconds, &milliseconds), 2) << labels[6];
    // The scan above would also accept fewer than three decimals, so the length is checked apart.
    // In "TOTALTIME : 83.042" the point is at index 14 and the size is 18, which is 14 + 4.
    EXPECT_EQ(labels[6].size(), labels[6].find('.') + 4) << labels[6];
    // The centre lies 1.5 ms below the exact time with a tolerance of 1.5 ms, so the label may be
    // up to 3 ms short but not too long. For an exact 5000 ms, 4997 to 5000 pass.
    EXPECT_NEAR(seconds * 1000.0 + milliseconds, OnePassMilliseconds(bytes) - 1.5, 1.5) << labels[6];

    EXPECT_EQ(program.StatusText(), Playing());
    EXPECT_EQ(Only(ReadMidiLog(mark), "OPEN").size(), 1u);
}

// The texts must match the catalogue rows that the program finds for these files. The last row
// covers a song whose title and type are empty, where the labels end after their colon.
INSTANTIATE_TEST_SUITE_P(DemoSongs, MainWindowOpensACataloguedSong,
                         testing::Values(CataloguedSong{"DEMO01.RQV", "RQVデモ曲集", "はじまりの音階", "GM"},
                                         CataloguedSong{"DEMO02.RQV", "RQVデモ曲集", "森の小径", "SC-55"},
                                         CataloguedSong{"DEMO03.RQV", "RQVデモ曲集", "夜明けのアルペジオ", "XG"},
                                         CataloguedSong{"DEMO04.RQV", "ファンファーレ集", "", ""}));

TEST_F(MainWindow, OpensASongThatIsInNoCatalogueRow) {
    // The 5 ms song shows that the milliseconds are padded to three digits: 0.005, not 0.5. It is
    // opened after the other one in the same program, so each label must also be replaced.
    const struct {
        std::uint32_t milliseconds;
        const char* totalTime;
    } songs[] = {{83042, "TOTALTIME : 83.042"}, {5, "TOTALTIME : 0.005"}};
    for (const auto& song : songs) {
        const std::string path = WriteSongOfMilliseconds(FreshFolder(), song.milliseconds);
        ASSERT_NO_FATAL_FAILURE(Open(path));
        EXPECT_EQ(Labels(), (std::vector<std::string>{path, " GAME : ", "TITLE : ", " TYPE : ", "TIMEBASE : 1000",
                                                      "TIME : 00:00", song.totalTime}));
        EXPECT_STREQ(appState.lastPath, path.c_str());
    }
}

// The text in what does double duty: Prepare chooses the file by it, and its letters and digits
// become the name of the test.
struct FailedOpen {
    const char* what;
    const char* message;
};

class MainWindowFailedOpen : public MainWindow, public testing::WithParamInterface<FailedOpen> {
protected:
    // A file that fails to load the given way; the handle keeps it locked.
    std::string Prepare(HANDLE& lock) {
        const std::string folder = FreshFolder();
        const std::string what = GetParam().what;
        std::vector<std::uint8_t> song = BuildSong(96, {{1, 0, {Short(0, 0x90, 60, 100)}}});
        // Nothing has been written at this point, so the path names a file that does not exist.
        if (what == "missing") return folder + "\\NOSUCH.RQV";
        if (what == "not an RQV file") {
            WriteWholeFile(folder + "\\TEXT.RQV", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n',
                                                   'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '\n'});
            return folder + "\\TEXT.RQV";
        }
        // Only the last four bytes go, so the start still reads as an RQV file and the failure
        // comes from the missing end. That is what sets its message apart from the one for a text
        // file.
        if (what == "a cut RQV file") {
            song.resize(song.size() - 4);
            WriteWholeFile(folder + "\\CUT.RQV", song);
            return folder + "\\CUT.RQV";
        }
        // Reached by any text not handled above, so a new kind of failure needs its own branch
        // before this one, or it will be tested as a locked file.
        WriteWholeFile(folder + "\\LOCKED.RQV", song);
        // A share mode of 0 makes every other attempt to open the file fail for as long as this
        // handle is open. The song itself is valid, so the lock is the sole cause of the failure.
        lock = CreateFileA((folder + "\\LOCKED.RQV").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        return folder + "\\LOCKED.RQV";
    }
};

TEST_P(MainWindowFailedOpen, ShowsItsMessageAndChangesNothing) {
    // Stays invalid in the cases that lock nothing, which tells the end of the test whether there
    // is a handle to close. The close must come after Open, or the file would be readable again.
    HANDLE lock = INVALID_HANDLE_VALUE;
    const std::string path = Prepare(lock);
    const std::uint64_t mark = MidiLogEnd();
    ASSERT_NO_FATAL_FAILURE(Open(path));
    EXPECT_EQ(program.StatusText(), Cp932(GetParam().message));
    EXPECT_EQ(Labels(), SetUpLabels());
    EXPECT_STREQ(appState.lastPath, "");
    EXPECT_TRUE(Only(ReadMidiLog(mark), "OPEN").empty());
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
}

INSTANTIATE_TEST_SUITE_P(Files, MainWindowFailedOpen,
                         testing::Values(FailedOpen{"missing", "ファイルが存在しません"},
                                         FailedOpen{"not an RQV file", "RQV ではありません"},
                                         FailedOpen{"a cut RQV file", "不正な RQV です"},
                                         FailedOpen{"locked by another program", "ファイルのエラーです"}),
                         [](const testing::TestParamInfo<FailedOpen>& param) {
                             // GoogleTest allows no spaces in a test name, so just letters and
                             // digits are kept: "a cut RQV file" becomes "acutRQVfile". The names
                             // must still differ from each other after that.
                             std::string name;
                             for (const char* c = param.param.what; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

TEST_F(MainWindow, FailedOpenDuringPlaybackLeavesTheSongPlaying) {
    const std::string folder = FreshFolder();
    const std::string song = WriteLoopingSong(folder);
    ASSERT_NO_FATAL_FAILURE(Open(song));
    const std::vector<std::string> playingLabels = Labels();
    WriteWholeFile(folder + "\\TEXT.RQV", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g'});
    const std::uint64_t mark = MidiLogEnd();

    ASSERT_NO_FATAL_FAILURE(Open(folder + "\\TEXT.RQV"));
    const DWORD failed = GetTickCount();
    EXPECT_EQ(program.StatusText(), Cp932("RQV ではありません"));
    std::vector<std::string> labels = Labels();
    // Label 5 is the running time and may have moved on since the first reading, so the comparison
    // covers 0 to 4 and then 6.
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 5),
              std::vector<std::string>(playingLabels.begin(), playingLabels.begin() + 5));
    EXPECT_EQ(labels[6], playingLabels[6]);
    EXPECT_STREQ(appState.lastPath, song.c_str());

    // The message stays its time, then the playing text is back.
    ASSERT_TRUE(WaitUntil([&] { return program.StatusText() == Playing(); }, 3000));
    // The clock was read after Open returned, when the message had already been up for a while, so
    // the bound is lower than in the tests that start measuring before the command.
    EXPECT_GE(GetTickCount() - failed, 1800u);
    const std::vector<MidiLogEntry> entries = ReadMidiLog(mark);
    EXPECT_TRUE(Only(entries, "CLOSE").empty());
    // The loop sends a note on and a note off every 500 ms, about seven messages in the 1.8 s at
    // least that have passed. Four leaves a margin and still proves that the notes went on.
    EXPECT_GE(Only(entries, "DATA").size(), 4u);
}

TEST_F(MainWindow, TimeLabelCountsTheWholeSecondsAndRestartsWithPlay) {
    ASSERT_NO_FATAL_FAILURE(Open(WriteLoopingSong(FreshFolder())));
    // Playback began slightly before this reading, so a full second on the label can come after
    // less than 1000 ms here; the bounds of 800 and 1800 allow for that.
    const DWORD started = GetTickCount();
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME : 00:00");
    ASSERT_TRUE(WaitUntil([&] { return program.Text(IDC_TIME_LABEL) == "TIME : 00:01"; }, 2000));
    EXPECT_GE(GetTickCount() - started, 800u);
    ASSERT_TRUE(WaitUntil([&] { return program.Text(IDC_TIME_LABEL) == "TIME : 00:02"; }, 2000));
    EXPECT_GE(GetTickCount() - started, 1800u);

    // Play during playback starts the song again.
    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME : 00:00");
    EXPECT_EQ(program.StatusText(), Playing());

    program.Command(IDC_STOP_BUTTON);
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");
    EXPECT_EQ(program.StatusText(), "");
}

// The program's tick count, set by the test; its waits stay real.
std::atomic<std::uint32_t> fakeTick{0};
// The first function answers with the test's tick, the second really sleeps, so loops in the
// program that wait between two looks at the clock keep their normal pace while the time they see
// jumps.
const ClockService fakeClock{[] { return fakeTick.load(); }, [](std::uint32_t milliseconds) { Sleep(milliseconds); }};

class MainWindowOnAFakeClock : public MainWindow {
protected:
    void SetUp() override {
        // Must come before the program starts, so that it does not take a first tick from the real
        // clock and later ones from the fake one.
        SetClockService(&fakeClock);
        MainWindow::SetUp();
    }
    void TearDown() override { SetClockService(nullptr); }
};

TEST_F(MainWindowOnAFakeClock, TimeLabelShowsMinutesAndSecondsOfTheElapsedTicks) {
    // Whole seconds are cut, not rounded: 59900 ms shows 00:59. Minutes do not turn into hours and
    // may need more than two digits. 0xFFFFFFFF ms is 4294967 whole seconds, or 71582 minutes and
    // 47 seconds.
    const struct {
        std::uint32_t startTick;
        std::uint32_t elapsed;  // milliseconds
        const char* label;
    } cases[] = {{1000, 59900, "TIME : 00:59"},
                 {1000, 60000, "TIME : 01:00"},
                 {1000, 5999999, "TIME : 99:59"},
                 {1000, 6000000, "TIME : 100:00"},
                 {0, 0xFFFFFFFF, "TIME : 71582:47"},
                 // The tick count wraps after about 49.7 days.
                 {0xFFFFF000, 5000, "TIME : 00:05"},
                 {0xFFFFFFFF, 61000, "TIME : 01:01"}};
    ASSERT_NO_FATAL_FAILURE(Open(WriteLoopingSong(FreshFolder())));
    for (const auto& c : cases) {
        // Play takes its starting tick from the clock, so this has to be set first. The label must
        // then read 00:00, which also clears away the text of the case before.
        fakeTick = c.startTick;
        program.Command(IDC_PLAY_BUTTON);
        ASSERT_EQ(program.Text(IDC_TIME_LABEL), "TIME : 00:00");
        // The sum wraps in 32 bits as the real tick count does: 0xFFFFF000 + 5000 gives 904, and
        // the program must still find 5000 ms elapsed.
        fakeTick = c.startTick + c.elapsed;
        // The program refreshes the label in its own time, so the new text is awaited for up to a
        // real second.
        EXPECT_TRUE(WaitUntil([&] { return program.Text(IDC_TIME_LABEL) == c.label; }, 1000))
            << c.label << " after " << c.elapsed << " ms from tick " << c.startTick << ": "
            << program.Text(IDC_TIME_LABEL);
    }
}

}  // namespace
