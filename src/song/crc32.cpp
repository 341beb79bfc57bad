#include "song/catalogue.h"

#include <array>

namespace {

// Four tables let the loop take a word at a time; table 0 is the usual
// byte-wise table of the reflected polynomial 0xEDB88320.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeTables() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
        t[0][i] = r;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    }
    return t;
}

constexpr auto crcTables = MakeTables();

}  // namespace

std::uint32_t Crc32(std::uint32_t seed, const std::uint8_t* data, std::uint32_t length) {
    if (!data) return 0;
    std::uint32_t r = ~seed;
    const auto& t = crcTables;
    while (length >= 4) {
        r ^= static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
             (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
        r = t[3][r & 0xFFu] ^ t[2][(r >> 8) & 0xFFu] ^ t[1][(r >> 16) & 0xFFu] ^ t[0][r >> 24];
        data += 4;
        length -= 4;
    }
    while (length--) r = (r >> 8) ^ t[0][(r ^ *data++) & 0xFFu];
    return ~r;
}
