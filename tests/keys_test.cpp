// SPDX-License-Identifier: BSD-3-Clause
// The keys of live play as a terminal sends them, in one read or cut
// across several.
#include "cli/keys.h"

#include <gtest/gtest.h>

namespace {

// Feeds the bytes of each case to a KeyDecoder and compares the whole list of keys that comes out.
// The reads of a case pass one by one through the same decoder, so the start of a sequence cut
// short must be kept from one call to the next.
struct KeyCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Key> keys;
};

// The number after the semicolon is one more than a sum of modifiers in which Shift counts 1: 2 is
// Shift alone and seeks short, while 12 is 1 + (1 + 2 + 8), Shift with others, and seeks long.
const KeyCase keyCases[] = {
    {"Letters",
     {" rnp+-q"},
     {Key::PlayPause, Key::Restart, Key::Next, Key::Previous, Key::VolumeUp, Key::VolumeDown, Key::Quit}},
    {"ShiftedAndUnshifted",
     {"RNPQ=_"},
     {Key::Restart, Key::Next, Key::Previous, Key::Quit, Key::VolumeUp, Key::VolumeDown}},
    {"CursorKeys", {"\x1b[C\x1b[D"}, {Key::SeekForward, Key::SeekBack}},
    {"ApplicationCursorKeys", {"\x1bOC\x1bOD"}, {Key::SeekForward, Key::SeekBack}},
    {"ASequenceCutAcrossReads", {"\x1b", "[", "C", " "}, {Key::SeekForward, Key::PlayPause}},
    {"ModifiedCursorKeys", {"\x1b[1;5C"}, {Key::SeekForward}},
    {"ShiftedCursorKeysSeekShort", {"\x1b[1;2C\x1b[1;2D"}, {Key::SeekForwardShort, Key::SeekBackShort}},
    {"CommaAndPointSeekShort",
     {",.<>"},
     {Key::SeekBackShort, Key::SeekForwardShort, Key::SeekBackShort, Key::SeekForwardShort}},
    {"ShiftWithAnotherModifierSeeksLong", {"\x1b[1;12C"}, {Key::SeekForward}},
    {"OtherSequencesArePassedOver", {"\x1b[A\x1b[B\x1b[3~\x1b[15~n"}, {Key::Next}},
    {"ALoneEscapeThenAKey", {"\x1b", "q"}, {Key::Quit}},
    {"OtherBytes", {"xyz\t\r\n0"}, {}},
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, Decode) {
    KeyDecoder decoder;
    std::vector<Key> got;
    for (const std::string& read : GetParam().reads) DecodeKeys(&decoder, read.data(), read.size(), &got);
    EXPECT_EQ(got, GetParam().keys);
}

// GoogleTest builds the test's name from the case's, so a name must be unique and hold letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Terminal, Keys, ::testing::ValuesIn(keyCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
