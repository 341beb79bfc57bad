// SPDX-License-Identifier: BSD-3-Clause
// The status bar and its timed messages, on a window of the test's own.
// The window lives on a thread with a plain message loop, which dispatches
// the status bar's thread timers and notes each one that fires.

#include "program.h"

#include "ui/ui.h"

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Asks HostProc to run a function on the window's thread; lParam holds a pointer to a
// std::function<LRESULT()>. Values from WM_APP up are left to applications, so no system message
// can be mistaken for it.
constexpr UINT RUN_ON_THREAD = WM_APP + 1;

// Atomic because CountingProc adds to it on the window's thread while the tests read and reset it
// from their own.
std::atomic<int> statusWrites{0};
// The status window's procedure before Create put CountingProc in its place. It must be set before
// CountingProc handles a message, which is why Create does both in one call on the window's
// thread.
WNDPROC statusProcedure = nullptr;

// Counts what writes the status window's text.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only WM_SETTEXT counts. RestoreWithNoTimedMessageLeavesTheWindowAlone first checks that one
    // StatusSetText gives exactly 1, so its later zero means something.
    if (message == WM_SETTEXT) ++statusWrites;
    // The saved value may be a handle standing for a procedure rather than its address, so it has
    // to go through CallWindowProcA and not be called directly.
    return CallWindowProcA(statusProcedure, window, message, wParam, lParam);
}

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The function object lives on the stack of the caller in On, which stays blocked in
    // SendMessageA until this returns, so the pointer is valid here.
    if (message == RUN_ON_THREAD) return (*reinterpret_cast<std::function<LRESULT()>*>(lParam))();
    return DefWindowProcA(window, message, wParam, lParam);
}

// Two threads share this fixture: the window's thread owns the host, the status bar and the
// timers, and the test's thread drives them through On. A timer made without a window belongs to
// the thread that made it, so creating or killing one from the test's thread would not act on the
// same timers.
class StatusBar : public testing::Test {
protected:
    void SetUp() override {
        // Hands the window from its thread to this one; it stays null if the window could not be
        // created, and the wait below then fails after five seconds.
        std::atomic<HWND> made{nullptr};
        thread_ = std::thread([this, &made] {
            INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
            InitCommonControlsEx(&controls);
            WNDCLASSA windowClass{};
            windowClass.lpfnWndProc = HostProc;
            windowClass.hInstance = GetModuleHandleA(nullptr);
            windowClass.lpszClassName = "RqvStatusHost";
            // From the second test in a process on, this fails because the class is already
            // registered. The result is ignored, as the existing class serves as well.
            RegisterClassA(&windowClass);
            HWND window =
                CreateWindowExA(0, "RqvStatusHost", "Status host", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 10,
                                10, 300, 200, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
            made = window;
            MSG message;
            // GetMessageA gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the
            // loop on both.
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                // A thread timer's message has no window and carries the timer's id in wParam. It
                // is noted before DispatchMessageA runs the timer procedure, so a text changed by
                // that procedure implies that the firing is already in fired_.
                if (message.hwnd == nullptr && message.message == WM_TIMER) {
                    std::lock_guard<std::mutex> lock(firedMutex_);
                    fired_.push_back(message.wParam);
                }
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            // A window can be destroyed only by the thread that created it, hence here and not in
            // TearDown.
            DestroyWindow(window);
        });
        ASSERT_TRUE(WaitUntil([&] { return made.load() != nullptr; }, 5000));
        host_ = made;
    }

    void TearDown() override {
        if (host_) {
            // The status bar's state is global, so it is taken down before the next test. The
            // result is ignored: it is 0 when the test has already destroyed the bar.
            On([] { return StatusDestroy(); });
            PostThreadMessageA(GetWindowThreadProcessId(host_, nullptr), WM_QUIT, 0, 0);
        }
        // The thread uses fired_ and its mutex, so it must have ended before the fixture's members
        // are destroyed.
        if (thread_.joinable()) thread_.join();
    }

    // Runs an operation on the window's thread, as the program's own
    // user-interface thread would.
    int On(std::function<int()> operation) const {
        std::function<LRESULT()> call = [&] { return static_cast<LRESULT>(operation()); };
        // Sending, unlike posting, waits for the result, so the operation's effects are complete
        // when On returns.
        return static_cast<int>(SendMessageA(host_, RUN_ON_THREAD, 0, reinterpret_cast<LPARAM>(&call)));
    }

    // Creates the status bar and starts counting the writes to its text.
    void Create() {
        ASSERT_EQ(On([this] { return StatusCreate(host_); }), 1);
        ASSERT_NE(Status(), nullptr);
        On([this] {
            statusProcedure = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrA(Status(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountingProc)));
            return 1;
        });
        // Drops whatever was counted while the bar was being set up.
        statusWrites = 0;
    }

    // Looks the bar up by its control id among the host's children, independently of
    // statusBarState, so the tests can check one against the other. Null when there is no bar.
    HWND Status() const { return GetDlgItem(host_, 0x1040); }

    std::string Text() const {
        // Zeroed so that a missing status bar reads as an empty text.
        char text[256] = {};
        GetWindowTextA(Status(), text, sizeof text);
        return text;
    }

    bool Fired(UINT_PTR timer) {
        std::lock_guard<std::mutex> lock(firedMutex_);
        for (UINT_PTR id : fired_) {
            if (id == timer) return true;
        }
        return false;
    }

    // The time from `since` until the window shows `text`; -1 when it does
    // not within four seconds.
    long ShowsAfter(DWORD since, const std::string& text) const {
        if (!WaitUntil([&] { return Text() == text; }, 4000)) return -1;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000700 gives 2048 ms.
        return static_cast<long>(GetTickCount() - since);
    }

    HWND host_ = nullptr;
    std::thread thread_;
    std::mutex firedMutex_;
    std::vector<UINT_PTR> fired_;
};

// The operations that need an existing status bar; StatusCreate is left out. Each returns 0
// without one.
const std::function<int()> EVERY_OPERATION[] = {
    [] { return StatusDestroy(); },          [] { return StatusSetText("lasting"); }, [] { return StatusClear(); },
    [] { return StatusShowTimed("timed"); }, [] { return StatusRestore(); },
};

TEST_F(StatusBar, WithoutAStatusBarEveryOperationReturnsZeroAndDoesNothing) {
    for (const auto& operation : EVERY_OPERATION) EXPECT_EQ(On(operation), 0);
    EXPECT_EQ(Status(), nullptr);
    EXPECT_EQ(statusBarState.timerId, 0u);

    // An ASSERT inside Create leaves only Create; this wrapper makes the test stop as well.
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusDestroy(); }), 1);
    EXPECT_EQ(Status(), nullptr);
    EXPECT_EQ(statusBarState.statusWindow, nullptr);
    // The second round shows that destroying the bar brings back the same refusals as never having
    // created it.
    for (const auto& operation : EVERY_OPERATION) EXPECT_EQ(On(operation), 0);
    EXPECT_EQ(Status(), nullptr);
    EXPECT_EQ(statusBarState.timerId, 0u);
    // No timer was made for the refused timed message.
    Sleep(2200);
    std::lock_guard<std::mutex> lock(firedMutex_);
    EXPECT_TRUE(fired_.empty());
}

TEST_F(StatusBar, IsAVisibleChildWithItsIdAndASecondCreateKeepsTheFirst) {
    ASSERT_NO_FATAL_FAILURE(Create());
    HWND first = Status();
    EXPECT_EQ(statusBarState.statusWindow, first);
    EXPECT_EQ(GetParent(first), host_);
    char className[64] = {};
    GetClassNameA(first, className, sizeof className);
    EXPECT_STREQ(className, STATUSCLASSNAMEA);
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(first, GWL_STYLE));
    EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE), static_cast<DWORD>(WS_CHILD | WS_VISIBLE));
    EXPECT_EQ(style & (WS_POPUP | WS_BORDER | WS_TABSTOP | SBARS_SIZEGRIP), 0u);
    EXPECT_TRUE(Text().empty());

    EXPECT_EQ(On([this] { return StatusCreate(host_); }), 0);
    EXPECT_EQ(statusBarState.statusWindow, first);
    EXPECT_EQ(Status(), first);
    EXPECT_TRUE(IsWindow(first));
    // The search starts after the first bar, so null means that the second call added no sibling
    // of the same class.
    EXPECT_EQ(FindWindowExA(host_, first, STATUSCLASSNAMEA, nullptr), nullptr);
    // The first still works.
    EXPECT_EQ(On([] { return StatusSetText("still here"); }), 1);
    EXPECT_EQ(Text(), "still here");
}

TEST_F(StatusBar, SetTextDuringATimedMessageShowsWhenItEnds) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusSetText("before"); }), 1);
    EXPECT_EQ(Text(), "before");
    // Taken before the call, so the measured time includes the call itself. A message lasts about
    // 2000 ms, and the bounds below allow 150 ms either way for timer and polling delays. A result
    // of -1 from ShowsAfter fails the lower bound.
    const DWORD shown = GetTickCount();
    ASSERT_EQ(On([] { return StatusShowTimed("timed"); }), 1);
    EXPECT_EQ(Text(), "timed");
    // Accepted with 1 although the window keeps the timed text: the new text is kept aside until
    // the message ends.
    EXPECT_EQ(On([] { return StatusSetText("after"); }), 1);
    EXPECT_EQ(Text(), "timed");
    const long lasted = ShowsAfter(shown, "after");
    EXPECT_GE(lasted, 1850);
    EXPECT_LE(lasted, 2150);
}

TEST_F(StatusBar, ClearDuringATimedMessageLeavesTheWindowEmptyWhenItEnds) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusSetText("before"); }), 1);
    const DWORD shown = GetTickCount();
    ASSERT_EQ(On([] { return StatusShowTimed("timed"); }), 1);
    EXPECT_EQ(On([] { return StatusClear(); }), 1);
    EXPECT_EQ(Text(), "timed");
    // Waits for an empty text; had the clearing been lost, "before" would return instead and this
    // would give -1.
    const long lasted = ShowsAfter(shown, "");
    EXPECT_GE(lasted, 1850);
    EXPECT_LE(lasted, 2150);
}

TEST_F(StatusBar, ANewTimedMessageReplacesTheOldAndLastsFromItsOwnCall) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusSetText("lasting"); }), 1);
    ASSERT_EQ(On([] { return StatusShowTimed("first"); }), 1);
    const UINT_PTR firstTimer = statusBarState.timerId;
    ASSERT_NE(firstTimer, 0u);
    Sleep(1000);
    const DWORD replaced = GetTickCount();
    ASSERT_EQ(On([] { return StatusShowTimed("second"); }), 1);
    const UINT_PTR secondTimer = statusBarState.timerId;
    ASSERT_NE(secondTimer, 0u);
    EXPECT_EQ(Text(), "second");
    // Past the end of the first message's time.
    Sleep(1300);
    EXPECT_EQ(Text(), "second");
    // The first message began at about 0 ms and the second at 1000, so at 2300 the first one's
    // time is over. The second should end near 3000, which is 2000 counted from `replaced`.
    const long lasted = ShowsAfter(replaced, "lasting");
    EXPECT_GE(lasted, 1850);
    EXPECT_LE(lasted, 2150);
    EXPECT_EQ(statusBarState.timerId, 0u);
    // Only the second message's timer ever fired.
    EXPECT_TRUE(Fired(secondTimer));
    // The system may give a killed timer's id to the next one. With equal ids, a firing of the
    // second would look like one of the first, so the check applies only when they differ.
    if (secondTimer != firstTimer) {
        EXPECT_FALSE(Fired(firstTimer));
    }
}

TEST_F(StatusBar, RestoreWithNoTimedMessageLeavesTheWindowAlone) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusSetText("lasting"); }), 1);
    EXPECT_EQ(statusWrites.load(), 1);
    statusWrites = 0;
    // Returns 1 because a status bar exists, even though there is nothing to restore.
    EXPECT_EQ(On([] { return StatusRestore(); }), 1);
    EXPECT_EQ(On([] { return StatusRestore(); }), 1);
    EXPECT_EQ(statusWrites.load(), 0);
    EXPECT_EQ(Text(), "lasting");
}

TEST_F(StatusBar, RestoreDuringATimedMessageEndsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusSetText("lasting"); }), 1);
    ASSERT_EQ(On([] { return StatusShowTimed("timed"); }), 1);
    const UINT_PTR timer = statusBarState.timerId;
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(On([] { return StatusRestore(); }), 1);
    EXPECT_EQ(Text(), "lasting");
    EXPECT_EQ(statusBarState.timerId, 0u);
    // Reset after the restore's own write, so that a late write by a leftover timer would show up
    // as nonzero.
    statusWrites = 0;
    Sleep(2300);
    EXPECT_FALSE(Fired(timer));
    EXPECT_EQ(statusWrites.load(), 0);
    EXPECT_EQ(Text(), "lasting");
}

TEST_F(StatusBar, DestroyDuringATimedMessageKillsItsTimerFirst) {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_EQ(On([] { return StatusShowTimed("timed"); }), 1);
    const UINT_PTR timer = statusBarState.timerId;
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(On([] { return StatusDestroy(); }), 1);
    EXPECT_EQ(statusBarState.timerId, 0u);
    EXPECT_EQ(Status(), nullptr);
    // The timer is gone: killing it again fails.
    EXPECT_FALSE(On([timer] { return KillTimer(nullptr, timer) ? 1 : 0; }));
    Sleep(2300);
    EXPECT_FALSE(Fired(timer));
}

// A timer that cannot be killed (here an id no timer has) leaves the timed
// message and its id in force: a new timed message and a restore are
// refused, and the timer procedure waits for the next firing.
TEST_F(StatusBar, WhenTheTimerCannotBeKilledTheTimedMessageStays) {
    // The timer procedure returns nothing, so its case gives -1 on both sides and only the text
    // and timer id checks below matter for it.
    const struct {
        const char* what;
        std::function<int()> operation;
        int result;
    } cases[] = {{"a new timed message", [] { return StatusShowTimed("new"); }, 0},
                 {"a restore", [] { return StatusRestore(); }, 0},
                 {"the timer procedure",
                  [] {
                      StatusTimerProc(nullptr, WM_TIMER, statusBarState.timerId, GetTickCount());
                      return -1;
                  },
                  -1}};
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Create());
        ASSERT_EQ(On([] { return StatusSetText("lasting"); }), 1);
        ASSERT_EQ(On([] { return StatusShowTimed("timed"); }), 1);
        const UINT_PTR timer = statusBarState.timerId;
        UINT_PTR gone = 0;
        On([&gone] {
            // Yields an id that no timer has: a minute is long enough for it not to fire before it
            // is killed on the next line. The real timer is still running, so the system cannot
            // hand out its id here.
            gone = SetTimer(nullptr, 0, 60000, nullptr);
            KillTimer(nullptr, gone);
            statusBarState.timerId = gone;
            return 1;
        });
        ASSERT_NE(gone, 0u);
        ASSERT_NE(gone, timer);

        EXPECT_EQ(On(c.operation), c.result) << c.what;
        EXPECT_EQ(Text(), "timed") << c.what;
        EXPECT_EQ(statusBarState.timerId, gone) << c.what;

        // Puts the real id back so that StatusDestroy can kill the real timer; otherwise it would
        // go on running into the next case, which creates a new bar.
        On([timer] {
            statusBarState.timerId = timer;
            return StatusDestroy();
        });
    }
}

}  // namespace
