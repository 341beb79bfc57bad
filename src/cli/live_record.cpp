// SPDX-License-Identifier: BSD-3-Clause
#include "cli/live_record.h"

#include "cli/live_audio.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// Turns the audio output's latest moments into lines of a file by comparing them, at each look,
// with those last written.
std::FILE* record = nullptr;
// All zero, the output's "never", so a kind that has not happened yet writes no line.
LiveAudioMoments written{0, 0, 0, 0};

void Line(std::uint64_t us, const std::string& what) {
    if (!record) return;
    std::fprintf(record, "%" PRIu64 " %s\n", us, what.c_str());
    std::fflush(record);
}

std::uint64_t NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

}  // namespace

void BeginLiveRecord(const char* path) {
    if (record || !path) return;
    // Mode "a" keeps earlier lines and "e" closes the file on exec; a failed open leaves `record`
    // null, so recording stays off.
    record = std::fopen(path, "ae");
}

void RecordLiveOpen() { Line(NowUs(), "open"); }

void RecordLiveMoments(std::uint32_t volume) {
    if (!record) return;
    const LiveAudioMoments seen = LiveAudioMomentsSeen();
    // Lines go out by kind, not by time, and two happenings of one kind between looks leave only
    // the later.
    if (seen.readUs != written.readUs) Line(seen.readUs, "play");
    if (seen.soundUs != written.soundUs) Line(seen.soundUs, "sound");
    if (seen.silenceUs != written.silenceUs) Line(seen.silenceUs, "silence pause");
    if (seen.gainUs != written.gainUs) Line(seen.gainUs, "volume " + std::to_string(volume));
    written = seen;
}

void EndLiveRecord() {
    if (!record) return;
    // A last look, so that what happened since the previous one still precedes "close".
    RecordLiveMoments(0);
    Line(NowUs(), "close");
    std::fclose(record);
    record = nullptr;
}
