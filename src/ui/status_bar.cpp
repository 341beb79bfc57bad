// SPDX-License-Identifier: BSD-3-Clause
#include "ui/ui.h"

#include "platform/heap.h"

#include <commctrl.h>

// Runs a status bar with two layers of text: a lasting one, kept in a buffer, and a timed one that
// covers it until a thread timer fires. A nonzero timerId means that the timed text is showing;
// setting or clearing the lasting text then changes the buffer alone, and the end of the timed
// message brings it to the window. Calls made while there is no bar answer 0.
StatusBarState statusBarState{};

namespace {

// Kills the timer of the timed message. On failure the id stays, and the
// caller sees the message still in force.
void KillRunningTimer() {
    if (KillTimer(nullptr, statusBarState.timerId)) {
        statusBarState.timerId = 0;
    } else {
        Sleep(10);
    }
}

}  // namespace

int StatusCreate(HWND parent) {
    if (statusBarState.statusWindow) return 0;
    auto* text = static_cast<char*>(AllocateZeroed(STATUS_TEXT_SIZE));
    if (!text) return 0;
    HWND window = CreateStatusWindowA(WS_CHILD | WS_VISIBLE, nullptr, parent, STATUS_BAR_ID);
    if (!window) {
        ReleaseBlock(text);
        return 0;
    }
    // Stored only once both the buffer and the window exist, so a non-null statusWindow guarantees
    // a lastingText to the other functions.
    statusBarState.statusWindow = window;
    statusBarState.lastingText = text;
    statusBarState.timerId = 0;
    statusBarState.timedDuration = STATUS_TIMED_DURATION;
    return 1;
}

int StatusDestroy() {
    if (!statusBarState.statusWindow) return 0;
    // The timer belongs to the thread, not to the window, so destroying the window would not stop
    // it.
    if (statusBarState.timerId != 0) {
        KillTimer(nullptr, statusBarState.timerId);
        statusBarState.timerId = 0;
    }
    ReleaseBlock(statusBarState.lastingText);
    statusBarState.lastingText = nullptr;
    DestroyWindow(statusBarState.statusWindow);
    statusBarState.statusWindow = nullptr;
    return 1;
}

int StatusSetText(const char* text) {
    if (!statusBarState.statusWindow) return 0;
    // Keeps at most 255 characters and the terminator: of a text of 300, the first 255.
    lstrcpynA(statusBarState.lastingText, text, static_cast<int>(STATUS_TEXT_SIZE));
    if (statusBarState.timerId == 0) SetWindowTextA(statusBarState.statusWindow, text);
    return 1;
}

int StatusClear() {
    if (!statusBarState.statusWindow) return 0;
    if (statusBarState.timerId == 0) SetWindowTextA(statusBarState.statusWindow, nullptr);
    statusBarState.lastingText[0] = '\0';
    return 1;
}

int StatusShowTimed(const char* text) {
    if (!statusBarState.statusWindow) return 0;
    if (statusBarState.timerId != 0) KillRunningTimer();
    // The old timer could not be killed, so its message stays and the new one is refused.
    if (statusBarState.timerId != 0) return 0;
    // Without a window the system ignores the id passed and picks its own, which KillTimer needs
    // later.
    statusBarState.timerId = SetTimer(nullptr, 0, statusBarState.timedDuration, StatusTimerProc);
    if (statusBarState.timerId == 0) return 0;
    SetWindowTextA(statusBarState.statusWindow, text);
    return 1;
}

int StatusRestore() {
    if (!statusBarState.statusWindow) return 0;
    if (statusBarState.timerId == 0) return 1;
    KillRunningTimer();
    if (statusBarState.timerId != 0) return 0;
    SetWindowTextA(statusBarState.statusWindow, statusBarState.lastingText);
    return 1;
}

void CALLBACK StatusTimerProc(HWND window, UINT message, UINT_PTR timerId, DWORD time) {
    (void)window;
    (void)message;
    (void)timerId;
    (void)time;
    // A tick already queued when its timer was killed can still arrive, even after StatusDestroy
    // has cleared the window and buffer.
    if (statusBarState.timerId == 0) return;
    // The timer in force, whichever one fired.
    if (!KillTimer(nullptr, statusBarState.timerId)) return;
    SetWindowTextA(statusBarState.statusWindow, statusBarState.lastingText);
    statusBarState.timerId = 0;
}
