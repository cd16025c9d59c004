// A wait for longer than poll's longest time-out (INT_MAX ms, some 24
// days) goes on to its deadline. Nobody waits weeks for the kernel here:
// this program answers poll itself, and a fake monotonic reading moves on
// by each time-out as the kernel's would.
#include <gtest/gtest.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "common/clock.h"

namespace {

bool g_answer = false; // poll is answered here, in no time
int64_t g_mono = 0;
int g_polls = 0;

int64_t fake_mono() {
    return g_mono;
}

} // namespace

extern "C" int poll(struct pollfd *fds, nfds_t nfds, int ms) {
    if (g_answer) {
        ++g_polls;
        g_mono += static_cast<int64_t>(ms) * 1000;
        return 0;
    }
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    return ppoll(fds, nfds, ms < 0 ? nullptr : &ts, nullptr);
}

namespace {

TEST(ClockLongWait, OutlastsPollsLongestTimeOut) {
    kiv_clock_reset();
    kiv_clock.mono_us = fake_mono; // the kernel's wait on a fake reading
    g_mono = 1000000;
    g_polls = 0;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int64_t deadline = g_mono + int64_t(30) * 24 * 3600 * 1000000; // 30 days
    g_answer = true;
    int r = kiv_wait_fd(p[0], POLLIN, deadline);
    g_answer = false;
    kiv_clock_reset();
    EXPECT_EQ(r, 0);
    EXPECT_GE(g_mono, deadline) << "ended " << (deadline - g_mono) / 1000000 << " s early";
    EXPECT_EQ(g_polls, 2);
    close(p[0]);
    close(p[1]);
}

} // namespace
