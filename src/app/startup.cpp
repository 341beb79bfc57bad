// SPDX-License-Identifier: BSD-3-Clause
#include "app/main_window.h"

#include "playback/player.h"
#include "settings/settings.h"
#include "app/app_state.h"

#include "resource_ids.h"

#include <commctrl.h>

// Brings the program up in order of dependence, pumps messages until WM_QUIT, then saves the
// settings and takes everything down in reverse. AppStateInit comes before the dialog is created,
// since InitMainWindow uses the path buffer and window position in appState. A failure after that
// point first undoes what had succeeded, then answers 1.
UINT RunApplication() {
    appState.instance = GetModuleHandleA(nullptr);
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_BAR_CLASSES;
    InitCommonControlsEx(&controls);

    if (AppStateInit() != 0) return 1;
    if (PlayerInit() != RESULT_OK) {
        AppStateRelease();
        return 1;
    }
    LoadSettings(GetCommandLineA());

    auto instance = static_cast<HINSTANCE>(appState.instance);
    HACCEL accelerators = LoadAcceleratorsA(instance, MAIN_ACCEL_NAME);
    if (!accelerators) {
        PlayerShutdown();
        AppStateRelease();
        return 1;
    }
    // Placed, given its status bar and its first texts by WM_INITDIALOG;
    // the template's visible style shows it.
    HWND window = CreateDialogParamA(instance, MAIN_DIALOG_NAME, nullptr, MainDialogProc, 0);
    if (!window) {
        PlayerShutdown();
        AppStateRelease();
        return 1;
    }

    MSG message{};
    // GetMessageA answers 0 for WM_QUIT, which MainDialogProc posts on WM_DESTROY, and -1 on an
    // error; either ends the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (TranslateAcceleratorA(window, accelerators, &message)) continue;
        if (IsDialogMessageA(window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    // The quit message's own code is not used.
    SaveSettings();
    PlayerShutdown();
    AppStateRelease();
    return 0;
}
