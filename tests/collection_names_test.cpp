// SPDX-License-Identifier: BSD-3-Clause
// The file names of a collection's renders: the pattern's fields, what is
// made safe, and the patterns refused.
#include "cli/collection_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace {

// Tests how a song's fields and a pattern become one file name, mostly through tables of cases run
// by parameterised tests. CollectionFileName is compared with exact results, then long titles
// check that names are cut to NAME_MAX bytes between characters, with SafeFileName called directly
// for endings of many lengths. CheckNamePattern is asked separately which patterns it takes, and
// NameEnding what follows the last dot.
struct NameCase {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits or underscores.
    const char* name;
    std::string pattern;
    SongNameFields fields;
    std::string file;
};

// The last two values are the song's number and the length of the list. The length sets the width:
// 3 of 12 is written "03", while 7 of 9 stays "7".
const SongNameFields known{"DEMO01", "Game", "Title", 3, 12};
// With no game or title, both fields fall back on the song's own name.
const SongNameFields unknown{"plain", "", "", 7, 9};

// A well-formed character that is not allowed becomes one underscore, however many bytes it has,
// while malformed UTF-8 becomes one underscore per byte. So the two bytes C2 9B give "_", but the
// overlong C0 AF gives "__". Only a leading dot is replaced: ".." turns into "_.". Some literals
// are split because a hex escape would otherwise swallow a following letter such as "b".
const NameCase nameCases[] = {
    {"DefaultIsTheFileName", "{name}.flac", known, "DEMO01.flac"},
    {"CatalogueFields", "{game} - {title}.wav", known, "Game - Title.wav"},
    {"NumberHasTheListsDigits", "{n} {name}.wav", known, "03 DEMO01.wav"},
    {"NumberOfAShortList", "{n}.ogg", unknown, "7.ogg"},
    {"UnknownSongNamedByItsFile", "{game}-{title}.flac", unknown, "plain-plain.flac"},
    {"FieldsTwice", "{name}{name}.wav", known, "DEMO01DEMO01.wav"},
    {"SlashInAField", "{title}.flac", {"a", "", "AC/DC", 1, 1}, "AC_DC.flac"},
    {"ControlBytes", "{title}.flac", {"a", "", "x\ny\tz\x7F", 1, 1}, "x_y_z_.flac"},
    {"C1ControlInUtf8",
     "{title}.flac",
     {"a", "",
      "a\xC2\x9B"
      "b",
      1, 1},
     "a_b.flac"},
    // A title that shows as "...gpj.flac" read right to left hides its ending.
    {"RightToLeftOverride", "{title}.flac", {"a", "", "x\xE2\x80\xAEgpj", 1, 1}, "x_gpj.flac"},
    {"BidiControls",
     "{title}.wav",
     {"a", "",
      "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
      "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
      1, 1},
     "___________.wav"},
    {"LoneLeadByte", "{title}.wav", {"a", "", "x\xC2", 1, 1}, "x_.wav"},
    {"LoneContinuation", "{title}.wav", {"a", "", "x\x80y", 1, 1}, "x_y.wav"},
    {"TruncatedCharacter", "{title}.wav", {"a", "", "\xE6\x9B.", 1, 1}, "__..wav"},
    {"OverlongSlash", "{title}.wav", {"a", "", "\xC0\xAF", 1, 1}, "__.wav"},
    {"Surrogate", "{title}.wav", {"a", "", "\xED\xA0\x80", 1, 1}, "___.wav"},
    {"FourByteStays", "{title}.wav", {"a", "", "\xF0\x9F\x8E\xB5", 1, 1}, "\xF0\x9F\x8E\xB5.wav"},
    {"ExactlyTenAreTwoDigits", "{n}.wav", {"a", "", "", 1, 10}, "01.wav"},
    {"TenOfTen", "{n}.wav", {"a", "", "", 10, 10}, "10.wav"},
    {"ExactlyHundredAreThreeDigits", "{n}.wav", {"a", "", "", 7, 100}, "007.wav"},
    {"NineAreOneDigit", "{n}.wav", {"a", "", "", 9, 9}, "9.wav"},
    {"Utf8Stays", "{title}.flac", {"a", "", "\xE6\x9B\xB2 \xC2\xA0", 1, 1}, "\xE6\x9B\xB2 \xC2\xA0.flac"},
    {"LeadingDot", "{name}.wav", {".hidden", "", "", 1, 1}, "_hidden.wav"},
    {"DotsAlone", "{title}", {"a", "", "..", 1, 1}, "_."},
    {"LiteralText", "rip of {name} (final).opus", known, "rip of DEMO01 (final).opus"},
};

class CollectionNames : public testing::TestWithParam<NameCase> {};

TEST_P(CollectionNames, FillsThePattern) {
    const NameCase& c = GetParam();
    EXPECT_EQ(CollectionFileName(c.pattern, c.fields), c.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectionNames, testing::ValuesIn(nameCases),
                         [](const testing::TestParamInfo<NameCase>& p) { return p.param.name; });

TEST(CollectionNames, LongNamesKeepTheirEndingAndWholeCharacters) {
    std::string title;
    for (int i = 0; i < 200; ++i) title += "\xE6\x9B\xB2";  // 600 bytes
    const std::string file = CollectionFileName("{title}.flac", {"a", "", title, 1, 1});
    ASSERT_LE(file.size(), std::size_t{NAME_MAX});
    // Dropping a partial 3-byte character costs at most two bytes, so a shorter name was cut too
    // far. With a NAME_MAX of 255, the ending leaves 250 bytes, which hold 83 characters, or 249
    // bytes, and the file name has 254.
    EXPECT_GT(file.size(), std::size_t{NAME_MAX} - 3);
    EXPECT_EQ(file.substr(file.size() - 5), ".flac");
    const std::string stem = file.substr(0, file.size() - 5);
    EXPECT_EQ(stem.size() % 3, 0u);
    EXPECT_EQ(stem, title.substr(0, stem.size()));
}

// Cut to the limit in bytes, a name keeps whole 3- and 4-byte characters
// for every length of ending, a long one included (then cut as the rest).
TEST(CollectionNames, CutNamesNeverSplitACharacter) {
    for (const std::string character : {"\xE6\x9B\xB2", "\xF0\x9F\x8E\xB5"}) {
        for (std::size_t endingLength = 0; endingLength <= NAME_MAX + 10; ++endingLength) {
            std::string title;
            // 100 characters are at least 300 bytes, more than a NAME_MAX of 255, so the name has
            // to be cut even with no ending.
            for (int i = 0; i < 100; ++i) title += character;
            std::string ending = endingLength ? "." : "";
            // Counts characters, not bytes: a length of 4 gives a dot, "x", the wide character and
            // "x". Mixing widths moves the cut to different places within a character.
            for (std::size_t k = 1; k < endingLength; ++k) ending += k % 2 ? "x" : character;
            const std::string file = SafeFileName(title + ending);
            ASSERT_LE(file.size(), std::size_t{NAME_MAX}) << endingLength;
            // A 4-byte character that does not fit leaves at most three bytes unused.
            ASSERT_GT(file.size(), std::size_t{NAME_MAX} - 4) << endingLength;
            for (std::size_t at = 0; at < file.size();) {
                // The 4-byte test has to come first, because a lead byte of 0xF0 also passes the
                // 3-byte mask.
                const std::size_t length = (static_cast<unsigned char>(file[at]) & 0xF0) == 0xF0   ? 4
                                           : (static_cast<unsigned char>(file[at]) & 0xE0) == 0xE0 ? 3
                                                                                                   : 1;
                ASSERT_LE(at + length, file.size()) << "a character split with an ending of " << endingLength;
                if (length > 1) {
                    ASSERT_EQ(file.substr(at, length), character) << endingLength;
                }
                at += length;
            }
        }
    }
}

TEST(CollectionNames, EmptyNameIsOneCharacter) { EXPECT_EQ(SafeFileName(""), "_"); }

struct PatternCase {
    const char* name;
    std::string pattern;
    // True when CheckNamePattern returns no value; a returned value means the pattern is refused.
    bool taken;
};

// A slash in the pattern itself is refused, unlike one in a field's text, which the cases above
// turn into an underscore. Field names must match in case, and a brace without its partner is
// refused.
const PatternCase patternCases[] = {
    {"Default", "{name}.flac", true},      {"AllFields", "{n}-{game}-{title}-{name}.wav", true},
    {"NoFields", "same.wav", true},        {"UnknownField", "{artist}.flac", false},
    {"EmptyField", "{}.flac", false},      {"OpenBrace", "{name.flac", false},
    {"CloseBrace", "name}.flac", false},   {"Slash", "{game}/{title}.flac", false},
    {"CaseMatters", "{Name}.flac", false},
};

class NamePatterns : public testing::TestWithParam<PatternCase> {};

TEST_P(NamePatterns, AreTakenOrRefused) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(!CheckNamePattern(c.pattern).has_value(), c.taken) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(Cases, NamePatterns, testing::ValuesIn(patternCases),
                         [](const testing::TestParamInfo<PatternCase>& p) { return p.param.name; });

TEST(NameEndings, AreLowercaseAndOfTheLastName) {
    EXPECT_EQ(NameEnding("{n}.FLAC"), "flac");
    // The dot belongs to the directory, so the last name has no ending.
    EXPECT_EQ(NameEnding("a.b/name"), "");
    EXPECT_EQ(NameEnding("x.tar.opus"), "opus");
}

}  // namespace
