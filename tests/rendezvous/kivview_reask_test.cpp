// kivview against a scripted cloud server and relay on loopback: a request
// whose camera never shows itself (its trigger or its answer lost on the
// way) is asked again, and the session goes on with the new request.
#include "cloud/scripted_cloud.h"
#include "cloud/viewer_protocol.h"
#include "lab_server.h"
#include "lab_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using kivtest::LabServer;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// The viewer ports of a cloud server (P and the probe port P+1) on a
// loopback address of the test's own, and a relay's TCP port beside them.
struct ScriptedServers {
    Fd want, probe, relay;
    sockaddr_in at{}, relay_at{};

    bool up() {
        want.fd = kivlab::bind_loopback_udp(8766, &at);
        if (want.fd < 0)
            return false;
        sockaddr_in p = at;
        p.sin_port = htons(8767);
        probe.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        relay.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        relay_at = at;
        relay_at.sin_port = 0;
        socklen_t len = sizeof relay_at;
        return bind(probe.fd, reinterpret_cast<sockaddr *>(&p), sizeof p) == 0 &&
               bind(relay.fd, reinterpret_cast<sockaddr *>(&relay_at), sizeof relay_at) == 0 &&
               listen(relay.fd, 4) == 0 &&
               getsockname(relay.fd, reinterpret_cast<sockaddr *>(&relay_at), &len) == 0;
    }

    // The next WANT (probes answered on the way), and who sent it.
    bool next_want(int timeout_ms, sockaddr_in *from, kivlab::ViewerWant *got) {
        for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end;) {
            pollfd p[2] = {{want.fd, POLLIN, 0}, {probe.fd, POLLIN, 0}};
            if (poll(p, 2, int(end - kivlab::now_ms())) <= 0)
                break;
            char buf[2048];
            sockaddr_in f{};
            socklen_t len = sizeof f;
            if (p[1].revents & POLLIN) {
                ssize_t n =
                    recvfrom(probe.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&f), &len);
                std::string seen = kivlab::format_seen(f);
                if (n > 0)
                    sendto(probe.fd, seen.data(), seen.size(), 0, reinterpret_cast<sockaddr *>(&f),
                           len);
                continue;
            }
            len = sizeof f;
            ssize_t n =
                recvfrom(want.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&f), &len);
            std::string why;
            if (n > 0 && kivlab::parse_want(std::string(buf, size_t(n)), got, &why)) {
                *from = f;
                return true;
            }
        }
        return false;
    }

    void tell(const sockaddr_in &to, const std::string &line) {
        sendto(want.fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
    }

    std::string go(int gen, const std::string &relayid, int natweight, const sockaddr_in &viewer) {
        // A camera endpoint where nothing answers: no punch ever comes.
        const std::string nowhere = kivlab::dotted(at) + ":9";
        return kivlab::format_go({gen, relayid, nowhere, nowhere, false,
                                  kivlab::endpoint_word(relay_at), natweight, 1, 200,
                                  kivlab::endpoint_word(viewer)});
    }

    // The line a viewer sends on its next relay connection; the connection
    // stays open in *conn.
    std::string relay_line(int timeout_ms, Fd *conn) {
        pollfd p{relay.fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        conn->fd = accept(relay.fd, nullptr, nullptr);
        std::string line;
        for (char c; line.find('\n') == std::string::npos;) {
            pollfd q{conn->fd, POLLIN, 0};
            if (poll(&q, 1, 2000) != 1 || recv(conn->fd, &c, 1, 0) != 1)
                break;
            line += c;
        }
        return line;
    }
};

struct Case {
    const char *name, *version, *mode;
    int gen, natweight;
};

class KivviewAsksAgain : public ::testing::TestWithParam<Case> {};

TEST_P(KivviewAsksAgain, WhenTheCameraNeverShowsItself) {
    const Case &c = GetParam();
    ScriptedServers srv;
    ASSERT_TRUE(srv.up());
    const std::string cloud = kivlab::dotted(srv.at);
    LabServer viewer({KIVVIEW_PATH, "--cloud", cloud, "--camera", "CAM1", "--viewer-version",
                      c.version, "--mode", c.mode, "--timeout", "20", "get", "/snapshot.jpg"});

    sockaddr_in from{};
    kivlab::ViewerWant first, second, later;
    ASSERT_TRUE(srv.next_want(5000, &from, &first)) << viewer.log();
    srv.tell(from, srv.go(c.gen, "aaaa", c.natweight, from));
    Fd first_relay;
    if (c.gen == 2 && c.natweight >= 7) {
        // The viewer waits on the relay for a camera that never comes.
        EXPECT_EQ(srv.relay_line(3000, &first_relay), "VIEW aaaa\r\n") << viewer.log();
    }

    // Gone unanswered (no PEER, no camera on the relay, no punch): a new
    // request, in a few seconds and well within the viewer's time-out.
    const int64_t t0 = kivlab::now_ms();
    ASSERT_TRUE(srv.next_want(9000, &from, &second)) << viewer.log();
    EXPECT_LT(kivlab::now_ms() - t0, 8000);
    EXPECT_NE(second.nonce, first.nonce);
    srv.tell(from, srv.go(c.gen, "bbbb", c.natweight, from));
    if (c.gen == 1)
        srv.tell(from, kivlab::format_peer({"bbbb", kivlab::dotted(srv.at), "9", "0"}));
    if (c.natweight >= 7) {
        // The session goes on with the second request's relay id.
        Fd second_relay;
        EXPECT_EQ(srv.relay_line(5000, &second_relay), "VIEW bbbb\r\n") << viewer.log();
    } else {
        // Peer-to-peer with no relay allowed: a camera that stays silent
        // through every attempt ends it as a failed punch.
        while (srv.next_want(3000, &from, &later))
            srv.tell(from, srv.go(c.gen, "cccc", c.natweight, from));
        EXPECT_EQ(viewer.wait_exit(5000), 4) << viewer.log();
        EXPECT_NE(viewer.log().find("punching failed"), std::string::npos) << viewer.log();
    }
    EXPECT_NE(viewer.log().find("asking again"), std::string::npos) << viewer.log();
}

INSTANTIATE_TEST_SUITE_P(
    Kivview, KivviewAsksAgain,
    ::testing::Values(Case{"older_viewer_no_answer_from_the_camera", "020900", "auto", 1, 7},
                      Case{"newer_viewer_camera_never_on_the_relay", "030000", "relay", 2, 7},
                      Case{"newer_viewer_no_punch_from_the_camera", "030000", "p2p", 2, 0}),
    [](const auto &i) { return std::string(i.param.name); });

// A request the server holds behind others: the viewer keeps asking (its
// place), says where it stands, outlasts its own time-out while the queue
// moves, and goes on with the GO when its turn comes, without asking anew.
TEST(KivviewWaits, ItsTurnPastItsTimeOut) {
    ScriptedServers srv;
    ASSERT_TRUE(srv.up());
    LabServer viewer({KIVVIEW_PATH, "--cloud", kivlab::dotted(srv.at), "--camera", "CAM1", "--mode",
                      "relay", "--timeout", "2", "get", "/snapshot.jpg"});
    sockaddr_in from{};
    kivlab::ViewerWant first, again;
    ASSERT_TRUE(srv.next_want(5000, &from, &first)) << viewer.log();
    const int64_t t0 = kivlab::now_ms();
    int asked = 0;
    for (; kivlab::now_ms() - t0 < 4500; ++asked) {
        srv.tell(from, kivlab::format_wait("CAM1", kivlab::now_ms() - t0 < 3000 ? 2 : 1));
        ASSERT_TRUE(srv.next_want(2500, &from, &again)) << viewer.log();
        EXPECT_EQ(again.nonce, first.nonce); // the same request, not a new one
    }
    EXPECT_GE(asked, 3);
    srv.tell(from, srv.go(2, "qqqq", 7, from));
    Fd relay;
    EXPECT_EQ(srv.relay_line(3000, &relay), "VIEW qqqq\r\n") << viewer.log();
    const std::string log = viewer.log();
    EXPECT_NE(log.find("waiting for the camera: 2 ahead"), std::string::npos) << log;
    EXPECT_NE(log.find("waiting for the camera: 1 ahead"), std::string::npos) << log;
    EXPECT_EQ(log.find("asking again"), std::string::npos) << log;
}

TEST(KivviewWaits, AFullQueueEndsTheRunAtOnce) {
    ScriptedServers srv;
    ASSERT_TRUE(srv.up());
    LabServer viewer({KIVVIEW_PATH, "--cloud", kivlab::dotted(srv.at), "--camera", "CAM1",
                      "--timeout", "20", "get", "/snapshot.jpg"});
    sockaddr_in from{};
    kivlab::ViewerWant first;
    ASSERT_TRUE(srv.next_want(5000, &from, &first)) << viewer.log();
    srv.tell(from, kivlab::format_full("CAM1", 64));
    EXPECT_EQ(viewer.wait_exit(3000), 3) << viewer.log();
    EXPECT_NE(viewer.log().find("too many viewers wait for it"), std::string::npos) << viewer.log();
}

} // namespace
