// The rendezvous stage in the test process: a scripted cloud server feeds
// the registration socket, the hand-over forks a session process that
// records what it was handed (session_double.cpp).
#include "cloud/scripted_cloud.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/registration.h"
#include "rendezvous/stage2.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kivlab::UdpPeer;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string read_all(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

std::string endpoint(const UdpPeer &p) {
    return p.ip() + ":" + std::to_string(ntohs(p.addr().sin_port));
}

// One datagram and the IP time-to-live it arrived with.
struct Received {
    std::string text; // decoded
    int ttl = -1;
};

std::optional<Received> receive_with_ttl(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    char buf[8192], ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd, &m, 0);
    if (n < 0)
        return std::nullopt;
    Received r;
    r.text.assign(buf, static_cast<size_t>(n));
    param_decode(r.text.data(), static_cast<int>(r.text.size()));
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
    return r;
}

class Stage2Test : public ::testing::Test {
  protected:
    kivlab::ScriptedCloud cloud;
    UdpPeer viewer_pub; // the viewer's public endpoint (reqip:reqport)
    UdpPeer viewer_lan; // the viewer's LAN endpoint (connip:connport)
    int sock = -1;
    int port = 0;
    std::string log_path;

    void SetUp() override {
        ASSERT_TRUE(cloud.ok() && viewer_pub.ok() && viewer_lan.ok());
        kiv_globals_reset();
        rendezvous_clock_reset();
        strcpy(ID, "CAM1");
        strcpy(kaip, cloud.ip().c_str());
        reg_mst = cloud.addr();
        reg_deadline = kiv_reg_now() + 100000;
        sock = new_socket();
        ASSERT_GE(sock, 0);
        int on = 1;
        setsockopt(viewer_pub.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        setsockopt(viewer_lan.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        log_path = "/tmp/kiv-stage2-test-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        unlink(log_path.c_str());
        setenv("KIV_TEST_SESSION_LOG", log_path.c_str(), 1);
        alarm(30); // a request wrongly ignored would leave stage2 waiting
    }
    void TearDown() override {
        alarm(0);
        if (sock >= 0 && fcntl(sock, F_GETFD) != -1)
            close(sock);
        kiv_handover_fork = fork;
        rendezvous_clock_reset();
        unlink(log_path.c_str());
    }

    // A registration socket on 127.0.0.1, made reg_sock and reg_local.
    int new_socket() {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = kivlab::make_addr("127.0.0.1", 0);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return -1;
        socklen_t len = sizeof reg_local;
        getsockname(s, reinterpret_cast<sockaddr *>(&reg_local), &len);
        port = ntohs(reg_local.sin_port);
        reg_sock = s;
        return s;
    }
    sockaddr_in agent() const {
        return kivlab::make_addr("127.0.0.1", static_cast<uint16_t>(port));
    }

    Fields request(int code = CODE_TRG) const {
        return {{"code", std::to_string(code)},
                {"devip", "198.51.100.7"},
                {"devport", "4000"},
                {"reqip", viewer_pub.ip()},
                {"reqport", std::to_string(ntohs(viewer_pub.addr().sin_port))},
                {"connip", viewer_lan.ip()},
                {"connport", std::to_string(ntohs(viewer_lan.addr().sin_port))},
                {"samelan", "0"},
                {"relayip", "127.0.0.1"},
                {"relaydevport", "7001"},
                {"relayreqport", "7002"},
                {"relayid", "rid1"},
                {"nettype", "2"},
                {"natweight", "0"},
                {"reqfwver", "020000"},
                {"delay", "250"}};
    }
    static Fields with(Fields f, const std::string &key, const std::string &value) {
        for (auto &[k, v] : f)
            if (k == key) {
                v = value;
                return f;
            }
        f.emplace_back(key, value);
        return f;
    }
    static Fields without(Fields f, const std::string &key) {
        for (auto it = f.begin(); it != f.end(); ++it)
            if (it->first == key) {
                f.erase(it);
                break;
            }
        return f;
    }
    static std::string xml(const Fields &f) {
        std::string s = "<param>";
        for (const auto &[k, v] : f) {
            std::vector<char> esc(v.size() * 6 + 1);
            xml_escape_attr(v.c_str(), esc.data(), esc.size());
            s += "<" + k + " value=\"" + esc.data() + "\" />";
        }
        return s + "</param>";
    }
    void from_cloud(const Fields &f) { ASSERT_TRUE(cloud.send(agent(), xml(f))); }

    // Runs the stage on sock and waits for the session it forked, if any.
    int run_stage(bool expect_session = true) {
        sockaddr_in peer{};
        int rc = stage2(sock, &peer);
        last_peer = peer;
        if (expect_session) {
            for (int i = 0; i < 300 && !sessions_done(1); ++i)
                usleep(10000);
        }
        return rc;
    }
    bool sessions_done(int n) const {
        std::string s = read_all(log_path);
        int c = 0;
        for (size_t at = s.find("\nend\n"); at != std::string::npos; at = s.find("\nend\n", at + 1))
            ++c;
        return c >= n;
    }
    std::string sessions() const { return read_all(log_path); }
    sockaddr_in last_peer{};
};

bool has(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

TEST_F(Stage2Test, FirstGenerationRequestIsAnsweredPunchedAndHandedOver) {
    struct Case {
        const char *samelan;
        bool lan; // ack carries our own endpoint; punch and peer are the LAN endpoint
    };
    for (Case c : {Case{"1", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("samelan ") + c.samelan);
        if (sock < 0 || fcntl(sock, F_GETFD) == -1) {
            ASSERT_GE(sock = new_socket(), 0);
        }
        unlink(log_path.c_str());
        LogCapture log;
        from_cloud(with(request(), "samelan", c.samelan));
        ASSERT_EQ(run_stage(), 0) << log.text();
        EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "registration socket closed";

        auto ack = cloud.receive_code(CODE_TRG_ACK, 2000);
        ASSERT_TRUE(ack) << log.text();
        std::string want_ip = c.lan ? "127.0.0.1" : "198.51.100.7";
        std::string want_port = c.lan ? std::to_string(port) : "4000";
        EXPECT_EQ(ack->value("connip.value"), want_ip);
        EXPECT_EQ(ack->value("connport.value"), want_port);
        EXPECT_EQ(ack->value("ackip.value"), viewer_pub.ip());
        EXPECT_EQ(ack->value("id.value"), "CAM1");
        EXPECT_EQ(ack->value("relayid.value"), "rid1");
        EXPECT_EQ(ack->value("relayreqport.value"), "7002");
        EXPECT_EQ(ack->value("nettype.value"), "2");
        EXPECT_EQ(ack->value("devfwver.value"), "030000");
        EXPECT_EQ(ack->value("samelan.value"), c.samelan);

        UdpPeer &target = c.lan ? viewer_lan : viewer_pub;
        UdpPeer &other = c.lan ? viewer_pub : viewer_lan;
        auto punch = receive_with_ttl(target.fd(), 2000);
        ASSERT_TRUE(punch);
        EXPECT_EQ(punch->text, "<param><code value=\"1050\" /></param>\n");
        EXPECT_EQ(punch->ttl, 2);
        EXPECT_FALSE(receive_with_ttl(other.fd(), 200));

        std::string s = sessions();
        EXPECT_TRUE(has(s, "peer=" + endpoint(target) + "\n")) << s;
        EXPECT_TRUE(has(s, "local=127.0.0.1:" + std::to_string(port) + "\n")) << s;
        EXPECT_TRUE(has(s, "relay=127.0.0.1:7001\nrelayid=rid1\nrelaySocket=-1\n")) << s;
        EXPECT_TRUE(has(s, "reqfwver=020000\nrelayMode=0\nJPEG_delay=250\n")) << s;
        EXPECT_EQ(ntohs(last_peer.sin_port), ntohs(target.addr().sin_port));
    }
}

// Texts echoed from the request cannot break the answer's XML, and an
// empty one-character text does not cut it short.
TEST_F(Stage2Test, AnswerEscapesEchoedTextsAndKeepsEmptyOnes) {
    const std::string relayid = "r\"<&'>x";
    from_cloud(with(with(request(), "relayid", relayid), "nettype", ""));
    LogCapture log;
    ASSERT_EQ(run_stage(), 0);
    auto ack = cloud.receive_code(CODE_TRG_ACK, 2000);
    ASSERT_TRUE(ack) << log.text();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ack->text.c_str())) << ack->text;
    pugi::xml_node p = doc.child("param");
    EXPECT_STREQ(p.child("relayid").attribute("value").value(), relayid.c_str());
    EXPECT_TRUE(p.child("nettype").attribute("value")) << ack->text;
    EXPECT_STREQ(p.child("nettype").attribute("value").value(), "");
    EXPECT_STREQ(p.child("samelan").attribute("value").value(), "0");
    EXPECT_EQ(ack->text.substr(ack->text.size() - 9), "</param>\n");
}

TEST_F(Stage2Test, PortAnnouncementNamingOurPortGetsAPlainCollisionAnswer) {
    struct Case {
        long announced_offset;
        bool collides;
    };
    UdpPeer lan_agent;
    ASSERT_TRUE(lan_agent.ok());
    LogCapture log;
    for (Case c : {Case{0, true}, Case{1, false}, Case{65536, true}}) {
        std::string text = "<param><code value=\"1300\" /><port value=\"" +
                           std::to_string(port + c.announced_offset) + "\" /></param>";
        ASSERT_TRUE(lan_agent.send(agent(), text, /*encode=*/false));
    }
    from_cloud(request());
    ASSERT_EQ(run_stage(), 0);
    auto first = lan_agent.receive(2000);
    ASSERT_TRUE(first) << log.text();
    EXPECT_EQ(first->raw, "<param><code value=\"1400\" /></param>");
    auto second = lan_agent.receive(2000);
    ASSERT_TRUE(second) << "the port cut to 16 bits collides too";
    EXPECT_EQ(second->raw, first->raw);
    EXPECT_FALSE(lan_agent.receive(200));
    EXPECT_EQ(log.count("<155>====>collision ip=" + lan_agent.ip() +
                        " port=" + std::to_string(port) + "\n"),
              2)
        << log.text();
    EXPECT_EQ(log.count("<605>CODE_ANN cport="), 3);
}

TEST_F(Stage2Test, IncompleteOrForeignRequestsAreIgnored) {
    UdpPeer stranger(kivlab::kCloudPort); // the server's port on another address
    ASSERT_TRUE(stranger.ok());
    LogCapture log;
    from_cloud(with(without(request(), "delay"), "relayid", "nodelay"));
    ASSERT_TRUE(stranger.send(agent(), xml(with(request(), "relayid", "stranger"))));
    usleep(50000); // keep the order of the two senders
    from_cloud(with(request(), "relayid", "good"));
    ASSERT_EQ(run_stage(), 0);
    std::string s = sessions();
    EXPECT_TRUE(has(s, "relayid=good\n")) << s;
    EXPECT_FALSE(has(s, "nodelay") || has(s, "stranger")) << s;
    auto ack = cloud.receive_code(CODE_TRG_ACK, 2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("relayid.value"), "good");
    EXPECT_FALSE(stranger.receive(200)) << "nothing answers the stranger";
    // The incomplete one got as far as its natweight and version lines.
    EXPECT_EQ(log.count("<647>stage2 natweight:0 (my nattype:3)\n"), 2) << log.text();
    EXPECT_EQ(log.count("<651>stage2 reqfwver:020000\n"), 2);
    EXPECT_TRUE(log.has("ignored a datagram from " + stranger.ip() + ":8765, not the cloud server"))
        << log.text();
}

// A LAN host's announcement and the server's request carry texts that end
// up in the log: a line end in them must not start a forged line.
TEST_F(Stage2Test, RemoteTextStaysOnItsLine) {
    UdpPeer lan_agent;
    ASSERT_TRUE(lan_agent.ok());
    ASSERT_TRUE(lan_agent.send(
        agent(), "<param><code value=\"1300\" /><port value=\"7&#13;&#10;<155>forged\" /></param>",
        false));
    std::string req = xml(with(request(), "reqfwver", "02@@<1>forged"));
    req.replace(req.find("@@"), 2, "&#13;&#10;");
    ASSERT_TRUE(cloud.send(agent(), req));
    LogCapture log;
    ASSERT_EQ(run_stage(), 0);
    std::string text = log.text();
    EXPECT_EQ(log.count("<605>CODE_ANN cport=7\\r\\n<155>forged\n"), 1) << text;
    EXPECT_EQ(log.count("<651>stage2 reqfwver:02\\r\\n<1>forged\n"), 1) << text;
    EXPECT_EQ(text.find("\n<155>forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n<1>forged"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

// Settings a request gives, each within its bounds.
TEST_F(Stage2Test, PunchingTimeAndDelayStayWithinBounds) {
    struct Case {
        const char *punchingtime; // nullptr: absent
        const char *delay;
        const char *printed;
        const char *jpeg_delay;
    };
    const Case cases[] = {
        {"0", "250", "<666>punchingtime:2000\n", "250"},
        {"-5", "0", "<666>punchingtime:2000\n", "0"},
        {"3500", "-40", "<666>punchingtime:3500\n", "0"},
        {"99999999999999", "99999999999", "<666>punchingtime:30000\n", "10000"},
        {nullptr, "10", nullptr, "10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.punchingtime ? c.punchingtime : "absent");
        if (fcntl(sock, F_GETFD) == -1) {
            ASSERT_GE(sock = new_socket(), 0);
        }
        unlink(log_path.c_str());
        Fields f = with(request(), "delay", c.delay);
        if (c.punchingtime)
            f = with(f, "punchingtime", c.punchingtime);
        from_cloud(f);
        LogCapture log;
        ASSERT_EQ(run_stage(), 0);
        if (c.printed)
            EXPECT_TRUE(log.has(c.printed)) << log.text();
        else
            EXPECT_FALSE(log.has("<666>")) << log.text();
        EXPECT_TRUE(has(sessions(), std::string("JPEG_delay=") + c.jpeg_delay + "\n"))
            << sessions();
        cloud.receive_code(CODE_TRG_ACK, 1000);
    }
}

TEST_F(Stage2Test, NatweightSevenForcesTheRelayWithoutPunching) {
    Fields f = with(with(request(CODE_TRG_V2), "natweight", "7"), "reqfwver", "030000");
    from_cloud(f);
    LogCapture log;
    ASSERT_EQ(run_stage(), 0);
    EXPECT_TRUE(log.has("<754>natweight:7... force to relay mode...\n")) << log.text();
    EXPECT_FALSE(log.has("handle CODE_TRG_V2"));
    std::string s = sessions();
    EXPECT_TRUE(has(s, "relay=127.0.0.1:7001\nrelayid=rid1\n")) << s;
    EXPECT_TRUE(has(s, "reqfwver=030000\nrelayMode=1\n")) << s;
    EXPECT_FALSE(viewer_pub.receive(200)) << "no punch datagram";
    EXPECT_FALSE(viewer_lan.receive(10));
}

// A second-generation request whose viewer never answers: the window
// runs (on a fast clock) and the request ends as its relaytype allows.
TEST_F(Stage2Test, FailedPunchingGoesToTheRelayUnlessForbidden) {
    struct Case {
        const char *relaytype;
        bool session;
    };
    for (Case c : {Case{"1", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("relaytype ") + c.relaytype);
        if (fcntl(sock, F_GETFD) == -1) {
            ASSERT_GE(sock = new_socket(), 0);
        }
        unlink(log_path.c_str());
        FastClock fast(20);
        from_cloud(with(request(CODE_TRG_V2), "relaytype", c.relaytype));
        LogCapture log;
        ASSERT_EQ(run_stage(c.session), 0) << log.text();
        EXPECT_EQ(fcntl(sock, F_GETFD), -1);
        EXPECT_TRUE(log.has("UDP Hole Punshing failed")) << log.text();
        if (c.session) {
            EXPECT_TRUE(has(sessions(), "relayMode=1\n")) << sessions();
        } else {
            usleep(200000);
            EXPECT_EQ(sessions(), "") << "no session without the relay";
        }
        auto probe = receive_with_ttl(viewer_pub.fd(), 1000);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->ttl, 2) << "the first probe dies two hops out";
        while (viewer_pub.receive(0)) {
        }
    }
}

// A datagram without a code lands on the registration port during the
// window: from a LAN host it is skipped and the session goes on (to the
// relay, as this viewer never answers); from the cloud server it still
// ends the attempt and no session starts.
TEST_F(Stage2Test, OnlyTheCloudServerOrTheViewerCanEndThePunching) {
    UdpPeer lan_host;
    ASSERT_TRUE(lan_host.ok());
    for (bool from_server : {false, true}) {
        SCOPED_TRACE(from_server ? "from the cloud server" : "from a LAN host");
        if (fcntl(sock, F_GETFD) == -1) {
            ASSERT_GE(sock = new_socket(), 0);
        }
        unlink(log_path.c_str());
        FastClock fast(20);
        from_cloud(request(CODE_TRG_V2));
        // Queued behind the request, so the punching window reads it.
        UdpPeer &sender = from_server ? static_cast<UdpPeer &>(cloud) : lan_host;
        ASSERT_TRUE(sender.send(agent(), "<param><relayid value=\"rid1\" /></param>"));
        LogCapture log;
        ASSERT_EQ(run_stage(!from_server), 0) << log.text();
        if (from_server) {
            EXPECT_TRUE(log.has("<865>error line: 865\n")) << log.text();
            usleep(200000);
            EXPECT_EQ(sessions(), "") << "no session after an abandoned attempt";
        } else {
            EXPECT_FALSE(log.has("error line")) << log.text();
            EXPECT_TRUE(log.has("skipped 1 datagrams from other hosts")) << log.text();
            EXPECT_TRUE(has(sessions(), "relayMode=1\n")) << sessions();
        }
        while (viewer_pub.receive(0)) {
        }
    }
}

// Addresses a request names that no datagram or connection may go to, and
// relay ids (as references, which the XML reader resolves) that would end
// the relay handshake's line early.
TEST_F(Stage2Test, RequestNamingAnUnusableAddressOrRelayIdIsDropped) {
    struct Case {
        int code;
        const char *key, *value;
        const char *natweight;
    };
    const Case cases[] = {
        {CODE_TRG, "reqip", "0.0.0.0", "0"},     {CODE_TRG, "reqip", "255.255.255.255", "0"},
        {CODE_TRG, "reqip", "224.0.0.5", "0"},   {CODE_TRG, "reqip", "cam.example", "0"},
        {CODE_TRG, "reqport", "0", "0"},         {CODE_TRG, "reqport", "70000", "0"},
        {CODE_TRG_V2, "reqip", "1.2.3", "0"},    {CODE_TRG_V2, "relayip", "0.0.0.0", "7"},
        {CODE_TRG_V2, "relaydevport", "0", "7"}, {CODE_TRG, "relayip", "255.255.255.255", "9"},
    };
    const Case relayids[] = {
        {CODE_TRG_V2, "relayid", "r&#13;&#10;&#13;&#10;GET / HTTP/1.0", "7"},
        {CODE_TRG, "relayid", "r&#10;x", "9"},
        {CODE_TRG_V2, "relayid", "r&#9;x", "0"},
        {CODE_TRG, "relayid", "r&#127;", "0"},
    };
    LogCapture log;
    for (const Case &c : cases)
        from_cloud(with(with(request(c.code), c.key, c.value), "natweight", c.natweight));
    for (const Case &c : relayids) {
        std::string text =
            xml(with(with(request(c.code), c.key, "@ID@"), "natweight", c.natweight));
        text.replace(text.find("@ID@"), 4, c.value);
        ASSERT_TRUE(cloud.send(agent(), text));
    }
    from_cloud(with(request(), "relayid", "good"));
    ASSERT_EQ(run_stage(), 0);
    EXPECT_EQ(log.count("request dropped"),
              static_cast<int>(std::size(cases) + std::size(relayids)))
        << log.text();
    EXPECT_EQ(log.count("holds a control character"), static_cast<int>(std::size(relayids)));
    std::string s = sessions();
    EXPECT_TRUE(has(s, "relayid=good\n")) << s;
    EXPECT_EQ(s.find("session\n", 1), std::string::npos) << "one session only: " << s;
    auto ack = cloud.receive_code(CODE_TRG_ACK, 2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("relayid.value"), "good") << "nothing answered the dropped ones";
}

pid_t failing_fork() {
    errno = EAGAIN;
    return -1;
}

TEST_F(Stage2Test, FailedForkDropsTheRequestAndTheNextPassServes) {
    kiv_handover_fork = failing_fork;
    from_cloud(with(request(), "relayid", "lost"));
    LogCapture log;
    ASSERT_EQ(run_stage(false), 0);
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
    EXPECT_TRUE(log.has("fork for the session failed: Resource temporarily unavailable; request "
                        "dropped"))
        << log.text();
    usleep(200000);
    EXPECT_EQ(sessions(), "");

    kiv_handover_fork = fork;
    ASSERT_GE(sock = new_socket(), 0);
    from_cloud(with(request(), "relayid", "next"));
    ASSERT_EQ(run_stage(), 0);
    EXPECT_TRUE(has(sessions(), "relayid=next\n")) << sessions();
}

} // namespace
