// SPDX-License-Identifier: BSD-3-Clause
// Many librqv handles of one song and one font at once, against one: the
// memory of the process with 1 and with 16 handles started (and a second
// of each read), and the start of each when all 16 start at once on
// threads of their own against one start alone. Each case runs in a fresh
// process, so that one case's memory is not another's.
//   rqv_library_handles [SOUND_FONT [SONG]]
#include "rqv/rqv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Case {
    double slowestStart = 0;  // seconds
    long residentKiB = 0;
    bool ok = true;
};

// `handles` handles, each started on a thread of its own at once, then a
// second of each read; the process's memory with all of them open.
Case Run(int handles, const std::string& font, const std::string& song) {
    Case c;
    std::vector<rqv_song*> songs(static_cast<std::size_t>(handles), nullptr);
    std::vector<double> starts(songs.size(), 0);
    std::vector<int> codes(songs.size(), RQV_OK);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto begin = Clock::now();
            int code = rqv_open_file(song.c_str(), &songs[i], nullptr);
            if (code == RQV_OK) code = rqv_set_sound_font(songs[i], font.c_str());
            if (code == RQV_OK) code = rqv_render_start(songs[i]);
            starts[i] = std::chrono::duration<double>(Clock::now() - begin).count();
            std::vector<float> samples(std::size_t{2} * 44100);
            if (code == RQV_OK && rqv_render_read_float(songs[i], samples.data(), 44100) < 0) code = RQV_ERROR_INTERNAL;
            codes[i] = code;
        });
    }
    for (std::thread& t : threads) t.join();
    c.residentKiB = ResidentKiB();
    c.slowestStart = *std::max_element(starts.begin(), starts.end());
    for (std::size_t i = 0; i < songs.size(); ++i) {
        if (codes[i] != RQV_OK) {
            std::fprintf(stderr, "handle %zu: %s\n", i, songs[i] ? rqv_last_message(songs[i]) : "open");
            c.ok = false;
        }
        rqv_close(songs[i]);
    }
    return c;
}

// The case in a child process of its own.
Case RunApart(int handles, const std::string& font, const std::string& song) {
    int pipe_ends[2];
    Case c;
    c.ok = false;
    if (pipe(pipe_ends) != 0) return c;
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        const Case got = Run(handles, font, song);
        const bool written = write(pipe_ends[1], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    if (child > 0 && read(pipe_ends[0], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) c.ok = false;
    close(pipe_ends[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string font = argc > 1 ? argv[1] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    if (argc <= 1 && !std::ifstream(font)) font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    const std::string song = argc > 2 ? argv[2] : std::string(RQV_SOURCE_DIR) + "/songs/DEMO03.RQV";
    const Case one = RunApart(1, font, song);
    const Case many = RunApart(16, font, song);
    if (!one.ok || !many.ok) return 1;
    std::printf("font %s\n", font.c_str());
    std::printf("memory:  1 handle %.1f MB, 16 handles %.1f MB (%.2f x)\n",
                static_cast<double>(one.residentKiB) / 1024.0, static_cast<double>(many.residentKiB) / 1024.0,
                static_cast<double>(many.residentKiB) / static_cast<double>(one.residentKiB));
    std::printf("start:   1 alone %.3f s, slowest of 16 at once %.3f s (%.2f x)\n", one.slowestStart, many.slowestStart,
                many.slowestStart / one.slowestStart);
    return 0;
}
