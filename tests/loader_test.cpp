// SPDX-License-Identifier: BSD-3-Clause
#include "playback/player.h"
#include "platform/simulated/simulated_midi.h"
#include "song/song.h"
#include "support/fake_services.h"
#include "support/player_fixture.h"
#include "support/load_song.h"
#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using LoaderTest = SimulatedPlayerTest;

// Feeds the loader songs built in memory, some damaged by patching a little-endian field, and
// checks the result code, the song then at hand and the memory and files given back. Fake heap and
// file services stand in where a failure or a count is wanted. Two rules run through the tests: a
// load that fails leaves the song before it loaded and playing, and one that succeeds stops
// playback first. TwoBlockSong is the usual good input, 88 bytes long, and the damaged cases start
// mostly from it.
std::vector<std::uint8_t> TwoBlockSong() {
    return BuildSong(480, {{1, 0, {NoteOn(0, 0, 60), NoteOff(480, 0, 60)}}, {2, 0, {NoteOn(0, 0, 62)}}});
}

TEST_F(LoaderTest, LoadsAValidSongAndIndexesItsBlocks) {
    auto bytes = TwoBlockSong();
    ASSERT_EQ(LoadSongBytes(bytes), RESULT_OK);
    ASSERT_NE(GetSongData(), nullptr);
    EXPECT_EQ(GetSongSize(), bytes.size());
    EXPECT_EQ(GetSongTimebase(), 480u);
    EXPECT_EQ(songImage.blockCount, 2u);
    // Offsets count from the start of the file. The first block follows the 20-byte file header;
    // the second comes after the first's 16-byte block header and two events of 12 bytes, at 20 +
    // 16 + 24 = 60.
    EXPECT_EQ(songImage.blockTable[0], 20u);
    EXPECT_EQ(songImage.blockTable[1], 20u + 16u + 24u);
    EXPECT_EQ(0, std::memcmp(GetSongData(), bytes.data(), bytes.size()));
}

TEST_F(LoaderTest, AcceptsAHeaderWithoutBlocks) {
    auto bytes = BuildSong(96, {});
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(LoadSongBytes(bytes), RESULT_OK);
    EXPECT_EQ(songImage.blockCount, 0u);
}

TEST_F(LoaderTest, AcceptsEmptyBlocksAndIgnoresReservedFieldsAndLinks) {
    // Both blocks carry the id 7 and the first links to 12345, an id no block has: neither a
    // duplicate id nor a link to nowhere fails a load.
    auto bytes = BuildSong(96, {{7, 12345, {}, 0xDEADBEEF}, {7, 7, {}}});
    PutLe32(bytes, 8, 0xFFFFFFFFu);  // header's reserved field
    EXPECT_EQ(LoadSongBytes(bytes), RESULT_OK);
}

// One damaged file and the code it must give. make is a plain function pointer, so the table's
// lambdas capture nothing and build their bytes when the test runs. name ends up in the test's
// name, so it must be unique and made of letters and digits.
struct Malformed {
    const char* name;
    std::vector<std::uint8_t> (*make)();
    ResultCode expected;
};

std::vector<std::uint8_t> WithMagic(const char* magic) {
    auto b = TwoBlockSong();
    // Four bytes change and the rest stays a good song, so the result hangs on the magic alone.
    std::memcpy(b.data(), magic, 4);
    return b;
}

const Malformed malformedCases[] = {
    {"OtherMagic", [] { return WithMagic("RIFF"); }, RESULT_NOT_RQV},
    {"MagicInOtherCase", [] { return WithMagic("wrqv"); }, RESULT_NOT_RQV},
    // The magic is checked first: nothing else decides for a file that is
    // no song at all.
    {"OtherMagicAndBodyLength",
     [] {
         auto b = WithMagic("RIFF");
         PutLe32(b, 12, 7);
         return b;
     },
     RESULT_NOT_RQV},
    {"EmptyFile", [] { return std::vector<std::uint8_t>{}; }, RESULT_NOT_RQV},
    {"ShorterThanHeader", [] { return std::vector<std::uint8_t>{'W', 'R', 'Q', 'V', 1, 0, 0}; }, RESULT_NOT_RQV},
    {"BodyLengthOneMore",
     [] {
         auto b = TwoBlockSong();
         // The right value is the file's size less the 20-byte header, here 68; size - 19 claims
         // 69, one byte that is not there.
         PutLe32(b, 12, static_cast<std::uint32_t>(b.size() - 19));
         return b;
     },
     RESULT_BAD_RQV},
    {"BodyLengthOneLess",
     [] {
         auto b = TwoBlockSong();
         PutLe32(b, 12, static_cast<std::uint32_t>(b.size() - 21));
         return b;
     },
     RESULT_BAD_RQV},
    {"BytesAfterTheLastBlock",
     [] {
         auto b = TwoBlockSong();
         b.insert(b.end(), {0, 0, 0, 0});
         // The body length is made right again, 72 with the four added bytes, so that it is the
         // rest after the last counted block that gets refused.
         PutLe32(b, 12, static_cast<std::uint32_t>(b.size() - 20));
         return b;
     },
     RESULT_BAD_RQV},
    {"BlockCountOneMore",
     [] {
         auto b = TwoBlockSong();
         // Two blocks fill the file exactly, so a third would have to start at its end.
         PutLe32(b, 16, 3);
         return b;
     },
     RESULT_BAD_RQV},
    {"BlockCountOneLess",
     [] {
         auto b = TwoBlockSong();
         // With one block counted, the second one's 28 bytes are left over.
         PutLe32(b, 16, 1);
         return b;
     },
     RESULT_BAD_RQV},
    {"EventLengthPastTheEnd",
     [] {
         auto b = TwoBlockSong();
         // Offset 32 is the first block's event length, 24 in the good song. With 25 the second
         // block would start at 61 instead of 60, and its fields no longer line up.
         PutLe32(b, 20 + 12, 25);
         return b;
     },
     RESULT_BAD_RQV},
    {"EventLengthNearTwoToThe32",
     [] {
         auto b = TwoBlockSong();
         // 0xFFFFFFF0 plus the 16 bytes of the block header is exactly 2^32, which wraps to 0 in
         // 32 bits. A bounds check that adds first and compares afterwards would let this through.
         PutLe32(b, 20 + 12, 0xFFFFFFF0u);
         return b;
     },
     RESULT_BAD_RQV},
    {"BlockHeaderCutShort",
     [] {
         auto b = BuildSong(96, {});
         // Half a block header, with the body length and the block count both agreeing with it:
         // what is left to refuse is that the header itself does not fit.
         b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0});
         PutLe32(b, 12, 8);
         PutLe32(b, 16, 1);
         return b;
     },
     RESULT_BAD_RQV},
    {"HugeBlockCount",
     [] {
         auto b = TwoBlockSong();
         // At eight bytes of table a block this count would ask for some 32 GiB, or wrap in 32
         // bits. The expected code is that of a bad file, not of too little memory.
         PutLe32(b, 16, 0xFFFFFFFFu);
         return b;
     },
     RESULT_BAD_RQV},
};

class MalformedTest : public LoaderTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedTest, YieldsItsResultCodeAndKeepsTheLoadedSong) {
    auto good = TwoBlockSong();
    ASSERT_EQ(LoadSongBytes(good), RESULT_OK);
    const std::uint8_t* before = GetSongData();
    // Installed after the good load, so that outstanding() speaks of the failing load alone and
    // not of the song kept.
    FakeHeap::Install();
    EXPECT_EQ(LoadSongBytes(GetParam().make()), GetParam().expected);
    EXPECT_EQ(GetSongData(), before);
    EXPECT_EQ(GetSongSize(), good.size());
    EXPECT_EQ(FakeHeap::outstanding(), 0) << "a failed load gives back all it took";
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedTest, ::testing::ValuesIn(malformedCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(LoaderTest, MissingFileInAnExistingFolderIsNotFound) {
    TempFolder dir;
    dir.Write("song.rqv", TwoBlockSong());
    // The folder is there and just the name is missing. A missing folder gives RESULT_FILE_ERROR
    // instead, as the next test has it.
    EXPECT_EQ(LoadSong(dir.File("absent.rqv").c_str()), RESULT_FILE_NOT_FOUND);
}

TEST_F(LoaderTest, EveryOtherOpenFailureIsAFileError) {
    TempFolder folder;
    const std::string song = folder.Write("song.rqv", TwoBlockSong());
    EXPECT_EQ(LoadSong(folder.File("no-such-folder/song.rqv").c_str()), RESULT_FILE_ERROR);
    EXPECT_EQ(LoadSong(folder.path.c_str()), RESULT_FILE_ERROR) << "a folder given as the file";
    EXPECT_EQ(LoadSong((song + "/inside").c_str()), RESULT_FILE_ERROR) << "a file used as a folder";
    // Root may read a file whatever its mode, so taking the access away proves something for other
    // users only.
    if (geteuid() != 0) {
        chmod(song.c_str(), 0);
        EXPECT_EQ(LoadSong(song.c_str()), RESULT_FILE_ERROR) << "no read access";
    }
}

TEST_F(LoaderTest, ShortOrFailedReadIsAFileError) {
    for (bool failRead : {false, true}) {
        ShortReadFiles::Install(failRead);
        FakeHeap::Install();
        EXPECT_EQ(LoadSongBytes(TwoBlockSong()), RESULT_FILE_ERROR);
        EXPECT_EQ(FakeHeap::outstanding(), 0);
        ShortReadFiles::Uninstall();
    }
    EXPECT_EQ(GetSongData(), nullptr);
}

// What the file service says of the size decides before any memory is
// asked for: a file past what one 32-bit read takes is refused whole, the
// largest one that fits is tried.
TEST_F(LoaderTest, AFileOf4GiBOrMoreIsAFileErrorWithoutAnyMemoryTaken) {
    const struct {
        std::uint64_t size;
        ResultCode expected;
        int allocations;
    } cases[] = {
        {0x1'0000'0014u, RESULT_FILE_ERROR, 0},  // its low 32 bits: the header alone
        {0x1'0000'0000u, RESULT_FILE_ERROR, 0},  // low 32 bits: nothing at all
        {UINT64_MAX, RESULT_FILE_ERROR, 0},      // the size could not be told
        {0xFFFF'FFFFu, RESULT_OUT_OF_MEMORY, 1},
    };
    CountingFiles::Install();
    for (const auto& c : cases) {
        SizedFiles::Install(c.size);
        // The first allocation is set to fail. The size of 0xFFFFFFFF thus gets as far as asking
        // for its image, counted as one allocation, without 4 GiB being needed; the larger sizes
        // must not get that far.
        FakeHeap::Install(1);
        EXPECT_EQ(LoadSongBytes(TwoBlockSong()), c.expected) << c.size;
        EXPECT_EQ(FakeHeap::allocations(), c.allocations) << c.size;
        EXPECT_EQ(FakeHeap::outstanding(), 0);
        SizedFiles::Uninstall();
    }
    CountingFiles::Uninstall();
    EXPECT_EQ(GetSongData(), nullptr);
}

TEST_F(LoaderTest, ASparseFileOf4GiBAnd20BytesIsRefusedNotReadAsItsHeader) {
    TempFolder folder;
    const std::string path = folder.Write("huge.rqv", BuildSong(96, {}));
    ASSERT_EQ(LoadSong(path.c_str()), RESULT_OK) << "the header alone is a song";
    // Lengthening by truncate writes no data, so the file takes next to no room. The low 32 bits
    // of 0x100000014 are 20, the size of the song just loaded: a size cut to 32 bits would make
    // this load succeed.
    ASSERT_EQ(truncate(path.c_str(), 0x1'0000'0014), 0) << "no sparse file of 4 GiB here";
    FakeHeap::Install();
    EXPECT_EQ(LoadSong(path.c_str()), RESULT_FILE_ERROR);
    EXPECT_EQ(FakeHeap::allocations(), 0);
    EXPECT_EQ(GetSongSize(), 20u) << "the song loaded before stays";
}

TEST_F(LoaderTest, OutOfMemoryForTheImageTheTableOrTheLinkSearch) {
    CountingFiles::Install();
    // A load of this song allocates three times: the image, then the table, then the link search's
    // memory. Failing each in turn shows that whatever was taken before it is given back.
    for (int failAt : {1, 2, 3}) {
        FakeHeap::Install(failAt);
        EXPECT_EQ(LoadSongBytes(TwoBlockSong()), RESULT_OUT_OF_MEMORY) << "allocation " << failAt;
        EXPECT_EQ(FakeHeap::outstanding(), 0);
        EXPECT_EQ(CountingFiles::open(), 0) << "the file is closed, allocation " << failAt;
        EXPECT_EQ(GetSongData(), nullptr);
    }
    CountingFiles::Uninstall();
}

TEST_F(LoaderTest, BlockTableTakesEightBytesPerBlockAndTheLinkSearchGivesItsMemoryBack) {
    FakeHeap::Install();
    auto bytes = TwoBlockSong();
    ASSERT_EQ(LoadSongBytes(bytes), RESULT_OK);
    // In the order asked for: the 88 bytes of the image, 2 * 8 for the table and 16 for the link
    // search, the one piece released again.
    EXPECT_EQ(FakeHeap::sizes(), (std::vector<std::size_t>{bytes.size(), 16, 16}));
    EXPECT_EQ(FakeHeap::releasedSizes(), (std::vector<std::size_t>{16}));
    EXPECT_EQ(FakeHeap::outstanding(), 2) << "the image and the table stay with the song";
    // One allocation holds two arrays end to end: a 32-bit offset for each block, then a 32-bit
    // link for each. With two blocks the links start at element 2, and they go when the table is
    // released.
    EXPECT_EQ(songImage.nextBlock, reinterpret_cast<std::int32_t*>(songImage.blockTable + 2));
}

TEST_F(LoaderTest, UnloadReleasesTheSongAndRefusesDuringPlayback) {
    EXPECT_EQ(UnloadSong(), RESULT_OK) << "nothing loaded";
    FakeHeap::Install();
    ASSERT_EQ(LoadSongBytes(TwoBlockSong()), RESULT_OK);
    // Holds the simulated device at time 0, so that this short song cannot end by itself before
    // the unload is tried.
    SimulatedMidiSetHorizonUs(0);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(UnloadSong(), RESULT_PLAYING);
    EXPECT_NE(GetSongData(), nullptr);
    ASSERT_EQ(StopPlayback(), RESULT_OK);
    EXPECT_EQ(UnloadSong(), RESULT_OK);
    EXPECT_EQ(GetSongData(), nullptr);
    EXPECT_EQ(GetSongSize(), 0u);
    EXPECT_EQ(FakeHeap::outstanding(), 0);
}

TEST_F(LoaderTest, FailedLoadLeavesPlaybackRunningAndGoodLoadStopsIt) {
    ASSERT_EQ(LoadSongBytes(TwoBlockSong()), RESULT_OK);
    SimulatedMidiSetHorizonUs(0);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    EXPECT_EQ(LoadSongBytes(WithMagic("XXXX")), RESULT_NOT_RQV);
    EXPECT_EQ(IsPlaying(), 1);
    // No stop reached the device either: the file is refused before playback is touched.
    EXPECT_EQ(SimulatedMidiStats().stops, 0);

    auto other = BuildSong(96, {{1, 0, {NoteOn(0, 1, 40)}}});
    EXPECT_EQ(LoadSongBytes(other), RESULT_OK);
    EXPECT_EQ(IsPlaying(), 0);
    EXPECT_EQ(SimulatedMidiStats().openStreams, 0);
    EXPECT_EQ(GetSongTimebase(), 96u);
}

}  // namespace

TEST_F(LoaderTest, AFileThatFailsLeavesTheSongBeforeLoadedAndPlaying) {
    const std::vector<std::uint8_t> playing = TwoBlockSong();
    ASSERT_EQ(LoadSongBytes(playing), RESULT_OK);
    SimulatedMidiSetHorizonUs(0);
    ASSERT_EQ(StartPlayback(), RESULT_OK);
    std::vector<std::uint8_t> cut = playing;
    // The header still promises 68 bytes of body where 67 are left.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(LoadSongBytes(cut), RESULT_BAD_RQV);
    EXPECT_EQ(LoadSongBytes({'M', 'T', 'h', 'd'}), RESULT_NOT_RQV);
    EXPECT_TRUE(IsPlaying()) << "a failed load stops nothing";
    EXPECT_EQ(GetSongSize(), playing.size());
    // A file that loads stops the playback before the song changes hands.
    ASSERT_EQ(LoadSongBytes(BuildSong(96, {})), RESULT_OK);
    EXPECT_FALSE(IsPlaying());
    EXPECT_EQ(GetSongSize(), 20u);
}
