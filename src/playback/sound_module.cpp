// SPDX-License-Identifier: BSD-3-Clause
#include "playback/sound_module.h"

#include "playback/player.h"
#include "playback/route.h"
#include "song/block_records.h"

#include <initializer_list>

namespace {

// The reset a system-exclusive message (F0 to F7) is, whatever device it
// addresses.
std::optional<SoundModule> ResetOf(const std::uint8_t* m, std::uint32_t size) {
    // Matches a whole message: the lengths must be equal, which also keeps m[i] inside the
    // message, and a negative entry accepts any byte.
    auto is = [&](std::initializer_list<int> pattern) {
        if (pattern.size() != size) return false;
        std::uint32_t i = 0;
        for (int b : pattern) {
            if (b >= 0 && m[i] != b) return false;
            ++i;
        }
        return true;
    };
    constexpr int ANY = -1;
    if (is({0xF0, 0x7E, ANY, 0x09, 0x01, 0xF7}) || is({0xF0, 0x7E, ANY, 0x09, 0x03, 0xF7})) return SoundModule::Gm;
    if (is({0xF0, 0x41, ANY, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})) return SoundModule::Gs;
    if (is({0xF0, 0x41, ANY, 0x42, 0x12, 0x00, 0x00, 0x7F, ANY, ANY, 0xF7})) return SoundModule::Gs;
    // The pattern leaves the third byte open and the mask then checks its upper half, so 0x10 to
    // 0x1F match and 0x20 does not. Reading m[2] relies on the length having matched first.
    if (is({0xF0, 0x43, ANY, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}) && (m[2] & 0xF0) == 0x10) return SoundModule::Xg;
    return std::nullopt;
}

// The first reset among the messages of a long event's bytes.
std::optional<SoundModule> FirstResetIn(const std::uint8_t* bytes, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != 0xF0) continue;
        std::uint32_t end = i + 1;
        while (end < size && bytes[end] != 0xF7) ++end;
        if (end == size) return std::nullopt;  // unterminated: the engine sends none of it
        if (auto reset = ResetOf(bytes + i, end - i + 1)) return reset;
        // Continues behind this message: with F0 at 0 and F7 at 5, i becomes 5 and the loop's step
        // moves it to 6. Data bytes inside a message are thus not looked at as starts.
        i = end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SoundModule> FirstModuleReset(const SongImage& song, std::uint32_t bufferSize) {
    std::optional<SoundModule> reset;
    ForEachRouteBlock(song, WalkSongRoute(song, bufferSize), 1, [&](std::int32_t block, std::uint32_t) {
        // The visitor cannot end the walk, so once a reset is found the remaining blocks are
        // passed over. The same test inside the record visitor keeps a later reset in the same
        // block from replacing the first.
        if (reset) return;
        ForEachPackedRecord(BlockAt(song, static_cast<std::uint32_t>(block)), bufferSize, [&](const PackedRecord& r) {
            // Only system-exclusive events written to the device are sent.
            if (reset || !r.written || EventType(r.eventWord) != MEVT_LONGMSG) return;
            reset = FirstResetIn(r.parameters, EventParameter(r.eventWord));
        });
    });
    return reset;
}

SoundModule SongSoundModule(const SongImage& song, std::uint32_t bufferSize, const CatalogueEntry* entry) {
    if (auto reset = FirstModuleReset(song, bufferSize)) return *reset;
    // Without an entry the type counts as 0, which falls to the default.
    switch (entry ? entry->moduleType : 0u) {
        case 1: return SoundModule::Gm;
        case 4: return SoundModule::Xg;
        default: return SoundModule::Gs;  // SC-55, SC-88, and songs of no known module
    }
}

std::optional<SoundModule> FirstModuleReset() { return FirstModuleReset(songImage, playerState.bufferSize); }
SoundModule SongSoundModule(const CatalogueEntry* entry) {
    return SongSoundModule(songImage, playerState.bufferSize, entry);
}
