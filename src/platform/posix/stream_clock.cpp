#include "platform/posix/stream_clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <chrono>
#include <ctime>

namespace {

std::uint64_t PosixNowUs(void*) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The standard library's steady clock is CLOCK_MONOTONIC, and a wait on it
// is one absolute timer in the kernel (pthread_cond_clockwait): as exact
// as the thread's timer slack lets it be, and a stop can still wake it.
void PosixWaitUntil(void*, std::uint64_t deadlineUs, std::condition_variable& wake,
                    std::unique_lock<std::mutex>& lock) {
    wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(deadlineUs)));
}

void PrepareStreamThread(void*) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = STREAM_THREAD_PRIORITY;
    // Refused without the privilege (RLIMIT_RTPRIO); the slack alone helps then.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

StreamClock PosixStreamClock() { return {nullptr, PosixNowUs, PosixWaitUntil, PrepareStreamThread}; }

bool StreamThreadIsRealtime() {
    int policy = 0;
    sched_param param{};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR);
}
