// SPDX-License-Identifier: BSD-3-Clause
// The private-profile service of our own, as the settings use it.
#include "platform/posix/profile_storage.h"
#include "platform/profile.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

// Checks reading and writing of INI files through the profile functions, mostly by comparing whole
// files byte for byte. Each test gets its own temporary folder and a path in it where no file
// exists yet, so a test that needs content writes it first. Read wraps the string lookup and also
// checks that the returned length matches the text. The last test swaps the disk for a map in
// memory through SetProfileStorage, a setting that outlives the test and so has to be put back.
class ProfileTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string ini = folder.File("TEST.INI");

    std::string Read(const char* section, const char* key, const char* defaultValue = "<default>",
                     std::uint32_t capacity = 256) {
        char buffer[256];
        std::uint32_t copied = ProfileReadString(section, key, defaultValue, buffer, capacity, ini.c_str());
        // The count leaves out the terminating zero. The buffer holds 256 bytes, so a caller must
        // not pass a larger capacity.
        EXPECT_EQ(copied, std::strlen(buffer));
        return buffer;
    }
};

TEST_F(ProfileTest, MissingFileGivesTheDefaults) {
    EXPECT_EQ(Read("General", "LastPath"), "<default>");
    // A null default reads as an empty string.
    EXPECT_EQ(Read("General", "LastPath", nullptr), "");
    EXPECT_EQ(ProfileReadInt("Window", "X", -1, ini.c_str()), -1);
    EXPECT_EQ(ProfileReadInt("Window", "X", 42, ini.c_str()), 42);
    // Looking up a value must not create the file.
    EXPECT_FALSE(std::filesystem::exists(ini));
}

// Only the end is trimmed: the two leading spaces stay, while the space, tab and space after the
// word go.
TEST_F(ProfileTest, DefaultLosesItsTrailingBlanks) { EXPECT_EQ(Read("A", "b", "  value \t "), "  value"); }

TEST_F(ProfileTest, SectionsAndKeysMatchWithoutRegardToCase) {
    WriteTextFile(ini, "[gEnErAl]\r\nlastpath=C:\\Songs\\a.rqv\r\n[WINDOW]\r\nx=12\r\n");
    EXPECT_EQ(Read("General", "LastPath"), "C:\\Songs\\a.rqv");
    EXPECT_EQ(ProfileReadInt("Window", "X", -1, ini.c_str()), 12);
    EXPECT_EQ(ProfileReadInt("window", "x", -1, ini.c_str()), 12);
}

TEST_F(ProfileTest, KeyIsLookedUpOnlyInItsOwnSection) {
    // The first X stands before any section header and so belongs to none. Window has no X of its
    // own, and the lookup must neither run on into Window2 nor take that longer name for a match.
    WriteTextFile(ini, "X=1\n[Other]\nX=2\n[Window]\nY=3\n[Window2]\nX=4\n");
    EXPECT_EQ(ProfileReadInt("Window", "X", -1, ini.c_str()), -1);
    EXPECT_EQ(ProfileReadInt("Other", "X", -1, ini.c_str()), 2);
    EXPECT_EQ(ProfileReadInt("Window2", "X", -1, ini.c_str()), 4);
    EXPECT_EQ(Read("Missing", "X"), "<default>");
}

TEST_F(ProfileTest, ValuesAreTrimmedAndLoseEnclosingQuotes) {
    // Blanks around section names, keys and values are dropped before the quotes, so blanks inside
    // the quotes survive. A quote without its partner stays part of the value, and the line is
    // split at its first equals sign.
    WriteTextFile(ini,
                  "  [ MIDI ]  \n"
                  "  Name =   Synth  One \t\r\n"
                  "Quoted=\"  padded  \"\n"
                  "Single='x'\n"
                  "Half=\"open\n"
                  "Empty=\n"
                  "Equals=a=b\n");
    EXPECT_EQ(Read("MIDI", "Name"), "Synth  One");
    EXPECT_EQ(Read("MIDI", "Quoted"), "  padded  ");
    EXPECT_EQ(Read("MIDI", "Single"), "x");
    EXPECT_EQ(Read("MIDI", "Half"), "\"open");
    EXPECT_EQ(Read("MIDI", "Empty"), "");
    EXPECT_EQ(Read("MIDI", "Equals"), "a=b");
}

TEST_F(ProfileTest, FirstOfTwoEqualKeysWins) {
    // The keys differ only in case, which makes them equal to the lookup.
    WriteTextFile(ini, "[S]\nk=first\nK=second\n");
    EXPECT_EQ(Read("S", "k"), "first");
}

TEST_F(ProfileTest, LongValueIsCutToCapacityAndTerminated) {
    WriteTextFile(ini, "[S]\nk=abcdefgh\n");
    char buffer[16];
    // The filler shows which bytes a call wrote: with capacity 4 the value takes three characters
    // and the zero lands in buffer[3], so buffer[4] must still hold the filler.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ProfileReadString("S", "k", "", buffer, 4, ini.c_str()), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');  // nothing past the capacity is touched

    // Capacity 1 leaves room for the terminator alone.
    EXPECT_EQ(ProfileReadString("S", "k", "", buffer, 1, ini.c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');
    // A default is cut by the same rule as a value found in the file: capacity 5 keeps four
    // characters.
    EXPECT_EQ(ProfileReadString("S", "none", "defaults", buffer, 5, ini.c_str()), 4u);
    EXPECT_STREQ(buffer, "defa");
    // Nine bytes are an exact fit for eight characters and the terminator, so nothing is cut.
    EXPECT_EQ(ProfileReadString("S", "k", "", buffer, 9, ini.c_str()), 8u);
    EXPECT_STREQ(buffer, "abcdefgh");
}

struct IntCase {
    const char* value;
    std::int32_t expected;
};

class ProfileIntTest : public ProfileTest, public ::testing::WithParamInterface<IntCase> {};

// An empty value reads as the default, as the system's own function does.
TEST_P(ProfileIntTest, ReadsSignedDecimalUpToTheFirstNonDigit) {
    WriteTextFile(ini, std::string("[Window]\r\nX=") + GetParam().value + "\r\n");
    // The default 777 tells the two outcomes apart: text without digits gives 0, while an empty
    // value gives 777.
    EXPECT_EQ(ProfileReadInt("Window", "X", 777, ini.c_str()), GetParam().expected) << GetParam().value;
}

// In "--5" the second sign is already a non-digit, so reading stops with no digits and gives 0.
// The lowest value is written as a subtraction because 2147483648 does not fit an int before the
// minus is applied.
INSTANTIATE_TEST_SUITE_P(Values, ProfileIntTest,
                         ::testing::Values(IntCase{"123", 123}, IntCase{"-45", -45}, IntCase{"+7", 7},
                                           IntCase{"  -3  ", -3}, IntCase{"12abc", 12}, IntCase{"1 2", 1},
                                           IntCase{"abc", 0}, IntCase{"", 777}, IntCase{"-", 0}, IntCase{"--5", 0},
                                           IntCase{"0", 0}, IntCase{"-1", -1}, IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", -2147483647 - 1}));

TEST_F(ProfileTest, WritingAKeyReplacesItsValueInPlaceAndKeepsEverythingElse) {
    const std::string before =
        "; settings\n"
        "[General]\r\n"
        "LastPath=C:\\old.rqv\r\n"
        "\r\n"
        "[window]\n"
        "  x = 10\n"
        "Y=20\n"
        "Other line without equals\n"
        "[MIDI]\n"
        "MidiOutDevice=MIDI Mapper";
    WriteTextFile(ini, before);
    EXPECT_TRUE(ProfileWriteString("Window", "X", "-5", ini.c_str()));
    // Only the matching line is rewritten. It keeps the file's own spelling of the key, a small x,
    // but loses its indentation and the blanks around the equals sign, and now ends in CRLF. The
    // other lines keep their mixed line ends, and the last one still has none.
    const std::string after =
        "; settings\n"
        "[General]\r\n"
        "LastPath=C:\\old.rqv\r\n"
        "\r\n"
        "[window]\n"
        "x=-5\r\n"
        "Y=20\n"
        "Other line without equals\n"
        "[MIDI]\n"
        "MidiOutDevice=MIDI Mapper";
    EXPECT_EQ(ReadTextFile(ini), after);
    EXPECT_EQ(ProfileReadInt("Window", "X", -1, ini.c_str()), -5);
}

TEST_F(ProfileTest, MissingKeyGoesAtTheEndOfItsSection) {
    WriteTextFile(ini, "[General]\r\nLastPath=a\r\n\r\n[Window]\r\nX=1\r\n");
    EXPECT_TRUE(ProfileWriteString("general", "Extra", "b", ini.c_str()));
    // The new line goes in before the blank line that separates the sections, not after it.
    EXPECT_EQ(ReadTextFile(ini), "[General]\r\nLastPath=a\r\nExtra=b\r\n\r\n[Window]\r\nX=1\r\n");
}

TEST_F(ProfileTest, MissingKeyAfterALastLineWithoutLineEnd) {
    WriteTextFile(ini, "[Window]\nX=1");
    EXPECT_TRUE(ProfileWriteString("Window", "Y", "2", ini.c_str()));
    // The unfinished last line is given a line end first, or the new key would run into its value.
    EXPECT_EQ(ReadTextFile(ini), "[Window]\nX=1\r\nY=2\r\n");
}

// Found by the settings fuzz target: the value before a lone CR at the end
// of the file gained that CR when a line was added after it.
TEST_F(ProfileTest, LastLineEndingInALoneCarriageReturnKeepsItsValue) {
    // The two sections take different paths: Window exists and gains a key, while MIDI has to be
    // appended as a new section. The file is written afresh each round, so the exact bytes checked
    // after the loop are those of the MIDI round.
    for (const char* section : {"Window", "MIDI"}) {
        WriteTextFile(ini, "[Window]\r\nX=-1\r");
        EXPECT_TRUE(ProfileWriteString(section, "Z", "3", ini.c_str()));
        EXPECT_EQ(Read("Window", "X"), "-1") << "writing into [" << section << "]";
        EXPECT_EQ(Read(section, "Z"), "3");
    }
    EXPECT_EQ(ReadTextFile(ini), "[Window]\r\nX=-1\r\n[MIDI]\r\nZ=3\r\n");
}

TEST_F(ProfileTest, MissingSectionIsAppendedAtTheEnd) {
    WriteTextFile(ini, "[General]\nLastPath=a");
    EXPECT_TRUE(ProfileWriteString("MIDI", "MidiOutDevice", "Synth", ini.c_str()));
    EXPECT_EQ(ReadTextFile(ini), "[General]\nLastPath=a\r\n[MIDI]\r\nMidiOutDevice=Synth\r\n");
}

TEST_F(ProfileTest, WritingCreatesTheFileWithCrlfLines) {
    // An empty value is still stored as a key, and the third write replaces it where it stands, so
    // General stays ahead of Window.
    EXPECT_TRUE(ProfileWriteString("General", "LastPath", "", ini.c_str()));
    EXPECT_TRUE(ProfileWriteString("Window", "X", "0", ini.c_str()));
    EXPECT_TRUE(ProfileWriteString("General", "LastPath", "C:\\b.rqv", ini.c_str()));
    EXPECT_EQ(ReadTextFile(ini), "[General]\r\nLastPath=C:\\b.rqv\r\n[Window]\r\nX=0\r\n");
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        EXPECT_EQ(entry.path().filename(), "TEST.INI");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ProfileTest, FlushChangesNothing) {
    // Null for section, key and value together is the flush request: it reports success but
    // neither creates a file nor alters one.
    EXPECT_TRUE(ProfileWriteString(nullptr, nullptr, nullptr, ini.c_str()));
    EXPECT_FALSE(std::filesystem::exists(ini));
    WriteTextFile(ini, "[S]\nk=v\n");
    EXPECT_TRUE(ProfileWriteString(nullptr, nullptr, nullptr, ini.c_str()));
    EXPECT_EQ(ReadTextFile(ini), "[S]\nk=v\n");
}

TEST_F(ProfileTest, UnwritableFileFailsAndStaysAsItWas) {
    std::string inMissingFolder = folder.File("no-such-folder/TEST.INI");
    EXPECT_FALSE(ProfileWriteString("S", "k", "v", inMissingFolder.c_str()));
    EXPECT_FALSE(std::filesystem::exists(inMissingFolder));

    // A folder in the file's place can be neither read nor replaced.
    std::filesystem::create_directory(ini);
    EXPECT_FALSE(ProfileWriteString("S", "k", "v", ini.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(ini));
    EXPECT_EQ(Read("S", "k"), "<default>");
}

// The storage callbacks are plain functions with no context argument, so the files and the refusal
// switch they work on have to be globals.
std::map<std::string, std::string> memoryFiles;
bool memoryRefuses = false;

ProfileFileRead MemoryRead(const char* file, std::string* text) {
    auto found = memoryFiles.find(file);
    if (found == memoryFiles.end()) return ProfileFileRead::Missing;
    *text = found->second;
    return ProfileFileRead::Read;
}

bool MemoryReplace(const char* file, const std::string& text) {
    // Refusing before the map is touched leaves the old text whole, as a failed write to disk
    // should.
    if (memoryRefuses) return false;
    memoryFiles[file] = text;
    return true;
}

const ProfileStorage memoryStorage{MemoryRead, MemoryReplace};

// The fuzz target checks the service in memory: what it finds there must
// be what the disk would have got.
TEST_F(ProfileTest, InMemoryTheServiceWritesTheBytesItWritesToDisk) {
    const std::string start = "; kept\n[Window]\nX = 7 \r\n[MIDI]\nMidiOutDevice='Port 1'";
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } writes[] = {{"window", "Y", "-3"}, {"MIDI", "midioutdevice", "Synth A"}, {"General", "LastPath", "C:\\a.rqv"}};
    WriteTextFile(ini, start);
    memoryFiles = {{ini, start}};
    // These writes produce the reference text, so the test stops here if one of them fails.
    for (const auto& w : writes) ASSERT_TRUE(ProfileWriteString(w.section, w.key, w.value, ini.c_str()));
    const std::string onDisk = ReadTextFile(ini);
    // With the file gone, its presence at the end would show that the service had used the disk.
    std::filesystem::remove(ini);

    // From here to the reset the checks are EXPECT, not ASSERT: an early return would leave the
    // memory storage in place for the tests that follow.
    SetProfileStorage(&memoryStorage);
    for (const auto& w : writes) EXPECT_TRUE(ProfileWriteString(w.section, w.key, w.value, ini.c_str()));
    EXPECT_EQ(Read("Window", "Y"), "-3");
    memoryRefuses = true;
    EXPECT_FALSE(ProfileWriteString("Window", "Y", "4", ini.c_str()));
    memoryRefuses = false;
    SetProfileStorage(nullptr);

    // Equality also shows that the refused value 4 left no trace.
    EXPECT_EQ(memoryFiles[ini], onDisk);
    EXPECT_FALSE(std::filesystem::exists(ini)) << "the disk is not touched";
    EXPECT_EQ(Read("Window", "Y"), "<default>") << "the disk is read again";
}

}  // namespace
