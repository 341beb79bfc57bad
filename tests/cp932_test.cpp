// SPDX-License-Identifier: BSD-3-Clause
// The library's own code page 932 table (for a libc without that iconv
// converter, as in WebAssembly) reads every character as glibc's iconv does.
#include "forms/cp932.h"
#include "forms/text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Cp932, EveryCharacterAsIconvReadsIt) {
    int compared = 0;
    for (int lead = 0x01; lead <= 0xFF; ++lead) {
        for (int trail = 0x01; trail <= 0xFF; ++trail) {
            const std::string text{static_cast<char>(lead), static_cast<char>(trail)};
            ASSERT_EQ(Cp932ToUtf8(text.c_str()), CatalogueTextToUtf8(text.c_str()))
                << std::hex << "bytes " << lead << " " << trail;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 255 * 255);
}

TEST(Cp932, TextsOfTheCatalogue) {
    // "RQVデモ曲集" and half-width katakana, as the catalogue's rows hold them.
    EXPECT_EQ(Cp932ToUtf8("RQV\x83\x66\x83\x82\x8b\xc8\x8f\x57"), "RQV\u30c7\u30e2\u66f2\u96c6");
    EXPECT_EQ(Cp932ToUtf8("\xb1\xdd"), "\uff71\uff9d");
    EXPECT_EQ(Cp932ToUtf8(""), "");
}
