// SPDX-License-Identifier: BSD-3-Clause
#include "playback_schedule.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Works out from the bytes of an RQV file which messages a playback sends and when. Blocks splits
// the file, and the two timing functions walk each block's events, turning tick deltas into
// milliseconds with the tempo in force. PlaybackSchedule follows links between blocks up to a time
// limit, while OnePassMilliseconds takes each block once. Numbers are read through Get32, which
// throws when the file ends too early.
constexpr std::uint32_t LONG_FLAG = 0x80000000u;
constexpr std::uint32_t TEMPO_TYPE = 0x01;
// Types are compared with the top byte of an event's word. This one contains the LONG_FLAG bit, so
// a long message carries parameter bytes.
constexpr std::uint32_t LONG_MESSAGE_TYPE = 0x80;

// Little-endian: the loop starts at the highest byte, so 60 00 00 00 reads as 0x60, or 96.
std::uint32_t Get32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (at + 4 > bytes.size()) throw std::runtime_error("RQV file cut short");
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

struct Block {
    std::uint32_t id;
    std::uint32_t link;
    std::size_t start;  // event data
    std::size_t length;
};

// Block headers take 16 bytes, the first at offset 20. With a length of 24 its data runs from 36
// to 60, where the next header starts.
std::vector<Block> Blocks(const std::vector<std::uint8_t>& file) {
    if (file.size() < 20 || std::memcmp(file.data(), "WRQV", 4) != 0) throw std::runtime_error("not an RQV file");
    std::vector<Block> blocks;
    std::size_t at = 20;
    for (std::uint32_t i = 0, count = Get32(file, 16); i < count; ++i) {
        Block block{Get32(file, at), Get32(file, at + 4), at + 16, Get32(file, at + 12)};
        blocks.push_back(block);
        at = block.start + block.length;
    }
    return blocks;
}

// The low 24 bits hold the length, and the data is padded to a multiple of four: 5 bytes take up
// 8, and 8 stay 8.
std::uint32_t ParameterBytes(std::uint32_t word) { return ((word & 0xFFFFFFu) + 3u) & ~3u; }

}  // namespace

std::vector<ScheduledMessage> PlaybackSchedule(const std::vector<std::uint8_t>& file, double untilMilliseconds) {
    const std::vector<Block> blocks = Blocks(file);
    const double timebase = Get32(file, 4);
    std::vector<ScheduledMessage> schedule;
    double now = 0;
    // Microseconds per `timebase` ticks, in force until the first tempo event.
    double tempo = 500000;
    std::size_t current = 0;
    std::size_t passesWithoutOutput = 0;
    // The limit is checked between blocks, so the last one may run past it; the surplus is removed
    // at the end.
    while (current < blocks.size() && now <= untilMilliseconds) {
        const Block& block = blocks[current];
        const std::size_t before = schedule.size();
        for (std::size_t at = block.start; at + 12 <= block.start + block.length;) {
            const std::uint32_t delta = Get32(file, at);
            const std::uint32_t word = Get32(file, at + 8);
            at += 12;
            // With a timebase of 96 and a tempo of 500000, 96 ticks add 500 ms. Time moves before
            // the event is looked at, so a new tempo affects later deltas.
            now += delta * tempo / 1000.0 / timebase;
            std::vector<std::uint8_t> parameters;
            if (word & LONG_FLAG) {
                auto first = file.begin() + static_cast<std::ptrdiff_t>(at);
                parameters.assign(first, first + static_cast<std::ptrdiff_t>(word & 0xFFFFFFu));
                // Steps over the padded length, though the copy above has the exact one. It must
                // come before any `continue`, or the parameters would be read as events.
                at += ParameterBytes(word);
            }
            if ((word & 0xFFu) == 0xFFu) continue;  // held back, its time kept
            // Tested ahead of LONG_FLAG, which this type also carries; the other way round long
            // messages would be dropped.
            if (word >> 24 == LONG_MESSAGE_TYPE) {
                schedule.push_back({now, true, parameters});
            } else if (word & LONG_FLAG) {
                continue;  // comments and the like reach no device
            } else if (word >> 24 == TEMPO_TYPE) {
                tempo = word & 0xFFFFFFu;
            } else if (word >> 24 == 0) {
                // The lowest byte is the status: 0x00643C90 becomes 90 3C 64.
                schedule.push_back({now,
                                    false,
                                    {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                     static_cast<std::uint8_t>(word >> 16)}});
            }
        }
        // A link back to an earlier block loops; any other goes on in file order.
        std::size_t next = current + 1;
        // A block that links to itself is not an earlier one, so it goes on to the next. With
        // duplicate ids the first match wins.
        for (std::size_t i = 0; i < current; ++i) {
            if (blocks[i].id == block.link) {
                next = i;
                break;
            }
        }
        // Ends a loop that sends nothing, which might add no time either and so never reach the
        // limit. With three blocks, the fourth silent one in a row stops the walk.
        passesWithoutOutput = schedule.size() == before ? passesWithoutOutput + 1 : 0;
        if (passesWithoutOutput > blocks.size()) break;
        current = next;
    }
    while (!schedule.empty() && schedule.back().milliseconds > untilMilliseconds) schedule.pop_back();
    return schedule;
}

double OnePassMilliseconds(const std::vector<std::uint8_t>& file) {
    const double timebase = Get32(file, 4);
    double total = 0;
    // Kept across blocks, so a tempo set in one also times the events of the next.
    double tempo = 500000;
    for (const Block& block : Blocks(file)) {
        for (std::size_t at = block.start; at + 12 <= block.start + block.length;) {
            const std::uint32_t word = Get32(file, at + 8);
            total += Get32(file, at) * tempo / 1000.0 / timebase;
            at += 12;
            if (word & LONG_FLAG) {
                at += ParameterBytes(word);
            } else if (word >> 24 == TEMPO_TYPE) {
                tempo = word & 0xFFFFFFu;
            }
        }
    }
    return total;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, since writing to such a stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}
