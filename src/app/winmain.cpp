// SPDX-License-Identifier: BSD-3-Clause
// The process entry. The C runtime starts first (globals constructed),
// then hands over to winmain, which ends the process itself.
#include "app/main_window.h"

extern "C" __declspec(dllexport) void winmain() { ExitProcess(RunApplication()); }

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    winmain();
    return 0;
}
