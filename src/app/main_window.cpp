// SPDX-License-Identifier: BSD-3-Clause
#include "app/main_window.h"

#include "platform/clock.h"
#include "playback/player.h"
#include "song/catalogue.h"
#include "song/song.h"
#include "app/app_state.h"
#include "ui/ui.h"

#include "resource_ids.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>

MainWindowState mainWindowState{};

#ifndef _WIN64
// In 32 bits the members up to lpTemplateName must span 76 bytes, the structure size
// InitMainWindow hands to the open dialog. Pointers are wider in 64 bits, so the check is left out
// there.
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == 76);
#endif

namespace {

// Equal to APP_PATH_SIZE, so OpenCommand can copy a full path through a buffer of this size
// without cutting it.
constexpr int LABEL_TEXT_SIZE = 256;
constexpr int MESSAGE_SIZE = 128;
// Pairs of description and pattern, each ended by a zero. The literal's own final zero adds the
// second one that closes the list.
constexpr char OPEN_FILTER[] = "RQV (*.RQV)\0*.RQV\0ALL (*.*)\0*.*\0";

// A label's text: the prefix, then `text` when there is one, cut to fit.
void SetLabel(HWND label, const char* prefix, const char* text) {
    char buffer[LABEL_TEXT_SIZE];
    lstrcpynA(buffer, prefix, LABEL_TEXT_SIZE);
    if (text) {
        // lstrcpynA counts the terminator in its size: after the 8 characters of " GAME : " 248
        // bytes remain, for 247 characters and the zero.
        int used = lstrlenA(buffer);
        lstrcpynA(buffer + used, text, LABEL_TEXT_SIZE - used);
    }
    SetWindowTextA(label, buffer);
}

// The message overwrites the caller's buffer. LoadResultMessage answers 0 on success; otherwise
// the status bar is left as it is.
void ShowTimedResult(ResultCode result, char* buffer, int size) {
    if (LoadResultMessage(buffer, result, size) == 0) StatusShowTimed(buffer);
}

// Back to idle: the second half of a stop.
void EndElapsedTime() {
    KillTimer(mainWindowState.window, ElapsedTimerId);
    SetWindowTextA(mainWindowState.timeLabel, "TIME :");
    StatusClear();
}

// One end of a window `length` long from `from`, kept within LONG.
LONG FarEdge(std::int32_t from, LONG length) {
    // Adds in 64 bits, because a stored position can be any 32-bit value: 2,147,483,000 plus 800
    // would pass LONG_MAX and is cut to 2,147,483,647.
    return static_cast<LONG>(std::min<long long>(static_cast<long long>(from) + length, LONG_MAX));
}

// Where the window goes for a stored origin: the origin itself unless the
// window would then lie wholly off every monitor (a monitor gone since, a
// file edited by hand); then the nearest place on the nearest monitor's
// work area.
POINT ReachableOrigin(HWND window, std::int32_t x, std::int32_t y) {
    // Only the size is taken from the window's present place.
    RECT frame{};
    GetWindowRect(window, &frame);
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    const RECT stored{x, y, FarEdge(x, width), FarEdge(y, height)};
    // Touching any monitor, even partly, is enough to keep the stored origin.
    if (MonitorFromRect(&stored, MONITOR_DEFAULTTONULL) != nullptr) return {x, y};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoA(MonitorFromRect(&stored, MONITOR_DEFAULTTONEAREST), &monitor)) return {x, y};
    // With a work area from 0 to 1920 and a window 400 wide, a stored x of 5000 becomes min(5000,
    // 1520) = 1520.
    const RECT& work = monitor.rcWork;
    // A window larger than the area keeps its top-left corner on it.
    return {std::max(work.left, std::min<LONG>(x, work.right - width)),
            std::max(work.top, std::min<LONG>(y, work.bottom - height))};
}

void RunModalDialog(const char* name, DLGPROC procedure) {
    DialogBoxParamA(static_cast<HINSTANCE>(appState.instance), name, mainWindowState.window, procedure, 0);
}

// The command table shared by the buttons, the menu and the accelerators.
bool RunCommand(HWND window, WORD id) {
    // Control and menu ids lead to the same functions. False for an unknown id makes the dialog
    // procedure answer 0, leaving the message to the system.
    switch (id) {
        case IDC_OPEN_BUTTON:
        case IDM_OPEN: OpenCommand(); return true;
        case IDC_PLAY_BUTTON:
        case IDM_PLAY: PlayCommand(); return true;
        case IDC_STOP_BUTTON:
        case IDM_STOP: StopCommand(); return true;
        case IDC_EXIT_BUTTON:
        case IDM_EXIT: ExitCommand(window); return true;
        case IDM_MIDI_SETTING: RunModalDialog(MIDI_SETTING_DIALOG_NAME, MidiSettingDialogProc); return true;
        case IDM_ABOUT: RunModalDialog(VERSION_DIALOG_NAME, VersionDialogProc); return true;
        default: return false;
    }
}

}  // namespace

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (message) {
        case WM_INITDIALOG:
            // Stored first, because the timer, the dialogs and PlayCommand take the window from
            // here.
            mainWindowState.window = window;
            InitMainWindow(window);
            return 1;
        case WM_COMMAND: return RunCommand(window, LOWORD(wParam)) ? 1 : 0;
        case WM_TIMER: ElapsedTimeTick(); return 1;
        case WM_MENUSELECT: MenuHelp(wParam); return 1;
        // Only notes that something changed; ExitCommand reads the final coordinates.
        case WM_MOVE: appState.settingsDirty = 1; return 1;
        case WM_SYSCOMMAND:
            // The system goes on with its own handling of every system command.
            if (wParam == SC_CLOSE) ExitCommand(window);
            return 0;
        // Sent by the DestroyWindow call in ExitCommand; the quit message is what ends a message
        // loop.
        case WM_DESTROY: PostQuitMessage(0); return 1;
        default: return 0;
    }
}

int InitMainWindow(HWND window) {
    const POINT origin = ReachableOrigin(window, appState.windowX, appState.windowY);
    if (origin.x != appState.windowX || origin.y != appState.windowY) {
        // The position that is kept is the one the window can be found at,
        // also when the template already put it there and it does not move.
        appState.windowX = origin.x;
        appState.windowY = origin.y;
        appState.settingsDirty = 1;
    }
    // The flags make the call ignore the zero size and the null z-order window, so only the
    // position changes.
    SetWindowPos(window, nullptr, origin.x, origin.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    StatusCreate(window);

    mainWindowState.fileLabel = GetDlgItem(window, IDC_FILE_LABEL);
    mainWindowState.gameLabel = GetDlgItem(window, IDC_GAME_LABEL);
    mainWindowState.titleLabel = GetDlgItem(window, IDC_TITLE_LABEL);
    mainWindowState.typeLabel = GetDlgItem(window, IDC_TYPE_LABEL);
    mainWindowState.timebaseLabel = GetDlgItem(window, IDC_TIMEBASE_LABEL);
    mainWindowState.timeLabel = GetDlgItem(window, IDC_TIME_LABEL);
    mainWindowState.totalTimeLabel = GetDlgItem(window, IDC_TOTALTIME_LABEL);

    OPENFILENAMEA& dialog = mainWindowState.openDialog;
    ZeroMemory(&dialog, sizeof dialog);
    // The record without its later extension members (76 bytes in 32 bits).
    dialog.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    dialog.hwndOwner = window;
    dialog.lpstrFilter = OPEN_FILTER;
    dialog.nFilterIndex = 1;
    // The dialog reads its initial name from this buffer and writes the chosen path back, so the
    // buffer must outlive every use of the record.
    dialog.lpstrFile = appState.openFileName;
    dialog.nMaxFile = static_cast<DWORD>(APP_PATH_SIZE);
    dialog.Flags = OFN_HIDEREADONLY;

    SetWindowTextA(mainWindowState.gameLabel, " GAME : ");
    SetWindowTextA(mainWindowState.titleLabel, "TITLE : ");
    SetWindowTextA(mainWindowState.typeLabel, " TYPE : ");
    SetWindowTextA(mainWindowState.timebaseLabel, "TIMEBASE:");
    SetWindowTextA(mainWindowState.timeLabel, "TIME :");
    SetWindowTextA(mainWindowState.totalTimeLabel, "TOTALTIME :");
    return 1;
}

int OpenCommand() {
    mainWindowState.openDialog.nFilterIndex = 1;
    lstrcpynA(appState.openFileName, appState.lastPath, static_cast<int>(APP_PATH_SIZE));
    if (GetOpenFileNameA(&mainWindowState.openDialog) != 1) return 0;

    char text[LABEL_TEXT_SIZE];
    lstrcpynA(text, appState.openFileName, LABEL_TEXT_SIZE);
    // The new file is read and checked before the playback stops, so a
    // file that fails leaves the song before it playing.
    SongImage checked{};
    ClearSongImage(checked);
    ResultCode result = CheckSongFile(text, playerState.bufferSize, &checked);
    if (result != RESULT_OK) {
        ShowTimedResult(result, text, LABEL_TEXT_SIZE);
        return 0;
    }
    StopPlayback();
    HandOverSong(songImage, checked);

    lstrcpynA(appState.lastPath, text, static_cast<int>(APP_PATH_SIZE));
    SetWindowTextA(mainWindowState.fileLabel, text);

    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    SetLabel(mainWindowState.gameLabel, " GAME : ", entry ? entry->game : nullptr);
    SetLabel(mainWindowState.titleLabel, "TITLE : ", entry ? entry->title : nullptr);
    const char* typeName = nullptr;
    if (entry && entry->moduleType < std::size(moduleTypeNames)) typeName = moduleTypeNames[entry->moduleType];
    SetLabel(mainWindowState.typeLabel, " TYPE : ", typeName);

    wsprintfA(text, "TIMEBASE : %d", static_cast<int>(GetSongTimebase()));
    SetWindowTextA(mainWindowState.timebaseLabel, text);
    std::uint32_t total = ComputeTotalTime();
    wsprintfA(text, "TOTALTIME : %d.%0.3d", static_cast<int>(total / 1000u), static_cast<int>(total % 1000u));
    SetWindowTextA(mainWindowState.totalTimeLabel, text);

    // The new texts are on screen before playback begins.
    UpdateWindow(mainWindowState.window);
    PlayCommand();
    return 1;
}

int PlayCommand() {
    StopCommand();
    // The stored -1 turns into 0xFFFFFFFF, the value Windows uses for the MIDI mapper.
    SetOutputDevice(static_cast<std::uint32_t>(appState.outputDevice));
    char text[MESSAGE_SIZE];
    ResultCode result = StartPlayback();
    if (result != RESULT_OK) {
        ShowTimedResult(result, text, MESSAGE_SIZE);
        return 0;
    }
    // Matches the 00:00 written below, so ticks leave the label alone until a full second has
    // passed.
    mainWindowState.shownSeconds = 0;
    mainWindowState.playStartTick = GetTickCount32();
    SetTimer(mainWindowState.window, ElapsedTimerId, ELAPSED_TIMER_PERIOD, nullptr);
    SetWindowTextA(mainWindowState.timeLabel, "TIME : 00:00");
    if (LoadResultMessage(text, RESULT_PLAYING, MESSAGE_SIZE) == 0) StatusSetText(text);
    return 1;
}

int StopCommand() {
    // If the player did not stop anything successfully, the timer and the texts stay as they are;
    // the answer is 1 either way.
    if (StopPlayback() != RESULT_OK) return 1;
    EndElapsedTime();
    return 1;
}

int ExitCommand(HWND window) {
    // Playback stops before the song is unloaded, and the window's position is read while the
    // window still exists.
    StopCommand();
    UnloadSong();
    RECT frame{};
    GetWindowRect(window, &frame);
    appState.windowX = frame.left;
    appState.windowY = frame.top;
    StatusDestroy();
    DestroyWindow(window);
    return 1;
}

void ElapsedTimeTick() {
    // A song that ends by itself is noticed here, as no StopCommand runs for it.
    if (IsPlaying() == 0) {
        EndElapsedTime();
        return;
    }
    // Unsigned, so the tick count's wrap does no harm.
    std::uint32_t elapsed = GetTickCount32() - mainWindowState.playStartTick;
    std::uint32_t seconds = elapsed / 1000u;
    // The timer asks for ten ticks a second, so most of them end here without redrawing the label.
    if (seconds == mainWindowState.shownSeconds) return;
    mainWindowState.shownSeconds = seconds;
    char text[16];
    // 125 seconds give 02:05. Minutes are not wrapped into hours; the largest 32-bit tick
    // difference gives 71582:47, which with prefix and zero just fills the 16 bytes.
    wsprintfA(text, "TIME : %0.2d:%0.2d", static_cast<int>(seconds / 60u), static_cast<int>(seconds % 60u));
    SetWindowTextA(mainWindowState.timeLabel, text);
}

void MenuHelp(WPARAM wParam) {
    UINT flags = HIWORD(wParam);
    UINT id = LOWORD(wParam);
    char text[MESSAGE_SIZE];
    // A closing menu sends flags of 0xFFFF with id 0, and a submenu sends its small position
    // instead of an id. Both lack the command bit, so the normal status text returns, as it does
    // when no help string loads.
    if ((flags & MF_HILITE) && (id & IDM_COMMAND_BIT) &&
        LoadResultMessage(text, static_cast<int>(id), MESSAGE_SIZE) == 0) {
        StatusShowTimed(text);
    } else {
        StatusRestore();
    }
}
