// SPDX-License-Identifier: BSD-3-Clause
// Prints what the running program's main window shows, for the scripts
// that drive the real executable from outside:
//   window LEFT TOP RIGHT BOTTOM
//   label ID TEXT          (the seven labels, file name first)
//   status TEXT
//   dialog TITLE           (each other visible dialog of its thread)
// Texts in UTF-8. Exit code 1 when no main window is up.

#include "resource_ids.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const char* text) {
    wchar_t wide[1024];
    int wideLength = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 1024);
    char utf8[4096];
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, utf8, sizeof utf8, nullptr, nullptr);
    return length > 0 ? std::string(utf8) : std::string();
}

std::string Text(HWND window) {
    char text[1024] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 3000,
                        &copied);
    return Utf8(text);
}

struct Search {
    HWND main;
};

BOOL CALLBACK PrintDialog(HWND window, LPARAM parameter) {
    const auto* search = reinterpret_cast<const Search*>(parameter);
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    if (window != search->main && IsWindowVisible(window) && lstrcmpA(className, "#32770") == 0)
        std::printf("dialog %s\n", Text(window).c_str());
    return TRUE;
}

}  // namespace

int main() {
    HWND main = FindWindowA("#32770", "RQV Player");
    if (main == nullptr) return 1;
    RECT frame{};
    GetWindowRect(main, &frame);
    std::printf("window %ld %ld %ld %ld\n", frame.left, frame.top, frame.right, frame.bottom);
    for (int id : {IDC_FILE_LABEL, IDC_GAME_LABEL, IDC_TITLE_LABEL, IDC_TYPE_LABEL, IDC_TIMEBASE_LABEL, IDC_TIME_LABEL,
                   IDC_TOTALTIME_LABEL})
        std::printf("label %d %s\n", id, Text(GetDlgItem(main, id)).c_str());
    std::printf("status %s\n", Text(GetDlgItem(main, IDC_STATUS_BAR)).c_str());
    Search search{main};
    EnumThreadWindows(GetWindowThreadProcessId(main, nullptr), PrintDialog, reinterpret_cast<LPARAM>(&search));
    return 0;
}
