// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/stream_clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>

namespace {

std::uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The time the process has spent stopped (SIGSTOP, or any stop no handler
// saw), which the streams' clock leaves out, so that a player stopped and
// continued goes on from where the music was instead of catching up.
// A stop is seen by the first thread to wake after it later than it was
// due by more than STOPPED_GAP_US; `lastAwake` is the latest moment any
// of them was seen running, so that two threads waking from one stop
// count it once.
constexpr std::uint64_t STOPPED_GAP_US = 250'000;
std::atomic<std::uint64_t> lastAwake{0};
std::atomic<std::uint64_t> stoppedFor{0};

void NoteAwake(std::uint64_t now, std::uint64_t dueUs) {
    std::uint64_t last = lastAwake.load();
    do {
        if (now <= last) return;
    } while (!lastAwake.compare_exchange_weak(last, now));
    const std::uint64_t from = std::max(last, dueUs);
    if (last != 0 && now > from + STOPPED_GAP_US) stoppedFor.fetch_add(now - from);
}

std::uint64_t PosixNowUs(void*) { return MonotonicUs() - stoppedFor.load(); }

std::uint64_t PosixStoppedUs(void*) { return stoppedFor.load(); }

// How late the thread's timed waits have woken of late, so that it wakes
// that much early and covers the rest by looking at the clock: the last
// LATENESS_SAMPLES wakes, the margin a little above their 90th percentile.
struct WakeLateness {
    std::array<std::uint32_t, 64> recent{};
    std::size_t next = 0;
    std::size_t count = 0;
    std::uint64_t marginUs = 100;

    void Woke(std::uint64_t lateUs) {
        recent[next] = static_cast<std::uint32_t>(std::min<std::uint64_t>(lateUs, 1'000'000));
        next = (next + 1) % recent.size();
        count = std::min(count + 1, recent.size());
        std::array<std::uint32_t, 64> sorted = recent;
        std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count));
        std::uint64_t p90 = sorted[count * 9 / 10];
        marginUs = std::clamp<std::uint64_t>(p90 + p90 / 4 + 10, MIN_SPIN_US, MAX_SPIN_US);
    }
    static constexpr std::uint64_t MIN_SPIN_US = 15;
    static constexpr std::uint64_t MAX_SPIN_US = 300;
};

thread_local WakeLateness lateness;

// The standard library's steady clock is CLOCK_MONOTONIC, and a wait on it
// is one absolute timer in the kernel (pthread_cond_clockwait), which a
// stop can wake. It is set a margin early, what the thread's recent wakes
// took; the last microseconds are looked at on the clock with the lock
// released, never longer than MAX_SPIN_US a wait.
void PosixWaitUntil(void*, std::uint64_t deadlineUs, std::condition_variable& wake,
                    std::unique_lock<std::mutex>& lock) {
    std::uint64_t now = PosixNowUs(nullptr);
    if (now >= deadlineUs) return;
    // The wait is on the system's clock, which runs on while the process
    // is stopped.
    const std::uint64_t offset = stoppedFor.load();
    NoteAwake(now + offset, now + offset);
    if (deadlineUs - now > lateness.marginUs) {
        std::uint64_t early = deadlineUs - lateness.marginUs;
        std::cv_status woke =
            wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(early + offset)));
        // Woken before it was due, the thread cannot tell whether the
        // process was stopped meanwhile: another one's wake will.
        if (woke == std::cv_status::timeout) {
            const std::uint64_t at = MonotonicUs();
            NoteAwake(at, early + offset);
            lateness.Woke(at > early + offset ? at - early - offset : 0);
        }
        return;  // the engine looks again: a stop may have come
    }
    lock.unlock();
    while (PosixNowUs(nullptr) < deadlineUs) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    NoteAwake(MonotonicUs(), deadlineUs + offset);
    lock.lock();
}

void PrepareStreamThread(void*) {
    lateness = WakeLateness{};
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = STREAM_THREAD_PRIORITY;
    // Refused without the privilege (RLIMIT_RTPRIO); the slack alone helps then.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

StreamClock PosixStreamClock() { return {nullptr, PosixNowUs, PosixWaitUntil, PrepareStreamThread, PosixStoppedUs}; }

std::uint64_t StreamClockNowUs() { return PosixNowUs(nullptr); }

bool NoteStreamClockAwake(std::uint64_t dueUs) {
    const std::uint64_t before = stoppedFor.load();
    NoteAwake(MonotonicUs(), dueUs + before);
    return stoppedFor.load() != before;
}

bool StreamThreadIsRealtime() {
    int policy = 0;
    sched_param param{};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR);
}
