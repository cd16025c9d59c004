// The registration waits, keep-alives and the registration deadline on a
// scripted clock: minutes of the agent's life in milliseconds of the test.
#include "cloud/scripted_cloud.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/punch.h"
#include "rendezvous/registration.h"
#include "rendezvous/stage2.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kivlab::UdpPeer;

namespace {

// Time moves only when the code under test waits or sleeps; a wait first
// glances (2 ms of real time) at the socket for datagrams already sent.
struct FakeClock {
    static inline long long now_ms = 0;
    static inline int report_fd = -1; // each wait that ran out is written here

    static void now(struct timeval *tv) {
        tv->tv_sec = static_cast<time_t>(now_ms / 1000);
        tv->tv_usec = static_cast<suseconds_t>(now_ms % 1000 * 1000);
    }
    static void sleep_ms(int ms) { now_ms += ms > 0 ? ms : 0; }
    static int wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 2);
        if (r != 0)
            return r;
        if (report_fd >= 0)
            (void)!write(report_fd, &ms, sizeof ms);
        now_ms += ms;
        return 0;
    }
    explicit FakeClock(long long start_ms) {
        now_ms = start_ms;
        rendezvous_clock = {now, sleep_ms, wait_readable};
    }
    ~FakeClock() { rendezvous_clock_reset(); }
};

// Far from zero, so that nothing relies on a clock that starts small.
constexpr long long kStart = 4000000000LL;

int loopback_socket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = kivlab::make_addr("127.0.0.1", 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof reg_local;
    getsockname(s, reinterpret_cast<sockaddr *>(&reg_local), &len);
    return s;
}

bool is_keepalive(const kivlab::Datagram &d) {
    return d.raw == std::string("\x22\x16\x45\x80", 4);
}

class ClockTest : public ::testing::Test {
  protected:
    kivlab::ScriptedCloud cloud;
    void SetUp() override {
        ASSERT_TRUE(cloud.ok());
        kiv_globals_reset();
        strcpy(ID, "CAM1");
        strcpy(kaip, cloud.ip().c_str());
        reg_mst = cloud.addr();
        reg_sock = loopback_socket();
        ASSERT_GE(reg_sock, 0);
    }
    void TearDown() override {
        close(reg_sock);
        rendezvous_clock_reset();
    }
};

TEST_F(ClockTest, RegistrationGivesUpAfterThreeWaitsOfTenSeconds) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        FakeClock clock(kStart);
        FakeClock::report_fd = p[1];
        do_register("0000");
        _exit(99); // never reached: do_register ends the process
    }
    close(p[1]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    int registrations = 0;
    while (cloud.receive_code(CODE_REGISTER, 100))
        ++registrations;
    std::vector<int> waits;
    int ms;
    while (read(p[0], &ms, sizeof ms) == sizeof ms)
        waits.push_back(ms);
    close(p[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ(registrations, 3);
    EXPECT_EQ(waits, (std::vector<int>{10000, 10000, 10000}));
}

// Keep-alives follow the server's silence: 20 s after the last keep-alive
// or datagram of the server, whatever else arrives.
TEST_F(ClockTest, KeepAliveAfterTwentySecondsOfServerSilence) {
    UdpPeer lan_host, stranger(kivlab::kCloudPort);
    ASSERT_TRUE(lan_host.ok() && stranger.ok());
    struct Input {
        long long at_ms;
        const sockaddr_in *from;
        std::string text;
    };
    const std::string ann = "<param><code value=\"1300\" /><port value=\"1\" /></param>";
    const std::string status = "<param><status value=\"000\" /></param>";
    const std::string trg = "<param><code value=\"2020\" /></param>";
    struct Case {
        const char *name;
        std::vector<Input> inputs;
        std::vector<long long> keepalives;
    };
    const Case cases[] = {
        {"silence", {}, {20000, 40000}},
        {"server datagram", {{10000, &cloud.addr(), status}}, {30000}},
        {"LAN announcements",
         {{19000, &lan_host.addr(), ann}, {38000, &lan_host.addr(), ann}},
         {20000, 40000}},
        {"stranger's request", {{15000, &stranger.addr(), trg}}, {20000, 40000}},
    };
    auto table = std::make_unique<ParamTable>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(kStart);
        reg_deadline = kiv_reg_now() + 100000;
        LogCapture log;
        Stage2 st;
        stage2_begin(&st, reg_sock, table.get(), 0);
        std::vector<long long> sent;
        size_t next = 0;
        for (long long now = 0; now <= 45000;) {
            if (next < c.inputs.size() && c.inputs[next].at_ms == now) {
                std::string buf = c.inputs[next].text + '\0';
                EXPECT_EQ(stage2_input(&st, buf.data(), static_cast<int>(buf.size() - 1),
                                       c.inputs[next].from, now),
                          0);
                ++next;
            }
            long long at = stage2_tick(&st, now);
            while (auto d = cloud.receive(20))
                if (is_keepalive(*d))
                    sent.push_back(now);
            long long input_at = next < c.inputs.size() ? c.inputs[next].at_ms : at;
            now = std::min(at, input_at);
        }
        EXPECT_EQ(sent, c.keepalives) << log.text();
    }
}

// Once the start-up registration is 1140 s old, the first silence of the
// server ends the agent with status 2; until then keep-alives leave.
TEST_F(ClockTest, RegistrationDeadlineEndsTheAgentAtTheNextSilence) {
    pid_t child = fork();
    if (child == 0) {
        FakeClock clock(kStart);
        reg_deadline = kiv_reg_now() + 1140;
        sockaddr_in peer{};
        stage2(reg_sock, &peer);
        _exit(99); // never reached without a request
    }
    int keepalives = 0, st = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        while (auto d = cloud.receive(10))
            keepalives += is_keepalive(*d) ? 1 : 0;
        done = waitpid(child, &st, WNOHANG);
    }
    while (auto d = cloud.receive(50))
        keepalives += is_keepalive(*d) ? 1 : 0;
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &st, 0);
        FAIL() << "the agent outlived its deadline";
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
    // One every 20 s up to and including 1140 s, which is not yet past it.
    EXPECT_EQ(keepalives, 1140 / 20);
}

} // namespace
