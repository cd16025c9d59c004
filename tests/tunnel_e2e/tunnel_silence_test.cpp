// The silence limit with the real clock: a peer-to-peer tunnel that hears
// nothing for more than 60 seconds ends; one that hears keep-alives, and a
// relay tunnel, do not.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "camera_web/lab_process.h"
#include "tunnel_e2e/tunnel_process.h"
#include "viewer/viewer.h"

namespace {

TEST(TunnelSilence, OnlyPeerToPeerEndsAfterSixtySilentSeconds) {
    // Nothing here reaches a local server; the ports only have to be given.
    const uint16_t closed = kivlab::free_loopback_port();
    TunnelProcess silent, chatty, relay;
    // Taken before the silent tunnel starts, so its silence is never longer
    // than the time measured here.
    const int64_t start = kivlab::now_ms();
    ASSERT_EQ(tunnel_start(&silent, 0, closed, closed), 0);
    ASSERT_EQ(tunnel_start(&chatty, 0, closed, closed), 0);
    ASSERT_EQ(tunnel_start(&relay, 1, closed, closed), 0);
    struct Cleanup {
        TunnelProcess *t[3];
        ~Cleanup() {
            for (auto *p : t)
                tunnel_finish(p, 8000);
        }
    } cleanup{{&silent, &chatty, &relay}};

    auto keepalive = [](TunnelProcess &t) {
        ViewerFrame ka;
        std::string err;
        EXPECT_EQ(viewer_keepalive(t.viewer_fd, "ka", &ka, 5000, &err), 0) << err << "\n"
                                                                           << tunnel_diag(t);
    };
    // Keep-alives at 0, 20 and 40 s keep one tunnel's silences short.
    for (int at : {0, 20000, 40000}) {
        while (kivlab::now_ms() - start < at)
            usleep(100000);
        keepalive(chatty);
    }
    while (kivlab::now_ms() - start < 59500)
        usleep(100000);
    EXPECT_FALSE(tunnel_ended(&silent, 0)) << "ended before 60 silent seconds\n"
                                           << tunnel_diag(silent);

    EXPECT_TRUE(tunnel_ended(&silent, 4500)) << tunnel_diag(silent);
    const std::string diag = tunnel_diag(silent);
    EXPECT_NE(diag.find("Didn't get data from TCPOU... timeout! close tunnel .."),
              std::string::npos)
        << diag;
    EXPECT_NE(diag.find("goto NETTYPE_D_ERROR.."), std::string::npos) << diag;
    EXPECT_TRUE(WIFEXITED(silent.status) && WEXITSTATUS(silent.status) == 0);

    EXPECT_FALSE(tunnel_ended(&chatty, 0)) << tunnel_diag(chatty);
    keepalive(chatty);
    EXPECT_FALSE(tunnel_ended(&relay, 0)) << tunnel_diag(relay);
    keepalive(relay);
}

} // namespace
