#include "common/globals.h"
#include "fake_clock.h"
#include "proto/message_codes.h"
#include "rendezvous/punch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <pugixml.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to ip and an ephemeral port.
int bound_socket(const char *ip, int *port_out) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(ip, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port_out = ntohs(a.sin_port);
    return s;
}

// A second loopback address of this test process, away from 127.0.0.1.
std::string own_loopback() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + ".9";
}

// One datagram as the viewer saw it.
struct Msg {
    bool xml = false;
    int code = 0;
    std::string relayid, req, ack;
    int ttl = -1;
    long long at = 0; // ms since the viewer started
};

Msg parse_msg(std::string bytes) {
    Msg m;
    param_decode(bytes.data(), static_cast<int>(bytes.size()));
    pugi::xml_document doc;
    if (bytes.empty() || bytes[0] != '<' || !doc.load_string(bytes.c_str()))
        return m;
    pugi::xml_node p = doc.child("param");
    m.xml = true;
    m.code = p.child("code").attribute("value").as_int();
    m.relayid = p.child("relayid").attribute("value").value();
    m.req = p.child("req").attribute("value").value();
    m.ack = p.child("ack").attribute("value").value();
    return m;
}

std::string punch_text(const std::string &relayid, const char *req, const char *ack) {
    std::vector<char> esc(relayid.size() * 6 + 1);
    xml_escape_attr(relayid.c_str(), esc.data(), esc.size());
    return std::string("<param><code value=\"2050\" /><relayid value=\"") + esc.data() +
           "\" /><req value=\"" + req + "\" /><ack value=\"" + ack + "\" /></param>\n";
}

// The viewer side of the exchange, run by a script in a thread of its own.
class Viewer {
  public:
    using OnMsg = std::function<void(Viewer &, const Msg &)>;
    using OnTick = std::function<void(Viewer &, long long)>;

    explicit Viewer(const std::string &ip) : ip_(ip) {
        fd_ = bound_socket(ip.c_str(), &port_);
        int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    }
    ~Viewer() {
        stop();
        close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    const std::string &ip() const { return ip_; }

    void start(int agent_port, OnMsg on_msg, OnTick on_tick) {
        agent_ = loopback("127.0.0.1", agent_port);
        on_msg_ = std::move(on_msg);
        on_tick_ = std::move(on_tick);
        t0_ = steady_ms();
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    long long ms() const { return steady_ms() - t0_; }

    // Encoded like every message of the protocol unless plain is asked for.
    void send(const std::string &text, bool encode = true) {
        std::vector<char> buf(text.begin(), text.end());
        if (encode && !buf.empty())
            rEncodeBytes(buf.data(), static_cast<int>(buf.size()), 3);
        sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&agent_),
               sizeof agent_);
    }
    void punch(const std::string &relayid, const char *req, const char *ack) {
        send(punch_text(relayid, req, ack));
    }
    std::vector<Msg> received() {
        std::lock_guard<std::mutex> g(m_);
        return got_;
    }

    // Everything already queued, read without a thread of its own.
    std::vector<Msg> drain() {
        while (read_one(0)) {
        }
        return received();
    }

  private:
    bool read_one(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char buf[9000];
        char ctl[128];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd_, &mh, 0);
        if (n < 0)
            return false;
        Msg m = parse_msg(std::string(buf, static_cast<size_t>(n)));
        m.at = ms();
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&m.ttl, CMSG_DATA(c), sizeof m.ttl);
        {
            std::lock_guard<std::mutex> g(m_);
            got_.push_back(m);
        }
        if (on_msg_)
            on_msg_(*this, m);
        return true;
    }
    void loop() {
        while (running_) {
            read_one(2);
            if (on_tick_)
                on_tick_(*this, ms());
        }
    }

    std::string ip_;
    int fd_ = -1, port_ = 0;
    sockaddr_in agent_{};
    OnMsg on_msg_;
    OnTick on_tick_;
    long long t0_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex m_;
    std::vector<Msg> got_;
};

// A viewer that completes the handshake: it answers the first probe with
// a probe of its own, follows the probe answer with a request, and acks
// the camera's requests ack_after ms after the first one arrived.
struct Handshake {
    std::string relayid;
    long long ack_after = 0;
    bool never_ack = false;
    bool probe_first = false;  // probe at once instead of waiting for the camera
    long long late_probe = -1; // one more probe at this time

    bool sent_probe = false, sent_req = false, sent_late = false;
    long long first_request = -1, ack_sent = -1;

    void attach(Viewer &v, int agent_port) {
        v.start(
            agent_port, [this](Viewer &w, const Msg &m) { on_msg(w, m); },
            [this](Viewer &w, long long t) { on_tick(w, t); });
    }
    void on_msg(Viewer &v, const Msg &m) {
        if (m.code != CODE_PUNCH_V2)
            return;
        if (m.req == "0" && m.ack == "0" && !sent_probe) {
            v.punch(relayid, "0", "0");
            sent_probe = true;
        } else if (m.req == "0" && m.ack == "1" && !sent_req) {
            v.punch(relayid, "1", "0");
            sent_req = true;
        } else if (m.req == "1" && first_request < 0) {
            first_request = m.at;
        }
    }
    void on_tick(Viewer &v, long long t) {
        if (probe_first && !sent_probe) {
            v.punch(relayid, "0", "0");
            sent_probe = true;
        }
        if (!never_ack && ack_sent < 0 && first_request >= 0 && t - first_request >= ack_after) {
            v.punch(relayid, "1", "1");
            ack_sent = t;
        }
        if (late_probe >= 0 && !sent_late && t >= late_probe) {
            v.punch(relayid, "0", "0");
            sent_late = true;
        }
    }
};

PunchRequest make_request(const std::string &relayid, const std::string &ip, int port,
                          int window_ms, int relaytype = 1, const char *samelan = "0") {
    PunchRequest r{};
    snprintf(r.relayid, sizeof r.relayid, "%s", relayid.c_str());
    snprintf(r.reqip, sizeof r.reqip, "%s", ip.c_str());
    snprintf(r.reqport, sizeof r.reqport, "%d", port);
    snprintf(r.samelan, sizeof r.samelan, "%s", samelan);
    r.punchingtime = window_ms;
    r.relaytype = relaytype;
    return r;
}

int count_if(const std::vector<Msg> &v, const std::function<bool(const Msg &)> &f) {
    int n = 0;
    for (const Msg &m : v)
        n += f(m) ? 1 : 0;
    return n;
}
bool is_probe(const Msg &m) {
    return m.req == "0" && m.ack == "0";
}
bool is_probe_answer(const Msg &m) {
    return m.req == "0" && m.ack == "1";
}
bool is_request(const Msg &m) {
    return m.req == "1" && m.ack == "0";
}

class PunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv_globals_reset();
        rendezvous_clock_reset();
        table_ = std::make_unique<ParamTable>();
        sock_ = bound_socket("127.0.0.1", &port_);
        ASSERT_GE(sock_, 0);
    }
    void TearDown() override { close(sock_); }

    int sock_ = -1, port_ = 0;
    std::unique_ptr<ParamTable> table_;
};

} // namespace

class PunchSuccess : public PunchTest, public ::testing::WithParamInterface<std::string> {};

// The full handshake, with the window running on after all three flags
// are set; relayids that need escaping, up to the longest a request holds.
TEST_P(PunchSuccess, CompletesHandshakeAndRunsWholeWindow) {
    const std::string relayid = GetParam();
    int ttl = 33;
    ASSERT_EQ(setsockopt(sock_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    Viewer viewer("127.0.0.1");
    ASSERT_TRUE(viewer.ok());
    Handshake script{relayid, 100};
    script.late_probe = 300;
    script.attach(viewer, port_);
    PunchRequest req = make_request(relayid, "127.0.0.1", viewer.port(), 450);

    LogCapture log;
    long long t0 = steady_ms();
    PunchResult r = punch_hole(sock_, &req, table_.get());
    long long took = steady_ms() - t0;
    viewer.stop();
    std::vector<Msg> got = viewer.received();

    EXPECT_EQ(r, PUNCH_PUNCHED) << log.text();
    EXPECT_EQ(relayMode, 0);
    EXPECT_GE(took, 450);
    EXPECT_TRUE(log.has("<814>handle CODE_TRG_V2....\n"));
    EXPECT_TRUE(log.has("<821>timeout.... let's check the result... (punchingtime:450)\n"));
    EXPECT_TRUE(log.has("<973>############# UDP Hole Punshing succeed! #############\n"));

    ASSERT_GE(got.size(), 3u);
    for (const Msg &m : got) {
        ASSERT_TRUE(m.xml);
        EXPECT_EQ(m.code, CODE_PUNCH_V2);
        EXPECT_EQ(m.relayid, relayid);
    }
    // The opening probes die two hops out; the socket's own TTL is restored.
    EXPECT_EQ(got[0].ttl, 2);
    EXPECT_EQ(got[1].ttl, 2);
    for (size_t i = 2; i < got.size(); ++i)
        EXPECT_EQ(got[i].ttl, 33) << i;
    int after = 0;
    socklen_t len = sizeof after;
    getsockopt(sock_, IPPROTO_IP, IP_TTL, &after, &len);
    EXPECT_EQ(after, 33);

    // Requests went out between the viewer's request and its ack, then stopped.
    ASSERT_GE(script.ack_sent, 0);
    int requests = count_if(got, is_request);
    EXPECT_GE(requests, 2);
    EXPECT_EQ(
        count_if(got, [&](const Msg &m) { return is_request(m) && m.at > script.ack_sent + 100; }),
        0);
    // The probe sent after success was still answered: the window ran on.
    EXPECT_EQ(count_if(got, [&](const Msg &m) { return is_probe_answer(m) && m.at >= 300; }), 1);
    // The counters are what the viewer received inside the window.
    int self = count_if(got, is_probe) - 2 + count_if(got, is_probe_answer);
    EXPECT_TRUE(log.has("<974>selfCnt:" + std::to_string(self) +
                        " peerCnt:" + std::to_string(requests) + "\n"))
        << log.text();
    EXPECT_FALSE(log.has("error line"));
    EXPECT_FALSE(log.has("changed"));
}

INSTANTIATE_TEST_SUITE_P(Relayids, PunchSuccess,
                         ::testing::Values(std::string("cam-17&<\"a'b\">"), std::string(255, '&')));

// The exchange without a socket: every pause ends exactly at its
// deadline, and the viewer's datagrams come in at the times a case says.
struct Core {
    static constexpr int64_t kT0 = 5000000000LL; // far from zero
    static constexpr int64_t kWindow = kT0 + 2 * PUNCH_PAUSE_US;
    struct Out {
        int64_t at;
        PunchSend kind;
        bool low;
    };

    PunchRequest req{};
    std::unique_ptr<ParamTable> table = std::make_unique<ParamTable>();
    PunchExchange x{};
    int64_t next = 0, over_at = -1;
    std::vector<Out> out;
    const sockaddr_in viewer = loopback("10.1.2.3", 4000);
    const sockaddr_in server = loopback("10.0.0.1", 8765);

    explicit Core(int window_ms, int relaytype = 1, const std::string &relayid = "r1") {
        req = make_request(relayid, "10.1.2.3", 4000, window_ms, relaytype);
        req.server = server;
        next = punch_begin(&x, &req, table.get(), kT0);
        take(kT0);
    }
    void take(int64_t at) {
        for (int i = 0; i < x.nout; ++i)
            out.push_back({at, x.out[i].kind, x.out[i].low_ttl != 0});
        x.nout = 0;
        if (x.over && over_at < 0)
            over_at = at;
    }
    void run_to(int64_t at) {
        while (!x.over && next <= at) {
            int64_t t = next;
            next = punch_tick(&x, t);
            take(t);
        }
    }
    void finish() { run_to(KIV_NO_DEADLINE - 1); }
    // A datagram at_ms after the window opened.
    void input(int64_t at_ms, const std::string &text, const sockaddr_in &from,
               bool encode = true) {
        int64_t at = kWindow + at_ms * 1000;
        run_to(at);
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        if (encode && !text.empty())
            rEncodeBytes(buf.data(), static_cast<int>(text.size()), 3);
        next = punch_input(&x, buf.data(), static_cast<int>(text.size()), &from, at);
        take(at);
    }
    int count(PunchSend kind, int64_t from_us = 0, int64_t to_us = KIV_NO_DEADLINE) const {
        int n = 0;
        for (const Out &o : out)
            n += o.kind == kind && !o.low && o.at >= from_us && o.at <= to_us ? 1 : 0;
        return n;
    }
};

class PunchCore : public ::testing::Test {
  protected:
    void SetUp() override { kiv_globals_reset(); }
    LogCapture log;
};

// Two opening probes 50 ms apart die two hops out; the window then opens
// and probes at once and twice at the end of every 50 ms pause, and is
// looked at only as a pause ends.
TEST_F(PunchCore, ProbeScheduleAndWindow) {
    struct Case {
        int window_ms;
        int64_t ends_ms; // after the window opened
        int probes;
    } cases[] = {{0, 50, 2}, {100, 150, 6}, {120, 150, 6}, {2000, 2050, 82}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window_ms);
        LogCapture local;
        Core k(c.window_ms);
        k.finish();
        ASSERT_GE(k.out.size(), 2u);
        EXPECT_TRUE(k.out[0].low && k.out[0].at == Core::kT0);
        EXPECT_TRUE(k.out[1].low && k.out[1].at == Core::kT0 + PUNCH_PAUSE_US);
        EXPECT_EQ(k.out.size(), static_cast<size_t>(c.probes) + 2);
        for (size_t i = 2; i < k.out.size(); ++i) {
            EXPECT_EQ(k.out[i].kind, PUNCH_SEND_PROBE);
            EXPECT_FALSE(k.out[i].low);
            // i = 2 at the opening, then pairs at the end of each pause.
            EXPECT_EQ(k.out[i].at, Core::kWindow + static_cast<int64_t>((i - 1) / 2) * 50000) << i;
        }
        EXPECT_EQ(k.over_at, Core::kWindow + c.ends_ms * 1000);
        EXPECT_EQ(k.x.result, PUNCH_RELAY);
        EXPECT_TRUE(local.has("<814>handle CODE_TRG_V2....\n"));
        EXPECT_TRUE(local.has("<968>selfCnt:" + std::to_string(c.probes) + " peerCnt:0\n"))
            << local.text();
    }
}

// A pause cut short by a datagram starts anew from it.
TEST_F(PunchCore, DatagramRestartsThePause) {
    Core k(1000);
    k.input(30, "hello", k.viewer, false);
    EXPECT_EQ(k.next, Core::kWindow + 30000 + PUNCH_PAUSE_US);
    EXPECT_EQ(k.count(PUNCH_SEND_PROBE, Core::kWindow + 30000, Core::kWindow + 30000), 1);
    EXPECT_EQ(punch_tick(&k.x, Core::kWindow + 50000), k.next) << "the old deadline is gone";
    EXPECT_EQ(k.x.nout, 0);
}

// A request with an empty relayid leaves a viewer that moved nothing to
// prove itself by: a third host's CODE_PUNCH_V2 with an empty relayid
// must not take the punching over to wherever it came from.
TEST_F(PunchCore, EmptyRelayidFollowsNoThirdHost) {
    Core k(300, 1, "");
    const sockaddr_in third = loopback("10.9.9.9", 5000);
    k.input(20, punch_text("", "0", "0"), third);
    k.input(40, punch_text("", "1", "1"), third);
    EXPECT_FALSE(k.x.over);
    EXPECT_EQ(k.req.skipped, 2);
    EXPECT_STREQ(k.req.reqip, "10.1.2.3");
    EXPECT_STREQ(k.req.reqport, "4000");
    EXPECT_EQ(k.x.target.sin_addr.s_addr, k.viewer.sin_addr.s_addr);
    EXPECT_EQ(k.x.target.sin_port, k.viewer.sin_port);
    EXPECT_FALSE(log.has("changed")) << log.text();
    EXPECT_EQ(k.count(PUNCH_SEND_PROBE_ANSWER), 0);
    // The viewer where the request said is still heard.
    k.input(60, punch_text("", "0", "0"), k.viewer);
    EXPECT_EQ(k.count(PUNCH_SEND_PROBE_ANSWER), 1);
}

struct OutcomeCase {
    const char *name;
    int relaytype;
    bool probe, request, ack; // what the viewer sends
    PunchResult result;
    const char *flags;
};

class PunchOutcome : public PunchCore, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PunchOutcome, AtTheWindowsEnd) {
    const OutcomeCase &c = GetParam();
    Core k(300, c.relaytype);
    if (c.probe)
        k.input(20, punch_text("r1", "0", "0"), k.viewer);
    if (c.request)
        k.input(40, punch_text("r1", "1", "0"), k.viewer);
    if (c.ack)
        k.input(140, punch_text("r1", "1", "1"), k.viewer);
    if (c.probe)
        k.input(200, punch_text("r1", "0", "0"), k.viewer); // after success too
    k.finish();

    EXPECT_EQ(k.x.result, c.result) << log.text();
    // Success does not shorten the window; the end comes as a pause ends.
    EXPECT_GT(k.over_at, Core::kWindow + 300000);
    EXPECT_LE(k.over_at, Core::kWindow + 350000);
    EXPECT_TRUE(log.has(std::string("UDP Hole Punshing ") +
                        (c.result == PUNCH_PUNCHED
                             ? "succeed! #############\n"
                             : std::string("failed! ############# ") + c.flags + "\n")))
        << log.text();
    const int self = k.count(PUNCH_SEND_PROBE) + k.count(PUNCH_SEND_PROBE_ANSWER);
    const int peer = k.count(PUNCH_SEND_REQUEST);
    const std::string counts =
        "selfCnt:" + std::to_string(self) + " peerCnt:" + std::to_string(peer) + "\n";
    if (c.result == PUNCH_PUNCHED)
        EXPECT_TRUE(log.has("<974>" + counts)) << log.text();
    else if (c.result == PUNCH_RELAY)
        EXPECT_TRUE(log.has("<968>" + counts) && log.has("<969>let's go relay...\n")) << log.text();
    else
        EXPECT_TRUE(log.has("<965>p2p only. Don't do relay. exit..\n") && !log.has("<968>") &&
                    !log.has("let's go relay"))
            << log.text();
    EXPECT_EQ(relayMode, 0) << "the driver sets it, not the exchange";

    // Each probe of the viewer is answered; our own probes stop at its
    // first; requests go out from its request until its ack.
    EXPECT_EQ(k.count(PUNCH_SEND_PROBE_ANSWER), c.probe ? 2 : 0);
    if (c.probe) {
        EXPECT_EQ(k.count(PUNCH_SEND_PROBE, Core::kWindow + 20001), 0);
    }
    const int64_t acked = c.ack ? Core::kWindow + 140000 : KIV_NO_DEADLINE;
    if (c.request) {
        EXPECT_GE(k.count(PUNCH_SEND_REQUEST, 0, acked), 2);
        EXPECT_EQ(k.count(PUNCH_SEND_REQUEST, 0, Core::kWindow + 39999), 0);
    }
    if (c.ack) {
        EXPECT_EQ(k.count(PUNCH_SEND_REQUEST, acked + 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunchOutcome,
    ::testing::Values(OutcomeCase{"Punched", 1, true, true, true, PUNCH_PUNCHED, ""},
                      OutcomeCase{"PunchedP2pOnly", 0, true, true, true, PUNCH_PUNCHED, ""},
                      OutcomeCase{"SilentViewer", 1, false, false, false, PUNCH_RELAY, "0 0 0"},
                      OutcomeCase{"NoAck", 1, true, true, false, PUNCH_RELAY, "1 1 0"},
                      OutcomeCase{"AckWithoutProbe", 1, false, true, true, PUNCH_RELAY, "0 1 1"},
                      OutcomeCase{"SilentViewerP2pOnly", 0, false, false, false, PUNCH_NO_RELAY,
                                  "0 0 0"},
                      OutcomeCase{"NoAckP2pOnly", 0, true, true, false, PUNCH_NO_RELAY, "1 1 0"}),
    [](const auto &p) { return std::string(p.param.name); });

struct AbandonCase {
    const char *name;
    const char *text;
    int line;
    bool from_server = false; // sent by the cloud server instead of the viewer
};

class PunchAbandon : public PunchCore, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(PunchAbandon, LeavesWindowAtOnce) {
    const AbandonCase &c = GetParam();
    Core k(5000);
    k.input(10, c.text, c.from_server ? k.server : k.viewer);

    EXPECT_TRUE(k.x.over);
    EXPECT_EQ(k.x.result, PUNCH_ABANDONED);
    EXPECT_EQ(k.over_at, Core::kWindow + 10000);
    EXPECT_EQ(k.next, KIV_NO_DEADLINE);
    std::string line = std::to_string(c.line);
    EXPECT_TRUE(log.has("<" + line + ">error line: " + line + "\n")) << log.text();
    EXPECT_FALSE(log.has("<821>"));
    EXPECT_EQ(k.req.skipped, 0);
    EXPECT_EQ(k.count(PUNCH_SEND_PROBE, Core::kWindow + 10000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunchAbandon,
    ::testing::Values(
        AbandonCase{"ForeignRelayid",
                    "<param><code value=\"2050\" /><relayid value=\"other\" "
                    "/><req value=\"0\" /><ack value=\"0\" /></param>",
                    886},
        AbandonCase{"RelayidPrefixOnly",
                    "<param><code value=\"2050\" /><relayid value=\"r\" "
                    "/><req value=\"0\" /><ack value=\"0\" /></param>",
                    886},
        AbandonCase{"NoCode", "<param><relayid value=\"r1\" /></param>", 865},
        AbandonCase{"OtherCode", "<param><code value=\"1300\" /><port value=\"9\" /></param>", 871},
        AbandonCase{"NoRelayid", "<param><code value=\"2050\" /><req value=\"0\" /></param>", 879},
        AbandonCase{"NoReq",
                    "<param><code value=\"2050\" /><relayid value=\"r1\" /><ack value=\"0\" "
                    "/></param>",
                    906},
        AbandonCase{"NoAck",
                    "<param><code value=\"2050\" /><relayid value=\"r1\" /><req value=\"1\" "
                    "/></param>",
                    913},
        AbandonCase{"ServerNoCode", "<param><relayid value=\"r1\" /></param>", 865, true},
        AbandonCase{"ServerOtherCode", "<param><code value=\"1300\" /></param>", 871, true}),
    [](const auto &p) { return std::string(p.param.name); });

struct MoveCase {
    const char *name;
    bool other_ip;
};

class PunchFollowsViewer : public PunchTest, public ::testing::WithParamInterface<MoveCase> {};

// The viewer's NAT maps it elsewhere than the request said.
TEST_P(PunchFollowsViewer, ToItsRealSource) {
    const MoveCase &c = GetParam();
    int stale_port = 0;
    int stale = bound_socket("127.0.0.1", &stale_port); // where the request points
    ASSERT_GE(stale, 0);
    Viewer viewer(c.other_ip ? own_loopback() : "127.0.0.1");
    ASSERT_TRUE(viewer.ok());
    Handshake script{"r2"};
    script.probe_first = true;
    script.attach(viewer, port_);
    PunchRequest req = make_request("r2", "127.0.0.1", stale_port, 300, 1, "1");

    LogCapture log;
    PunchResult r = punch_hole(sock_, &req, table_.get());
    viewer.stop();

    EXPECT_EQ(r, PUNCH_PUNCHED) << log.text();
    EXPECT_EQ(log.count("<899>changed Port: " + std::to_string(stale_port) + " ==> " +
                        std::to_string(viewer.port()) + "\n"),
              1)
        << log.text();
    EXPECT_EQ(std::string(req.reqport), std::to_string(viewer.port()));
    EXPECT_EQ(std::string(req.reqip), viewer.ip());
    if (c.other_ip) {
        EXPECT_EQ(log.count("<892>changed IP: 127.0.0.1 ==> " + viewer.ip() + "\n"), 1);
        EXPECT_STREQ(req.samelan, "0");
    } else {
        EXPECT_FALSE(log.has("changed IP"));
        EXPECT_STREQ(req.samelan, "1");
    }
    // After the first datagram of the viewer nothing more went to the old place.
    int stale_got = 0;
    char buf[512];
    while (recv(stale, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++stale_got;
    close(stale);
    EXPECT_GE(stale_got, 2);
    EXPECT_LE(stale_got, 6);
    EXPECT_GE(viewer.received().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PunchFollowsViewer,
                         ::testing::Values(MoveCase{"Port", false}, MoveCase{"IpAndPort", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// The cloud server repeating its request or greeting, keep-alive bytes
// and empty datagrams do not disturb the exchange.
TEST_F(PunchTest, IgnoresServerMessagesAndSkipsNonXml) {
    Viewer viewer("127.0.0.1");
    ASSERT_TRUE(viewer.ok());
    Viewer server("127.0.0.1");
    ASSERT_TRUE(server.ok());
    bool sent = false;
    server.start(port_, nullptr, [&](Viewer &s, long long t) {
        if (sent || t < 20)
            return;
        s.send("<param><code value=\"3000\" /></param>\n");
        s.send("<param><code value=\"2020\" /><relayid value=\"other\" /><reqip value=\"1.2.3.4\" "
               "/></param>\n",
               false);
        s.send(std::string("\x01\x02\x03\x04", 4), false);
        s.send("", false);
        s.send("hello", false);
        sent = true;
    });
    Handshake script{"r4", 50};
    script.attach(viewer, port_);
    PunchRequest req = make_request("r4", "127.0.0.1", viewer.port(), 400);
    req.server = loopback("127.0.0.1", server.port());

    LogCapture log;
    PunchResult r = punch_hole(sock_, &req, table_.get());
    viewer.stop();
    server.stop();

    EXPECT_TRUE(sent);
    EXPECT_EQ(r, PUNCH_PUNCHED) << log.text();
    EXPECT_EQ(log.count("<854>it's not xml!?\n"), 3) << log.text();
    EXPECT_FALSE(log.has("error line"));
    EXPECT_FALSE(log.has("changed"));
    EXPECT_STREQ(req.reqip, "127.0.0.1");
    EXPECT_EQ(req.skipped, 0);
    EXPECT_FALSE(log.has("skipped"));
}

// Anyone may send to the registration port. What neither the viewer nor
// the cloud server sent, and is not the viewer's CODE_PUNCH_V2 from a new
// address, is skipped and counted instead of ending the attempt. One
// third host shares the viewer's address (only its port differs).
TEST_F(PunchTest, ThirdHostsCannotEndTheAttempt) {
    Viewer viewer("127.0.0.1");
    ASSERT_TRUE(viewer.ok());
    Viewer server("127.0.0.1"); // named in the request, silent
    ASSERT_TRUE(server.ok());
    Viewer beside("127.0.0.1"), lan(own_loopback());
    ASSERT_TRUE(beside.ok());
    ASSERT_TRUE(lan.ok());
    const std::vector<std::pair<std::string, bool>> stray = {
        {"<param><relayid value=\"r6\" /></param>\n", true},
        {"<param><code value=\"1300\" /><port value=\"9\" /></param>", true},
        {"<param><code value=\"3000\" /></param>", true},
        {"<param><code value=\"2020\" /><relayid value=\"r6\" /></param>", true},
        {punch_text("other", "0", "0"), true},
        {"<param><code value=\"2050\" /><req value=\"1\" /><ack value=\"1\" /></param>", true},
        {"hello", false},
    };
    std::atomic<int> sent{0};
    // Each host sends its lot once, 100 ms into the window.
    auto sender = [&](bool *done) {
        return [&, done](Viewer &v, long long t) {
            if (*done || t < 100)
                return;
            for (const auto &[text, encode] : stray)
                v.send(text, encode);
            *done = true;
            sent += static_cast<int>(stray.size());
        };
    };
    bool beside_done = false, lan_done = false;
    beside.start(port_, nullptr, sender(&beside_done));
    lan.start(port_, nullptr, sender(&lan_done));
    server.start(port_, nullptr, nullptr);
    Handshake script{"r6", 50};
    script.attach(viewer, port_);
    PunchRequest req = make_request("r6", "127.0.0.1", viewer.port(), 400);
    req.server = loopback("127.0.0.1", server.port());

    LogCapture log;
    PunchResult r = punch_hole(sock_, &req, table_.get());
    viewer.stop();
    beside.stop();
    lan.stop();
    server.stop();

    ASSERT_EQ(sent.load(), 2 * static_cast<int>(stray.size()));
    EXPECT_EQ(r, PUNCH_PUNCHED) << log.text();
    EXPECT_EQ(req.skipped, sent.load());
    EXPECT_FALSE(log.has("error line")) << log.text();
    EXPECT_FALSE(log.has("changed")) << log.text();
    EXPECT_STREQ(req.reqip, "127.0.0.1");
    EXPECT_EQ(std::string(req.reqport), std::to_string(viewer.port()));
    EXPECT_EQ(log.count("skipped " + std::to_string(sent.load()) + " datagrams from other hosts"),
              1)
        << log.text();
    // Nothing the camera sends goes to the strangers.
    EXPECT_TRUE(beside.received().empty());
    EXPECT_TRUE(lan.received().empty());
}

// The driver waits on the clock seam: on a fake clock the whole window
// passes at once, and a silent viewer gets the probe schedule of the
// exchange with the opening probes' short TTL.
TEST_F(PunchTest, DriverWaitsOnTheClockSeam) {
    kivtest::FakeClock fake;
    Viewer viewer("127.0.0.1");
    ASSERT_TRUE(viewer.ok());
    int ttl = 33;
    ASSERT_EQ(setsockopt(sock_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    PunchRequest req = make_request("r5", "127.0.0.1", viewer.port(), 2000);

    LogCapture log;
    const int64_t t0 = kivtest::FakeClock::now_us;
    PunchResult r = punch_hole(sock_, &req, table_.get());

    EXPECT_EQ(r, PUNCH_RELAY);
    EXPECT_EQ(relayMode, 1);
    EXPECT_EQ(kivtest::FakeClock::now_us - t0, (100 + 2050) * 1000LL);
    EXPECT_EQ(kivtest::FakeClock::endless_waits, 0);
    EXPECT_TRUE(log.has("<968>selfCnt:82 peerCnt:0\n")) << log.text();
    std::vector<Msg> got = viewer.drain();
    ASSERT_EQ(got.size(), 84u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(is_probe(got[i])) << i;
        EXPECT_EQ(got[i].ttl, i < 2 ? 2 : 33) << i;
    }
}
