/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

// Messages and dialogs: result messages, the status bar with its timed
// messages, the MIDI setting and About dialogs. User-interface thread only.

#include <cstddef>

#include <windows.h>

// Loads the text of a result code or a menu command id into `buffer`
// (`size` bytes, terminator included): 0 loaded, 1 the code has no text
// (the buffer is untouched), 2 the text could not be loaded.
int LoadResultMessage(char* buffer, int code, int size);

// The status bar along the bottom of the main window.
struct StatusBarState {
    HWND statusWindow;  // null while there is no status bar
    char* lastingText;  // 256 bytes while the status bar exists
    UINT_PTR timerId;   // the thread timer of the timed message; 0 none
    UINT timedDuration;
};

extern StatusBarState statusBarState;

inline constexpr int STATUS_BAR_ID = 0x1040;
inline constexpr UINT STATUS_TIMED_DURATION = 2000;
inline constexpr std::size_t STATUS_TEXT_SIZE = 256;

// Each answers 1 when it did its work, 0 when it did not.
int StatusCreate(HWND parent);
int StatusDestroy();
int StatusSetText(const char* text);
int StatusClear();
int StatusShowTimed(const char* text);
int StatusRestore();
void CALLBACK StatusTimerProc(HWND window, UINT message, UINT_PTR timerId, DWORD time);

// The device list of the open MIDI setting dialog.
extern HWND deviceList;

INT_PTR CALLBACK MidiSettingDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
int FillDeviceList();
int CloseMidiSettingDialog(HWND dialog);
INT_PTR CALLBACK VersionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
