#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RQV files for the Wine tests, and what a playback of one must send: an
// oracle of the tests' own, worked out from the file alone.

struct RqvEvent {
    std::uint32_t delta;
    std::uint32_t word;
    std::vector<std::uint8_t> parameters;  // long events only
};

struct RqvBlock {
    std::uint32_t id;
    std::uint32_t link;
    std::vector<RqvEvent> events;
};

RqvEvent ShortEvent(std::uint32_t delta, std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0);
RqvEvent TempoEvent(std::uint32_t delta, std::uint32_t microsecondsPerQuarter);
RqvEvent SysexEvent(std::uint32_t delta, const std::vector<std::uint8_t>& bytes);
// Held back by the player; only its time counts.
RqvEvent HeldEvent(std::uint32_t delta);

std::vector<std::uint8_t> BuildRqv(std::uint32_t timebase, const std::vector<RqvBlock>& blocks);

// One message the device must receive, at its time from the start of the
// playback. Short messages as the driver logs them: status, data 1, data 2.
struct ScheduledMessage {
    double milliseconds;
    bool isLong;
    std::vector<std::uint8_t> bytes;
};

// What a playback sends until `untilMilliseconds` (a looping song never
// ends), following the blocks' links as the player does.
std::vector<ScheduledMessage> PlaybackSchedule(const std::vector<std::uint8_t>& file, double untilMilliseconds);

// The time of one pass through the file, blocks in file order.
double OnePassMilliseconds(const std::vector<std::uint8_t>& file);

std::vector<std::uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
