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
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/globals.h"
#include "common/settings.h"
#include "proto/p2p_conn.h"
#include "isolation/child.h"
#include "session/session_driver.h"
#include "session/tunnel_iface.h"
#include "session_process.h"
#include "support/lab_process.h"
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

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

std::vector<uint8_t> segment(const char *src, const char *dst, uint16_t sport, uint16_t dport,
                             uint32_t seq, uint32_t ack, uint8_t flags) {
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
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    put16(t + 14, 8192);
    return d;
}

std::vector<uint8_t> syn(const char *src, const char *dst, uint16_t sport, uint16_t dport) {
    return segment(src, dst, sport, dport, 1, 0, kSyn);
}

struct Seen {
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint32_t end = 0; // sequence number after it (data, SYN and FIN count)
};

// The next segment from the tunnel to the viewer's port dport within
// timeout_ms (others are passed over); false for none.
bool next_segment_to(int fd, uint16_t dport, int timeout_ms, Seen *out) {
    for (int64_t end = kivlab::now_ms() + timeout_ms;;) {
        int left = int(end - kivlab::now_ms());
        pollfd pf = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) != 1)
            return false;
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 40)
            continue;
        size_t ihl = (buf[0] & 0x0F) * 4u;
        const uint8_t *t = buf + ihl;
        Seen s;
        s.sport = uint16_t(t[0] << 8 | t[1]);
        s.dport = uint16_t(t[2] << 8 | t[3]);
        if (s.dport != dport)
            continue;
        s.seq = get32(t + 4);
        s.ack = get32(t + 8);
        s.flags = t[13];
        size_t total = size_t(buf[2] << 8 | buf[3]);
        size_t payload = total - ihl - (t[12] >> 4) * 4u;
        s.end = s.seq + uint32_t(payload) + ((s.flags & (kSyn | kFin)) ? 1 : 0);
        *out = s;
        return true;
    }
}

void send_dgram(int fd, const std::vector<uint8_t> &d, const sockaddr_in &to) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// A SYN from the viewer's sport to 127.0.0.1:65432 is answered with a
// SYN-ACK within timeout_ms.
bool syn_answered(int fd, const sockaddr_in &camera, uint16_t sport, int timeout_ms) {
    send_dgram(fd, syn("10.77.0.2", "127.0.0.1", sport, KIV_TUN_SESSION_PORT), camera);
    Seen s;
    while (next_segment_to(fd, sport, timeout_ms, &s))
        if ((s.flags & (kSyn | kAck)) == (kSyn | kAck))
            return true;
    return false;
}

// Sockets of the caller's network namespace with TCP port 65432 on the
// local side, as /proc/net/tcp names their states (hex).
std::vector<std::string> session_port_sockets() {
    std::vector<std::string> states;
    FILE *f = fopen("/proc/net/tcp", "re");
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local_port, &state) == 2 &&
            local_port == KIV_TUN_SESSION_PORT) {
            char text[8];
            snprintf(text, sizeof text, "%02X", state);
            states.push_back(text);
        }
    }
    if (f)
        fclose(f);
    return states;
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

// A host on the camera's LAN, in a network namespace of its own behind a
// veth pair (lan0 10.66.0.1 on the caller's side, 10.66.0.2 on its own),
// whose TCP port 65432 listens on every address. Reachable from the camera
// through its forwarding.
struct LanHost {
    pid_t pid = -1;
    bool ok = false;
    Signal moved, ready, end;
    LanHost() {
        pid = spawn([this] {
            if (unshare(CLONE_NEWNET) != 0)
                return 1;
            ready.post(); // in its namespace, waiting for the wire
            if (!moved.wait(5000))
                return 2;
            std::string out;
            for (std::vector<std::string> cmd :
                 {std::vector<std::string>{"ip", "addr", "add", "10.66.0.2/24", "dev", "host0"},
                  {"ip", "link", "set", "host0", "up"},
                  {"ip", "route", "add", "default", "via", "10.66.0.1"}})
                if (run_command(cmd, 5000, &out) != 0)
                    return 3;
            int l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = ipv4("0.0.0.0", KIV_TUN_SESSION_PORT);
            if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0)
                return 4;
            ready.post();
            end.wait(60000);
            close(l);
            return 0;
        });
        std::string out;
        ok = ready.wait(5000) &&
             run_command({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "host0",
                          "netns", std::to_string(pid)},
                         5000, &out) == 0 &&
             run_command({"ip", "addr", "add", "10.66.0.1/24", "dev", "lan0"}, 5000, &out) == 0 &&
             run_command({"ip", "link", "set", "lan0", "up"}, 5000, &out) == 0;
        if (ok)
            moved.post();
        ok = ok && ready.wait(5000);
    }
    ~LanHost() {
        end.post();
        wait_child(pid, 5);
    }
};

bool write_proc(const char *path, const char *value) {
    FILE *f = fopen(path, "w");
    if (!f)
        return false;
    bool ok = fputs(value, f) >= 0;
    return fclose(f) == 0 && ok;
}

// Only the viewer's connection to 127.0.0.1:65432 passes: a SYN to another
// port of the camera (a server listening on every interface) gets no
// answer through the tunnel, nor one to port 65432 of a LAN host that the
// camera's forwarding would reach, while one to the session's port does.
// The far end's route through the interface makes every local server and,
// with forwarding on, the LAN answerable: that is what the filter must
// hold back.
TEST(TunDriver, AdmitsOnlyTheSessionPortOfItsOwnAddress) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    int rc = run_in_netns(
        [] {
            kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
            if (!write_proc("/proc/sys/net/ipv4/ip_forward", "1")) {
                ADD_FAILURE() << "cannot turn forwarding on";
                return 1;
            }
            LanHost lan;
            if (!lan.ok) {
                ADD_FAILURE() << "no LAN host";
                return 1;
            }
            Endpoints e = endpoints();
            char name[16];
            if (tun_add(&e.camera, &e.viewer, name, sizeof name) != 0)
                return 1;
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

            struct Case {
                const char *dst;
                uint16_t dport;
                bool answered;
            } cases[] = {
                {"127.0.0.1", 8080, false},
                {"10.66.0.2", 65432, false},
                {"127.0.0.1", 65432, true},
            };
            uint16_t sport = 40000;
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.dst) + ":" + std::to_string(c.dport));
                ++sport;
                send_dgram(e.viewer_fd, syn("10.77.0.2", c.dst, sport, c.dport), e.camera);
                Seen seen;
                bool got = next_segment_to(e.viewer_fd, sport, c.answered ? 3000 : 1000, &seen);
                EXPECT_EQ(got, c.answered) << "flags " << int(seen.flags);
                if (got) {
                    EXPECT_EQ(seen.flags & (kSyn | kAck), kSyn | kAck);
                }
            }
            close(other);
            close(sess);
            EXPECT_EQ(tun_del(name), 0);
            close(e.viewer_fd);
            return 0;
        },
        60);
    EXPECT_EQ(rc, 0);
}

// A session process of its own (one interface each) with a listener on
// its interface's port 65432, until told to end.
struct ListeningSession {
    pid_t pid = -1;
    Signal ready, end;
    explicit ListeningSession(const Endpoints &e) {
        pid = spawn([this, &e] {
            kiv_setting_set("tunnel_driver", "tun", nullptr, 0);
            char name[16];
            if (tun_add(&e.camera, &e.viewer, name, sizeof name) != 0)
                return 1;
            int l = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(l, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(strlen(name)));
            sockaddr_in a = ipv4("0.0.0.0", KIV_TUN_SESSION_PORT);
            if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0)
                return 2;
            ready.post();
            end.wait(60000);
            close(l);
            return tun_del(name) == 0 ? 0 : 3;
        });
    }
    int stop() {
        end.post();
        int rc = wait_child(pid, 10);
        pid = -1;
        return rc;
    }
    ~ListeningSession() {
        if (pid > 0)
            stop();
    }
};

// Two newer viewers at once whose TCP uses the same address inside the
// tunnel (every copy of one app does): each session's interface must
// answer its own viewer whatever reverse-path filtering the camera has,
// also once the other session has ended.
TEST(TunDriver, ConcurrentSessionsWithOneViewerAddressWhateverRpFilterHolds) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    for (const char *rp : {"0", "1", "2"}) {
        int rc = run_in_netns(
            [rp] {
                if (!write_proc("/proc/sys/net/ipv4/conf/all/rp_filter", rp)) {
                    ADD_FAILURE() << "cannot set rp_filter";
                    return 1;
                }
                Endpoints first = endpoints(), second = endpoints();
                ListeningSession a(first);
                EXPECT_TRUE(a.ready.wait(5000));
                ListeningSession b(second);
                EXPECT_TRUE(b.ready.wait(5000));
                EXPECT_TRUE(syn_answered(first.viewer_fd, first.camera, 41000, 3000))
                    << "first session";
                EXPECT_TRUE(syn_answered(second.viewer_fd, second.camera, 41001, 3000))
                    << "second session";
                EXPECT_EQ(a.stop(), 0);
                EXPECT_TRUE(syn_answered(second.viewer_fd, second.camera, 41002, 3000))
                    << "second session after the first ended";
                EXPECT_EQ(b.stop(), 0);
                close(first.viewer_fd);
                close(second.viewer_fd);
                return 0;
            },
            60);
        EXPECT_EQ(rc, 0) << "rp_filter " << rp;
    }
}

// A newer viewer's session through stage3 on the tun driver, between
// e.camera and e.viewer.
void start_newer_session(SessionProcess *s, const Endpoints &e) {
    session_start(s, [&e] {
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
}

// The viewer closes its connection first; the camera's FIN then needs the
// viewer's acknowledgement, which must still find the interface: a socket
// left waiting for it after the interface went would retransmit its FIN
// into nothing for minutes. A viewer that acknowledges only the FIN's
// second copy is waited for; one that never does costs the session a
// bounded wait, and its connection is reset. Either way no socket of the
// session's port outlives the session.
TEST(TunDriver, SessionEndsItsConnectionBeforeTheInterfaceGoes) {
    if (!have_net_admin())
        GTEST_SKIP() << "needs root";
    struct Case {
        const char *name;
        bool acknowledges;
    } cases[] = {{"FIN acknowledged late", true}, {"FIN never acknowledged", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = run_in_netns(
            [&c] {
                Endpoints e = endpoints();
                SessionProcess s;
                start_newer_session(&s, e);
                EXPECT_TRUE(session_wait_diag(s, "forwarded by process ", 5000)) << session_diag(s);
                const uint16_t sport = 42000;
                const char *viewer = "10.77.0.2", *cam = "127.0.0.1";
                Seen got;
                bool synack = false;
                // The listener comes just after the interface.
                for (int i = 0; i < 50 && !synack; ++i) {
                    send_dgram(e.viewer_fd, syn(viewer, cam, sport, KIV_TUN_SESSION_PORT),
                               e.camera);
                    synack = next_segment_to(e.viewer_fd, sport, 100, &got) &&
                             (got.flags & (kSyn | kAck)) == (kSyn | kAck);
                }
                if (!synack) {
                    ADD_FAILURE() << "no SYN-ACK" << session_diag(s);
                    return 1;
                }
                const uint32_t cseq = got.end;
                send_dgram(e.viewer_fd,
                           segment(viewer, cam, sport, KIV_TUN_SESSION_PORT, 2, cseq, kAck),
                           e.camera);
                EXPECT_TRUE(session_wait_diag(s, "<1811>connected from ", 3000)) << session_diag(s);
                send_dgram(e.viewer_fd,
                           segment(viewer, cam, sport, KIV_TUN_SESSION_PORT, 2, cseq, kFin | kAck),
                           e.camera);
                const int64_t fin_sent = kivlab::now_ms();
                int fins = 0;
                while (fins < 2 && next_segment_to(e.viewer_fd, sport, 5000, &got))
                    if (got.flags & kFin)
                        ++fins;
                EXPECT_EQ(fins, 2) << "the camera's FIN and its retransmission" << session_diag(s);
                if (c.acknowledges)
                    send_dgram(e.viewer_fd,
                               segment(viewer, cam, sport, KIV_TUN_SESSION_PORT, 3, got.end, kAck),
                               e.camera);
                EXPECT_EQ(session_wait(&s, 10000), 0) << session_diag(s);
                const int64_t took = kivlab::now_ms() - fin_sent;
                // Bounded, and not spent when the viewer answers.
                EXPECT_LT(took, c.acknowledges ? 2500 : 5000) << session_diag(s);
                EXPECT_EQ(session_port_sockets(), std::vector<std::string>{}) << session_diag(s);
                close(e.viewer_fd);
                return 0;
            },
            60);
        EXPECT_EQ(rc, 0);
    }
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
            start_newer_session(&s, e);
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
