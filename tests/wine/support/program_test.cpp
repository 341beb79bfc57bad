// SPDX-License-Identifier: BSD-3-Clause
#include "program_test.h"

#include "resource_ids.h"

#include <windows.h>

#include <fstream>

// Drives the program under test from outside, through window messages, dialogs and simulated keys.
// A test starts without a settings file, may write one, then starts the program, since the other
// helpers need its window. Opening a file ends with a wait, so labels read afterwards are current.
void ProgramTest::SetUp() { DeleteFileA(SettingsFilePath().c_str()); }

void ProgramTest::StartProgram() { ASSERT_TRUE(program.Start()) << "the main window did not come up"; }

void ProgramTest::Open(const std::string& path) {
    HWND dialog = CommandDialog(IDC_OPEN_BUTTON, nullptr);
    // A failed ASSERT leaves only this function; the calling test runs on unless it checks for
    // fatal failures.
    ASSERT_NE(dialog, nullptr) << "no open-file dialog";
    ASSERT_TRUE(AnswerOpenDialog(dialog, path));
    Settle();
}

HWND ProgramTest::CommandDialog(WORD command, const char* caption) const {
    // Posted, because a send would block until the modal dialog closed, and this thread has yet to
    // answer it.
    program.PostCommand(command);
    return WaitForDialog(program.Thread(), program.Window(), caption);
}

void ProgramTest::Settle() const { SendMessageA(program.Window(), WM_NULL, 0, 0); }

std::vector<std::string> ProgramTest::Labels() const {
    std::vector<std::string> texts;
    for (int id : {IDC_FILE_LABEL, IDC_GAME_LABEL, IDC_TITLE_LABEL, IDC_TYPE_LABEL, IDC_TIMEBASE_LABEL, IDC_TIME_LABEL,
                   IDC_TOTALTIME_LABEL})
        texts.push_back(program.Text(id));
    return texts;
}

void ProgramTest::WriteSettings(const std::string& text) const {
    // Binary mode keeps the text's line endings as given.
    std::ofstream out(SettingsFilePath(), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ProgramTest::SettingsValue(const char* section, const char* key) const {
    // Holds 511 characters and the terminator; a longer value comes back cut.
    char value[512];
    GetPrivateProfileStringA(section, key, "<absent>", value, sizeof value, SettingsFilePath().c_str());
    return value;
}

std::vector<std::string> SetUpLabels() {
    return {"", " GAME : ", "TITLE : ", " TYPE : ", "TIMEBASE:", "TIME :", "TOTALTIME :"};
}

void PressKeys(std::initializer_list<WORD> keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    // For Ctrl and O: Ctrl down, O down, O up, Ctrl up.
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *key;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    // One call for the whole sequence, so no other input falls between its events.
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

bool FocusWindow(HWND window) {
    SetForegroundWindow(window);
    return WaitUntil([window] { return GetForegroundWindow() == window; }, 3000);
}
