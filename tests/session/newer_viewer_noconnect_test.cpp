// A newer viewer that never connects to the tunnel interface: the session
// checks 16 times about a second apart, gives up with -1 and removes the
// interface. Sleeps through the whole wait (slow).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <string>

#include "common/globals.h"
#include "common/settings.h"
#include "proto/p2p_conn.h"
#include "isolation/child.h"
#include "session/session_driver.h"
#include "session_process.h"
#include "support/lab_process.h"
#include "tcpou_interop/netns.h"

namespace {

TEST(NewerViewerP2p, NobodyConnects) {
    if (!kivtest::have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = kivtest::run_in_netns(
        [] {
            sockaddr_in vaddr, caddr;
            int vfd = kivtest::udp_socket(&vaddr);
            close(kivtest::udp_socket(&caddr));
            SessionProcess s;
            int64_t start = kivlab::now_ms();
            session_start(&s, [&] {
                kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
                relayMode = 0;
                P2pConn conn;
                p2p_conn_init(&conn);
                p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "030000");
                p2p_conn_set_text(conn.localIp, sizeof conn.localIp, "127.0.0.1");
                p2p_conn_set_text(conn.peerIp, sizeof conn.peerIp, "127.0.0.1");
                std::string lp = std::to_string(ntohs(caddr.sin_port));
                std::string pp = std::to_string(ntohs(vaddr.sin_port));
                p2p_conn_set_text(conn.localPort, sizeof conn.localPort, lp.c_str());
                p2p_conn_set_text(conn.peerPort, sizeof conn.peerPort, pp.c_str());
                return stage3(&conn, 0, vaddr) == -1 ? 3 : 4;
            });
            EXPECT_TRUE(session_wait_diag(s, "inferface name: ", 5000)) << session_diag(s);
            const std::string name = diag_value(session_diag(s), "inferface name: ");
            EXPECT_NE(if_nametoindex(name.c_str()), 0u);
            EXPECT_EQ(session_wait(&s, 30000), 3) << session_diag(s);
            int64_t took = kivlab::now_ms() - start;
            EXPECT_GE(took, 15500);
            EXPECT_LE(took, 19000);
            EXPECT_NE(session_diag(s).find("<1789>unable to accept socket\n"), std::string::npos)
                << session_diag(s);
            EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << name << " left behind";
            close(vfd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

} // namespace
