// SPDX-License-Identifier: BSD-3-Clause
// How exactly the stream engine sends events in real time: a dense song
// played through the real player and the Linux stream service to a
// recording output, each event's send time against its ideal time (the
// stream's start plus the event's time), beside the floor of a plain
// clock_nanosleep loop on the same schedule in the same run. Idle, then
// with every core kept busy at normal priority.
//
//   rqv_stream_timing [SECONDS]     (default 10 s of music per run)
#include "platform/midi_output.h"
#include "platform/posix/stream_clock.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/song.h"
#include "support/song_builder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays one generated song through the player several times and reports how late its events leave.
// A first run on the simulated device fills `schedule` with the ideal times; the recorder driver
// then replaces that device, and its clock wraps the clock under test to catch the stream's start.
// RecordingEvent stores each lateness in the shared `recording`, which PlayThroughEngine resets
// before a run and summarises once playback has stopped. PlainSleeps walks the same schedule
// without the engine, so the schedule has to be complete before either is called.
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// About 1300 events a second at irregular moments, on eight channels.
std::vector<std::uint8_t> DenseSong(double seconds) {
    std::vector<TestEvent> events;
    const std::uint32_t steps[] = {1, 3, 2, 5, 1, 4, 2, 7, 3, 1};
    std::uint64_t ticks = 0;
    // A tick lasts 500,000 / 1920, about 260.4 us, so 10 s make 38,400 ticks. The ten steps add up
    // to 29 ticks, about 7.55 ms for ten events, which gives the rate of some 1300 a second.
    const std::uint64_t total = static_cast<std::uint64_t>(seconds * 1'000'000 / (500'000.0 / 1920));
    for (std::uint32_t i = 0; ticks < total; ++i) {
        std::uint32_t delta = steps[i % 10];
        ticks += delta;
        std::uint32_t channel = i % 8;
        std::uint32_t key = 48 + (i * 7) % 36;
        events.push_back(i % 2 ? NoteOff(delta, channel, key) : NoteOn(delta, channel, key, 90));
    }
    std::vector<TestBlock> blocks;
    // Blocks take 256 events each, numbered from 1; the last one holds what is left.
    for (std::size_t at = 0; at < events.size(); at += 256) {
        std::vector<TestEvent> part(events.begin() + static_cast<std::ptrdiff_t>(at),
                                    events.begin() + static_cast<std::ptrdiff_t>(std::min(at + 256, events.size())));
        blocks.push_back({static_cast<std::uint32_t>(blocks.size() + 1), 0, part});
    }
    return BuildSong(1920, blocks);
}

// --- the schedule, from the simulated device in virtual time -----------

std::vector<std::uint64_t> schedule;
void KeepTime(const SimulatedEvent& e, void*) { schedule.push_back(e.timeUs); }

// --- the recording output ----------------------------------------------

struct Recording {
    std::mutex m;
    StreamClock inner;
    std::atomic<std::uint64_t> startUs{0};
    std::atomic<bool> started{false};
    // One entry per event sent, in nanoseconds.
    std::vector<std::int64_t> lateNs;
    bool realtime = false;
};
Recording recording;

std::uint64_t RecordingNow(void*) {
    std::uint64_t now = recording.inner.nowUs(recording.inner.context);
    // The engine's first look at the clock is its start (StreamEngineRestart).
    bool expected = false;
    // The exchange succeeds for one call per run, so later looks at the clock leave the start
    // alone. The value stored is the very one the engine gets back.
    if (recording.started.compare_exchange_strong(expected, true)) recording.startUs.store(now);
    return now;
}
void RecordingWait(void*, std::uint64_t deadlineUs, std::condition_variable& wake, std::unique_lock<std::mutex>& lock) {
    recording.inner.waitUntil(recording.inner.context, deadlineUs, wake, lock);
}
void RecordingPrepare(void*) {
    if (recording.inner.prepareThread) recording.inner.prepareThread(recording.inner.context);
    // Asked after the inner clock has prepared the thread, so that it reflects what the
    // preparation achieved.
    recording.realtime = StreamThreadIsRealtime();
}
void RecordingEvent(void*, const PlayedEvent& e) {
    // The time is taken before anything else, to keep the work below out of the figure. It is set
    // against a start read from the wrapped clock, so both must count from the same epoch.
    std::int64_t now = NowNs();
    std::int64_t ideal = static_cast<std::int64_t>(recording.startUs.load() + e.timeUs) * 1000;
    recording.lateNs.push_back(now - ideal);
}
void ReleaseNothing(void*) {}

std::uint32_t OneDevice() { return 1; }
bool RecorderName(std::uint32_t index, char* name) {
    if (index) return false;
    std::strcpy(name, "recorder");
    return true;
}
std::uint32_t OpenRecorder(std::uint32_t, MidiOutput* output) {
    *output = LiveMidiOutput({nullptr, nullptr, nullptr, RecordingEvent, nullptr, nullptr, nullptr}, ReleaseNothing);
    // The assignment above overwrites the whole output, so the recording clock has to be put in
    // after it.
    output->clock = {nullptr, RecordingNow, RecordingWait, RecordingPrepare};
    return MMSYSERR_NOERROR;
}
const MidiOutputDriver recorder{"recorder", OneDevice, RecorderName, OpenRecorder};
const MidiOutputDriver* const recorders[] = {&recorder};

struct Figures {
    double median, p99, max;
};

// Takes a copy to sort and needs at least one value.
Figures Summarise(std::vector<std::int64_t> late) {
    std::sort(late.begin(), late.end());
    auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    // The rank is rounded down with no interpolation: for 13,000 values p99 is 0.99 * 12,999,
    // index 12,869.
    auto at = [&](double q) { return us(late[static_cast<std::size_t>(q * static_cast<double>(late.size() - 1))]); };
    return {at(0.5), at(0.99), us(late.back())};
}

// The engine on `clock`, through the real player; CPU time used per
// second of music goes to `cpu`.
Figures PlayThroughEngine(const StreamClock& clock, bool* realtime, double* cpu) {
    recording.inner = clock;
    // Without this reset the next run would be measured against the start of the previous one.
    recording.started.store(false);
    recording.lateNs.clear();
    // Room for every event up front, so that recording does not reallocate in the middle of a
    // timed run.
    recording.lateNs.reserve(schedule.size());
    // RUSAGE_SELF covers all threads of the process, the spinners of the busy run included.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto started = std::chrono::steady_clock::now();
    SetOutputDevice(0);
    if (StartPlayback() != RESULT_OK) {
        std::fprintf(stderr, "rqv_stream_timing: the recorder could not be played\n");
        std::exit(1);
    }
    while (IsPlaying()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    *cpu = (seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime)) /
           wall.count();
    *realtime = recording.realtime;
    return Summarise(recording.lateNs);
}

// A plain loop of absolute sleeps on the same schedule, on a thread as
// the system makes it.
Figures PlainSleeps() {
    std::vector<std::int64_t> late;
    late.reserve(schedule.size());
    std::thread floor([&late] {
        // Starting 10 ms ahead keeps the first deadline from having passed before the loop reaches
        // it.
        std::int64_t start = NowNs() + 10'000'000;
        for (std::uint64_t t : schedule) {
            std::int64_t due = start + static_cast<std::int64_t>(t) * 1000;
            timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            // The deadline is absolute, so a sleep broken off by a signal can be repeated without
            // drifting.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {}
            late.push_back(NowNs() - due);
        }
    });
    floor.join();
    return Summarise(late);
}

void Print(const char* load, const char* what, Figures f) {
    std::printf("%-5s %-44s %9.1f %9.1f %9.1f\n", load, what, f.median, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 10.0;
    if (seconds <= 0 || argc > 2) {
        std::fputs("usage: rqv_stream_timing [SECONDS]\n", stderr);
        return 2;
    }
    std::string path = (std::filesystem::temp_directory_path() / "rqv-timing-XXXXXX").string();
    int fd = mkstemp(path.data());
    std::vector<std::uint8_t> song = DenseSong(seconds);
    if (fd < 0 || write(fd, song.data(), song.size()) != static_cast<ssize_t>(song.size())) return 1;
    close(fd);
    if (PlayerInit() != RESULT_OK || LoadSong(path.c_str()) != RESULT_OK) return 1;
    // The song is loaded once for all the runs, so the temporary name can go now.
    unlink(path.c_str());

    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetSink(KeepTime, nullptr);
    // This run only collects event times. It must end before the simulated device is removed and
    // the recorder takes its place.
    StartPlayback();
    while (IsPlaying()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SimulatedMidiUninstall();
    SetMidiOutputDrivers(recorders, 1);

    // hardware_concurrency may return 0 when the count is unknown.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("%zu events over %.1f s of music (%.0f a second); send time minus ideal time, microseconds\n",
                schedule.size(), seconds, static_cast<double>(schedule.size()) / seconds);
    std::printf("%-5s %-44s %9s %9s %9s\n", "load", "", "median", "p99", "max");
    for (int busy = 0; busy < 2; ++busy) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> spinners;
        for (unsigned i = 0; busy && i < cores; ++i) {
            spinners.emplace_back([&stop] {
                // volatile obliges the compiler to keep the counting, so the thread really
                // occupies its core.
                volatile std::uint64_t n = 0;
                while (!stop.load(std::memory_order_relaxed)) n = n + 1;
            });
        }
        const char* load = busy ? "busy" : "idle";
        bool realtime = false;
        double cpu = 0;
        Print(load, "clock_nanosleep loop (the floor)", PlainSleeps());
        Print(load, "engine, portable clock (as before)", PlayThroughEngine(MonotonicStreamClock(), &realtime, &cpu));
        Figures engine = PlayThroughEngine(PosixStreamClock(), &realtime, &cpu);
        // Built after the engine's run, because `realtime` is known only then.
        std::string what =
            std::string("engine, POSIX clock: slack 1 ns, ") + (realtime ? "SCHED_FIFO" : "no SCHED_FIFO");
        Print(load, what.c_str(), engine);
        // Left out under load, where the spinners would swamp the engine's share. `cpu` holds the
        // value of the last run, the one on the POSIX clock.
        if (!busy) std::printf("%-5s engine's process CPU use: %.1f %% of one core\n", "", cpu * 100);
        stop.store(true);
        // The threads refer to `stop` in this scope, so they must be joined before it ends.
        for (std::thread& t : spinners) t.join();
        if (busy) std::printf("(busy: %u threads spinning at normal priority, one per core)\n", cores);
    }
    PlayerShutdown();
    return 0;
}
