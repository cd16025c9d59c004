// kivrelay as a process: cameras (encoded handshake) and viewers ("VIEW
// RELAYID") joined by relay session identifier.
#include "lab_server.h"
#include "proto/param.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using kivtest::LabServer;

namespace {

std::string camera_line(const std::string &id, const std::string &relayid, int shift = 3) {
    std::string s = "<d&" + id + "&" + relayid + "\r\n\r\n";
    rEncodeBytes(s.data(), static_cast<int>(s.size()), shift);
    return s;
}

struct Relay {
    LabServer server;
    uint16_t port = 0;
    explicit Relay(int pair_timeout_s = 30)
        : server({KIVRELAY_PATH, "--listen", "127.0.0.1:0", "--pair-timeout",
                  std::to_string(pair_timeout_s)}) {
        if (server.wait_for("listening on 127.0.0.1:", 5000)) {
            std::string l = server.log();
            port = static_cast<uint16_t>(atoi(l.c_str() + l.find("127.0.0.1:") + 10));
        }
    }
    int connect(const std::string &first = "") const {
        int fd = kivlab::connect_loopback(port);
        if (fd >= 0 && !first.empty() &&
            send(fd, first.data(), first.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(first.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

// Reads exactly n bytes (or until the peer closes or timeout_ms passes).
std::string read_n(int fd, size_t n, int timeout_ms = 5000) {
    std::string out;
    int64_t end = kivlab::now_ms() + timeout_ms;
    while (out.size() < n && kivlab::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - kivlab::now_ms())) <= 0)
            break;
        char buf[65536];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// True when the peer closes within timeout_ms (after any bytes it sends).
bool closed_within(int fd, int timeout_ms, std::string *rest = nullptr) {
    int64_t end = kivlab::now_ms() + timeout_ms;
    while (kivlab::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - kivlab::now_ms())) <= 0)
            return false;
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
        if (rest)
            rest->append(buf, static_cast<size_t>(got));
    }
    return false;
}

unsigned char pattern(uint64_t i, unsigned seed) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    return static_cast<unsigned char>(x >> 29);
}

// Both ways at once over many pairs: each pair's camera and viewer send
// `bytes` of their own pattern; every byte must come out on the other side
// in order. Returns "" or what went wrong.
std::string shuttle(const std::vector<std::pair<int, int>> &pairs, size_t bytes) {
    struct End {
        int fd;
        unsigned send_seed, recv_seed;
        size_t sent = 0, got = 0;
    };
    std::vector<End> ends;
    for (size_t i = 0; i < pairs.size(); ++i) {
        unsigned a = static_cast<unsigned>(2 * i + 1), b = static_cast<unsigned>(2 * i + 2);
        ends.push_back({pairs[i].first, a, b});
        ends.push_back({pairs[i].second, b, a});
        fcntl(pairs[i].first, F_SETFL, O_NONBLOCK);
        fcntl(pairs[i].second, F_SETFL, O_NONBLOCK);
    }
    std::vector<unsigned char> buf(65536);
    int64_t end_at = kivlab::now_ms() + 30000;
    for (;;) {
        bool done = true;
        std::vector<pollfd> p;
        for (End &e : ends) {
            short ev = 0;
            if (e.sent < bytes)
                ev |= POLLOUT;
            if (e.got < bytes)
                ev |= POLLIN;
            done = done && ev == 0;
            p.push_back({e.fd, ev, 0});
        }
        if (done)
            return "";
        if (kivlab::now_ms() > end_at)
            return "timed out";
        if (poll(p.data(), p.size(), 1000) < 0)
            return "poll failed";
        for (size_t k = 0; k < ends.size(); ++k) {
            End &e = ends[k];
            if (p[k].revents & POLLOUT) {
                size_t n = std::min(buf.size(), bytes - e.sent);
                for (size_t i = 0; i < n; ++i)
                    buf[i] = pattern(e.sent + i, e.send_seed);
                ssize_t w = send(e.fd, buf.data(), n, MSG_NOSIGNAL);
                if (w > 0)
                    e.sent += static_cast<size_t>(w);
            }
            if (p[k].revents & (POLLIN | POLLHUP)) {
                ssize_t r = recv(e.fd, buf.data(), buf.size(), 0);
                if (r == 0)
                    return "closed early after " + std::to_string(e.got) + " bytes";
                for (ssize_t i = 0; i < r; ++i, ++e.got)
                    if (buf[static_cast<size_t>(i)] != pattern(e.got, e.recv_seed))
                        return "byte " + std::to_string(e.got) + " differs";
            }
        }
    }
}

TEST(KivRelay, PairsEitherOrderCopiesBothWaysAndEndsWithASide) {
    Relay relay;
    ASSERT_NE(relay.port, 0) << relay.server.log();
    for (bool camera_first : {true, false}) {
        SCOPED_TRACE(camera_first ? "camera first" : "viewer first");
        std::string id = camera_first ? "pair-a" : "pair-b";
        // Whatever a side sends right after its line is kept for the other.
        int cam = -1, view = -1;
        if (camera_first) {
            cam = relay.connect(camera_line("CAM1", id) + "early-cam");
            usleep(100000);
            view = relay.connect("VIEW " + id + "\r\nearly-view");
        } else {
            view = relay.connect("VIEW " + id + "\nearly-view");
            usleep(100000);
            cam = relay.connect(camera_line("CAM1", id) + "early-cam");
        }
        ASSERT_GE(cam, 0);
        ASSERT_GE(view, 0);
        EXPECT_EQ(read_n(view, 13), "OK\r\nearly-cam");
        EXPECT_EQ(read_n(cam, 10), "early-view");
        EXPECT_EQ(shuttle({std::make_pair(cam, view)}, 8 << 20), "");
        // The camera's last bytes still arrive after it closed.
        ASSERT_EQ(send(cam, "bye", 3, MSG_NOSIGNAL), 3);
        close(cam);
        std::string rest;
        EXPECT_TRUE(closed_within(view, 3000, &rest));
        EXPECT_EQ(rest, "bye");
        close(view);
        EXPECT_TRUE(relay.server.wait_for("pair " + id + " ended", 2000)) << relay.server.log();
    }
}

TEST(KivRelay, ManyPairsAtOnce) {
    Relay relay;
    ASSERT_NE(relay.port, 0);
    constexpr int kPairs = 40;
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        std::string id = "many" + std::to_string(i);
        int cam = relay.connect(camera_line("CAM" + std::to_string(i), id, i % 8));
        int view = relay.connect("VIEW " + id + "\r\n");
        ASSERT_GE(cam, 0);
        ASSERT_GE(view, 0);
        ASSERT_EQ(read_n(view, 4), "OK\r\n") << relay.server.log();
        pairs.emplace_back(cam, view);
    }
    EXPECT_EQ(shuttle(pairs, 256 << 10), "");
    EXPECT_EQ(relay.server.count("paired relayid many"), kPairs);
    for (auto [a, b] : pairs) {
        close(a);
        close(b);
    }
}

TEST(KivRelay, UnpairedConnectionsTimeOut) {
    Relay relay(1);
    ASSERT_NE(relay.port, 0);
    int64_t t0 = kivlab::now_ms();
    int view = relay.connect("VIEW lonely\r\n");
    int cam = relay.connect(camera_line("CAM1", "lonely-cam"));
    int half = relay.connect("VIE");
    std::string answer;
    EXPECT_TRUE(closed_within(view, 4000, &answer));
    EXPECT_EQ(answer, "ERR timeout\r\n");
    EXPECT_GE(kivlab::now_ms() - t0, 900);
    EXPECT_TRUE(closed_within(cam, 2000));
    EXPECT_TRUE(closed_within(half, 2000));
    close(view);
    close(cam);
    close(half);
    EXPECT_EQ(relay.server.count("not paired within 1000 ms"), 3) << relay.server.log();
}

TEST(KivRelay, RefusesBadHandshakesAndGoesOn) {
    Relay relay;
    ASSERT_NE(relay.port, 0);
    std::string oversized = "<d&CAM1&" + std::string(1500, 'x');
    rEncodeBytes(oversized.data(), static_cast<int>(oversized.size()), 2);
    struct Case {
        const char *name;
        std::string bytes;
        const char *logged;
    };
    const Case cases[] = {
        {"camera line without end", oversized, "handshake line too long"},
        {"camera line of another form", camera_line("", "rid"), "malformed camera handshake"},
        {"camera line without relayid", camera_line("CAM1", ""), "malformed camera handshake"},
        {"camera line with control bytes", camera_line("CA\x01M", "rid"),
         "malformed camera handshake"},
        {"viewer line of another form", "HELLO relay\r\n", "malformed viewer line"},
        {"viewer line without relayid", "VIEW \r\n", "malformed viewer line"},
        {"viewer line too long", "VIEW " + std::string(400, 'v') + "\r\n",
         "handshake line too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before = relay.server.count(c.logged);
        int fd = relay.connect(c.bytes);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closed_within(fd, 2000));
        close(fd);
        EXPECT_TRUE(relay.server.wait_for(c.logged, 2000, before + 1)) << relay.server.log();
    }
    // A second camera for a relayid that already has one waiting is refused;
    // the first one still gets its viewer.
    int cam = relay.connect(camera_line("CAM1", "dup"));
    usleep(50000);
    int twin = relay.connect(camera_line("CAM2", "dup"));
    EXPECT_TRUE(closed_within(twin, 2000));
    int view = relay.connect("VIEW dup\r\n");
    EXPECT_EQ(read_n(view, 4), "OK\r\n");
    EXPECT_EQ(shuttle({std::make_pair(cam, view)}, 4096), "");
    close(cam);
    close(twin);
    close(view);
}

} // namespace
