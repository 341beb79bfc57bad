/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <atomic>
#include <cstdint>

using ModuleType = std::uint32_t;

// One row of the built-in song catalogue. Texts are code page 932.
struct CatalogueEntry {
    std::uint32_t crc;
    std::uint32_t fileSize;
    ModuleType moduleType;
    std::uint32_t unused1;
    const char* game;
    const char* title;  // may be null
    const char* fileName;
    std::uint32_t unused2;
};

// Sorted by crc, closed by an all-zero row.
extern const CatalogueEntry songCatalogue[];
extern const char* const moduleTypeNames[7];
// -1 until the first lookup counts the rows. Lookups on several threads
// may count at once; they all find the same number.
extern std::atomic<std::int32_t> catalogueRowCount;

std::uint32_t Crc32(std::uint32_t seed, const std::uint8_t* data, std::uint32_t length);
const CatalogueEntry* FindCatalogueEntry(const std::uint8_t* data, std::uint32_t length);
