// The real 60-second silence limit of the peer-to-peer tunnel, on the real
// clock (the other tunnel tests drive a fake one).
#include "common/globals.h"
#include "harness.h"
#include "tunnel/stream_tunnel.h"

#include <gtest/gtest.h>

using namespace kivtest;

TEST(TunnelSilence, PeerToPeerEndsAfterSixtySilentSeconds) {
    kiv_globals_reset();
    kiv_tunnel_timing_reset();
    DiagCapture diag;
    auto [viewer, tunnelEnd] = unix_pair();
    std::atomic<bool> done{false};
    long long t0 = now_ms();
    std::thread th([&, fd = tunnelEnd] {
        do_nettypeD(fd, -1, 0);
        done = true;
    });
    sleep_ms(59000);
    EXPECT_FALSE(done);
    while (!done && now_ms() - t0 < 70000)
        sleep_ms(20);
    long long took = now_ms() - t0;
    EXPECT_TRUE(done);
    EXPECT_GE(took, 60000);
    EXPECT_LE(took, 62500);
    EXPECT_TRUE(diag.has("Didn't get data from TCPOU... timeout! close tunnel ..\n"))
        << diag.text();
    close(viewer);
    th.join();
    close(tunnelEnd);
}
