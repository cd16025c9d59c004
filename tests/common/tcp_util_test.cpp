#include "common/tcp_util.h"
#include "fake_clock.h"
#include "tunnel/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <vector>

using namespace kivtest;

namespace {

std::string pattern_bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + static_cast<size_t>(seed));
    return s;
}

struct Pair {
    int a, b; // a: the side under test, b: the peer
    explicit Pair(bool tcp = false) {
        auto p = tcp ? tcp_pair() : unix_pair();
        a = p.first;
        b = p.second;
    }
    ~Pair() {
        close(a);
        if (b >= 0)
            close(b);
    }
    void close_peer() {
        close(b);
        b = -1;
    }
};

TEST(TcpSend, RefusesEmptyAndNullAndSendsEverything) {
    Pair p;
    char c = 'x';
    EXPECT_EQ(ZEP_tcp_send(p.a, &c, 0), -1);
    EXPECT_EQ(ZEP_tcp_send(p.a, &c, -3), -1);
    EXPECT_EQ(ZEP_tcp_send(p.a, nullptr, 1), -1);

    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] { got = read_n(p.b, big.size(), 10000); });
    EXPECT_EQ(ZEP_tcp_send(p.a, big.data(), static_cast<int>(big.size())),
              static_cast<int>(big.size()));
    reader.join();
    EXPECT_TRUE(got == big);
}

TEST(TcpSend, VanishedPeerIsAnErrorNotASignal) {
    // Default disposition: a SIGPIPE would end this test process.
    signal(SIGPIPE, SIG_DFL);
    DiagCapture diag;
    Pair p(true);
    p.close_peer();
    std::string data(4096, 'a');
    int r = 0;
    for (int i = 0; i < 50 && r >= 0; ++i) {
        r = ZEP_tcp_send(p.a, data.data(), static_cast<int>(data.size()));
        sleep_ms(2);
    }
    EXPECT_LT(r, 0);
    EXPECT_TRUE(diag.has("ZEP_tcp_send: ")) << diag.text();
    EXPECT_TRUE(diag.has("('tcp_util':15)\n")) << diag.text();

    // The two-part send behaves the same.
    int sent = -1;
    EXPECT_LT(ZEP_tcp_sendv(p.a, "hd", 2, data.data(), 10, &sent), 0);
    EXPECT_EQ(sent, 0);
}

TEST(TcpSendv, SendsHeadAndBodyInOrder) {
    Pair p;
    int sent = 0;
    EXPECT_EQ(ZEP_tcp_sendv(p.a, "head:", 5, "body", 4, &sent), 9);
    EXPECT_EQ(sent, 9);
    EXPECT_EQ(ZEP_tcp_sendv(p.a, "only", 4, nullptr, 0, &sent), 4);
    EXPECT_EQ(read_n(p.b, 13, 1000), "head:bodyonly");
    EXPECT_EQ(ZEP_tcp_sendv(p.a, nullptr, 3, nullptr, 0, &sent), -1);
}

TEST(TcpSendiov, ManyPartsSurviveShortSends) {
    // More parts than one sendmsg takes, empty ones among them, into a
    // small buffer drained slowly, while a timer signal keeps interrupting
    // the sends so that they end part-way through parts.
    Pair p;
    int small = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<std::string> parts;
    std::string expect;
    for (int i = 0; i < 150; ++i) {
        parts.push_back(i % 10 == 3 ? std::string()
                                    : pattern_bytes(static_cast<size_t>(i * 131 % 3000), i));
        expect += parts.back();
    }
    std::vector<iovec> iov;
    for (auto &s : parts)
        iov.push_back({s.data(), s.size()});
    std::string got;
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old); // the reader thread never takes it
    std::thread reader([&] {
        char buf[700];
        while (got.size() < expect.size()) {
            ssize_t n = recv(p.b, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            sleep_ms(1);
        }
    });
    struct sigaction sa {
    }, oldsa{};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &oldsa); // no SA_RESTART: sends return early
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    itimerval every{{0, 1500}, {0, 1500}}, off{};
    setitimer(ITIMER_REAL, &every, nullptr);
    long long sent = 0;
    int r = ZEP_tcp_sendiov(p.a, iov.data(), static_cast<int>(iov.size()), &sent);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldsa, nullptr);
    EXPECT_EQ(r, static_cast<int>(expect.size()));
    reader.join();
    EXPECT_EQ(sent, static_cast<long long>(expect.size()));
    EXPECT_TRUE(got == expect);
}

TEST(TcpRecv, ReturnsOneNotTheCount) {
    Pair p;
    send_all(p.b, "hello");
    char buf[8] = {};
    int count = -5;
    EXPECT_EQ(ZEP_tcp_recv(p.a, buf, 5, &count), 1);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(TcpRecv, PeerClosingFirstGivesZeroWithWhatArrived) {
    Pair p;
    send_all(p.b, "abc");
    p.close_peer();
    char buf[8];
    int count = -5;
    EXPECT_EQ(ZEP_tcp_recv(p.a, buf, 8, &count), 0);
    EXPECT_EQ(count, 3);
}

TEST(TcpRecv, RefusalsLeaveTheCountAlone) {
    Pair p;
    char buf[4];
    int count = 42;
    EXPECT_EQ(ZEP_tcp_recv(p.a, buf, 0, &count), -1);
    EXPECT_EQ(ZEP_tcp_recv(p.a, nullptr, 4, &count), -1);
    EXPECT_EQ(count, 42);
}

TEST(TcpRecvTimeout, RefusalsLeaveTheCountAlone) {
    Pair p;
    char buf[4];
    struct Case {
        void *buf;
        int len, msec;
    } cases[] = {{buf, 0, 0}, {buf, -1, 0}, {nullptr, 4, 0}, {buf, 4, 1000}};
    for (const Case &c : cases) {
        int count = 42;
        EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, c.buf, c.len, 0, c.msec, &count), -1);
        EXPECT_EQ(count, 42) << c.len << " " << c.msec;
    }
}

TEST(TcpRecvTimeout, ShortDataWaitsOutTheBudgetButClosingEndsAtOnce) {
    FakeClock fake;
    for (bool closing : {false, true}) {
        Pair p(true);
        send_all(p.b, std::string(60, 'z'));
        if (closing)
            p.close_peer();
        char buf[100];
        int count = 0;
        const int64_t t0 = kiv_now_us();
        EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, buf, 100, 0, 300, &count), 0);
        EXPECT_EQ(kiv_now_us() - t0, closing ? 0 : 300000);
        EXPECT_EQ(count, 60);
    }
}

TEST(TcpRecvTimeout, ZeroBudgetTakesOnlyWhatIsQueued) {
    Pair p;
    char buf[8];
    int count = -1;
    EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, buf, 4, 0, 0, &count), 0);
    EXPECT_EQ(count, 0);
    send_all(p.b, "wxyz");
    EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, buf, 4, 0, 0, &count), 4);
    EXPECT_EQ(count, 4);
}

TEST(TcpRecvTimeout, OneBudgetSpansTheWholeCall) {
    // A byte every 50 ms for well over the budget: the call still ends when
    // the one 400-ms budget is spent, not after the last byte.
    Pair p;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 30 && !stop; ++i) {
            send_all(p.b, "t");
            sleep_ms(50);
        }
    });
    char buf[100];
    int count = 0;
    long long t0 = now_ms();
    EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, buf, 100, 0, 400, &count), 0);
    long long took = now_ms() - t0;
    stop = true;
    trickle.join();
    EXPECT_GE(took, 390);
    EXPECT_LT(took, 800);
    EXPECT_GE(count, 5);
    EXPECT_LT(count, 100);
}

TEST(TcpRecvSome, TakesWhatIsQueuedOrWaits) {
    Pair p;
    char buf[16];
    EXPECT_EQ(ZEP_tcp_recv_some(p.a, buf, sizeof buf, 50), 0); // nothing in time
    send_all(p.b, "abcdef");
    EXPECT_EQ(ZEP_tcp_recv_some(p.a, buf, 4, 50), 4);
    EXPECT_EQ(ZEP_tcp_recv_some(p.a, buf, sizeof buf, 50), 2);
    p.close_peer();
    EXPECT_EQ(ZEP_tcp_recv_some(p.a, buf, sizeof buf, 1000), 0);
    EXPECT_EQ(ZEP_tcp_recv_some(p.a, buf, 0, 0), -1);
}

// Each case feeds `input`, optionally closes the peer, then calls readline
// repeatedly with maxsize and 0 seconds; `expect` lists the lines returned
// until a call returns 0.
TEST(Readline, Table) {
    struct Case {
        std::string input;
        int maxsize;
        bool closePeer;
        std::vector<std::string> expect;
    } cases[] = {
        {"AB\r\n", 255, false, {"AB\r\n"}},
        {"\r\n", 255, false, {"\r\n"}},
        {"ABCDEFG\n", 5, false, {"ABCD", "EFG\n"}},
        {"", 255, false, {}},
        {"AB", 255, false, {"AB"}},
        {"AB", 255, true, {"AB"}},
        {"one\ntwo\r\nthree", 255, true, {"one\n", "two\r\n", "three"}},
        {"x\n", 2, false, {"x", "\n"}},
        {std::string(300, 'L') + "\n",
         255,
         false,
         {std::string(254, 'L'), std::string(46, 'L') + "\n"}},
    };
    for (const Case &c : cases) {
        Pair p;
        send_all(p.b, c.input);
        if (c.closePeer)
            p.close_peer();
        std::vector<std::string> got;
        char buf[512];
        for (int i = 0; i < 10; ++i) {
            memset(buf, 0x55, sizeof buf);
            int n = readline(p.a, buf, c.maxsize, 0);
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                break;
            }
            EXPECT_EQ(buf[n], '\0');
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, c.expect) << "input: " << c.input;
    }
}

TEST(Readline, LeavesTheBytesAfterTheLineQueued) {
    Pair p;
    send_all(p.b, "KivDataLen: 3\r\n\r\nabc");
    char buf[256];
    EXPECT_EQ(readline(p.a, buf, 255, 0), 15);
    EXPECT_EQ(readline(p.a, buf, 255, 0), 2);
    EXPECT_EQ(read_n(p.a, 3, 500), "abc");
}

TEST(Readline, WaitsForEachFurtherByte) {
    Pair p;
    std::thread later([&] {
        send_all(p.b, "AB");
        sleep_ms(150);
        send_all(p.b, "C\n");
    });
    char buf[64];
    EXPECT_EQ(readline_wait(p.a, buf, 64, 1000, 1000), 4);
    EXPECT_STREQ(buf, "ABC\n");
    later.join();

    // First byte must be queued already; a late rest is waited for.
    Pair q;
    char b2[64];
    EXPECT_EQ(readline_wait(q.a, b2, 64, 0, 1000), 0);
    send_all(q.b, "X");
    long long t0 = now_ms();
    EXPECT_EQ(readline_wait(q.a, b2, 64, 0, 100), 1); // rest never comes
    EXPECT_GE(now_ms() - t0, 95);
}

TEST(Readline, FailedReadGivesMinusOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // not a socket: every receive fails
    write(fds[1], "ab\n", 3);
    DiagCapture diag;
    char buf[16];
    EXPECT_EQ(readline(fds[0], buf, 16, 0), -1);
    EXPECT_TRUE(diag.has("ZEP_tcp_recv_timeout: ")) << diag.text();
    close(fds[0]);
    close(fds[1]);
}

TEST(TcpRecvTimeout, DescriptorNotOpenFailsLikeItsWaitWithoutAMessage) {
    DiagCapture diag;
    int dead = dup(0);
    close(dead);
    char buf[16];
    int count = 42;
    EXPECT_EQ(ZEP_tcp_recv_timeout(dead, buf, 4, 0, 0, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZEP_tcp_recv_timeout(dead, buf, 4, 1, 0, &count), -1);
    EXPECT_EQ(readline(dead, buf, 16, 0), -1);
    EXPECT_EQ(readline(dead, buf, 16, 1), -1);
    EXPECT_EQ(diag.text(), "");
}

TEST(Connect, ConnectsANewSocket) {
    int port = 0;
    int l = listen_loopback(&port);
    int fd = ZEP_tcp_connect_nonblock(0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), 3);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // left as socket() made it
    int a = accept(l, nullptr, nullptr);
    EXPECT_GE(a, 0);
    close(a);
    close(fd);
    close(l);
}

TEST(Connect, RefusedClosesWhatItCreated) {
    ClosedPort closed;
    DiagCapture diag;
    int before = count_open_fds();
    EXPECT_EQ(
        ZEP_tcp_connect_nonblock(0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(closed.port), 3),
        -1);
    EXPECT_EQ(count_open_fds(), before);
    std::string t = diag.text();
    EXPECT_TRUE(t.find("Error: connect failed! ((error != 0) ('tcp_util':219)\n") !=
                    std::string::npos ||
                t.find("('tcp_util':186)\n") != std::string::npos)
        << t;
}

TEST(Connect, PassedDescriptorStaysOpenWithItsFlags) {
    ClosedPort closed;
    DiagCapture diag;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(
        ZEP_tcp_connect_nonblock(fd, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(closed.port), 3),
        -1);
    EXPECT_EQ(fcntl(fd, F_GETFL), flags); // still open, flags as before
    close(fd);
    EXPECT_EQ(ZEP_tcp_connect_nonblock(-1, htonl(INADDR_LOOPBACK), 1, 1), -1);
}

// A listener whose accept queue is full: it drops further SYNs, so a
// connect to it stays pending.
struct FullListener {
    int port = 0;
    int l = -1;
    std::vector<int> fill;
    FullListener() {
        l = listen_loopback(&port, 0);
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fill.push_back(c);
        }
        sleep_ms(50);
    }
    ~FullListener() {
        for (int c : fill)
            close(c);
        close(l);
    }
};

TEST(Connect, TimeOutGivesZeroAndClosesTheSocket) {
    FullListener full;
    const int port = full.port;
    DiagCapture diag;
    int before = count_open_fds();
    long long t0 = now_ms();
    int r = ZEP_tcp_connect_nonblock(0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), 1);
    long long took = now_ms() - t0;
    EXPECT_EQ(r, 0);
    EXPECT_GE(took, 950);
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_TRUE(diag.has("Error: connect failed!  TIMEOUT!! ('tcp_util':196)\n")) << diag.text();
}

TEST(NegativeTimeLimits, FailAsTheirWaitsWould) {
    Pair p;
    send_all(p.b, "queued\n");
    char buf[16];
    int count = 42;
    EXPECT_EQ(ZEP_tcp_recv_timeout(p.a, buf, 4, -1, 0, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(readline(p.a, buf, 16, -1), -1);
    EXPECT_EQ(readline(p.a, buf, 16, 0), 7); // nothing was taken

    // Connect: pending on a full listener.
    FullListener full;
    const int port = full.port;
    DiagCapture diag;
    int before = count_open_fds();
    EXPECT_EQ(ZEP_tcp_connect_nonblock(0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), -1),
              -1);
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_TRUE(diag.has("Error: connect failed!  select() failed. ('tcp_util':202)\n"))
        << diag.text();
}

TEST(SockDataAvailable, ReportsQueuedDataEndOfStreamAndBadDescriptors) {
    Pair p;
    EXPECT_EQ(sockDataAvailable(p.a), 0);
    send_all(p.b, "x");
    EXPECT_EQ(sockDataAvailable(p.a), 1);
    char c;
    recv(p.a, &c, 1, 0);
    p.close_peer();
    EXPECT_EQ(sockDataAvailable(p.a), 1); // end of stream is readable
    int dead = dup(p.a);
    close(dead);
    EXPECT_EQ(sockDataAvailable(dead), -1);
    EXPECT_EQ(sockDataAvailable(-1), -1);
}

TEST(SockDataAvailable, DescriptorsAbove1024Work) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 2100)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = rl;
    raised.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 2100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Pair p;
    int high = dup2(p.a, 2000);
    ASSERT_EQ(high, 2000);
    EXPECT_EQ(sockDataAvailable(high), 0);
    send_all(p.b, "line\nrest");
    EXPECT_EQ(sockDataAvailable(high), 1);
    char buf[16];
    EXPECT_EQ(readline(high, buf, 16, 1), 5);
    int count = 0;
    EXPECT_EQ(ZEP_tcp_recv_timeout(high, buf, 4, 0, 100, &count), 4);
    close(high);
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(CheckSocketStatus, PendingErrorIsReportedOnce) {
    ClosedPort closed;
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(closed.port));
    ASSERT_EQ(connect(u, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(checkSocketStatus(u), 0);
    send(u, "x", 1, 0); // answered by port unreachable: connection refused
    sleep_ms(50);
    EXPECT_EQ(checkSocketStatus(u), -1);
    EXPECT_EQ(checkSocketStatus(u), 0);
    close(u);
    EXPECT_EQ(checkSocketStatus(u), -1); // query fails
}

TEST(SetSockTimeout, SetsBothAndReportsFailures) {
    Pair p;
    setSockTimeout(p.a, 7, 9);
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 7);
    getsockopt(p.a, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 9);

    DiagCapture diag;
    setSockTimeout(-1, 1, 1);
    EXPECT_TRUE(diag.has("setsockopt SO_RCVTIMEO: ")) << diag.text();
    EXPECT_TRUE(diag.has("setsockopt SO_SNDTIMEO: ")) << diag.text();
}

} // namespace
