// SPDX-License-Identifier: BSD-3-Clause
#include "song/catalogue.h"

#include "base/stream_events.h"

#include <array>

namespace {

// Table 0 is the usual byte-wise table of the reflected polynomial
// 0xEDB88320; tables 1 to 7 let the loop take eight bytes at a time.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
        t[0][i] = r;
    }
    // t[s][i] is byte i's remainder after s more zero bytes. Each step looks up t[0], which must
    // therefore be complete first.
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    }
    return t;
}

constexpr auto crcTables = MakeTables();

}  // namespace

// The inversions at start and end cancel between calls, so passing one piece's result as the next
// piece's seed gives the CRC of both together. Null data gives 0 whatever the seed.
std::uint32_t Crc32(std::uint32_t seed, const std::uint8_t* data, std::uint32_t length) {
    if (!data) return 0;
    std::uint32_t r = ~seed;
    const auto& t = crcTables;
    while (length >= 8) {
        // The register goes into the first four bytes. The first byte has seven after it, hence
        // t[7]; the last has none, hence t[0].
        std::uint32_t lo = r ^ ReadLe32(data);
        std::uint32_t hi = ReadLe32(data + 4);
        r = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][hi & 0xFFu] ^
            t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length--) r = (r >> 8) ^ t[0][(r ^ *data++) & 0xFFu];
    return ~r;
}
