// The tunnel's silence limit on the production clock while the calendar
// clock is stepped under it: a step must neither end a live tunnel nor
// keep a silent one.
#include "calendar_step.h"
#include "common/globals.h"
#include "harness.h"
#include "tunnel/stream_tunnel.h"

#include <gtest/gtest.h>

using namespace kivtest;

namespace {

const std::string kKeepAlive =
    "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n\r\n";

bool answers_keep_alive(int viewer) {
    if (!send_all(viewer, kKeepAlive))
        return false;
    std::string got = read_n(viewer, kKeepAlive.size(), 2000);
    return got == kKeepAlive;
}

struct StepCase {
    const char *name;
    long long stepSec;
    int silenceLimitSec;
    bool ends; // within the wait below
};

class TunnelClockStep : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        kiv_globals_reset();
        kiv_tunnel_timing_reset();
        calendar_reset();
    }
    void TearDown() override {
        kiv_tunnel_timing_reset();
        calendar_reset();
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, TunnelClockStep, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param ? "Relay" : "P2P";
                         });

TEST_P(TunnelClockStep, CalendarStepsDoNotMoveTheSilenceLimit) {
    const int mode = GetParam();
    const StepCase cases[] = {
        // NTP setting a clock that started at 1970: a live tunnel goes on.
        {"forward 120 s", 120, 60, false},
        // A silent viewer's tunnel ends by the limit, not an hour later.
        {"back one hour", -3600, 1, true},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        DiagCapture diag;
        kivTunnelTiming.silenceLimitSec = c.silenceLimitSec;
        auto [viewer, tunnelEnd] = unix_pair();
        std::atomic<bool> done{false};
        std::thread th([&, fd = tunnelEnd] {
            do_nettypeD(mode ? -1 : fd, mode ? fd : -1, mode);
            done = true;
        });
        ASSERT_TRUE(answers_keep_alive(viewer)) << diag.text();
        calendar_step(c.stepSec);
        // The limit in whole seconds, plus the relay loop's one-second wait.
        const int wait = c.ends ? (c.silenceLimitSec + 3) * 1000 : 400;
        long long end = now_ms() + wait;
        while (!done && now_ms() < end)
            sleep_ms(10);
        EXPECT_EQ(done.load(), c.ends) << diag.text();
        if (!c.ends) {
            EXPECT_TRUE(answers_keep_alive(viewer)) << diag.text();
        } else {
            EXPECT_TRUE(diag.has("... timeout! close tunnel ..\n")) << diag.text();
        }
        close(viewer);
        th.join();
        close(tunnelEnd);
        calendar_reset();
    }
}

} // namespace
