// SPDX-License-Identifier: BSD-3-Clause
// How a seek sounds against the rendering from the start: for each demo
// song and target, the correlation of the 50 ms RMS envelopes of the two
// seconds from the target, the first window's level against the one from
// the start, and what the seek cost. The test holds the correlation at
// 0.95 or more; this prints the figures.
#include "rqv/rqv.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Renders each demo song from the start once, then seeks the same handle to several targets and
// compares what follows with the same stretch of the first rendering. Read fetches interleaved
// stereo floats, Envelope reduces them to one level per window, and Correlation compares the
// shapes of two envelopes. Positions count frames, so every index into a sample buffer is doubled.
constexpr std::uint64_t RATE = 44100;
constexpr std::uint64_t SPAN = 2 * RATE;
// 2205 frames, which divides SPAN into exactly 40 windows.
constexpr std::size_t WINDOW = RATE / 20;

// A call may deliver fewer frames than asked, so this goes on until the request is met or a call
// returns zero or an error; the result is then cut to the frames received.
std::vector<float> Read(rqv_song* song, std::uint64_t frames) {
    std::vector<float> all(2 * frames);
    std::uint64_t done = 0;
    while (done < frames) {
        const std::int64_t got = rqv_render_read_float(song, all.data() + 2 * done, frames - done);
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    all.resize(2 * done);
    return all;
}

// Both channels go into one mean, hence 2 * WINDOW samples per value. A remainder shorter than a
// window is dropped.
std::vector<double> Envelope(const float* samples, std::size_t frames) {
    std::vector<double> envelope;
    for (std::size_t at = 0; at + WINDOW <= frames; at += WINDOW) {
        double sum = 0;
        for (std::size_t i = 2 * at; i < 2 * (at + WINDOW); ++i) sum += static_cast<double>(samples[i]) * samples[i];
        envelope.push_back(std::sqrt(sum / (2.0 * WINDOW)));
    }
    return envelope;
}

// Subtracting the means and dividing by the spreads cancels a constant gain: an envelope twice as
// loud still correlates at 1. That is why the level of the first window is printed separately.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0, ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string songs = argc > 1 ? argv[1] : RQV_SOURCE_DIR "/songs";
    const char* soundFont = argc > 2 ? argv[2] : nullptr;
    std::printf("%-8s %6s %12s %14s %10s\n", "song", "seek", "correlation", "first window", "seek ms");
    int status = 0;
    for (const char* name : {"DEMO01", "DEMO02", "DEMO03", "DEMO04", "DEMO05"}) {
        std::ifstream in(songs + "/" + name + ".RQV", std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        rqv_song* song = nullptr;
        if (rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr) != RQV_OK ||
            rqv_set_sound_font(song, soundFont) != RQV_OK || rqv_render_start(song) != RQV_OK) {
            std::fprintf(stderr, "%s: %s\n", name, song ? rqv_last_message(song) : "cannot be opened");
            rqv_close(song);
            status = 1;
            continue;
        }
        std::uint64_t length = 0;
        rqv_render_length(song, &length, nullptr);
        // The last target, 30 s, plus the two seconds compared there needs 32 s. This must be read
        // before the first seek moves the position.
        const std::vector<float> fromStart = Read(song, 32 * RATE);
        for (std::uint64_t seconds : {5u, 12u, 30u}) {
            const std::uint64_t target = seconds * RATE;
            // The stretch must lie within the song and within what was really read, which also
            // guarantees that a[0] exists below.
            if (target + SPAN > length || 2 * (target + SPAN) > fromStart.size()) continue;
            const auto started = std::chrono::steady_clock::now();
            rqv_render_seek_ms(song, seconds * 1000);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            const std::vector<float> after = Read(song, SPAN);
            const std::vector<double> a = Envelope(fromStart.data() + 2 * target, SPAN);
            const std::vector<double> b = Envelope(after.data(), after.size() / 2);
            std::printf("%-8s %5llus %12.4f %13.2fx %10.1f\n", name, static_cast<unsigned long long>(seconds),
                        Correlation(a, b), b.empty() || a[0] == 0 ? 0.0 : b[0] / a[0], ms);
        }
        rqv_close(song);
    }
    return status;
}
