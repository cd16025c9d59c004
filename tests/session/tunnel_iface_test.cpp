// The tunnel interface with the tun driver (and the platform driver where
// the platform has none): what exists after tun_add, what is left after
// tun_del and after a session process was killed, and what the interface
// lets through. Root, each case in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/globals.h"
#include "common/settings.h"
#include "session/p2p_conn.h"
#include "session/session_driver.h"
#include "session/tunnel_iface.h"
#include "session_process.h"
#include "tcpou_interop/netns.h"

using namespace kivtest;

namespace {

struct IfState {
    bool exists = false;
    bool up = false;
    std::string addr;
};

IfState if_state(const std::string &name) {
    IfState st;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        st.exists = true;
        st.up = (ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr, text,
                      sizeof text);
            st.addr = text;
        }
    }
    close(s);
    return st;
}

bool gone_within(const std::string &name, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
        if (if_nametoindex(name.c_str()) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

uint16_t free_udp_port() {
    sockaddr_in a;
    int fd = udp_socket(&a);
    close(fd);
    return ntohs(a.sin_port);
}

// --- hand-made datagrams in the transport's wire format (checksums 0) ---

void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

std::vector<uint8_t> syn(const char *src, const char *dst, uint16_t sport, uint16_t dport) {
    std::vector<uint8_t> d(60, 0);
    uint8_t *p = d.data();
    p[0] = 0x45;
    put16(p + 2, 40);
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, src, p + 12);
    inet_pton(AF_INET, dst, p + 16);
    uint8_t *t = p + 20;
    put16(t, sport);
    put16(t + 2, dport);
    t[7] = 1; // sequence number 1
    t[12] = 5 << 4;
    t[13] = 0x02; // SYN
    put16(t + 14, 8192);
    return d;
}

// The TCP flags of the next datagram from the tunnel, or -1 for none.
int next_flags(int fd, int timeout_ms, uint16_t *sport) {
    pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) != 1)
        return -1;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 40)
        return -1;
    size_t ihl = (buf[0] & 0x0F) * 4u;
    if (sport)
        *sport = uint16_t(buf[ihl] << 8 | buf[ihl + 1]);
    return buf[ihl + 13];
}

struct Endpoints {
    int viewer_fd = -1;
    sockaddr_in viewer{};
    sockaddr_in camera{};
};

Endpoints endpoints() {
    Endpoints e;
    e.viewer_fd = udp_socket(&e.viewer);
    e.camera = ipv4("127.0.0.1", free_udp_port());
    return e;
}

TEST(TunDriver, InterfaceUpWithLoopbackAddressAndGoneAfterDelete) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = run_in_netns(
        [] {
            kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
            Endpoints e = endpoints();
            char name[16] = "stale";
            EXPECT_EQ(tun_add(&e.camera, &e.viewer, name, sizeof name), 0);
            IfState st = if_state(name);
            EXPECT_TRUE(st.exists) << name;
            EXPECT_TRUE(st.up);
            EXPECT_EQ(st.addr, "127.0.0.1");
            pid_t fwd = tun_forwarder_pid();
            EXPECT_GT(fwd, 0);
            // One interface per session process.
            char second[16];
            EXPECT_EQ(tun_add(&e.camera, &e.viewer, second, sizeof second), -1);
            EXPECT_STREQ(second, "");

            EXPECT_EQ(tun_del(name), 0);
            EXPECT_EQ(if_nametoindex(name), 0u) << name << " still exists";
            EXPECT_EQ(waitpid(fwd, nullptr, WNOHANG), -1) << "forwarder not reaped";
            EXPECT_EQ(tun_forwarder_pid(), -1);
            // Nothing left to delete: a second delete reports failure.
            EXPECT_EQ(tun_del(name), -1);
            close(e.viewer_fd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

// The punched port already taken: the forwarder cannot start, and nothing
// (no interface, no process) is left behind.
TEST(TunDriver, FailedStartLeavesNothing) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = run_in_netns(
        [] {
            kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
            sockaddr_in taken;
            int busy = udp_socket(&taken);
            Endpoints e = endpoints();
            char name[16] = "stale";
            EXPECT_EQ(tun_add(&taken, &e.viewer, name, sizeof name), -1);
            EXPECT_STREQ(name, "");
            EXPECT_EQ(tun_forwarder_pid(), -1);
            EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
            EXPECT_EQ(if_nametoindex("kivtun0"), 0u);
            close(busy);
            close(e.viewer_fd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

// Without the platform's device the platform driver fails at its first
// request; auto then falls back to the tun driver.
TEST(TunDriver, PlatformDriverWithoutDeviceAndAutoFallback) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    SessionProcess s;
    ASSERT_EQ(session_start(&s,
                            [] {
                                return run_in_netns(
                                    [] {
                                        Endpoints e = endpoints();
                                        char name[16];
                                        kiv_setting_set("tunnel_driver", "mtou", nullptr, 0);
                                        if (tun_add(&e.camera, &e.viewer, name, 16) != -1)
                                            return 10;
                                        kiv_setting_set("tunnel_driver", "auto", nullptr, 0);
                                        if (tun_add(&e.camera, &e.viewer, name, 16) != 0)
                                            return 11;
                                        if (tun_forwarder_pid() <= 0)
                                            return 12;
                                        return tun_del(name) == 0 ? 0 : 13;
                                    },
                                    30);
                            }),
              0);
    EXPECT_EQ(session_wait(&s, 40000), 0) << session_diag(s);
    EXPECT_NE(session_diag(s).find("ioctl: "), std::string::npos) << session_diag(s);
}

// Only the viewer's connection to port 65432 passes: a SYN to another
// port of the camera (a server listening on every interface) gets no
// answer through the tunnel, while one to 65432 does. A route to the
// viewer's address through the interface makes every local server
// answerable, which is what the filter must hold back.
TEST(TunDriver, AdmitsOnlyTheSessionPort) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = run_in_netns(
        [] {
            kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
            Endpoints e = endpoints();
            char name[16];
            if (tun_add(&e.camera, &e.viewer, name, sizeof name) != 0)
                return 1;
            std::string out;
            EXPECT_EQ(run_command({"ip", "route", "add", "10.77.0.2/32", "dev", name}, 5000, &out),
                      0);
            int other = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = ipv4("0.0.0.0", 8080);
            int one = 1;
            setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            EXPECT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            listen(other, 4);
            int sess = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(sess, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(strlen(name)));
            a = ipv4("0.0.0.0", 65432);
            EXPECT_EQ(bind(sess, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            listen(sess, 4);

            auto send_syn = [&](uint16_t dport) {
                std::vector<uint8_t> d = syn("10.77.0.2", "127.0.0.1", 40000, dport);
                sendto(e.viewer_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&e.camera),
                       sizeof e.camera);
            };
            send_syn(8080);
            EXPECT_EQ(next_flags(e.viewer_fd, 1000, nullptr), -1)
                << "port 8080 answered through the tunnel";
            send_syn(65432);
            uint16_t sport = 0;
            int flags = next_flags(e.viewer_fd, 3000, &sport);
            EXPECT_EQ(flags & 0x12, 0x12) << "no SYN-ACK from 65432 (flags " << flags << ")";
            EXPECT_EQ(sport, 65432);
            close(other);
            close(sess);
            EXPECT_EQ(tun_del(name), 0);
            close(e.viewer_fd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

// A session process killed while its interface exists leaves neither the
// interface nor its forwarder.
TEST(TunDriver, KilledSessionLeavesNoInterfaceAndNoProcess) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = run_in_netns(
        [] {
            // Orphans come back here, so the forwarder's end can be seen.
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            Endpoints e = endpoints();
            SessionProcess s;
            session_start(&s, [&] {
                kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
                relayMode = 0;
                P2pConn conn;
                p2p_conn_init(&conn);
                p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "030000");
                p2p_conn_set_text(conn.localIp, sizeof conn.localIp, "127.0.0.1");
                std::string lp = std::to_string(ntohs(e.camera.sin_port));
                std::string pp = std::to_string(ntohs(e.viewer.sin_port));
                p2p_conn_set_text(conn.localPort, sizeof conn.localPort, lp.c_str());
                p2p_conn_set_text(conn.peerIp, sizeof conn.peerIp, "127.0.0.1");
                p2p_conn_set_text(conn.peerPort, sizeof conn.peerPort, pp.c_str());
                return stage3(&conn, 0, e.viewer);
            });
            EXPECT_TRUE(session_wait_diag(s, "forwarded by process ", 5000)) << session_diag(s);
            const std::string diag = session_diag(s);
            const std::string name = diag_value(diag, "inferface name: ");
            pid_t fwd = atoi(diag_value(diag, "forwarded by process ").c_str());
            EXPECT_TRUE(if_state(name).up) << diag;
            kill(s.pid, SIGKILL);
            session_wait(&s, 2000);
            bool reaped = false;
            for (int i = 0; i < 200 && !reaped; ++i) {
                reaped = waitpid(fwd, nullptr, WNOHANG) == fwd || process_over(fwd);
                if (!reaped)
                    usleep(10000);
            }
            EXPECT_TRUE(reaped) << "forwarder " << fwd << " outlived the session";
            EXPECT_TRUE(gone_within(name, 2000)) << name << " outlived the session";
            close(e.viewer_fd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

} // namespace
