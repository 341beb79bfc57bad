/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "support/song_builder.h"

#include <cstdint>
#include <string>
#include <vector>

// What a playback of an RQV file must send: an oracle of the Wine tests'
// own, worked out from the file alone. The files themselves come from the
// builder every test shares.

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
