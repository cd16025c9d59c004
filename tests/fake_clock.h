// A fake monotonic clock for kiv_clock: time moves only when code waits,
// and a wait with nothing ready jumps straight to its deadline, so a state
// machine's limits of seconds or minutes run in microseconds of real time.
// Descriptors are still polled (without blocking), so real sockets and
// pipes can be mixed with fake time.
#pragma once

#include <errno.h>
#include <poll.h>

#include "common/clock.h"

namespace kivtest {

struct FakeClock {
    static inline int64_t now_us = 1000000;
    static inline int64_t wall = 1700000000;
    // Waits that found nothing ready and no deadline: a test that would
    // hang for ever fails instead.
    static inline int endless_waits = 0;

    static int64_t mono() { return now_us; }
    static int64_t wall_s() { return wall + now_us / 1000000; }
    static int wait(pollfd *fds, unsigned nfds, int64_t deadline_us) {
        int r = nfds ? poll(fds, nfds, 0) : 0;
        if (r != 0)
            return r;
        if (deadline_us == KIV_NO_DEADLINE) {
            ++endless_waits;
            errno = EDEADLK;
            return -1;
        }
        if (deadline_us > now_us)
            now_us = deadline_us;
        return 0;
    }

    FakeClock() {
        now_us = 1000000;
        endless_waits = 0;
        kiv_clock = {mono, wall_s, wait};
    }
    ~FakeClock() { kiv_clock_reset(); }
    static void advance_ms(int64_t ms) { now_us += ms * 1000; }
};

} // namespace kivtest
