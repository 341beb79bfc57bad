// SPDX-License-Identifier: BSD-3-Clause
#include "song/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#if RQV_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Tests the CRC-32, the catalogue table sorted by it, and the lookup that joins the two. The CRC
// is held against known values and a second implementation first, because the lookup tests build
// on it. Those tests work backwards: they make four bytes that have a chosen CRC and look them up,
// so rows and the gaps between them can be probed without any song file. The lookup's row count is
// a global shared by the tests, so a test that changes it has to put it back.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Crc32Test, KnownValues) {
    auto check = Bytes("123456789");
    EXPECT_EQ(Crc32(0, check.data(), static_cast<std::uint32_t>(check.size())), 0xCBF43926u);
    auto fox = Bytes("The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(Crc32(0, fox.data(), static_cast<std::uint32_t>(fox.size())), 0x414FA339u);
}

TEST(Crc32Test, NoBytesGivesTheSeedAndNullGivesZero) {
    std::uint8_t byte = 0;
    EXPECT_EQ(Crc32(0, &byte, 0), 0u);
    EXPECT_EQ(Crc32(0x12345678u, &byte, 0), 0x12345678u);
    // A null pointer gives zero whatever the seed and the length, while a length of zero with a
    // real pointer hands the seed back.
    EXPECT_EQ(Crc32(0, nullptr, 10), 0u);
    EXPECT_EQ(Crc32(0xDEADBEEFu, nullptr, 10), 0u);
}

// The CRC-32 of ISO-HDLC from its definition, one bit at a time.
std::uint32_t ReferenceCrc32(const std::uint8_t* data, std::size_t length) {
#if RQV_HAVE_ZLIB
    return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(length)));
#else
    // The register starts as all ones and is inverted at the end. Bits go through lowest first,
    // hence the right shift and the reversed polynomial.
    std::uint32_t r = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        r ^= data[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
    }
    return ~r;
#endif
}

TEST(Crc32Test, AgreesWithZlibAtEveryLengthAndAlignment) {
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Four starts in a row cover every offset within a 4-byte word.
    for (std::uint32_t start = 0; start < 4; ++start) {
        // Since 13 is one more than a multiple of 4, successive lengths (0, 13, 26, 39) leave each
        // remainder from 0 to 3, so tails of every size after whole words are reached.
        for (std::uint32_t length = 0; length + start <= data.size(); length += 13) {
            std::uint32_t expected = ReferenceCrc32(data.data() + start, length);
            EXPECT_EQ(Crc32(0, data.data() + start, length), expected) << start << "+" << length;
        }
    }
}

TEST(Crc32Test, SeedContinuesAnEarlierCrc) {
    auto all = Bytes("continuing a CRC over two calls");
    std::uint32_t first = Crc32(0, all.data(), 10);
    // The seed is the finished CRC of the first ten bytes, as returned, not the raw register.
    EXPECT_EQ(Crc32(first, all.data() + 10, static_cast<std::uint32_t>(all.size() - 10)),
              Crc32(0, all.data(), static_cast<std::uint32_t>(all.size())));
}

TEST(CatalogueTableTest, IsSortedAndClosedByTheEndRow) {
    std::int32_t n = 0;
    while (songCatalogue[n].fileSize != 0) {
        if (n > 0) {
            EXPECT_LE(songCatalogue[n - 1].crc, songCatalogue[n].crc) << "row " << n;
        }
        EXPECT_NE(songCatalogue[n].game, nullptr);
        // The types index the seven names checked below, 0 to 6.
        EXPECT_LE(songCatalogue[n].moduleType, 6u);
        ++n;
    }
    EXPECT_EQ(songCatalogue[n].crc, 0u);
    EXPECT_EQ(songCatalogue[n].game, nullptr);
    EXPECT_EQ(songCatalogue[n].title, nullptr);
    EXPECT_EQ(songCatalogue[n].fileName, nullptr);
}

TEST(CatalogueTableTest, ModuleTypeNames) {
    const char* expected[] = {"", "GM", "SC-55", "SC-88", "XG", "FM (118?)", "Sound Blaster"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(moduleTypeNames[i], expected[i]);
}

TEST(CatalogueLookupTest, UnknownDataFindsNothingAndCountsRowsOnce) {
    auto unknown = Bytes("no song has these bytes");
    EXPECT_EQ(FindCatalogueEntry(unknown.data(), static_cast<std::uint32_t>(unknown.size())), nullptr);
    std::int32_t counted = catalogueRowCount;
    EXPECT_GE(counted, 0);
    // A row count planted by hand stays: the second lookup does not count again.
    catalogueRowCount = 0;
    EXPECT_EQ(FindCatalogueEntry(unknown.data(), static_cast<std::uint32_t>(unknown.size())), nullptr);
    EXPECT_EQ(catalogueRowCount, 0);
    // Put back because a planted count stays, and later lookups in the same process would go on
    // with 0 rows.
    catalogueRowCount = counted;
}

// Four bytes whose CRC-32 is `target`. Each step of the CRC register is
// invertible, since the top bytes of the table's 256 entries all differ.
std::vector<std::uint8_t> BytesWithCrc(std::uint32_t target) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
        table[i] = r;
    }
    // Undoes the final inversion, giving the register as it stood after the fourth byte.
    std::uint32_t r = ~target;
    for (int step = 0; step < 4; ++step) {
        // A forward step shifts the register right by 8 and XORs in a table entry, so the top byte
        // comes from that entry alone and tells which one was used.
        std::uint32_t i = 0;
        while ((table[i] >> 24) != (r >> 24)) ++i;
        // Takes the entry out, shifts back, and puts the index in the low byte, which is the old
        // register's low byte XORed with the input byte.
        r = ((r ^ table[i]) << 8) | i;
    }
    // After four steps r is the starting register, all ones, XORed with the four bytes, so
    // inverting leaves the bytes, first one lowest. For target 0xFFFFFFFF the register is 0, every
    // index is 0, and the result is four 0xFF bytes.
    r = ~r;
    return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r >> 16),
            static_cast<std::uint8_t>(r >> 24)};
}

const CatalogueEntry* Lookup(std::uint32_t crc) {
    auto b = BytesWithCrc(crc);
    // Checks the constructed bytes first, so a mistake in them is not taken for a fault of the
    // lookup.
    EXPECT_EQ(Crc32(0, b.data(), 4), crc);
    return FindCatalogueEntry(b.data(), 4);
}

// A plain scan up to the end row, which relies neither on the sorting nor on the cached row count.
bool InTable(std::uint32_t crc) {
    for (std::int32_t i = 0; songCatalogue[i].fileSize != 0; ++i) {
        if (songCatalogue[i].crc == crc) return true;
    }
    return false;
}

TEST(CatalogueLookupTest, FindsEveryRowAndNothingBetweenOrBeyond) {
    std::int32_t n = 0;
    while (songCatalogue[n].fileSize != 0) ++n;
    ASSERT_GT(n, 0) << "the catalogue ships rows";
    for (std::int32_t i = 0; i < n; ++i) {
        const CatalogueEntry* e = Lookup(songCatalogue[i].crc);
        ASSERT_NE(e, nullptr) << "row " << i;
        // Compares CRCs rather than row addresses, since the table test allows two rows with equal
        // CRCs.
        EXPECT_EQ(e->crc, songCatalogue[i].crc);
        for (std::uint32_t near : {songCatalogue[i].crc - 1, songCatalogue[i].crc + 1}) {
            // A neighbour can be a row of its own, and a CRC of 1 has the neighbour 0, which is
            // left to the last check.
            if (!InTable(near) && near != 0) {
                EXPECT_EQ(Lookup(near), nullptr) << std::hex << near;
            }
        }
    }
    if (!InTable(0xFFFFFFFFu)) {
        EXPECT_EQ(Lookup(0xFFFFFFFFu), nullptr) << "above every row";
    }
    if (!InTable(1u)) {
        EXPECT_EQ(Lookup(1u), nullptr) << "below every row";
    }
    EXPECT_EQ(Lookup(0u), nullptr) << "the end row's zero CRC is no match";
}

}  // namespace
