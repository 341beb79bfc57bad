/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

// The main window and the program's start-up, message loop and shut-down.
// User-interface thread only.

#include <cstdint>

#include <windows.h>
#include <commdlg.h>

struct MainWindowState {
    HWND window;
    HWND fileLabel;
    HWND gameLabel;
    HWND titleLabel;
    HWND typeLabel;
    HWND timebaseLabel;
    HWND timeLabel;
    HWND totalTimeLabel;
    OPENFILENAMEA openDialog;
    std::uint32_t playStartTick;  // tick count at the last successful start
    std::uint32_t shownSeconds;   // whole seconds last written to the TIME label
};

extern MainWindowState mainWindowState;

// The window timer that counts the elapsed time, as WM_TIMER.
inline constexpr UINT_PTR ElapsedTimerId = 234;
inline constexpr UINT ELAPSED_TIMER_PERIOD = 100;

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
int InitMainWindow(HWND window);
// Each answers 1 when it did its work, 0 when it did not.
int OpenCommand();
int PlayCommand();
int StopCommand();
int ExitCommand(HWND window);
// What WM_TIMER and WM_MENUSELECT do.
void ElapsedTimeTick();
void MenuHelp(WPARAM wParam);

// Start-up, the message loop and shut-down; answers the process's exit
// code: 0 after a normal run, 1 when start-up failed.
UINT RunApplication();
