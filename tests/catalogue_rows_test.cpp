// SPDX-License-Identifier: BSD-3-Clause
// The catalogue's rows against the songs the project ships: every song is
// found with its own size and name, and no row names a song that is not there.
#include "playback/player.h"
#include "platform/simulated/simulated_midi.h"
#include "song/catalogue.h"
#include "song/song.h"
#include "support/player_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

using CatalogueRowsTest = SimulatedPlayerTest;

// Takes the regular files directly in the songs directory, by name without the path;
// subdirectories are not entered. A directory that cannot be opened throws, rather than giving an
// empty set.
std::set<std::string> ShippedSongs() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(RQV_SOURCE_DIR) / "songs")) {
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(CatalogueRowsTest, EveryShippedSongHasItsRow) {
    std::set<std::string> songs = ShippedSongs();
    // Without this floor, an empty directory would let the loop below pass with nothing checked.
    ASSERT_GE(songs.size(), 3u);
    std::set<ModuleType> types;
    for (const std::string& name : songs) {
        std::string path = (std::filesystem::path(RQV_SOURCE_DIR) / "songs" / name).string();
        ASSERT_EQ(LoadSong(path.c_str()), RESULT_OK) << name;
        // The row is looked up from the loaded bytes, not from the file's name, so the name
        // comparison below is a check of its own.
        const CatalogueEntry* row = FindCatalogueEntry(GetSongData(), GetSongSize());
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->fileSize, GetSongSize()) << name;
        EXPECT_EQ(row->fileSize % 4, 0u) << name;
        EXPECT_STREQ(row->fileName, name.c_str());
        EXPECT_NE(row->game, nullptr) << name;
        types.insert(row->moduleType);
    }
    EXPECT_GE(types.size(), 3u) << "the demo songs should cover several module types";
}

TEST_F(CatalogueRowsTest, RowsAreTheShippedSongsInCrcOrderThenTheEndRow) {
    std::set<std::string> songs = ShippedSongs();
    std::set<std::string> named;
    std::size_t n = 0;
    // A file size of zero marks the end row, so n stops at that row's index, which is also the
    // number of songs listed.
    for (; songCatalogue[n].fileSize != 0; ++n) {
        const CatalogueEntry& row = songCatalogue[n];
        if (n > 0) {
            // Equal CRCs in neighbouring rows are allowed; only a falling one fails.
            EXPECT_LE(songCatalogue[n - 1].crc, row.crc) << "row " << n;
        }
        ASSERT_NE(row.fileName, nullptr) << "row " << n;
        EXPECT_TRUE(songs.count(row.fileName)) << row.fileName << " is not shipped";
        named.insert(row.fileName);
    }
    EXPECT_EQ(named, songs);
    // The set comparison cannot see a file named by two rows. With three songs and four rows, one
    // name repeated, the sets would still be equal, but n would be 4.
    EXPECT_EQ(n, songs.size());
    const CatalogueEntry& end = songCatalogue[n];
    EXPECT_EQ(end.crc, 0u);
    EXPECT_EQ(end.moduleType, 0u);
    EXPECT_EQ(end.game, nullptr);
    EXPECT_EQ(end.title, nullptr);
    EXPECT_EQ(end.fileName, nullptr);
}

}  // namespace
