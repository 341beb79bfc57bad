/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>

// Live play to a MIDI device (an ALSA port, the tests' recorder): a thread
// of its own reads the song's timed events from a library handle and
// sends each to the device as it comes due, on a clock that leaves out
// the time the process was stopped. Each stream (the start, a seek, a
// resume) opens the device anew and ends by silencing and closing it.
// Every call is the listener's thread's; the stream's thread only sends.

// Opens `path` for its events, with the loops (RQV_LOOPS_FOREVER or a
// count) and the fade the listener has, and plays it on device
// `deviceId` from `startUs`. The library's code, with the reason in
// `why` on failure (nothing is left open then).
int StartLiveEvents(const char* path, std::uint32_t deviceId, std::uint32_t loops, double fadeSeconds,
                    std::uint64_t startUs, std::string* why);
// A new stream from `us` (0: as the start), playing or paused. Answers as
// StartLiveEvents.
int SeekLiveEvents(std::uint64_t us, bool paused, std::string* why);
// The clock stops where the song is and the device is silenced; the
// stream stays open until a seek or a stop.
void PauseLiveEvents();
// The same stream goes on from the same event, with the song's pedals
// as they were (a seek there strikes the held notes again instead).
void ResumeLiveEvents();
// Silences and closes the device; a seek opens it again.
void StopLiveEvents();
// After the song: StopLiveEvents, the thread ended and the handle closed.
void EndLiveEvents();

// The loops changed while it plays: the song goes on from where it is,
// seamlessly, with the new count (or RQV_LOOPS_FOREVER).
int SetLiveEventsLoops(std::uint32_t loops);
// A fade-out from `startUs` to `endUs` of the song, where the play ends;
// none when not `active`. A stream begun inside the fade fades from its
// start over what is left.
void SetLiveEventsFade(bool active, std::uint64_t startUs, std::uint64_t endUs);

// The listener's volume (SetMidiOutputVolume) given to the device at
// once, rather than with its next message.
void ApplyLiveEventsVolume();
// The last failure was the device's open (its reason the driver's own).
bool LiveEventsDeviceFailed();
// A failure of the calls above said on standard error: the device's in
// its own words, the library's after the path; the exit status.
int FailLiveEvents(const char* path, int code, const std::string& why);
// The song has given everything (its end, or the fade's).
bool LiveEventsEnded();
// The tempo in force (µs a quarter note): the last tempo event sent, else the start's.
std::uint32_t LiveEventsTempo();
// The stream's thread looks at its clock again (a stop of the process was seen).
void WakeLiveEvents();
