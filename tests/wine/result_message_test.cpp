// SPDX-License-Identifier: BSD-3-Clause
// The texts of the result codes and menu commands, as the 8-bit functions
// deliver them from the string table (code page 932 under a Japanese locale).

#include "program.h"

#include "app/app_state.h"
#include "ui/ui.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Message {
    int code;
    const char* text;  // UTF-8
};

const Message MESSAGES[] = {
    {1, "再生中"},
    {0x11, "ファイルが存在しません"},
    {0x12, "メモリを確保できませんでした"},
    {0x13, "ファイルのエラーです"},
    {0x21, "RQV がロードされていません"},
    {0x22, "RQV ではありません"},
    {0x23, "不正な RQV です"},
    {0x31, "既に他のプログラムによって MIDI デバイスがオープンされています"},
    {0x32, "MIDI デバイスのエラーです"},
    {8193, "RQV ファイルを開きます"},
    {8194, "RQV Player を終了します"},
    {8449, "再生します"},
    {8450, "停止します"},
    {8705, "MIDI に関する設定を変更します"},
    {8961, "RQV Player について"},
};

class ResultMessages : public testing::Test {
protected:
    void SetUp() override {
        saved = appState.instance;
        appState.instance = GetModuleHandleA(nullptr);
    }
    void TearDown() override { appState.instance = saved; }

    void* saved = nullptr;
};

TEST_F(ResultMessages, ExpectedTextsAreCodePage932) {
    // Two bytes for each of the three characters, not UTF-8's three.
    EXPECT_EQ(Cp932("再生中"), "\x8d\xc4\x90\xb6\x92\x86");
    EXPECT_EQ(GetACP(), 932u);
}

TEST_F(ResultMessages, EveryCodeAndCommandGivesItsText) {
    for (const Message& message : MESSAGES) {
        char buffer[128];
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(LoadResultMessage(buffer, message.code, sizeof buffer), 0) << message.code;
        EXPECT_EQ(std::string(buffer), Cp932(message.text)) << message.text;
    }
}

TEST_F(ResultMessages, EveryTextFits128BytesAndTheLongestTakes62) {
    std::size_t longest = 0;
    for (const Message& message : MESSAGES) {
        char buffer[128] = {};
        ASSERT_EQ(LoadResultMessage(buffer, message.code, sizeof buffer), 0) << message.code;
        const std::size_t length = std::strlen(buffer);
        EXPECT_EQ(length, Cp932(message.text).size()) << message.text;
        EXPECT_LT(length, sizeof buffer);
        if (length > longest) longest = length;
    }
    EXPECT_EQ(longest, 62u);
    // Exactly enough room for it and its terminator.
    char exact[63];
    EXPECT_EQ(LoadResultMessage(exact, 0x31, sizeof exact), 0);
    EXPECT_EQ(std::string(exact), Cp932("既に他のプログラムによって MIDI デバイスがオープンされています"));
}

TEST_F(ResultMessages, CodesWithoutATextLeaveTheBufferUntouched) {
    // Success, StopPlayback's "nothing played", unused codes of each group,
    // button and string ids, and ids next to the menu's.
    const int codes[] = {0,      2,      -1,     0x10,   0x14,   0x20,   0x24,   0x30,   0x33,   4099,
                         0x2000, 0x2003, 0x2100, 0x2103, 0x2202, 0x2302, 0x4001, 0x4011, 0x4032, 0x7FFFFFFF};
    for (int code : codes) {
        char buffer[32];
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(LoadResultMessage(buffer, code, sizeof buffer), 1) << code;
        for (char byte : buffer) ASSERT_EQ(byte, 0x55) << code;
    }
}

TEST_F(ResultMessages, ATooSmallBufferGetsTheTextCutToWholeCharacters) {
    // The cut never splits a two-byte character: one that would not fit
    // whole is left out, and the terminator follows the last whole one.
    const struct {
        int code;
        int size;
        const char* text;  // UTF-8
    } cases[] = {
        {1, 3, "再"},        {1, 4, "再"},
        {1, 5, "再生"},      {1, 6, "再生"},
        {1, 7, "再生中"},    {8193, 3, "RQ"},
        {8193, 5, "RQV "},   {8193, 6, "RQV "},
        {8193, 7, "RQV フ"}, {0x31, 62, "既に他のプログラムによって MIDI デバイスがオープンされていま"},
    };
    for (const auto& cut : cases) {
        char buffer[128];
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(LoadResultMessage(buffer, cut.code, cut.size), 0) << cut.code << " in " << cut.size;
        EXPECT_EQ(std::string(buffer), Cp932(cut.text)) << cut.code << " in " << cut.size;
        // Nothing is written past the capacity.
        for (int i = cut.size; i < static_cast<int>(sizeof buffer); ++i)
            ASSERT_EQ(buffer[i], 0x55) << cut.code << " in " << cut.size;
    }
}

TEST_F(ResultMessages, ATextThatCannotBeLoadedGivesTwo) {
    // The test's logging driver has no resources at all.
    HMODULE bare = LoadLibraryExA("winemidilog.drv", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(bare, nullptr);
    appState.instance = bare;
    char buffer[128] = {};
    EXPECT_EQ(LoadResultMessage(buffer, 1, sizeof buffer), 2);
    EXPECT_EQ(LoadResultMessage(buffer, 8193, sizeof buffer), 2);
    EXPECT_EQ(LoadResultMessage(buffer, 0, sizeof buffer), 1);
    FreeLibrary(bare);
}

}  // namespace
