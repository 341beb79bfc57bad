// SPDX-License-Identifier: BSD-3-Clause
#include "cli/render_text.h"

#include <pthread.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string Duration(std::uint64_t frames, std::uint32_t rate) {
    // Integer division drops the remainder, so the time is cut, never rounded up: 2,750,000 frames
    // at 44100 give 623 tenths, shown as "1:02.3". A `rate` of 0 would divide by zero.
    std::uint64_t tenths = frames * 10u / rate;
    std::uint64_t seconds = tenths / 10u;
    char text[64];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                      static_cast<unsigned long long>(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60), static_cast<unsigned long long>(tenths % 10));
    }
    return text;
}

std::string ProgressBar(std::uint64_t done, std::uint64_t total) {
    constexpr std::uint64_t WIDTH = 24;
    // Multiplying before dividing keeps the fraction: 3 of 12 fills 3 * 24 / 12 = 6 places.
    const std::uint64_t filled = total ? std::min(done, total) * WIDTH / total : WIDTH;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(WIDTH, '.');
    return bar;
}

std::string GainAvoidingClipping(double gain, float peak) {
    char text[32];
    // Rounded down, so that the printed figure never exceeds the reduced gain: 0.2 with a peak of
    // 1.25 gives 0.15984, shown as 0.159.
    std::snprintf(text, sizeof text, "%.3f", std::floor(gain / peak * 0.999 * 1000.0) / 1000.0);
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

void CatchRenderSignals(void (*handler)(int)) {
    // The flags stay zero, without SA_RESTART, so a blocking system call that a signal interrupts
    // may fail with EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void HeldStopSignals::Hold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
}

void HeldStopSignals::Release() {
    // Puts back the whole earlier mask, so signals blocked before Hold stay blocked. Clearing
    // `held_` makes the destructor's call harmless after an explicit one.
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    held_ = false;
}

std::string Bytes(std::uint64_t bytes) {
    char text[32];
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound on `unit` stops at the last entry of `units`.
    while (value >= 1000 && unit < 6) {
        value /= 1000;
        ++unit;
    }
    std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}
