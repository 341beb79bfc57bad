// SPDX-License-Identifier: BSD-3-Clause
#include "support/song_builder.h"

// Lays out a song as little-endian bytes: a 20-byte header, then for each block 16 bytes of fields
// followed by its encoded events. BuildSong drives this, taking each block's data from
// EncodeEvents so that its size is known before its fields are written. PutLe32 overwrites four
// bytes that must already exist, while Append32 grows the vector first. The small event makers
// pack their arguments into event words without masking them, so values too wide for their field
// spill into the neighbouring bits.
void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

namespace {
void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    PutLe32(bytes, bytes.size() - 4, value);
}
}  // namespace

std::vector<std::uint8_t> EncodeEvents(const std::vector<TestEvent>& events) {
    std::vector<std::uint8_t> out;
    for (const TestEvent& e : events) {
        Append32(out, e.delta);
        Append32(out, e.streamId);
        Append32(out, e.eventWord);
        if (e.eventWord & 0x80000000u) {
            std::uint32_t n = e.eventWord & 0xFFFFFFu;
            std::vector<std::uint8_t> p = e.parameters;
            // Rounds up to a multiple of four: 5 parameter bytes take 8. The length comes from the
            // event word, so a word claiming 256 bytes with no parameters yields 256 zeros.
            p.resize((n + 3u) & ~3u, 0);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

std::vector<std::uint8_t> BuildSong(std::uint32_t timebase, const std::vector<TestBlock>& blocks) {
    std::vector<std::uint8_t> out = {'W', 'R', 'Q', 'V'};
    Append32(out, timebase);
    Append32(out, 0);
    Append32(out, 0);  // body length, filled in below
    Append32(out, static_cast<std::uint32_t>(blocks.size()));
    for (const TestBlock& b : blocks) {
        std::vector<std::uint8_t> data = EncodeEvents(b.events);
        Append32(out, b.id);
        Append32(out, b.link);
        Append32(out, b.reserved);
        Append32(out, static_cast<std::uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    // The length at offset 12 leaves out the 20 header bytes. One block holding one note gives 20
    // + 16 + 12 = 48 bytes, so 28 is stored.
    PutLe32(out, 12, static_cast<std::uint32_t>(out.size() - 20));
    return out;
}

TestEvent NoteOn(std::uint32_t delta, std::uint32_t channel, std::uint32_t note, std::uint32_t velocity) {
    // Channel 0, note 60 and velocity 100 give 0x643C90.
    return {delta, 0x90u | channel | (note << 8) | (velocity << 16), {}};
}
TestEvent NoteOff(std::uint32_t delta, std::uint32_t channel, std::uint32_t note) {
    return {delta, 0x80u | channel | (note << 8), {}};
}
TestEvent Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter) {
    return {delta, 0x01000000u | microsecondsPerQuarter, {}};
}
TestEvent Held(std::uint32_t delta) { return {delta, 0x000000FFu, {}}; }
TestEvent Long(std::uint32_t delta, std::vector<std::uint8_t> bytes) {
    // The event word keeps the unpadded length, taken before the bytes are moved away.
    std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    return {delta, 0x80000000u | n, std::move(bytes)};
}
TestEvent Short(std::uint32_t delta, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    return {delta,
            static_cast<std::uint32_t>(status) | (static_cast<std::uint32_t>(data1) << 8) |
                (static_cast<std::uint32_t>(data2) << 16),
            {}};
}
