// The main window as the user meets it: its first texts, its command
// table, the status bar's messages and the open command.

#include "midi_log.h"
#include "program.h"
#include "rqv_song.h"

#include "app/app_state.h"
#include "resource_ids.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        DeleteFileA(SettingsFilePath().c_str());
        ASSERT_TRUE(program.Start());
    }

    // Runs the open command and answers its dialog; returns once the
    // command has finished.
    void Open(const std::string& path) {
        program.PostCommand(IDC_OPEN_BUTTON);
        HWND dialog = WaitForDialog(program.Thread(), program.Window(), nullptr);
        ASSERT_NE(dialog, nullptr) << "no open-file dialog";
        ASSERT_TRUE(AnswerOpenDialog(dialog, path));
        Settle();
    }

    // The window's thread handles a sent message only between commands.
    void Settle() const { SendMessageA(program.Window(), WM_NULL, 0, 0); }

    std::vector<std::string> Labels() const {
        std::vector<std::string> texts;
        for (int id : {IDC_FILE_LABEL, IDC_GAME_LABEL, IDC_TITLE_LABEL, IDC_TYPE_LABEL, IDC_TIMEBASE_LABEL,
                       IDC_TIME_LABEL, IDC_TOTALTIME_LABEL})
            texts.push_back(program.Text(id));
        return texts;
    }

    ProgramRun program;
};

TEST_F(MainWindow, ShowsTheSetUpTextsOfItsSevenLabels) {
    EXPECT_EQ(Labels(), (std::vector<std::string>{"", " GAME : ", "TITLE : ", " TYPE : ", "TIMEBASE:", "TIME :",
                                                  "TOTALTIME :"}));
    EXPECT_EQ(program.StatusText(), "");
    char caption[64] = {};
    GetWindowTextA(program.Window(), caption, sizeof caption);
    EXPECT_STREQ(caption, "RQV Player");
    // The Japanese texts reach the program through the 8-bit functions.
    EXPECT_EQ(GetACP(), 932u);
}

TEST_F(MainWindow, PlayWithNoSongTellsThatNoneIsLoaded) {
    const std::uint64_t mark = MidiLogEnd();
    program.Command(IDC_PLAY_BUTTON);
    EXPECT_EQ(program.StatusText(), Cp932("RQV がロードされていません"));
    EXPECT_EQ(program.Text(IDC_TIME_LABEL), "TIME :");
    EXPECT_TRUE(Only(ReadMidiLog(mark), "OPEN").empty());
}

TEST_F(MainWindow, OpensACataloguedSongAndPlaysIt) {
    const std::string path = SongPath("DEMO01.RQV");
    Open(path);
    EXPECT_EQ(Labels(), (std::vector<std::string>{path, Cp932(" GAME : RQVデモ曲集"), Cp932("TITLE : はじまりの音階"),
                                                  " TYPE : GM", "TIMEBASE : 480", "TIME : 00:00",
                                                  "TOTALTIME : 20.937"}));
    EXPECT_EQ(program.StatusText(), Cp932("再生中"));
}

}  // namespace
