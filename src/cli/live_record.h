/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// FOR TESTS ONLY: what live play through the library's rendering does,
// written down for the tests and the latency bench to read
// (RQVPLAY_TEST_RECORDER=FILE with RQVPLAY_TEST_RECORDER_THROUGH=synth).
// One line per happening, appended and flushed, the times those of
// CLOCK_MONOTONIC in µs, as the recording output's:
//   <µs> open              a stream is asked for: a song, a seek, a resume
//   <µs> play              the audio output read the stream's first frames
//   <µs> sound             ... and its first frame that is not silent
//   <µs> silence pause     ... and played silence for a pause or a stop
//   <µs> volume <percent>  ... and took the listener's new volume
//   <µs> close             the audio output closed
// The output's happenings are written when RecordLiveMoments next looks,
// with the time they happened. Each does nothing unless BeginLiveRecord
// was given a file.
void BeginLiveRecord(const char* path);
void RecordLiveOpen();
void RecordLiveMoments(std::uint32_t volume);
void EndLiveRecord();
