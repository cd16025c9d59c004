// The one seam through which the agent reads the time and waits.
//
// Every duration and deadline is on the monotonic clock, in microseconds:
// a calendar step (NTP setting the clock of a camera that booted in 1970,
// an operator's correction) must neither fire every limit at once nor hold
// one open for as long as the step. The calendar is read only where the
// calendar itself is the point (a time of day in a diagnostic, a seed).
//
// Production reads the kernel's clocks and blocks in poll(2). A test puts
// a fake clock into kiv_clock whose wait advances simulated time, so state
// machines that take `now` and return their next deadline run
// synchronously. The subsystems' own clocks (the transport's, the
// rendezvous stage's, the tunnel's and the session's timing records) read
// this one unless a test replaces them.
#pragma once

#include <poll.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A deadline that never comes: wait without a limit.
#define KIV_NO_DEADLINE INT64_MAX

struct KivClock {
    // Microseconds on the monotonic clock.
    int64_t (*mono_us)(void);
    // Seconds of the calendar (the Unix epoch).
    int64_t (*wall_s)(void);
    // Blocks until one of fds is ready or the monotonic clock reaches
    // deadline_us (KIV_NO_DEADLINE: no limit). A signal does not end the
    // wait early: it goes on for the time left. nfds 0 is a plain sleep.
    // Returns poll's result: >0 ready (revents set), 0 the deadline passed,
    // -1 an error (errno set).
    int (*wait)(struct pollfd *fds, unsigned nfds, int64_t deadline_us);
};

extern struct KivClock kiv_clock;

// Puts the kernel's clocks back into kiv_clock.
void kiv_clock_reset(void);

// Views of kiv_clock.
int64_t kiv_now_us(void);
int64_t kiv_now_ms(void);
// now + ms; a negative ms gives KIV_NO_DEADLINE.
int64_t kiv_deadline_after_ms(int64_t ms);
// Milliseconds from now to deadline_us, for an API that takes a time-out:
// 0 once it has passed, rounded up (a wait that ends before its deadline
// would come back for a second, empty wait), -1 for KIV_NO_DEADLINE, at
// most INT32_MAX.
int kiv_ms_until(int64_t deadline_us);
int kiv_wait(struct pollfd *fds, unsigned nfds, int64_t deadline_us);
// One descriptor: >0 when one of events (or an error or hang-up) is
// pending, 0 at the deadline, -1 on error.
int kiv_wait_fd(int fd, short events, int64_t deadline_us);
// As kiv_wait, except that a signal ends the wait (-1, errno EINTR): for a
// loop that must look at what its signal handlers left it before it waits
// on.
int kiv_wait_or_signal(struct pollfd *fds, unsigned nfds, int64_t deadline_us);
void kiv_sleep_until(int64_t deadline_us);
void kiv_sleep_ms(int64_t ms);

#ifdef __cplusplus
}
#endif
