// The world's network as the agent and viewer will meet it: what each NAT
// does to a host's port, TCP out through both routers, loss and delay.
#include "world_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace e2e;

// The world's public addresses, as lab/world gives them.
const char *cloud_ip(const World &w) {
    return w.env("cloud_ip").c_str();
}
const char *relay_ip(const World &w) {
    return w.env("relay_ip").c_str();
}
const char *camera_wan(const World &w) {
    return w.env("camera_router_ip").c_str();
}
const char *viewer_wan(const World &w) {
    return w.env("viewer_router_ip").c_str();
}

struct Seen {
    std::string at_cloud, at_relay;
    bool stranger_got_through = true;
};

// From one socket on the host's port, a datagram to each public server;
// what each saw as the sender. A third public endpoint, never written to,
// then tries the mapping the host got at the cloud.
Seen probe(const World &w, const std::string &host, uint16_t port) {
    Seen s;
    int cloud = udp_in(w.run, "pub", cloud_ip(w), 9100),
        relay = udp_in(w.run, "pub", relay_ip(w), 9100),
        stranger = udp_in(w.run, "pub", cloud_ip(w), 9101);
    int lan = udp_in(w.run, host, "0.0.0.0", port);
    EXPECT_TRUE(cloud >= 0 && relay >= 0 && stranger >= 0 && lan >= 0);
    if (cloud >= 0 && relay >= 0 && stranger >= 0 && lan >= 0) {
        sockaddr_in to_cloud = ipv4(cloud_ip(w), 9100), to_relay = ipv4(relay_ip(w), 9100), from{};
        char buf[64];
        sendto(lan, "c", 1, 0, reinterpret_cast<sockaddr *>(&to_cloud), sizeof to_cloud);
        if (recv_from(cloud, buf, sizeof buf, &from, 2000) == 1)
            s.at_cloud = addr_text(from);
        sockaddr_in mapped = from;
        sendto(lan, "r", 1, 0, reinterpret_cast<sockaddr *>(&to_relay), sizeof to_relay);
        if (recv_from(relay, buf, sizeof buf, &from, 2000) == 1)
            s.at_relay = addr_text(from);
        sendto(stranger, "s", 1, 0, reinterpret_cast<sockaddr *>(&mapped), sizeof mapped);
        s.stranger_got_through = recv_from(lan, buf, sizeof buf, &from, 300) >= 0;
    }
    for (int fd : {cloud, relay, stranger, lan})
        if (fd >= 0)
            close(fd);
    return s;
}

struct NatCase {
    const char *camera_nat, *viewer_nat;
};

class Nat : public ::testing::TestWithParam<NatCase> {};

TEST_P(Nat, MappingIsWhatTheRouterWasAskedFor) {
    NEED_ROOT();
    const NatCase &c = GetParam();
    World w(std::string("n") + c.camera_nat[1],
            std::string("--camera-nat ") + c.camera_nat + " --viewer-nat " + c.viewer_nat);
    ASSERT_TRUE(w.up) << w.output;
    struct Side {
        const char *host, *wan, *nat;
        uint16_t port;
    } sides[] = {{"cam1", camera_wan(w), c.camera_nat, 41000},
                 {"view", viewer_wan(w), c.viewer_nat, 42000}};
    for (const Side &s : sides) {
        SCOPED_TRACE(std::string(s.host) + " behind " + s.nat);
        Seen seen = probe(w, s.host, s.port);
        ASSERT_FALSE(seen.at_cloud.empty());
        ASSERT_FALSE(seen.at_relay.empty());
        EXPECT_EQ(seen.at_cloud.substr(0, seen.at_cloud.find(':')), s.wan);
        EXPECT_EQ(seen.at_relay.substr(0, seen.at_relay.find(':')), s.wan);
        if (std::string(s.nat) == "eim") {
            // One mapping for every destination, on the host's own port.
            EXPECT_EQ(seen.at_cloud, std::string(s.wan) + ":" + std::to_string(s.port));
            EXPECT_EQ(seen.at_relay, seen.at_cloud);
        } else {
            EXPECT_NE(seen.at_relay, seen.at_cloud);
        }
        EXPECT_FALSE(seen.stranger_got_through) << "the router let in an endpoint never contacted";
    }
}

INSTANTIATE_TEST_SUITE_P(World, Nat,
                         ::testing::Values(NatCase{"eim", "edm"}, NatCase{"edm", "eim"}),
                         [](const auto &i) {
                             return std::string("camera_") + i.param.camera_nat + "_viewer_" +
                                    i.param.viewer_nat;
                         });

TEST(World, TcpGoesOutThroughBothRouters) {
    NEED_ROOT();
    World w("t", "--camera-nat edm");
    ASSERT_TRUE(w.up) << w.output;
    int srv = tcp_listen_in(w.run, "pub", relay_ip(w), 9200);
    ASSERT_GE(srv, 0);
    for (auto [host, wan] : {std::pair{"cam1", camera_wan(w)}, std::pair{"view", viewer_wan(w)}}) {
        SCOPED_TRACE(host);
        int c = tcp_connect_in(w.run, host, ipv4(relay_ip(w), 9200), 3000);
        ASSERT_GE(c, 0);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int a = accept(srv, reinterpret_cast<sockaddr *>(&peer), &len);
        ASSERT_GE(a, 0);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, wan);
        // A reply large enough to need many segments back through the NAT.
        std::string data(200000, 'x');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7);
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(a, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
        shutdown(a, SHUT_WR);
        std::string got;
        char buf[65536];
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(n));
        EXPECT_TRUE(got == data) << got.size() << " bytes";
        close(a);
        close(c);
    }
    close(srv);
}

// Nothing reaches the camera from outside until its port is forwarded,
// and nothing once the forward is gone again.
TEST(World, ForwardedPortReachesTheCameraOnlyWhileForwarded) {
    NEED_ROOT();
    World w("p", "");
    ASSERT_TRUE(w.up) << w.output;
    int srv = tcp_listen_in(w.run, "cam1", "0.0.0.0", 9400);
    ASSERT_GE(srv, 0);
    const sockaddr_in router = ipv4(camera_wan(w), 9400);
    auto reaches = [&] {
        int c = tcp_connect_in(w.run, "view", router, 1000);
        if (c < 0)
            return std::string();
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        pollfd p{srv, POLLIN, 0};
        int a =
            poll(&p, 1, 1000) == 1 ? accept(srv, reinterpret_cast<sockaddr *>(&peer), &len) : -1;
        close(c);
        if (a < 0)
            return std::string("connected to something else");
        close(a);
        return addr_text(peer).substr(0, addr_text(peer).find(':'));
    };
    EXPECT_EQ(reaches(), "");
    std::string out;
    ASSERT_EQ(world(w.name, "forward camera 9400", &out), 0) << out;
    EXPECT_EQ(reaches(), viewer_wan(w)) << "the camera sees the viewer's router";
    ASSERT_EQ(world(w.name, "unforward camera 9400", &out), 0) << out;
    EXPECT_EQ(reaches(), "");
    EXPECT_NE(world(w.name, "forward viewer 9400", &out), 0);
    close(srv);
}

// A datagram lost on the line beyond the camera's router has still made
// the router's mapping, as on a real uplink: the camera's one punch opens
// its NAT for the viewer even when the punch itself does not arrive.
TEST(World, ADatagramLostOnTheUplinkStillOpensTheMapping) {
    NEED_ROOT();
    World w("m", "--uplink-loss 100");
    ASSERT_TRUE(w.up) << w.output;
    int srv = udp_in(w.run, "pub", cloud_ip(w), 9600),
        lan = udp_in(w.run, "cam1", "0.0.0.0", 43000);
    ASSERT_GE(srv, 0);
    ASSERT_GE(lan, 0);
    const sockaddr_in to = ipv4(cloud_ip(w), 9600);
    sendto(lan, "p", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    sockaddr_in from{};
    char buf[16];
    EXPECT_LT(recv_from(srv, buf, sizeof buf, &from, 300), 0) << "the datagram was not lost";
    std::string out;
    EXPECT_EQ(world(w.name,
                    std::string("exec camera-router conntrack -L -p udp --orig-port-src 43000 "
                                "--orig-dst ") +
                        cloud_ip(w) + " --orig-port-dst 9600",
                    &out),
              0);
    EXPECT_NE(out.find("dport=9600"), std::string::npos)
        << "no mapping for the lost datagram: " << out;
    close(srv);
    close(lan);
}

struct Path {
    double delivered = 0; // fraction of datagrams that came back
    double median_ms = 0;
};

// A paced burst of numbered datagrams from the host to an echo on the
// public network: how many came back, and the median round trip.
Path measure(const World &w, const std::string &host, int count) {
    Path p;
    int echo = udp_in(w.run, "pub", cloud_ip(w), 9300), lan = udp_in(w.run, host, "0.0.0.0", 0);
    EXPECT_GE(echo, 0);
    EXPECT_GE(lan, 0);
    if (echo < 0 || lan < 0)
        return p;
    std::vector<int64_t> sent(size_t(count), 0);
    std::vector<double> rtt;
    sockaddr_in to = ipv4(cloud_ip(w), 9300), from{};
    char buf[64];
    // Serves the echo and takes its answers until timeout_ms pass with
    // neither; both at once, since a request may wait at the echo while
    // answers are awaited.
    auto drain = [&](int timeout_ms) {
        for (;;) {
            pollfd fds[2] = {{echo, POLLIN, 0}, {lan, POLLIN, 0}};
            if (poll(fds, 2, timeout_ms) <= 0)
                return;
            int n = recv_from(echo, buf, sizeof buf, &from, 0);
            if (n > 0)
                sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
            int m = recv_from(lan, buf, sizeof buf, &from, 0);
            if (m == int(sizeof(int))) {
                int id;
                memcpy(&id, buf, sizeof id);
                if (id >= 0 && id < count && sent[size_t(id)] > 0) {
                    rtt.push_back(double(now_us() - sent[size_t(id)]) / 1000.0);
                    sent[size_t(id)] = -1;
                }
            }
        }
    };
    for (int i = 0; i < count; ++i) {
        sent[size_t(i)] = now_us();
        sendto(lan, &i, sizeof i, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        drain(2);
    }
    drain(400);
    close(echo);
    close(lan);
    p.delivered = double(rtt.size()) / count;
    if (!rtt.empty()) {
        std::sort(rtt.begin(), rtt.end());
        p.median_ms = rtt[rtt.size() / 2];
    }
    return p;
}

struct Fault {
    int loss_pct, delay_ms;
};

class Faults : public ::testing::TestWithParam<Fault> {};

// Loss is on the camera's uplink only, each way; delay on both uplinks,
// each way, so a host's round trip to the public network is twice it.
TEST_P(Faults, UplinksLoseAndDelayAsAsked) {
    NEED_ROOT();
    const Fault f = GetParam();
    World w("f" + std::to_string(f.delay_ms), "--uplink-loss " + std::to_string(f.loss_pct) +
                                                  " --wan-delay " + std::to_string(f.delay_ms));
    ASSERT_TRUE(w.up) << w.output;
    const double q = 1.0 - f.loss_pct / 100.0;
    const int n = 300;
    // Echo requests and answers each cross the lossy link once.
    const double camera_expected = q * q,
                 slack = 4 * sqrt(camera_expected * (1 - camera_expected) / n) + 0.01;
    struct Host {
        const char *name, *router;
        double expected;
    } hosts[] = {{"cam1", "camera-router", camera_expected}, {"view", "viewer-router", 1.0}};
    for (const Host &h : hosts) {
        SCOPED_TRACE(h.name);
        // The router resolves the public addresses afresh: whatever answers
        // its ARP first is where its datagrams go, and that must be across
        // the delay too, never something on the router's side of it. Under
        // loss the resolution may take a few of the router's retries, so it
        // is done before the measured burst.
        std::string out;
        ASSERT_EQ(world(w.name, std::string("exec ") + h.router + " ip neigh flush dev wan", &out),
                  0)
            << out;
        for (int i = 0; i < 25 && measure(w, h.name, 3).delivered == 0; ++i) {
        }
        Path p = measure(w, h.name, n);
        EXPECT_NEAR(p.delivered, h.expected, h.expected == 1.0 ? 0.01 : slack);
        // The delaying switch may release a frame a fraction of a
        // millisecond early; an undelayed crossing falls short by a whole
        // delay.
        EXPECT_GE(p.median_ms, 2.0 * f.delay_ms - 0.5)
            << "a crossing of the uplink was not delayed";
        // Scheduling and the user-space hub add a few milliseconds, more
        // when the machine is busy.
        EXPECT_LE(p.median_ms, 2.0 * f.delay_ms + 25) << "round trip " << p.median_ms << " ms";
        printf("%s: loss %d%%, delay %d ms: %.1f%% came back (expected %.1f%%), median round "
               "trip %.2f ms\n",
               h.name, f.loss_pct, f.delay_ms, 100 * p.delivered, 100 * h.expected, p.median_ms);
    }
}

// Viewer to camera crosses both uplinks: a TCP handshake through a
// forwarded port takes 4 * MS. The best of a few handshakes is taken, since
// a lost SYN costs a retransmission.
TEST_P(Faults, ViewerToCameraRoundTripCrossesBothUplinks) {
    NEED_ROOT();
    const Fault f = GetParam();
    World w("v" + std::to_string(f.delay_ms), "--uplink-loss " + std::to_string(f.loss_pct) +
                                                  " --wan-delay " + std::to_string(f.delay_ms));
    ASSERT_TRUE(w.up) << w.output;
    std::string out;
    ASSERT_EQ(world(w.name, "forward camera 9500", &out), 0) << out;
    int srv = tcp_listen_in(w.run, "cam1", "0.0.0.0", 9500);
    ASSERT_GE(srv, 0);
    double best = 1e9;
    for (int i = 0; i < 8; ++i) {
        int64_t t0 = now_us();
        int c = tcp_connect_in(w.run, "view", ipv4(camera_wan(w), 9500), 3000);
        if (c < 0)
            continue;
        best = std::min(best, double(now_us() - t0) / 1000.0);
        close(c);
        int a = accept(srv, nullptr, nullptr);
        if (a >= 0)
            close(a);
    }
    close(srv);
    printf("viewer to camera: loss %d%%, delay %d ms: best handshake %.2f ms\n", f.loss_pct,
           f.delay_ms, best);
    // The delaying switch's timer may release a frame a fraction of a
    // millisecond early; a crossing that was not delayed at all would fall
    // short by a whole delay.
    EXPECT_GE(best, 4.0 * f.delay_ms - 1.0);
    EXPECT_LE(best, 4.0 * f.delay_ms + 25);
}

INSTANTIATE_TEST_SUITE_P(World, Faults, ::testing::Values(Fault{0, 0}, Fault{20, 25}),
                         [](const auto &i) {
                             return "loss" + std::to_string(i.param.loss_pct) + "_delay" +
                                    std::to_string(i.param.delay_ms);
                         });

} // namespace
