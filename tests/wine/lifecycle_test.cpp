// SPDX-License-Identifier: BSD-3-Clause
// Start-up and exit: where the window comes up, which device plays, the
// exit code, and what the settings file beside the executable holds after.

#include "midi_log.h"
#include "playback_schedule.h"
#include "program_test.h"

#include "platform/heap.h"
#include "resource_ids.h"
#include "app/app_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The file's bytes as they stand, line ends included, for checks on how a value is spelled or
// whether a key is there at all. A file that cannot be opened gives an empty string.
std::string SettingsText() {
    std::ifstream in(SettingsFilePath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The outer frame's corner in screen coordinates, the same measure as X and Y in the settings
// file.
POINT WindowOrigin(HWND window) {
    RECT frame{};
    GetWindowRect(window, &frame);
    return {frame.left, frame.top};
}

// Tells the route as well as the device: a song with one such message gives 16 through the mapper
// and 1 when the device is opened directly. It is 0 before anything arrives, so it can be polled.
std::size_t SysexCopies(const std::vector<MidiLogEntry>& entries, int device) {
    std::size_t copies = 0;
    for (const MidiLogEntry& entry : Only(entries, "LONGDATA"))
        if (entry.device == device) ++copies;
    return copies;
}

// Every key, none of them needing to be written back.
std::string Settings(std::int32_t x, std::int32_t y) {
    return "[General]\r\nLastPath=\r\n[Window]\r\nX=" + std::to_string(x) + "\r\nY=" + std::to_string(y) +
           "\r\n[MIDI]\r\nMidiOutDevice=MIDI Mapper\r\n";
}

// The heap blocks of the program, the `failing`th of them refused.
std::atomic<int> allocations{0};
// Counted from 1. The counter is raised before it is compared, so 0 matches no allocation and
// refuses none.
std::atomic<int> failing{0};
// Blocks given out less blocks released; it must be back at 0 once a failed start has undone
// itself.
std::atomic<int> blocksHeld{0};

// A refused request still counts as an allocation but not as a block held. With failing at 3, the
// first two calls give blocks, the third returns null without touching the real heap, and the
// counters stand at 3 and 2 until the program releases what it took.
void* CountedAllocation(std::size_t bytes) {
    if (++allocations == failing) return nullptr;
    void* block = PlatformHeapService().allocateZeroed(bytes);
    if (block) ++blocksHeld;
    return block;
}

// Every call lowers the count, one with a null block too, so a count of 0 at the end also needs
// releases to be made only for blocks that were given.
void CountedRelease(void* block) {
    --blocksHeld;
    PlatformHeapService().release(block);
}

// It lives as long as the process, since SetHeapService is given its address and a program run
// uses it.
const HeapService countedHeap{CountedAllocation, CountedRelease};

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
    // Waits for all sixteen copies, as the first of them alone would not show that the mapper
    // stands between.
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
    // The device is found by its name in the file; numbers start at 0, so MIDI Log 2 is device 1.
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
    // The wait above ends at the first copy. Had the mapper been used, more would follow, so the
    // log gets another 200 ms before the count is taken as final.
    PumpMessagesFor(200);
    EXPECT_EQ(SysexCopies(ReadMidiLog(mark), 1), 1u);
    EXPECT_EQ(SysexCopies(ReadMidiLog(mark), 0), 0u);

    program.Command(IDM_EXIT);
    EXPECT_EQ(program.WaitForExit(), 0);
    // The song opened in this run replaces the one the file named at the start.
    EXPECT_EQ(SettingsValue("General", "LastPath"), song);
    EXPECT_EQ(SettingsValue("Window", "X"), "120");
    EXPECT_EQ(SettingsValue("Window", "Y"), "80");
    EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Log 2");
}

// A move marks the settings, so a run that started from a file that
// needed no rewriting still keeps the new position.
TEST_F(StartAndExit, ExitKeepsWhereTheWindowIsAtThatMoment) {
    WriteSettings(Settings(0, 0));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_EQ(appState.settingsDirty, 0);
    // SWP_NOSIZE makes the two zeros for width and height count for nothing; only the position
    // changes.
    SetWindowPos(program.Window(), nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Settle();
    EXPECT_EQ(appState.settingsDirty, 1);
    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("Window", "X"), "200");
    EXPECT_EQ(SettingsValue("Window", "Y"), "150");
}

// Two kinds of write at exit are told apart: LastPath is written each time, the position and the
// device only if settingsDirty is set.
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
    // A section the program does not know must survive the writing of LastPath.
    EXPECT_EQ(SettingsValue("Elsewhere", "Kept"), "yes");
}

TEST_F(StartAndExit, WritesAnEmptyLastPathWhenNoSongWasOpened) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    program.Command(IDC_EXIT_BUTTON);
    EXPECT_EQ(program.WaitForExit(), 0);
    EXPECT_EQ(SettingsValue("General", "LastPath"), "");
    // The raw text shows that the key itself is there, which an empty value alone need not tell.
    EXPECT_NE(SettingsText().find("LastPath="), std::string::npos);
}

// A stored position is used as it is unless the window would then lie
// wholly off every monitor; then it goes to the nearest place on the
// nearest monitor's work area, and that is the position kept.
TEST_F(StartAndExit, APositionOffEveryMonitorIsMovedOntoTheScreenAndKept) {
    // Each axis has an expectation of its own: the stored value, the left or top edge of the work
    // area, or the place where the frame just touches the right or bottom edge.
    enum Place { AS_STORED, NEAR_EDGE, FAR_EDGE };
    // At -100, 50 and at 1000, 740 part of the window still shows, so nothing moves. At -5000, 300
    // only x is changed. In the last case INT32_MAX plus the window's width no longer fits in 32
    // bits, so it also tries the arithmetic at its limits.
    const struct {
        std::int32_t x;
        std::int32_t y;
        Place placeX;
        Place placeY;
    } cases[] = {{120, 80, AS_STORED, AS_STORED},    {-100, 50, AS_STORED, AS_STORED},
                 {1000, 740, AS_STORED, AS_STORED},  {-5000, -3000, NEAR_EDGE, NEAR_EDGE},
                 {30000, 80, FAR_EDGE, AS_STORED},   {-5000, 300, NEAR_EDGE, AS_STORED},
                 {30000, 30000, FAR_EDGE, FAR_EDGE}, {INT32_MAX, INT32_MIN, FAR_EDGE, NEAR_EDGE}};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(GetMonitorInfoA(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
    const RECT work = monitor.rcWork;
    // The case stored at 1000, 740 must stay put, which holds only if that corner lies inside the
    // work area. A smaller screen stops the test here instead of failing in the table.
    ASSERT_GT(work.right - work.left, 1000);
    ASSERT_GT(work.bottom - work.top, 740);
    for (const auto& c : cases) {
        WriteSettings(Settings(c.x, c.y));
        ProgramRun run;
        ASSERT_TRUE(run.Start()) << c.x << ", " << c.y;
        RECT frame{};
        GetWindowRect(run.Window(), &frame);
        // For the far edge the frame's own size is taken off: with a work area from 0 to 1024 and
        // a frame 300 wide, x would be 724.
        const auto place = [](Place how, std::int32_t stored, LONG nearEdge, LONG farEdge) {
            return how == AS_STORED ? stored : how == NEAR_EDGE ? nearEdge : farEdge;
        };
        const LONG x = place(c.placeX, c.x, work.left, work.right - (frame.right - frame.left));
        const LONG y = place(c.placeY, c.y, work.top, work.bottom - (frame.bottom - frame.top));
        EXPECT_EQ(frame.left, x) << "stored " << c.x << ", " << c.y;
        EXPECT_EQ(frame.top, y) << "stored " << c.x << ", " << c.y;
        PostMessageA(run.Window(), WM_COMMAND, IDC_EXIT_BUTTON, 0);
        EXPECT_EQ(run.WaitForExit(), 0);
        EXPECT_EQ(SettingsValue("Window", "X"), std::to_string(x)) << "stored " << c.x << ", " << c.y;
        EXPECT_EQ(SettingsValue("Window", "Y"), std::to_string(y)) << "stored " << c.x << ", " << c.y;
    }
}

// A start-up that fails ends with exit code 1, shows no window, writes no
// settings file and gives back every block it took.
TEST_F(StartAndExit, AStartUpWithoutMemoryUndoesWhatItDidAndEndsWithExitCodeOne) {
    // The number is the place of the block in the order in which start-up asks for them, so a
    // block added, dropped or moved there changes this table.
    const struct {
        int failing;
        const char* what;
    } cases[] = {{1, "the last path's buffer"},
                 {2, "the open dialog's buffer"},
                 {3, "the settings path's buffer"},
                 {4, "the player's headers"},
                 {5, "the player's stream buffers"}};
    for (const auto& c : cases) {
        allocations = 0;
        failing = c.failing;
        blocksHeld = 0;
        // Installed before the program starts and taken off only after it has ended, so that each
        // block is counted both when taken and when released.
        SetHeapService(&countedHeap);
        ProgramRun run;
        EXPECT_FALSE(run.Start()) << c.what;
        EXPECT_EQ(run.WaitForExit(), 1) << c.what;
        SetHeapService(nullptr);
        // The refused request is also the last: start-up asks for nothing more once one has
        // failed.
        EXPECT_EQ(allocations.load(), c.failing) << c.what;
        EXPECT_EQ(blocksHeld.load(), 0) << c.what;
        EXPECT_EQ(GetFileAttributesA(SettingsFilePath().c_str()), INVALID_FILE_ATTRIBUTES) << c.what;
    }
}

// Refuses every window of the thread it hooks.
LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam) {
    // A non-zero answer to HCBT_CREATEWND makes the window's creation fail; other events are
    // passed on unchanged.
    return code == HCBT_CREATEWND ? 1 : CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(StartAndExit, AMainWindowThatCannotBeMadeUndoesTheStartUpAndEndsWithExitCodeOne) {
    allocations = 0;
    // No allocation is refused here, so the window is the only thing that fails.
    failing = 0;
    blocksHeld = 0;
    SetHeapService(&countedHeap);
    {
        ProgramRun run;
        // The hook covers only the thread whose id it is given, so it is handed to Start to be set
        // there rather than being set by the test itself.
        EXPECT_FALSE(run.Start([] { SetWindowsHookExA(WH_CBT, RefuseWindows, nullptr, GetCurrentThreadId()); }));
        EXPECT_EQ(run.WaitForExit(), 1);
    }
    SetHeapService(nullptr);
    EXPECT_GT(allocations.load(), 0) << "the start-up took nothing, so it had nothing to undo";
    EXPECT_EQ(blocksHeld.load(), 0);
    EXPECT_EQ(GetFileAttributesA(SettingsFilePath().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(StartAndExit, EveryWayOfClosingEndsTheProgramWithExitCodeZero) {
    const struct {
        const char* how;
        void (*close)(HWND window);
    } ways[] = {{"Exit button", [](HWND window) { PostMessageA(window, WM_COMMAND, IDC_EXIT_BUTTON, 0); }},
                {"Exit menu item", [](HWND window) { PostMessageA(window, WM_COMMAND, IDM_EXIT, 0); }},
                {"close box", [](HWND window) { PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
                {"Alt+F4", [](HWND window) {
                     // Alt+F4 is typed, not posted, so the window needs the focus first.
                     FocusWindow(window);
                     PressKeys({VK_MENU, VK_F4});
                 }}};
    for (const auto& way : ways) {
        // With the old file gone, the value read at the end of the pass must have been written by
        // this way of closing.
        DeleteFileA(SettingsFilePath().c_str());
        ProgramRun run;
        ASSERT_TRUE(run.Start()) << way.how;
        way.close(run.Window());
        EXPECT_EQ(run.WaitForExit(), 0) << way.how;
        EXPECT_EQ(SettingsValue("MIDI", "MidiOutDevice"), "MIDI Mapper") << way.how;
    }
}

}  // namespace
