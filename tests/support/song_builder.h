/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds RQV files in memory, field by field: for the unit tests, the
// Windows program's tests and the benchmarks.
struct TestEvent {
    std::uint32_t delta;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> parameters;  // long events only; padded on write
    std::uint32_t streamId = 0;
};

struct TestBlock {
    std::uint32_t id;
    std::uint32_t link;
    std::vector<TestEvent> events;
    std::uint32_t reserved = 0;
};

// The event data of a block, records laid end to end.
std::vector<std::uint8_t> EncodeEvents(const std::vector<TestEvent>& events);

// A whole file with consistent sizes.
std::vector<std::uint8_t> BuildSong(std::uint32_t timebase, const std::vector<TestBlock>& blocks);

// Short events of every kind the tests need.
TestEvent NoteOn(std::uint32_t delta, std::uint32_t channel, std::uint32_t note, std::uint32_t velocity = 100);
TestEvent NoteOff(std::uint32_t delta, std::uint32_t channel, std::uint32_t note);
TestEvent Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter);
TestEvent Held(std::uint32_t delta);  // an event word ending in 0xFF
TestEvent Long(std::uint32_t delta, std::vector<std::uint8_t> bytes);
// A short message from its bytes.
TestEvent Short(std::uint32_t delta, std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0);

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);
