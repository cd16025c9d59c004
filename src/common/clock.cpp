#include "common/clock.h"

#include <errno.h>
#include <limits.h>
#include <time.h>

namespace {

int64_t kernel_mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t kernel_wall_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// poll takes milliseconds and wakes on signals: both are hidden here, so
// that no caller writes the deadline loop out again.
int kernel_wait(pollfd *fds, unsigned nfds, int64_t deadline_us) {
    for (;;) {
        int ms = kiv_ms_until(deadline_us);
        int r = poll(fds, nfds, ms);
        if (r > 0 || (r < 0 && errno != EINTR))
            return r;
        // poll's longest time-out (some 24 days) is not yet a deadline
        // further away.
        if (ms == 0 || (r == 0 && ms != INT_MAX))
            return 0;
    }
}

constexpr KivClock kKernel = {kernel_mono_us, kernel_wall_s, kernel_wait};

} // namespace

extern "C" {

KivClock kiv_clock = kKernel;

void kiv_clock_reset(void) {
    kiv_clock = kKernel;
}

int64_t kiv_now_us(void) {
    return kiv_clock.mono_us();
}

int64_t kiv_now_ms(void) {
    return kiv_clock.mono_us() / 1000;
}

int64_t kiv_deadline_after_ms(int64_t ms) {
    if (ms < 0)
        return KIV_NO_DEADLINE;
    int64_t now = kiv_clock.mono_us();
    return ms > (KIV_NO_DEADLINE - now) / 1000 ? KIV_NO_DEADLINE - 1 : now + ms * 1000;
}

int kiv_ms_until(int64_t deadline_us) {
    if (deadline_us == KIV_NO_DEADLINE)
        return -1;
    int64_t left = deadline_us - kiv_clock.mono_us();
    if (left <= 0)
        return 0;
    int64_t ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int kiv_wait(pollfd *fds, unsigned nfds, int64_t deadline_us) {
    return kiv_clock.wait(fds, nfds, deadline_us);
}

int kiv_wait_fd(int fd, short events, int64_t deadline_us) {
    pollfd p = {fd, events, 0};
    return kiv_clock.wait(&p, 1, deadline_us);
}

int kiv_wait_or_signal(pollfd *fds, unsigned nfds, int64_t deadline_us) {
    // Only the kernel's wait can be cut short by a signal; a replaced
    // clock's wait is taken as it is.
    if (kiv_clock.wait != kernel_wait)
        return kiv_clock.wait(fds, nfds, deadline_us);
    return poll(fds, nfds, kiv_ms_until(deadline_us));
}

void kiv_sleep_until(int64_t deadline_us) {
    kiv_clock.wait(nullptr, 0, deadline_us);
}

void kiv_sleep_ms(int64_t ms) {
    kiv_sleep_until(kiv_deadline_after_ms(ms < 0 ? 0 : ms));
}

} // extern "C"
