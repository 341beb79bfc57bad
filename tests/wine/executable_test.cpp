// SPDX-License-Identifier: BSD-3-Clause
// The real rqvplayer.exe, started as a process of its own from a copy in a
// folder of its own: with a command line that names no folder, and with a
// resource missing, so that its start-up fails.

#include "program.h"

#include "resource_ids.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ProgramPath() {
    std::string path = std::string("Z:") + RQV_PLAYER_EXE;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

struct WindowSearch {
    DWORD process;
    HWND found;
};

BOOL CALLBACK MatchProcessWindow(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsWindowVisible(window)) return TRUE;
    search->found = window;
    return FALSE;
}

HWND VisibleWindowOf(DWORD process) {
    WindowSearch search{process, nullptr};
    EnumWindows(MatchProcessWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A started copy of the program, ended at the latest when the test is.
class Started {
public:
    Started(const std::string& exe, const std::string& commandLine, const std::string& currentFolder) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        std::vector<char> line(commandLine.begin(), commandLine.end());
        line.push_back('\0');
        started_ = CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, currentFolder.c_str(),
                                  &startup, &process_) != FALSE;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (!started_) return;
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }

    bool started() const { return started_; }
    DWORD id() const { return process_.dwProcessId; }
    bool Ended() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }
    // -1 while it runs.
    int ExitCode() const {
        DWORD code = 0;
        if (!Ended() || !GetExitCodeProcess(process_.hProcess, &code)) return -1;
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// A copy of the program in a fresh folder, its resource `name` renamed so
// that the program looks for it in vain. Empty when the name is not there
// exactly once.
std::string CopyWithoutResource(const std::string& folder, const char* name) {
    std::ifstream in(ProgramPath(), std::ios::binary);
    std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The resource directory spells names in upper case, in UTF-16.
    std::vector<char> spelled;
    for (const char* c = name; *c; ++c) {
        spelled.push_back(*c);
        spelled.push_back('\0');
    }
    const auto found = std::search(image.begin(), image.end(), spelled.begin(), spelled.end());
    if (found == image.end() || std::search(found + 1, image.end(), spelled.begin(), spelled.end()) != image.end())
        return "";
    // Lookups go by the upper-case spelling, which no name has any more.
    found[static_cast<std::ptrdiff_t>(spelled.size()) - 2] = 'z';
    const std::string exe = folder + "\\rqvplayer.exe";
    std::ofstream(exe, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return exe;
}

TEST(Executable, StartedWithoutAFolderOnItsCommandLineKeepsItsSettingsBesideItself) {
    const std::string folder = FreshFolder();
    const std::string exe = folder + "\\rqvplayer.exe";
    ASSERT_TRUE(CopyFileA(ProgramPath().c_str(), exe.c_str(), FALSE));
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, MAX_PATH);
    const std::string inWindows = std::string(windows) + "\\DURIZAZ.INI";
    DeleteFileA(inWindows.c_str());

    // As a shell in its own folder starts it.
    Started program(exe, "rqvplayer.exe", folder);
    ASSERT_TRUE(program.started());
    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (window = VisibleWindowOf(program.id())) != nullptr; }, 10000));
    PostMessageA(window, WM_COMMAND, IDC_EXIT_BUTTON, 0);
    ASSERT_TRUE(WaitUntil([&] { return program.Ended(); }, 10000));
    EXPECT_EQ(program.ExitCode(), 0);

    char device[64] = {};
    GetPrivateProfileStringA("MIDI", "MidiOutDevice", "", device, sizeof device, (folder + "\\DURIZAZ.INI").c_str());
    EXPECT_STREQ(device, "MIDI Mapper");
    EXPECT_FALSE(Exists(inWindows));
}

TEST(Executable, AMissingResourceEndsTheStartWithExitCodeOneAndNoWindow) {
    for (const char* resource : {"MAINACCEL", "MAINDIALOG"}) {
        const std::string folder = FreshFolder();
        const std::string exe = CopyWithoutResource(folder, resource);
        ASSERT_FALSE(exe.empty()) << resource;
        Started program(exe, "\"" + exe + "\"", folder);
        ASSERT_TRUE(program.started()) << resource;
        bool windowShown = false;
        EXPECT_TRUE(WaitUntil(
            [&] {
                windowShown = windowShown || VisibleWindowOf(program.id()) != nullptr;
                return program.Ended();
            },
            10000))
            << resource;
        EXPECT_EQ(program.ExitCode(), 1) << resource;
        EXPECT_FALSE(windowShown) << resource;
        EXPECT_FALSE(Exists(folder + "\\DURIZAZ.INI")) << resource;
    }
}

}  // namespace
