// The silence limit with the real clock: a tunnel that hears nothing for
// more than 60 seconds ends, peer to peer and through the relay alike; one
// that hears keep-alives does not.
#include <gtest/gtest.h>

#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include "support/lab_process.h"
#include "tunnel_e2e/tunnel_process.h"
#include "viewer/viewer.h"

namespace {

TEST(TunnelSilence, EndsAfterSixtySilentSecondsInEitherMode) {
    // Nothing here reaches a local server; the ports only have to be given.
    const uint16_t closed = kivlab::free_loopback_port();
    struct Tunnel {
        int mode;
        bool chatty;
        const char *tag;
        TunnelProcess proc;
    } tunnels[] = {
        {0, false, "TCPOU", {}},
        {0, true, "TCPOU", {}},
        {1, false, "Relay", {}},
        {1, true, "Relay", {}},
    };
    // Taken before the silent tunnels start, so their silence is never
    // longer than the time measured here.
    const int64_t start = kivlab::now_ms();
    for (Tunnel &t : tunnels)
        ASSERT_EQ(tunnel_start(&t.proc, t.mode, closed, closed), 0);
    struct Cleanup {
        Tunnel *t;
        size_t n;
        ~Cleanup() {
            for (size_t i = 0; i < n; ++i)
                tunnel_finish(&t[i].proc, 8000);
        }
    } cleanup{tunnels, std::size(tunnels)};

    auto keepalive = [](TunnelProcess &t) {
        ViewerFrame ka;
        std::string err;
        EXPECT_EQ(viewer_keepalive(t.viewer_fd, "ka", &ka, 5000, &err), 0) << err << "\n"
                                                                           << tunnel_diag(t);
    };
    // Keep-alives at 0, 20 and 40 s keep the chatty tunnels' silences short.
    for (int at : {0, 20000, 40000}) {
        while (kivlab::now_ms() - start < at)
            usleep(100000);
        for (Tunnel &t : tunnels)
            if (t.chatty)
                keepalive(t.proc);
    }
    while (kivlab::now_ms() - start < 59500)
        usleep(100000);
    for (Tunnel &t : tunnels)
        if (!t.chatty) {
            EXPECT_FALSE(tunnel_ended(&t.proc, 0)) << t.tag << " ended before 60 silent seconds\n"
                                                   << tunnel_diag(t.proc);
        }

    for (Tunnel &t : tunnels) {
        if (t.chatty)
            continue;
        // The relay loop looks once a second.
        EXPECT_TRUE(tunnel_ended(&t.proc, 5500)) << tunnel_diag(t.proc);
        const std::string diag = tunnel_diag(t.proc);
        EXPECT_NE(diag.find(std::string("Didn't get data from ") + t.tag +
                            "... timeout! close tunnel .."),
                  std::string::npos)
            << diag;
        EXPECT_NE(diag.find("goto NETTYPE_D_ERROR.."), std::string::npos) << diag;
        EXPECT_TRUE(WIFEXITED(t.proc.status) && WEXITSTATUS(t.proc.status) == 0);
    }
    for (Tunnel &t : tunnels) {
        if (!t.chatty)
            continue;
        EXPECT_FALSE(tunnel_ended(&t.proc, 0)) << tunnel_diag(t.proc);
        keepalive(t.proc);
    }
}

} // namespace
