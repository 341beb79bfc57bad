// SPDX-License-Identifier: BSD-3-Clause
// Sound fonts given as bytes: one copy per process of each font, shared
// by the handles given the same bytes and freed with the last of them.
#include "lib/song_rendering.h"
#include "rqv/rqv.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex keptLock;
// By content: the name (size and hash) first, the bytes compared after.
std::multimap<std::string, std::weak_ptr<const FontBytes>> kept;

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// FNV-1a: only to tell fonts apart before their bytes are compared.
std::uint64_t Hash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
    return h;
}

}  // namespace

int KeepFontBytes(const std::uint8_t* data, std::size_t size, std::shared_ptr<const FontBytes>* font,
                  std::string* error) {
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "sfbk", 4) != 0 ||
        Le32(data + 4) > size - 8) {
        *error = "the bytes are not a SoundFont 2 file";
        return RQV_ERROR_SYNTHESIZER;
    }
    char name[64];
    (void)std::snprintf(name, sizeof name, "rqv-memory-font-%016" PRIx64 "-%zu.sf2", Hash(data, size), size);
    std::lock_guard<std::mutex> lock(keptLock);
    auto [from, to] = kept.equal_range(name);
    for (auto at = from; at != to;) {
        std::shared_ptr<const FontBytes> known = at->second.lock();
        if (!known) {
            at = kept.erase(at);
            continue;
        }
        if (std::memcmp(known->bytes.data(), data, size) == 0) {
            *font = std::move(known);
            return RQV_OK;
        }
        ++at;
    }
    auto made = std::make_shared<FontBytes>();
    made->bytes.assign(data, data + size);
    // Two fonts of one hash and size (never seen) get names of their own.
    made->name = std::string(name) + "#" + std::to_string(kept.count(name));
    kept.emplace(name, made);
    *font = std::move(made);
    return RQV_OK;
}

std::shared_ptr<const FontBytes> FindKeptFontBytes(const std::string& name) {
    std::lock_guard<std::mutex> lock(keptLock);
    for (const auto& [hashed, font] : kept) {
        std::shared_ptr<const FontBytes> known = font.lock();
        if (known && known->name == name) return known;
    }
    return nullptr;
}
