/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The program in this process, run as its entry runs it (start-up, message
// loop, shut-down) on a thread of its own, which is then the program's one
// user-interface thread. The test's thread plays the user: it sends the
// window its commands, answers the dialogs and reads what the window shows.
class ProgramRun {
public:
    ProgramRun() = default;
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    // A run that a failed test leaves behind is ended here.
    ~ProgramRun();

    // False when no main window appeared, or the start-up ended the program.
    // `onProgramThread`, when given, runs on the program's thread first.
    bool Start(const std::function<void()>& onProgramThread = {});
    HWND Window() const { return window_; }
    DWORD Thread() const { return thread_.load(); }

    // As a button, a menu item or an accelerator gives it; returns once the
    // command has run.
    void Command(WORD id) const;
    // For the commands that run a modal dialog, which return only when the
    // dialog is closed.
    void PostCommand(WORD id) const;

    std::string Text(int controlId) const;
    std::string StatusText() const;

    bool Running() const { return !finished_.load(); }
    // The exit code, once the program has ended within the time; -1 if not.
    int WaitForExit(unsigned timeoutMilliseconds = 10000);

private:
    std::thread runner_;
    std::atomic<DWORD> thread_{0};
    std::atomic<bool> finished_{false};
    std::atomic<unsigned> exitCode_{0};
    HWND window_ = nullptr;
};

// Polls from the test's thread.
bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMilliseconds);

// A visible dialog of `thread` other than the main window, by its caption
// (any caption when null); null when none came up within the time.
HWND WaitForDialog(DWORD thread, HWND mainWindow, const char* caption, unsigned timeoutMilliseconds = 5000);
bool DialogGone(HWND dialog, unsigned timeoutMilliseconds = 5000);

// Types a path into the open-file dialog's name box and chooses Open.
bool AnswerOpenDialog(HWND dialog, const std::string& path);

// A text of the program's as it reaches the 8-bit functions (code page 932),
// from its UTF-8 spelling in the test's source.
std::string Cp932(const char* utf8);

// The settings file that a run of this executable reads and writes.
std::string SettingsFilePath();
// An empty folder of its own for the current test, in the prefix's temp.
std::string FreshFolder();
// A file of the source tree's songs folder, as a Windows path.
std::string SongPath(const char* name);
