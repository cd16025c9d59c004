#include "calendar_step.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<long long> *shared_offset() {
    static std::atomic<long long> *offset = [] {
        void *m = mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        static std::atomic<long long> fallback{0};
        return m == MAP_FAILED ? &fallback : new (m) std::atomic<long long>(0);
    }();
    return offset;
}

// Made before main, so every process forked later shares it.
[[maybe_unused]] const auto *const g_made = shared_offset();

bool is_calendar(clockid_t clk) {
    return clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE || clk == CLOCK_TAI ||
           clk == CLOCK_REALTIME_ALARM;
}

// The kernel's clock, bypassing the C library's entry (which is this file's).
int kernel_clock(clockid_t clk, timespec *ts) {
    return static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
}

} // namespace

namespace kivtest {

void calendar_step(long long seconds) {
    shared_offset()->fetch_add(seconds);
}

void calendar_reset() {
    shared_offset()->store(0);
}

} // namespace kivtest

extern "C" int clock_gettime(clockid_t clk, struct timespec *ts) __THROW {
    int r = kernel_clock(clk, ts);
    if (r == 0 && is_calendar(clk))
        ts->tv_sec += static_cast<time_t>(shared_offset()->load());
    return r;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz) __THROW {
    (void)tz;
    timespec ts{};
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    return r;
}

extern "C" time_t time(time_t *out) __THROW {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return static_cast<time_t>(-1);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
