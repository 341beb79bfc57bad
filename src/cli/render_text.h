/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

// How the renders tell lengths and progress.

// "1:02:03.4" or "2:03.4": `frames` at `rate`.
std::string Duration(std::uint64_t frames, std::uint32_t rate);

// "12.3 MB": a size in the units of 1000.
std::string Bytes(std::uint64_t bytes);

// The progress line's bar: `done` of `total` as # among . (full when the
// total is 0).
std::string ProgressBar(std::uint64_t done, std::uint64_t total);

// "0.183": the gain that keeps the loudest sample below full scale, a
// little under, for the synthesizer's level is linear in its gain.
std::string GainAvoidingClipping(double gain, float peak);

// SIGINT and SIGTERM to `handler` (a render stops and keeps what it has);
// SIGPIPE ignored, so that a closed pipe is a write error to report.
void CatchRenderSignals(void (*handler)(int));

// Threads started between Hold and Release inherit a mask that holds back
// SIGINT, SIGTERM and SIGHUP, which leaves them to the thread that holds
// and releases: a signal that comes meanwhile waits until then. One taken
// by a worker that never calls into the C library again would be lost
// under ThreadSanitizer, which defers signals to such calls.
class HeldStopSignals {
public:
    void Hold();
    void Release();
    ~HeldStopSignals() { Release(); }

private:
    sigset_t before_{};
    bool held_ = false;
};
