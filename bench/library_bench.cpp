// SPDX-License-Identifier: BSD-3-Clause
// librqv's costs against references run beside them:
//  - opening 10,000 songs from files and reading what is known of each,
//    against the core's own loader and facts on the same files (no
//    synthesizer is made either way), the time a song, the peak memory,
//    and the same with all 10,000 handles open at once;
//  - rendering songs through the library, against `rqvplay --render` of
//    the same songs with the same settings, in the same run.
// With RQV_BENCH_SHORT=1 (the test suite's run) it does all of it once,
// on 100 songs and one demo song rendered twice: a check that the tables
// come out whole.
#include "forms/song_facts.h"
#include "lib/song_rendering.h"
#include "playback/player.h"
#include "rqv/rqv.h"
#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Sizes {
    int songs = 10'000;
    int rounds = 5;
    int renderRounds = 3;
    int demoSongs = 5;
};

Sizes Chosen() {
    const char* shortRun = std::getenv("RQV_BENCH_SHORT");
    if (!shortRun || std::string(shortRun) != "1") return {};
    return {100, 1, 2, 1};
}

const Sizes sizes = Chosen();
constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Takes a copy because it sorts. The list must not be empty; for the odd counts used here, 5 and
// 3, the element at size / 2 is the true middle.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// This is the highest resident size so far, in kilobytes on Linux, and it never falls. A
// difference between two calls therefore shows only growth beyond the earlier peak.
long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Songs of a collection: each different (another CRC, another length),
// some looping, of 1 to 6 kB.
std::vector<std::string> WriteCollection(const TempFolder& folder) {
    std::vector<std::string> paths;
    for (int i = 0; i < sizes.songs; ++i) {
        std::vector<TestEvent> intro{Short(0, 0xC0, static_cast<std::uint8_t>(i % 128))}, loop;
        const int notes = 20 + i % 200;
        for (int n = 0; n < notes; ++n) {
            auto note = static_cast<std::uint32_t>(40 + (n * 7 + i) % 48);
            (n % 3 ? loop : intro).push_back(NoteOn(0, static_cast<std::uint32_t>(n % 4), note));
            (n % 3 ? loop : intro).push_back(NoteOff(24 + static_cast<std::uint32_t>(i % 5), n % 4, note));
        }
        std::vector<TestBlock> blocks{{1, 0, intro}, {2, 0, loop}};
        if (i % 2) blocks.push_back({3, 2, {Tempo(0, 400000 + static_cast<std::uint32_t>(i))}});
        paths.push_back(folder.Write("song" + std::to_string(i) + ".rqv", BuildSong(96, blocks)));
    }
    return paths;
}

// What both passes add up, so that neither can skip its work.
struct Tally {
    std::uint64_t sum = 0;
    int failed = 0;
};

Tally ThroughLibrary(const std::vector<std::string>& paths) {
    Tally t;
    for (const std::string& path : paths) {
        rqv_song* song = nullptr;
        rqv_info info{};
        info.struct_size = sizeof info;
        if (rqv_open_file(path.c_str(), &song, nullptr) != RQV_OK || rqv_get_info(song, &info) != RQV_OK) {
            ++t.failed;
        } else {
            t.sum += info.crc32 + info.total_ms + info.loop_start_us + info.loop_length_us;
        }
        rqv_close(song);
    }
    return t;
}

Tally ThroughCore(const std::vector<std::string>& paths) {
    Tally t;
    SongImage song{};
    PlayerState player{};
    if (OfflinePlayerInit(player, song) != RESULT_OK) return {0, sizes.songs};
    for (const std::string& path : paths) {
        if (LoadSong(song, player, path.c_str()) != RESULT_OK) {
            ++t.failed;
            continue;
        }
        const SongFacts f = GatherSongFacts(song, player.bufferSize);
        t.sum += f.crc32 + f.totalMs + f.loopStartUs + f.loopLengthUs;
    }
    UnloadSong(song, player);
    OfflinePlayerRelease(player);
    return t;
}

// Every frame of the song through the library with rqvplay's defaults.
double RenderThroughLibrary(const std::string& path, std::uint64_t* frames) {
    const auto start = Clock::now();
    rqv_song* song = nullptr;
    *frames = 0;
    if (rqv_open_file(path.c_str(), &song, nullptr) == RQV_OK && rqv_set_sound_font(song, SOUND_FONT) == RQV_OK &&
        rqv_render_start(song) == RQV_OK) {
        std::vector<std::int16_t> samples(std::size_t{2} * 4096);
        while (std::int64_t got = rqv_render_read_s16(song, samples.data(), 4096)) {
            if (got < 0) break;
            *frames += static_cast<std::uint64_t>(got);
        }
    }
    rqv_close(song);
    return Seconds(start);
}

// rqvplay --render of the same song into a WAV file, on one synthesizer
// thread as the library renders.
double RenderThroughRqvplay(const char* rqvplay, const std::string& path, const std::string& out) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // Each round writes over the last one's file.
        execl(rqvplay, rqvplay, "--render", out.c_str(), path.c_str(), "--soundfont", SOUND_FONT, "--threads", "1",
              "--force", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double took = Seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

int Run(const char* rqvplay) {
    TempFolder folder;
    std::printf("Writing %d songs ...\n", sizes.songs);
    const std::vector<std::string> paths = WriteCollection(folder);

    std::vector<double> library, core;
    Tally byLibrary, byCore;
    const long before = PeakKilobytes();
    for (int round = 0; round < sizes.rounds; ++round) {
        auto start = Clock::now();
        byLibrary = ThroughLibrary(paths);
        library.push_back(Seconds(start));
        start = Clock::now();
        byCore = ThroughCore(paths);
        core.push_back(Seconds(start));
    }
    const long afterPasses = PeakKilobytes();
    if (byLibrary.failed || byCore.failed || byLibrary.sum != byCore.sum) {
        std::fprintf(stderr, "the library and the core disagree (%d, %d failed)\n", byLibrary.failed, byCore.failed);
        return 1;
    }
    // All of them open at once, as a player's list might hold them.
    std::vector<rqv_song*> open;
    auto start = Clock::now();
    for (const std::string& path : paths) {
        rqv_song* song = nullptr;
        rqv_info info{};
        info.struct_size = sizeof info;
        if (rqv_open_file(path.c_str(), &song, nullptr) == RQV_OK && rqv_get_info(song, &info) == RQV_OK) {
            open.push_back(song);
        }
    }
    const double allOpen = Seconds(start);
    const long afterAllOpen = PeakKilobytes();
    for (rqv_song* song : open) rqv_close(song);

    std::printf("\nOpening a song file and reading what is known of it (median of %d rounds of %d songs)\n",
                sizes.rounds, sizes.songs);
    std::printf("  %-36s %10.2f us a song\n", "through librqv", Median(library) / sizes.songs * 1e6);
    std::printf("  %-36s %10.2f us a song\n", "the core's loader and facts", Median(core) / sizes.songs * 1e6);
    std::printf("  %-36s %10.2f x\n", "librqv / core", Median(library) / Median(core));
    std::printf("  %-36s %10ld kB (%ld kB before)\n", "peak memory, one song at a time", afterPasses, before);
    std::printf("  %-36s %10.2f us a song, %.1f kB a handle\n", "all the handles open at once",
                allOpen / sizes.songs * 1e6,
                static_cast<double>(afterAllOpen - afterPasses) / static_cast<double>(open.size()));
    std::printf("  %-36s %10llu\n", "synthesizers made", static_cast<unsigned long long>(SynthesizersMade()));

    std::printf("\nRendering with rqvplay's defaults, one synthesizer thread each (median of %d)\n",
                sizes.renderRounds);
    std::printf("  %-14s %10s %12s %14s %8s\n", "song", "audio s", "librqv s", "rqvplay s", "ratio");
    double totalLibrary = 0, totalRqvplay = 0;
    for (int i = 1; i <= sizes.demoSongs; ++i) {
        const std::string song = std::string(RQV_SOURCE_DIR) + "/songs/DEMO0" + std::to_string(i) + ".RQV";
        std::vector<double> lib, cli;
        std::uint64_t frames = 0;
        for (int round = 0; round < sizes.renderRounds; ++round) {
            lib.push_back(RenderThroughLibrary(song, &frames));
            cli.push_back(RenderThroughRqvplay(rqvplay, song, folder.File("out.wav")));
        }
        if (frames == 0 || *std::min_element(cli.begin(), cli.end()) < 0) {
            std::fprintf(stderr, "%s: a render failed\n", song.c_str());
            return 1;
        }
        totalLibrary += Median(lib);
        totalRqvplay += Median(cli);
        std::printf("  DEMO0%d.RQV     %10.1f %12.3f %14.3f %8.2f\n", i, static_cast<double>(frames) / 44100,
                    Median(lib), Median(cli), Median(lib) / Median(cli));
    }
    std::printf("  %-14s %10s %12.3f %14.3f %8.2f\n", "all", "", totalLibrary, totalRqvplay,
                totalLibrary / totalRqvplay);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    try {
        // A path given as the first argument replaces the built-in one.
        return Run(argc > 1 ? argv[1] : RQV_RQVPLAY);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rqv_library_bench: %s\n", e.what());
        return 1;
    }
}
