// SPDX-License-Identifier: BSD-3-Clause
// Names as rqvplay shows them on a terminal and in its messages, and the
// bounds it reads playlists within.
#include "cli/playlist.h"
#include "cli/text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

// raw and shown are std::string and not C strings, because one case holds a NUL byte in the
// middle.
struct ShownCase {
    const char* name;
    std::string raw;
    std::string shown;
};

// Each escaped byte becomes \x and two capital hex digits; valid UTF-8 text passes unchanged. C2
// 9B is well-formed UTF-8 but encodes a control character, so both bytes are escaped, while C2 A0,
// the no-break space, stays. After a character cut short, reading goes on with the next byte: E6
// 9B z gives \xE6\x9Bz.
const ShownCase shownCases[] = {
    {"PlainPath", "songs/a b.rqv", "songs/a b.rqv"},
    {"BackslashStays", "a\\x1B.rqv", "a\\x1B.rqv"},
    {"JapaneseText", "\xE6\x9B\xB2.rqv", "\xE6\x9B\xB2.rqv"},
    {"FourByteCharacter", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
    {"NoBreakSpaceIsText", "a\xC2\xA0z", "a\xC2\xA0z"},
    {"TitleSequence", "a\x1B]0;x\x07z.rqv", "a\\x1B]0;x\\x07z.rqv"},
    {"LineBreaks", "row\nsplit\r.rqv", "row\\x0Asplit\\x0D.rqv"},
    {"TabAndDelete", "a\tb\x7F", "a\\x09b\\x7F"},
    {"C1ControlInUtf8",
     "a\xC2\x9B"
     "2J",
     "a\\xC2\\x9B2J"},
    {"C1ControlAsOneByte",
     "a\x9B"
     "2J",
     "a\\x9B2J"},
    {"NoUtf8", "\xFF\xFE", "\\xFF\\xFE"},
    {"OverlongSlash", "\xC0\xAF", "\\xC0\\xAF"},
    {"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    {"PastU10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"CutShortAtTheEnd", "x\xE6\x9B", "x\\xE6\\x9B"},
    {"CutShortBeforeText", "\xE6\x9Bz", "\\xE6\\x9Bz"},
    {"NulByte", std::string("a\0b", 3), "a\\x00b"},
};

// gtest finds this by overload lookup when it prints a parameter. Printing the name keeps the raw
// control bytes out of the test's own output.
void PrintTo(const ShownCase& c, std::ostream* out) { *out << c.name; }

class ShownNameTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownNameTest, ControlBytesAndNoUtf8AreEscaped) { EXPECT_EQ(ShownName(GetParam().raw), GetParam().shown); }

// gtest needs names that are unique and made of letters, digits and underscores, so the case names
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Names, ShownNameTest, ::testing::ValuesIn(shownCases),
                         [](const auto& param) { return std::string(param.param.name); });

class PlaylistBoundsTest : public ::testing::Test {
protected:
    TempFolder folder;

    // The list read, with what it said on standard error.
    Playlist Expand(const std::string& list, std::string* said) {
        ::testing::internal::CaptureStderr();
        Playlist p = ExpandPlaylist({list}, false);
        *said = ::testing::internal::GetCapturedStderr();
        return p;
    }
    std::string WriteList(const std::string& name, const std::string& text) {
        WriteTextFile(folder.File(name), text);
        return folder.File(name);
    }
};

TEST_F(PlaylistBoundsTest, LinesUpTo4096BytesAreEntries) {
    const std::string longest(4096, 'a');
    std::string said;
    // The list mixes CRLF, LF and a last line without an ending. The carriage return before a line
    // feed does not count towards the 4096 bytes, and the #EXTM3U line gives no entry.
    Playlist p =
        Expand(WriteList("ok.m3u", "#EXTM3U\r\none.rqv\r\n" + longest + "\r\n" + longest + "\nlast.rqv"), &said);
    EXPECT_EQ(said, "");
    EXPECT_EQ(p.failures, 0);
    // Entries are taken relative to the list's folder. None of these songs exists, so reading a
    // list does not check for the files.
    EXPECT_EQ(p.songs, (std::vector<std::string>{folder.File("one.rqv"), folder.File(longest), folder.File(longest),
                                                 folder.File("last.rqv")}));
}

TEST_F(PlaylistBoundsTest, ListsPastTheBoundsOrWithANulAreRefusedWhole) {
    // Each text lies just past one bound. The NUL case passes its length, 16, because a C string
    // would end at the NUL. The last case has 4096 letters and two carriage returns, which is too
    // long even if one of them is taken as part of a line ending.
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"long-line.m3u", "one.rqv\n" + std::string(4097, 'a') + "\n", "has a line longer than 4096 bytes"},
        {"nul.m3u", std::string("one.rqv\nb\0c.rqv\n", 16), "holds a NUL byte"},
        {"huge.m3u", std::string(4u << 20, '\n') + "one.rqv", "longer than 4 MiB"},
        {"long-line-at-the-end.m3u", "one.rqv\n" + std::string(4096, 'a') + "\r\r",
         "has a line longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        std::string said;
        const std::string list = WriteList(c.name, c.text);
        Playlist p = Expand(list, &said);
        EXPECT_EQ(p.failures, 1) << c.name;
        // The valid one.rqv in these lists is dropped too: a refused list gives no songs at all.
        EXPECT_TRUE(p.songs.empty()) << c.name;
        EXPECT_EQ(said, "rqvplay: " + list + ": " + c.reason + ": no playlist\n");
    }
}

TEST_F(PlaylistBoundsTest, AnEndlessDeviceAsAListEndsAtOnce) {
    // These devices never reach an end of file, so a reader that looked for one before checking
    // its bounds would not return.
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        const std::string list = folder.File("endless.m3u");
        // The second round reuses the name, and create_symlink fails on a path that exists.
        std::filesystem::remove(list);
        std::filesystem::create_symlink(device, list);
        std::string said;
        Playlist p = Expand(list, &said);
        EXPECT_EQ(p.failures, 1) << device;
        EXPECT_TRUE(p.songs.empty()) << device;
    }
}

TEST_F(PlaylistBoundsTest, AFolderWithAControlByteInItsNameIsShownEscaped) {
    const std::string empty = folder.File("a\x1B[2Jb");
    std::filesystem::create_directory(empty);
    std::string said;
    ::testing::internal::CaptureStderr();
    Playlist p = ExpandPlaylist({empty}, false);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.failures, 1);
    // The escape byte is shown as text, so a terminal does not obey the sequence, which would
    // clear the screen. The "[2J" after it is plain text and stays.
    EXPECT_EQ(said, "rqvplay: " + folder.File("a\\x1B[2Jb") + ": no RQV files (--recursive?)\n");
}

}  // namespace
