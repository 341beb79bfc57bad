/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <vector>

// A long song of plausible game music, built in memory for the benchmarks:
// one bar of a small band per `bars`, grouped into `blockCount` blocks that
// play once each in file order and then end.
struct LargeSong {
    std::vector<std::uint8_t> bytes;
    std::uint32_t blockCount = 0;
    std::uint64_t recordCount = 0;  // every record, held-back ones included
};

LargeSong BuildLargeSong(std::uint32_t bars, std::uint32_t blockCount);
