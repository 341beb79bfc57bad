// SPDX-License-Identifier: BSD-3-Clause
#include "song/catalogue.h"

const char* const moduleTypeNames[7] = {"", "GM", "SC-55", "SC-88", "XG", "FM (118?)", "Sound Blaster"};

std::atomic<std::int32_t> catalogueRowCount{-1};

const CatalogueEntry* FindCatalogueEntry(const std::uint8_t* data, std::uint32_t length) {
    if (catalogueRowCount.load() == -1) {
        std::int32_t n = 0;
        while (songCatalogue[n].fileSize != 0) ++n;
        catalogueRowCount.store(n);
    }
    std::uint32_t crc = Crc32(0, data, length);

    // The bounds may cross by one; the row at mid is compared before the
    // test that ends the search, and mid stays within 0..rowCount.
    std::int32_t low = 0;
    std::int32_t high = catalogueRowCount.load();
    for (;;) {
        std::int32_t mid = low + (high - low) / 2;
        if (crc == songCatalogue[mid].crc) {
            // The end row is never a match, even for data whose CRC is 0.
            return songCatalogue[mid].fileSize != 0 ? &songCatalogue[mid] : nullptr;
        }
        if (high <= low) return nullptr;
        if (crc < songCatalogue[mid].crc) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
}
