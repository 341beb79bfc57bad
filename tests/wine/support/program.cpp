// SPDX-License-Identifier: BSD-3-Clause
// The program's headers come before the system's, which define some of
// their names as macros.
#include "app/main_window.h"

#include "program.h"

#include "resource_ids.h"

#include <cstdio>
#include <vector>

namespace {

// Runs the program on a thread of its own and drives it from the test's thread through window
// messages. ProgramRun::Start launches it and finds its main window, which the commands and text
// readers then use, so they need a successful Start. Dialogs are looked up among the windows of
// the program's thread, and waits poll through WaitUntil. Atomic members carry the thread id, the
// end and the exit code between the two threads. The remaining helpers build paths and code page
// 932 text for tests.
struct DialogSearch {
    HWND mainWindow;
    const char* caption;
    HWND found;
};

// TRUE goes on to the next window, and FALSE stops at the first match. The main window has the
// dialog class #32770 as well, so it must be ruled out by handle.
BOOL CALLBACK MatchDialog(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<DialogSearch*>(parameter);
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    if (window == search->mainWindow || !IsWindowVisible(window) || lstrcmpA(className, "#32770") != 0) return TRUE;
    if (search->caption != nullptr) {
        char caption[128] = {};
        GetWindowTextA(window, caption, sizeof caption);
        if (lstrcmpA(caption, search->caption) != 0) return TRUE;
    }
    search->found = window;
    return FALSE;
}

HWND FindDialog(DWORD thread, HWND mainWindow, const char* caption) {
    DialogSearch search{mainWindow, caption, nullptr};
    EnumThreadWindows(thread, MatchDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The time limit keeps a stuck program from hanging the test. The buffer starts zeroed, so no
// answer gives an empty text.
std::string WindowText(HWND window) {
    char text[512] = {};
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 5000, nullptr);
    return text;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM parameter) {
    reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
    return TRUE;
}

// The edit box of the dialog's file-name field: its own (edt1) or the one
// inside its combo box (cmb13), whichever the dialog has.
HWND FileNameEdit(HWND dialog) {
    constexpr int FILE_NAME_EDIT = 0x480;
    constexpr int FILE_NAME_COMBO = 0x47C;
    std::vector<HWND> children;
    // This enumeration also reaches children of children, which is how the edit box inside a combo
    // box turns up.
    EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        char className[16] = {};
        GetClassNameA(child, className, sizeof className);
        if (lstrcmpiA(className, "Edit") != 0 || !IsWindowVisible(child)) continue;
        const int id = GetDlgCtrlID(child);
        if (id == FILE_NAME_EDIT || GetDlgCtrlID(GetParent(child)) == FILE_NAME_COMBO) return child;
    }
    return nullptr;
}

}  // namespace

ProgramRun::~ProgramRun() {
    // Nothing to end when no thread was started. Otherwise the join below is required, as
    // destroying a joinable std::thread terminates the process.
    if (!runner_.joinable()) return;
    if (Running()) {
        // Close whatever dialog is up, then the window itself.
        for (int i = 0; i < 5; ++i) {
            // Dialogs can be stacked, so up to five are cancelled in turn, each given 200 ms to
            // close.
            HWND dialog = FindDialog(Thread(), window_, nullptr);
            if (dialog == nullptr) break;
            PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
            Sleep(200);
        }
        if (IsWindow(window_)) PostMessageA(window_, WM_COMMAND, IDC_EXIT_BUTTON, 0);
        // Joining a program that does not end would block for good, so the whole process exits
        // instead.
        if (WaitForExit(10000) < 0) {
            std::fprintf(stderr, "the program did not end; giving up on this process\n");
            std::fflush(stderr);
            ExitProcess(3);
        }
    }
    runner_.join();
}

bool ProgramRun::Start(const std::function<void()>& onProgramThread) {
    finished_ = false;
    // The callback is captured by copy, because the new thread may outlive the caller's argument.
    runner_ = std::thread([this, onProgramThread] {
        if (onProgramThread) onProgramThread();
        // Set after the callback, so the callback has to finish within the 5 seconds that Start
        // waits for a thread id.
        thread_ = GetCurrentThreadId();
        exitCode_ = RunApplication();
        // Set last: whoever sees the run finished can then read the exit code already stored.
        finished_ = true;
    });
    if (!WaitUntil([this] { return Thread() != 0; }, 5000)) return false;
    if (!WaitUntil(
            [this] {
                window_ = FindWindowA("#32770", "RQV Player");
                // The search by caption covers the whole desktop, so the thread check rejects
                // another process's window. A program that has ended stops the wait early, and the
                // final Running() then reports failure.
                return (window_ != nullptr && GetWindowThreadProcessId(window_, nullptr) == Thread()) || !Running();
            },
            10000))
        return false;
    // The window shows while its controls are still being made; a sent
    // message is answered once the start-up has reached the message loop.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(window_, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
    return Running();
}

void ProgramRun::Command(WORD id) const { SendMessageA(window_, WM_COMMAND, id, 0); }

void ProgramRun::PostCommand(WORD id) const { PostMessageA(window_, WM_COMMAND, id, 0); }

std::string ProgramRun::Text(int controlId) const { return WindowText(GetDlgItem(window_, controlId)); }

std::string ProgramRun::StatusText() const { return WindowText(GetDlgItem(window_, IDC_STATUS_BAR)); }

int ProgramRun::WaitForExit(unsigned timeoutMilliseconds) {
    if (!WaitUntil([this] { return !Running(); }, timeoutMilliseconds)) return -1;
    return static_cast<int>(exitCode_.load());
}

bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMilliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        // Tested before the clock, so even a timeout of 0 checks once. Unlike PumpMessagesUntil,
        // this dispatches none of the calling thread's messages.
        if (done()) return true;
        if (GetTickCount() - start >= timeoutMilliseconds) return false;
        Sleep(10);
    }
}

HWND WaitForDialog(DWORD thread, HWND mainWindow, const char* caption, unsigned timeoutMilliseconds) {
    HWND dialog = nullptr;
    // The condition stores the handle as it tests it; after a timeout it is still null.
    WaitUntil([&] { return (dialog = FindDialog(thread, mainWindow, caption)) != nullptr; }, timeoutMilliseconds);
    return dialog;
}

bool DialogGone(HWND dialog, unsigned timeoutMilliseconds) {
    // A dialog that is hidden but not yet destroyed counts as gone.
    return WaitUntil([dialog] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, timeoutMilliseconds);
}

bool AnswerOpenDialog(HWND dialog, const std::string& path) {
    HWND edit = nullptr;
    // The dialog fills in its controls after it shows.
    if (!WaitUntil([&] { return (edit = FileNameEdit(dialog)) != nullptr; }, 5000)) return false;
    // Sent, so the path is in the box before the click posted next is handled. The click is posted
    // because handling it may take as long as whatever the dialog does with the path.
    SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    return DialogGone(dialog);
}

std::string Cp932(const char* utf8) {
    wchar_t wide[512];
    // A length of -1 converts the terminator too, so `text` ends properly. Text too long for
    // `wide` gives 0 here, the second conversion then fails, and the result is empty.
    int wideLength = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 512);
    char text[1024];
    int length = WideCharToMultiByte(932, 0, wide, wideLength, text, sizeof text, nullptr, nullptr);
    return length > 0 ? std::string(text) : std::string();
}

std::string SettingsFilePath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, length);
    // Keeps the folder with its backslash: C:\a\t.exe gives C:\a\DURIZAZ.INI.
    return full.substr(0, full.rfind('\\') + 1) + "DURIZAZ.INI";
}

std::string FreshFolder() {
    static unsigned counter = 0;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    char folder[MAX_PATH];
    // The process id separates runs at the same time, and the counter separates calls within one:
    // the first name ends in -1, the second in -2.
    std::snprintf(folder, sizeof folder, "%srqv-test-%lu-%u", temp, GetCurrentProcessId(), ++counter);
    CreateDirectoryA(folder, nullptr);
    return folder;
}

std::string SongPath(const char* name) {
    std::string path = std::string("Z:") + RQV_SOURCE_DIR + "/songs/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}
