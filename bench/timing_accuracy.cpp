// SPDX-License-Identifier: BSD-3-Clause
// How closely the platform's sleep and tick count keep time, measured
// against the monotonic clock of the C++ library in the same process.
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: rqv_timing [ROUNDS]\n");
        return 2;
    }
    // 400 ms is the player's wait after the last buffer of a song.
    const std::uint32_t requests[] = {1, 5, 20, 100, 400};

    std::printf("%ld rounds each; median of the rounds\n", rounds);
    std::printf("%10s %12s %14s %16s\n", "requested", "slept (ms)", "x requested", "ticks x slept");
    for (std::uint32_t ms : requests) {
        std::vector<double> slept;
        std::vector<double> ticked;
        for (long r = 0; r < rounds; ++r) {
            auto start = std::chrono::steady_clock::now();
            std::uint32_t tickStart = GetTickCount32();
            SleepMilliseconds(ms);
            std::uint32_t ticks = GetTickCount32() - tickStart;
            std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - start;
            slept.push_back(real.count());
            ticked.push_back(static_cast<double>(ticks) / real.count());
        }
        double s = Median(slept);
        std::printf("%10u %12.3f %14.3f %16.3f\n", ms, s, s / ms, Median(ticked));
    }
    return 0;
}
