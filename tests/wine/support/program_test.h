/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "program.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

// Base of the tests that run the program. Each begins without a settings
// file, unless it writes one before it starts the program.
class ProgramTest : public testing::Test {
protected:
    void SetUp() override;

    // Use as ASSERT_NO_FATAL_FAILURE(StartProgram()).
    void StartProgram();

    // Runs the open command and answers its dialog with the path; returns
    // once the command has finished.
    void Open(const std::string& path);
    // Runs a command that brings up a modal dialog, and finds the dialog.
    HWND CommandDialog(WORD command, const char* caption) const;

    // Returns once the window's thread is between messages: a command that
    // was sent or whose dialog just closed has finished then.
    void Settle() const;

    // The seven labels, file name first.
    std::vector<std::string> Labels() const;

    void WriteSettings(const std::string& text) const;
    // "<absent>" for a key the file lacks.
    std::string SettingsValue(const char* section, const char* key) const;

    ProgramRun program;
};

// The set-up texts of the seven labels.
std::vector<std::string> SetUpLabels();

// Presses the keys together, in order, and lets them go in reverse order,
// as a user does; they reach the focused window through the display.
void PressKeys(std::initializer_list<WORD> keys);
// Makes the window the one that keyboard input goes to.
bool FocusWindow(HWND window);
