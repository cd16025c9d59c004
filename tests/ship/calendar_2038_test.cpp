// The agent's clocks on a calendar past 2038-01-19, where a 32-bit
// time_t ends. The test runs under faketime with the calendar set to
// KIV_TEST_CALENDAR_S; on the target faketime shifts the clock the
// emulator reads from the host, so the agent's own code and its C library
// meet that calendar as a camera's kernel would hand it to them.
#include "cloud/scripted_cloud.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/registration.h"
#include "session/session_driver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long calendar_start() {
    const char *s = getenv("KIV_TEST_CALENDAR_S");
    return s ? atoll(s) : 0;
}

constexpr long long kY2038 = 2147483648LL; // 2038-01-19 03:14:08 UTC

// The seconds of the first "<tag>N" line in text, or -1.
long long seconds_after(const std::string &text, const char *tag) {
    size_t at = text.find(tag);
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(tag));
}

class Calendar2038 : public ::testing::Test {
  protected:
    long long start = calendar_start();
    void SetUp() override {
        if (start < kY2038)
            GTEST_SKIP() << "run under faketime with KIV_TEST_CALENDAR_S past 2038 (ctest does)";
        kiv_clock_reset();
    }
};

TEST_F(Calendar2038, WallClockReadsTheCalendar) {
    long long wall = kiv_clock.wall_s();
    EXPECT_GE(wall, start) << "a 32-bit time_t cannot hold the calendar";
    EXPECT_LT(wall, start + 600);
    // The monotonic clock is not the calendar: it keeps counting the uptime.
    int64_t a = kiv_now_us(), b = kiv_now_us();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
    EXPECT_LT(b / 1000000, kY2038);
}

// A refused registration's line carries the calendar's seconds.
TEST_F(Calendar2038, RegistrationLineCarriesTheSeconds) {
    kivlab::ScriptedCloud cloud;
    ASSERT_TRUE(cloud.ok());
    kiv_globals_reset();
    strcpy(ID, "CAM1");
    strcpy(kaip, cloud.ip().c_str());
    reg_mst = cloud.addr();
    reg_sock = kivlab::bind_loopback_udp(0, &reg_local);
    ASSERT_GE(reg_sock, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        kiv_diag_fd = p[1];
        _exit(do_register("0000") == 0 ? 0 : 3);
    }
    close(p[1]);
    auto first = cloud.receive_code(CODE_REGISTER, 10000);
    ASSERT_TRUE(first);
    cloud.answer_status(*first, "999");
    auto second = cloud.receive_code(CODE_REGISTER, 10000);
    ASSERT_TRUE(second);
    cloud.answer_status(*second, "000");
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    close(reg_sock);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    long long seconds = seconds_after(got, "<504>");
    EXPECT_GE(seconds, start) << got;
    EXPECT_LT(seconds, start + 600) << got;
    EXPECT_NE(got.find(" stage 1\n"), std::string::npos) << got;
}

// The session's first line, written before it looks at what it was handed.
TEST_F(Calendar2038, SessionLineCarriesTheSeconds) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kiv_diag_fd = p[1];
    EXPECT_EQ(stage3(nullptr, 0, sockaddr_in{}), -1);
    kiv_diag_fd = -1;
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    long long seconds = seconds_after(got, "<1700>");
    EXPECT_GE(seconds, start) << got;
    EXPECT_LT(seconds, start + 600) << got;
    EXPECT_NE(got.find(" stage 3\n"), std::string::npos) << got;
}

} // namespace
