// The transport's own clock in production: a view of the agent's clock, so
// a fake put there drives the whole engine; and its wait, which a signal
// ends (the next round carries out a stop request) and which takes a
// pending socket error instead of spinning on it.
#include "fake_clock.h"
#include "harness.h"

#include <chrono>
#include <csignal>
#include <sys/time.h>

namespace {

using tcpou_test::udp_on;

// A peer that never answers: the open time-out runs out on the agent's
// fake clock, with the SYN retransmitted on the way, in no real time.
TEST(TransportClock, RunsOnTheAgentsClock) {
    kivtest::FakeClock fake;
    tcpou_test::reset_engine_globals();
    tcpou_clock_reset();
    sockaddr_in eaddr{}, paddr{};
    int efd = udp_on(INADDR_LOOPBACK, &eaddr);
    int pfd = udp_on(INADDR_LOOPBACK, &paddr);
    ASSERT_GE(efd, 0);
    ASSERT_GE(pfd, 0);
    sockaddr_in local{};
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(tcpou_init(efd, &local), 0);
    TcpouSocket *s = tcpou_open(&paddr);
    ASSERT_NE(s, nullptr);
    int t = 10000;
    tcpou_ioctl(s, TCPOU_OPT_OPEN_TIMEOUT, &t);
    sockaddr_in to = paddr;
    to.sin_port = htons(65433);
    const int64_t start = kiv_now_us();
    const auto real_start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcpou_connect(s, &to, sizeof to), -1);
    const int64_t took = kiv_now_us() - start;
    EXPECT_GE(took, 10000000);
    EXPECT_LT(took, 11000000);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
    int syns = 0;
    pollfd p{pfd, POLLIN, 0};
    uint8_t d[2048];
    while (poll(&p, 1, 0) == 1) {
        ssize_t n = recv(pfd, d, sizeof d, 0);
        tcpou::Segment seg;
        if (n > 0 &&
            tcpou::parse_segment(tcpou::Bytes(d, static_cast<size_t>(n)), seg) ==
                tcpou::WireError::none &&
            seg.flags == TCP_FLAG_SYN)
            ++syns;
    }
    EXPECT_GE(syns, 2);
    tcpou_close(s);
    tcp_shutdown();
    tcpou_test::reset_engine_globals();
    tcpou_udp_fd = -1;
    close(efd);
    close(pfd);
}

void on_alarm(int) {}

TEST(TransportClock, WaitEndsAtASignalAndTakesAPendingError) {
    tcpou_clock_reset();
    kiv_clock_reset();
    // A signal: 0 at once, not at the end of the 2 s.
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        struct sigaction sa = {}, old = {};
        sa.sa_handler = on_alarm; // no SA_RESTART
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
        itimerval once = {{0, 0}, {0, 20000}}, off = {};
        ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
        const int64_t start = kiv_now_us();
        EXPECT_EQ(tcpou_clock.wait_input(p[0], -1, 2000), 0);
        EXPECT_LT(kiv_now_us() - start, 1000000);
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
        // The wake-up descriptor ends a wait like the link's own.
        ASSERT_EQ(write(p[1], "w", 1), 1);
        int q[2];
        ASSERT_EQ(pipe(q), 0);
        EXPECT_GT(tcpou_clock.wait_input(q[0], p[0], 2000), 0);
        for (int fd : {p[0], p[1], q[0], q[1]})
            close(fd);
    }
    // A refused datagram leaves an error on the socket: the wait reports
    // it once and takes it, so the next wait blocks again.
    {
        sockaddr_in gone{};
        int closed = udp_on(INADDR_LOOPBACK, &gone);
        close(closed);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&gone), sizeof gone), 0);
        ASSERT_EQ(send(fd, "x", 1, 0), 1);
        EXPECT_GT(tcpou_clock.wait_input(fd, -1, 2000), 0);
        int err = -1;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        EXPECT_EQ(err, 0);
        const int64_t start = kiv_now_us();
        EXPECT_EQ(tcpou_clock.wait_input(fd, -1, 50), 0);
        EXPECT_GE(kiv_now_us() - start, 50000);
        close(fd);
    }
}

} // namespace
