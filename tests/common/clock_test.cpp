// The clock seam: the time-out arithmetic every wait relies on, and the
// kernel wait's promise that a signal does not cut a wait short.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>

#include "common/clock.h"
#include "fake_clock.h"

namespace {

TEST(Clock, MillisecondsUntilADeadline) {
    kivtest::FakeClock fake;
    const int64_t now = kivtest::FakeClock::now_us;
    struct Case {
        int64_t deadline;
        int want;
    } cases[] = {
        {now - 5, 0},           // passed
        {now, 0},               // due
        {now + 1, 1},           // a microsecond left still waits a millisecond
        {now + 1000, 1},        //
        {now + 1001, 2},        // rounded up, never down
        {KIV_NO_DEADLINE, -1},  // no limit
        {now + (int64_t(1) << 50), INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv_ms_until(c.deadline), c.want) << c.deadline - now;
    EXPECT_EQ(kiv_deadline_after_ms(-1), KIV_NO_DEADLINE);
    EXPECT_EQ(kiv_deadline_after_ms(250), now + 250000);
    EXPECT_LT(kiv_deadline_after_ms(INT64_MAX / 2), KIV_NO_DEADLINE); // saturates, stays a deadline
}

TEST(Clock, FakeWaitJumpsToTheDeadlineUnlessSomethingIsReady) {
    kivtest::FakeClock fake;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int64_t start = kiv_now_us();
    EXPECT_EQ(kiv_wait_fd(p[0], POLLIN, start + 60000000), 0);
    EXPECT_EQ(kiv_now_us(), start + 60000000);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(kiv_wait_fd(p[0], POLLIN, KIV_NO_DEADLINE), 1);
    EXPECT_EQ(kiv_now_us(), start + 60000000);
    close(p[0]);
    close(p[1]);
}

void on_alarm(int) {}

// A SIGCHLD or a timer in the middle of a wait must not end it early: the
// callers' limits would then be shorter than they say.
TEST(Clock, KernelWaitOutlastsASignal) {
    kiv_clock_reset();
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm; // no SA_RESTART: poll returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval every = {{0, 10000}, {0, 10000}}, off = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int64_t start = kiv_now_us();
    int r = kiv_wait_fd(p[0], POLLIN, start + 100000);
    const int64_t took = kiv_now_us() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_GE(took, 100000);
    close(p[0]);
    close(p[1]);
}

// A loop whose signal handler leaves it work (a stop request) has to see
// the signal at once; a replaced clock's wait is the replacement's.
TEST(Clock, WaitOrSignalEndsAtASignal) {
    kiv_clock_reset();
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval once = {{0, 0}, {0, 20000}}, off = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pollfd fd = {p[0], POLLIN, 0};
    const int64_t start = kiv_now_us();
    int r = kiv_wait_or_signal(&fd, 1, start + 2000000);
    int err = errno;
    const int64_t took = kiv_now_us() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_LT(took, 1000000);
    {
        kivtest::FakeClock fake;
        const int64_t now = kiv_now_us();
        EXPECT_EQ(kiv_wait_or_signal(&fd, 1, now + 5000000), 0);
        EXPECT_EQ(kiv_now_us(), now + 5000000);
    }
    close(p[0]);
    close(p[1]);
}

} // namespace
