// The stream tunnel end to end: a tunnel process between the test (as the
// viewer, or as the relay server's side) and the real camera servers,
// lighttpd and the GStreamer RTSP server, in both modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera_rtsp/camera_rtsp.h"
#include "camera_web/camera_web.h"
#include "support/lab_process.h"
#include "tunnel_e2e/tunnel_process.h"
#include "viewer/viewer.h"

namespace {

CameraWebServer *g_web;
CameraRtspServer *g_rtsp;

class Servers : public ::testing::Environment {
  public:
    void SetUp() override {
        g_web = new CameraWebServer;
        g_rtsp = new CameraRtspServer;
    }
    void TearDown() override {
        delete g_web;
        delete g_rtsp;
        g_web = nullptr;
        g_rtsp = nullptr;
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Servers);

std::string get(const std::string &path, const std::string &extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: camera\r\nUser-Agent: lab-viewer\r\n" + extra +
           "Connection: close\r\n\r\n";
}

std::string body_of(const std::string &resp) {
    size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

std::string status_of(const std::string &resp) {
    return resp.substr(0, resp.find("\r\n"));
}

std::string header_value(const std::string &resp, const std::string &key) {
    size_t p = resp.find("\r\n" + key + ": ");
    if (p == std::string::npos)
        return {};
    p += key.size() + 4;
    return resp.substr(p, resp.find("\r\n", p) - p);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

using kivlab::run_command;

class TunnelE2E : public ::testing::TestWithParam<int> {
  protected:
    TunnelProcess tun;

    void SetUp() override {
        ASSERT_TRUE(g_web && g_web->ok) << "lighttpd did not start";
        ASSERT_TRUE(g_rtsp && g_rtsp->ok) << "camera-rtsp did not start";
        ASSERT_EQ(tunnel_start(&tun, GetParam(), g_web->web.port, g_rtsp->rtsp.port), 0);
    }

    // Every tunnel must end when the viewer goes, by returning: no crash,
    // no signal, and through its exit step.
    void finish_tunnel() {
        const std::string diag = tunnel_finish(&tun, 8000);
        ASSERT_NE(tun.status, -1) << "tunnel did not end after the viewer closed\n" << diag;
        EXPECT_TRUE(WIFEXITED(tun.status) && WEXITSTATUS(tun.status) == 0)
            << "tunnel process ended with wait status " << tun.status << "\n"
            << diag;
        EXPECT_NE(diag.find("goto NETTYPE_D_ERROR.."), std::string::npos) << diag;
    }

    void TearDown() override { finish_tunnel(); }

    const char *tag() const { return GetParam() == 0 ? "(TCPOU)" : "(Relay)"; }

    void expect_alive() {
        ViewerFrame ka;
        std::string err;
        EXPECT_EQ(viewer_keepalive(tun.viewer_fd, "alive", &ka, 5000, &err), 0) << err << "\n"
                                                                                << tunnel_diag(tun);
    }

    // Reads frames until one satisfies pred; other frames are collected.
    template <class Pred>
    bool wait_frame(ViewerFrame *out, int timeout_ms, Pred pred,
                    std::vector<ViewerFrame> *others = nullptr) {
        int64_t end = kivlab::now_ms() + timeout_ms;
        for (;;) {
            int left = int(end - kivlab::now_ms());
            if (left <= 0)
                return false;
            std::string err;
            ViewerFrame f;
            int r = viewer_read_frame(tun.viewer_fd, &f, left, &err);
            if (r < 0) {
                ADD_FAILURE() << "frame read: " << err << "\n" << tunnel_diag(tun);
                return false;
            }
            if (r == 0)
                return false;
            if (pred(f)) {
                *out = std::move(f);
                return true;
            }
            if (others)
                others->push_back(std::move(f));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, TunnelE2E, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 0 ? "P2P" : "Relay";
                         });

// ---------------------------------------------------------------------------
// Keep-alive

TEST_P(TunnelE2E, KeepAliveIsEchoedWithItsSessionId) {
    const std::string id29(29, 'k');
    const std::string id30 = "0123456789abcdefghijklmnopqrst";
    const std::string id40 = id30 + "uvwxyzUVWX";
    struct Case {
        std::string sid;
        bool exact; // IDs up to 29 characters come back byte for byte
    } cases[] = {{"", true}, {"abc123", true}, {id29, true}, {id30, false}, {id40, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("session ID \"" + c.sid + "\"");
        ViewerFrame ka;
        std::string err;
        ASSERT_EQ(viewer_keepalive(tun.viewer_fd, c.sid, &ka, 5000, &err), 0) << err << "\n"
                                                                              << tunnel_diag(tun);
        if (c.exact) {
            std::string want =
                "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n";
            if (!c.sid.empty())
                want += "KivSessionID: " + c.sid + "\r\n";
            want += "\r\n";
            EXPECT_EQ(ka.header, want);
        } else {
            // A long ID cannot be kept whole, but the header it comes back
            // in must stay a header: the strict reader accepted it, and what
            // is echoed is the start of the ID.
            EXPECT_TRUE(ka.has_session_id);
            EXPECT_FALSE(ka.session_id.empty());
            EXPECT_EQ(c.sid.compare(0, ka.session_id.size(), ka.session_id), 0) << ka.session_id;
        }
    }
}

// ---------------------------------------------------------------------------
// HTTP through lighttpd

TEST_P(TunnelE2E, HttpRequestsReachTheCameraWebServer) {
    const std::string basic = "Authorization: Basic " + std::string("YWRtaW46bGFiLXNlY3JldA==") +
                              "\r\n"; // admin:lab-secret
    std::string snapshot;
    ASSERT_TRUE(camera_web_media("snapshot.jpg", &snapshot));
    struct Case {
        std::string request;
        std::string status;
        std::string body; // empty: compare with the same request made directly
    } cases[] = {
        {get("/cgi-bin/get_status.cgi?cmd=7"), "HTTP/1.1 200 OK", ""},
        {get("/snapshot.jpg"), "HTTP/1.1 200 OK", snapshot},
        {get("/cgi-bin/admin/set_params.cgi?x=1"), "HTTP/1.1 401 Unauthorized", ""},
        {get("/cgi-bin/admin/set_params.cgi?x=1", basic), "HTTP/1.1 200 OK", "ok user=admin\n"},
        {get("/no/such/page"), "HTTP/1.1 404 Not Found", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        std::string resp, err;
        std::string sid = "req-" + std::to_string(++n);
        ASSERT_EQ(viewer_http(tun.viewer_fd, c.request, sid, &resp, 10000, &err), 0)
            << err << "\n"
            << tunnel_diag(tun);
        EXPECT_EQ(status_of(resp), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(resp), c.body);
        } else {
            std::string direct;
            ASSERT_EQ(camera_web_fetch(g_web->web.port, c.request, &direct, 10000), 0);
            EXPECT_EQ(body_of(resp), body_of(direct));
        }
    }
    expect_alive();
}

// Requests as HTTP/1.1 viewers send them, leaving the connection open: the
// web server keeps it for its idle limit (5 s) after each answer, so the
// tunnel must end each answer by its own framing to answer at once.
TEST_P(TunnelE2E, HttpAnswersDoNotWaitForTheServersIdleClose) {
    std::string snapshot;
    ASSERT_TRUE(camera_web_media("snapshot.jpg", &snapshot));
    auto keep = [](const std::string &method, const std::string &path,
                   const std::string &extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: camera\r\n" + extra + "\r\n";
    };
    // Within the idle limit, and the whole series well within it as well.
    constexpr int kBound = 3000;
    const int64_t t0 = kivlab::now_ms();
    std::string resp, err;
    ASSERT_EQ(viewer_http(tun.viewer_fd, keep("GET", "/snapshot.jpg"), "k1", &resp, kBound, &err),
              0)
        << err << "\n"
        << tunnel_diag(tun);
    EXPECT_EQ(status_of(resp), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body_of(resp) == snapshot);
    const std::string modified = header_value(resp, "Last-Modified");
    ASSERT_FALSE(modified.empty()) << resp;
    struct Case {
        std::string request;
        std::string status;
        std::string body; // expected body; "*" any non-empty one
    } cases[] = {
        {keep("HEAD", "/snapshot.jpg"), "HTTP/1.1 200 OK", ""},
        {keep("GET", "/snapshot.jpg", "If-Modified-Since: " + modified + "\r\n"),
         "HTTP/1.1 304 Not Modified", ""},
        {keep("GET", "/cgi-bin/get_status.cgi?cmd=9"), "HTTP/1.1 200 OK", "*"},
        {keep("GET", "/no/such/page"), "HTTP/1.1 404 Not Found", "*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        ASSERT_EQ(viewer_http(tun.viewer_fd, c.request, "k", &resp, kBound, &err), 0)
            << err << "\n"
            << tunnel_diag(tun);
        EXPECT_EQ(status_of(resp), c.status);
        if (c.body == "*") {
            EXPECT_FALSE(body_of(resp).empty()) << resp;
        } else {
            EXPECT_EQ(body_of(resp), c.body);
        }
    }
    EXPECT_LT(kivlab::now_ms() - t0, 5000) << "answers waited for the server's idle close";
    expect_alive();
}

// A response of exactly the capacity arrives whole; one byte more ends the
// tunnel. The capacity grows for good with the first event request.
TEST_P(TunnelE2E, HttpResponseCapacity) {
    struct Case {
        const char *name;
        const char *before; // request made first (nullptr: none)
        long total;         // size of the whole response, headers included
        bool whole;
    } cases[] = {
        {"small capacity, exact", nullptr, 131072, true},
        {"small capacity, one over", nullptr, 131073, false},
        {"after getEventJPEG.cgi, exact", "/cgi-bin/getEventJPEG.cgi", 1314720, true},
        {"after getEventJPEG.cgi, one over", "/cgi-bin/getEventJPEG.cgi", 1314721, false},
        {"after an .avi of eventRec, exact", "/eventRec/clip.avi", 1314720, true},
        {"eventRec without .avi does not enlarge", "/cgi-bin/get_status.cgi?eventRec=1", 131073,
         false},
    };
    std::string event;
    ASSERT_TRUE(camera_web_media("event.jpg", &event));
    ASSERT_GT(event.size(), 131072u);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (n++) { // a fresh tunnel per case: the capacity never shrinks
            finish_tunnel();
            ASSERT_EQ(tunnel_start(&tun, GetParam(), g_web->web.port, g_rtsp->rtsp.port), 0);
        }
        std::string resp, err;
        if (c.before) {
            ASSERT_EQ(viewer_http(tun.viewer_fd, get(c.before), "pre", &resp, 20000, &err), 0)
                << err << "\n"
                << tunnel_diag(tun);
            ASSERT_EQ(status_of(resp), "HTTP/1.1 200 OK");
            if (strstr(c.before, "getEventJPEG")) {
                EXPECT_EQ(body_of(resp), event) << "the event picture itself comes back whole";
            }
        }
        // A file whose response is exactly c.total bytes long: the header
        // overhead is measured on a file of the same number of digits.
        const std::string name = "blob/sized-" + std::to_string(n) + ".bin";
        const std::string req = get("/" + name);
        const long probe = c.total >= 1000000 ? 1000000 : 100000;
        ASSERT_TRUE(camera_web_put(g_web->web, name, std::string(size_t(probe), 'p')));
        std::string direct;
        ASSERT_EQ(camera_web_fetch(g_web->web.port, req, &direct, 10000), 0);
        const long overhead = long(direct.size()) - probe;
        const std::string content = random_bytes(size_t(c.total - overhead), unsigned(n));
        ASSERT_TRUE(camera_web_put(g_web->web, name, content));
        ASSERT_EQ(camera_web_fetch(g_web->web.port, req, &direct, 10000), 0);
        ASSERT_EQ(long(direct.size()), c.total);

        int r = viewer_http(tun.viewer_fd, req, "sized", &resp, 20000, &err);
        if (c.whole) {
            ASSERT_EQ(r, 0) << err << "\n" << tunnel_diag(tun);
            EXPECT_EQ(long(resp.size()), c.total);
            EXPECT_EQ(body_of(resp), content);
            expect_alive();
        } else {
            EXPECT_EQ(r, -1) << "an oversized response must not reach the viewer";
            EXPECT_EQ(err, "closed");
            ASSERT_TRUE(tunnel_ended(&tun, 5000));
            EXPECT_NE(tunnel_diag(tun).find("wrong read_len="), std::string::npos)
                << tunnel_diag(tun);
        }
    }
}

// A viewer that vanishes while its answer is under way must not take the
// session process down with SIGPIPE: the tunnel ends through its exit step.
TEST_P(TunnelE2E, ViewerVanishingMidAnswerEndsTheTunnelCleanly) {
    ASSERT_EQ(viewer_send_frame(tun.viewer_fd, VIEWER_HTTP, VIEWER_NA, "gone",
                                get("/cgi-bin/getEventJPEG.cgi")),
              0);
    close(tun.viewer_fd);
    tun.viewer_fd = -1;
    ASSERT_TRUE(tunnel_ended(&tun, 15000)) << tunnel_diag(tun);
    EXPECT_FALSE(WIFSIGNALED(tun.status)) << "killed by signal " << WTERMSIG(tun.status);
    EXPECT_NE(tunnel_diag(tun).find(std::string("failed to send http")), std::string::npos)
        << tunnel_diag(tun);
}

// ---------------------------------------------------------------------------
// Two-way audio

TEST_P(TunnelE2E, TwoWayAudioArrivesByteForByte) {
    const std::string ta_sid = "talk-7";
    // The opening frame carries the request head and the first audio
    // bytes; the STOP frame's payload must not be forwarded.
    const std::string sent = random_bytes(8 * 1000 + 123, 100);
    std::string answer, err;
    ASSERT_EQ(
        viewer_talk(tun.viewer_fd, ta_sid, "/cgi-bin/talk.cgi", sent, 1000, 80, &answer, &err), 0)
        << err << "\n"
        << tunnel_diag(tun);

    // The web server's answer came back in two-way-audio frames that echo
    // the audio session's ID (viewer_talk checks type, control and ID).
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("talk open"), std::string::npos) << answer;

    // Everything but the request head arrived at the endpoint, in order.
    std::string stored;
    int64_t end = kivlab::now_ms() + 5000;
    while (kivlab::now_ms() < end) {
        kivlab::read_file(g_web->web.audio_file, &stored);
        if (stored.size() >= sent.size())
            break;
        usleep(20000);
    }
    EXPECT_EQ(stored.size(), sent.size());
    EXPECT_TRUE(stored == sent) << "audio bytes differ";
    const std::string diag = tunnel_diag(tun);
    EXPECT_NE(diag.find(std::string("got KIV_CONTROL_START_TA ") + tag()), std::string::npos)
        << diag;
    EXPECT_NE(diag.find(std::string("got KIV_CONTROL_STOP_TA ") + tag()), std::string::npos)
        << diag;

    // Audio after STOP has nowhere to go; the tunnel says so and goes on.
    ASSERT_EQ(viewer_send_frame(tun.viewer_fd, VIEWER_HTTP_TA, VIEWER_NA, ta_sid, "late"), 0);
    expect_alive();
    EXPECT_NE(tunnel_diag(tun).find("httpTASocket doesn't exist"), std::string::npos);
}

// When the web server ends the audio connection, the viewer hears of it by
// a DISCONNECTED frame, and the tunnel itself goes on.
TEST_P(TunnelE2E, TwoWayAudioEndedByTheServerIsReportedAsDisconnected) {
    const std::string ta_sid = "talk-short";
    const std::string body = random_bytes(100, 9);
    const std::string open = "POST /cgi-bin/talk.cgi HTTP/1.1\r\nHost: camera\r\n"
                             "Content-Length: 100\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(
        viewer_send_frame(tun.viewer_fd, VIEWER_HTTP_TA, VIEWER_START_TWO_WAY, ta_sid, open + body),
        0);
    // The declared body is complete, so the server answers and closes. Later
    // audio meets a closed connection.
    ViewerFrame f;
    bool disconnected = false;
    for (int i = 0; i < 30 && !disconnected; ++i) {
        usleep(100000);
        ASSERT_EQ(viewer_send_frame(tun.viewer_fd, VIEWER_HTTP_TA, VIEWER_NA, ta_sid,
                                    random_bytes(500, unsigned(i))),
                  0);
        std::string err;
        while (!disconnected && viewer_read_frame(tun.viewer_fd, &f, 150, &err) == 1)
            disconnected = f.control == VIEWER_DISCONNECTED;
    }
    ASSERT_TRUE(disconnected) << tunnel_diag(tun);
    EXPECT_EQ(f.header, "KivDataLen: 0\r\nKivProtocolType: HTTP-TA\r\nKivControl: "
                        "DISCONNECTED\r\nKivSessionID: " +
                            ta_sid + "\r\n\r\n");
    std::string stored;
    kivlab::read_file(g_web->web.audio_file, &stored);
    EXPECT_TRUE(stored == body);
    expect_alive();
}

// ---------------------------------------------------------------------------
// RTSP

struct RtspDialog {
    int fd;
    int cseq = 0;
    std::string session;
};

std::string rtsp_request(const std::string &method, const std::string &url, int cseq,
                         const std::string &extra) {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nUser-Agent: lab-viewer\r\n" + extra + "\r\n";
}

// The session process forwards RTSP responses and interleaved RTP; only
// TEARDOWN is handled differently: peer-to-peer keeps it from the server,
// the relay forwards it.
TEST_P(TunnelE2E, RtspDialogAndTeardown) {
    const std::string sid = "rtsp-1";
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(g_rtsp->rtsp.port) + "/stream1";
    int cseq = 0;
    std::vector<ViewerFrame> rtp;
    auto is_rtp = [](const ViewerFrame &f) { return f.type == VIEWER_RTSP_RTP; };
    auto exchange = [&](const std::string &method, const std::string &target,
                        const std::string &extra, ViewerFrame *resp) {
        ++cseq;
        ASSERT_EQ(viewer_send_frame(tun.viewer_fd, VIEWER_RTSP, VIEWER_NA, sid,
                                    rtsp_request(method, target, cseq, extra)),
                  0);
        const std::string want = "CSeq: " + std::to_string(cseq) + "\r\n";
        ASSERT_TRUE(wait_frame(
            resp, 5000,
            [&](const ViewerFrame &f) {
                return f.type == VIEWER_RTSP && f.payload.find(want) != std::string::npos;
            },
            &rtp))
            << method << " unanswered\n"
            << tunnel_diag(tun);
        EXPECT_EQ(resp->session_id, sid);
        EXPECT_EQ(resp->control, VIEWER_NA);
        EXPECT_EQ(resp->payload.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << resp->payload;
    };

    ViewerFrame resp;
    exchange("OPTIONS", url, "", &resp);
    exchange("DESCRIBE", url, "Accept: application/sdp\r\n", &resp);
    // The frame holds the whole response: head, empty line and the body.
    const long clen = atol(header_value(resp.payload, "Content-Length").c_str());
    ASSERT_GT(clen, 0);
    const size_t head = resp.payload.find("\r\n\r\n") + 4;
    EXPECT_EQ(resp.payload.size(), head + size_t(clen));
    const std::string sdp = resp.payload.substr(head);
    EXPECT_EQ(sdp.rfind("v=0", 0), 0u) << sdp;
    EXPECT_NE(sdp.find("JPEG/90000"), std::string::npos) << sdp;
    exchange("SETUP", url + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n",
             &resp);
    std::string session = header_value(resp.payload, "Session");
    session = session.substr(0, session.find(';'));
    ASSERT_FALSE(session.empty()) << resp.payload;
    exchange("PLAY", url, "Session: " + session + "\r\nRange: npt=0-\r\n", &resp);

    // Interleaved blocks come back one per frame, prefix included.
    ViewerFrame f;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(wait_frame(&f, 5000, is_rtp)) << tunnel_diag(tun);
        ASSERT_GE(f.payload.size(), 4u);
        EXPECT_EQ(f.payload[0], '$');
        EXPECT_LE(uint8_t(f.payload[1]), 1);
        EXPECT_EQ(f.payload.size(),
                  4 + ((size_t(uint8_t(f.payload[2])) << 8) | uint8_t(f.payload[3])));
        EXPECT_EQ(f.session_id, sid);
        EXPECT_EQ(f.control, VIEWER_NA);
    }

    ++cseq;
    ASSERT_EQ(
        viewer_send_frame(tun.viewer_fd, VIEWER_RTSP, VIEWER_NA, sid,
                          rtsp_request("TEARDOWN", url, cseq, "Session: " + session + "\r\n")),
        0);
    const std::string want = "CSeq: " + std::to_string(cseq) + "\r\n";
    std::vector<ViewerFrame> after;
    const bool answered = wait_frame(
        &f, 3000,
        [&](const ViewerFrame &g) {
            return g.type == VIEWER_RTSP && g.payload.find(want) != std::string::npos;
        },
        &after);
    if (GetParam() == 0) {
        // Kept from the server: no answer, and the stream plays on.
        EXPECT_FALSE(answered) << f.payload;
        size_t blocks = 0;
        for (const auto &g : after)
            blocks += g.type == VIEWER_RTSP_RTP;
        EXPECT_GE(blocks, 10u) << "the stream stopped although TEARDOWN was not forwarded";
    } else {
        ASSERT_TRUE(answered) << tunnel_diag(tun);
        EXPECT_EQ(f.payload.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << f.payload;
        EXPECT_EQ(f.session_id, sid);
    }
    const std::string diag = tunnel_diag(tun);
    if (GetParam() == 0)
        EXPECT_NE(diag.find("Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode P2P....."),
                  std::string::npos);
    else
        EXPECT_NE(diag.find("Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode Relay port = " +
                            std::to_string(g_rtsp->rtsp.port)),
                  std::string::npos)
            << diag;
}

// Ordinary clients through the viewer's local ports: ffprobe sees the
// camera's stream; curl fetches pictures, also behind Basic and Digest.
TEST_P(TunnelE2E, OrdinaryClientsThroughTheViewerSide) {
    ViewerProxy proxy;
    proxy.keepalive_ms = 1000;
    ASSERT_EQ(viewer_proxy_open(&proxy, tun.viewer_fd, 0, 0), 0);
    int proxy_result = 0;
    std::thread runner([&] { proxy_result = viewer_proxy_run(&proxy); });
    struct Stop {
        ViewerProxy &p;
        std::thread &t;
        ~Stop() {
            p.stop = true;
            t.join();
            viewer_proxy_close(&p);
        }
    } stop{proxy, runner};

    std::string snapshot;
    ASSERT_TRUE(camera_web_media("snapshot.jpg", &snapshot));
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy.http_port);
    const std::string creds = g_web->web.user + ":" + g_web->web.password;
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"curl", "-sSf", "--max-time", "20", base + "/snapshot.jpg"}, snapshot},
        {{"curl", "-sSf", "--max-time", "20", "--digest", "-u", creds,
          base + "/digest/snapshot.jpg"},
         snapshot},
        {{"curl", "-sSf", "--max-time", "20", "--basic", "-u", creds,
          base + "/cgi-bin/admin/set_params.cgi"},
         "ok user=admin\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[4]);
        std::string out;
        EXPECT_EQ(run_command(c.args, 30000, &out), 0);
        EXPECT_TRUE(out == c.want) << "got " << out.size() << " bytes";
    }
    std::string wrong;
    EXPECT_NE(run_command({"curl", "-sf", "--max-time", "20", "--digest", "-u", "admin:wrong",
                           base + "/digest/snapshot.jpg"},
                          30000, &wrong),
              0)
        << "a wrong Digest password must be refused";

    std::string probe;
    EXPECT_EQ(run_command({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                           "stream=codec_type,codec_name,width,height", "-of", "default=nw=1",
                           "rtsp://127.0.0.1:" + std::to_string(proxy.rtsp_port) + "/stream1"},
                          40000, &probe),
              0)
        << tunnel_diag(tun);
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_type=video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_GT(proxy.rtsp_frames_received.load(), 3);
    EXPECT_GT(proxy.keepalives_answered.load(), 0);
    EXPECT_EQ(proxy.unexpected_frames.load(), 0);
}

} // namespace
