// An older viewer's command channel end to end: the command loop in a
// camera process of its own, lighttpd as the camera's web server, the
// sample plugin for admin requests, and a test viewer on the other side:
// over our TCP engine (peer-to-peer) or a stream socket with text frame
// headers (relay). Encryption off and on; answers opened with our cipher.
#include "agent/plugin.h"
#include "camera_web/camera_web.h"
#include "common/diag.h"
#include "common/globals.h"
#include "session/command_loop.h"
#include "support/lab_process.h"

#include "old_viewer.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kivlab::loopback_udp;
using namespace old_viewer;

constexpr int kExitBase = 100; // the camera process exits with its result + 100

struct CamConfig {
    bool relay = false;
    bool enc = false;
    uint16_t http_port = 0;
    int jpeg_delay = 0;
};

void camera_globals(const CamConfig &cfg, int diag_fd) {
    kiv_globals_reset();
    kiv_diag_fd = diag_fd;
    ipcamHttpPort = cfg.http_port;
    enc = cfg.enc ? 1 : 0;
    relayMode = cfg.relay ? 1 : 0;
    JPEG_delay = cfg.jpeg_delay;
    snprintf(ipcamName, sizeof ipcamName, "lab-cam-7");
    char err[256];
    if (kiv_plugin_load(SAMPLE_PLUGIN_DIR, err, sizeof err) != 0)
        _exit(1);
}

// The camera's side as the session driver runs it for an older viewer:
// accept the control connection, serve, and after -2 wait for code 1080
// and serve again.
int camera_p2p(int udp_fd, sockaddr_in viewer) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcpou_init(udp_fd, &local) != 0)
        return 2;
    TcpouSocket *ctrl = tcpou_open(&viewer);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kCtrlPort);
    tcpou_bind(ctrl, &b);
    int open_to = 25000, read_to = 15000, none = 0;
    tcpou_ioctl(ctrl, TCPOU_OPT_OPEN_TIMEOUT, &open_to);
    tcpou_ioctl(ctrl, TCPOU_OPT_READ_TIMEOUT, &read_to);
    tcpou_listen(ctrl, 5);
    sockaddr_in from{};
    socklen_t len = 0;
    if (tcpou_accept(ctrl, &from, &len) != 0)
        return 3;
    tcpou_ioctl(ctrl, TCPOU_OPT_OPEN_TIMEOUT, &none);
    P2pConn s;
    p2p_conn_init(&s);
    p2p_conn_set_text(s.peerIp, sizeof s.peerIp, "127.0.0.1");
    p2p_conn_set_text(s.localIp, sizeof s.localIp, "127.0.0.1");
    int r = communication2client(&s, ctrl, &viewer);
    while (r == -2) {
        char url[KIV_CTRL_MSG_CAP], auth[KIV_CTRL_AUTH_CAP] = "";
        int code;
        do
            code = poll_ctrl(&s, ctrl, url, sizeof url, auth, sizeof auth, KIV_CTRL_WAIT_MS);
        while (code >= 1 && code != 1080);
        if (code < 1)
            break;
        r = communication2client(&s, ctrl, &viewer);
    }
    tcpou_close(ctrl);
    tcp_shutdown();
    return r + kExitBase;
}

int camera_relay(int fd) {
    P2pConn s;
    p2p_conn_init(&s);
    s.relaySocket = fd;
    return communication2client(&s, nullptr, nullptr) + kExitBase;
}

std::string md5_hex(const std::string &s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

std::string header_param(const std::string &resp, const std::string &name) {
    size_t at = resp.find(name + "=\"");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    return resp.substr(at, resp.find('"', at) - at);
}

std::string base64(const std::string &s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(s.data()),
                            static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string body_of(const std::string &resp) {
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? "" : resp.substr(at + 4);
}

class CommandChannel : public ::testing::TestWithParam<std::tuple<bool, bool>> {
  protected:
    CameraWebServer web;
    CamConfig cfg;
    pid_t cam = -1;
    int diag_fd = -1;
    int relay_fd = -1; // relay: the viewer's end
    int view_udp = -1;
    P2pViewer p2p;
    bool p2p_up = false;
    std::string plugin_log_path;

    void SetUp() override {
        ASSERT_TRUE(web.ok);
        cfg.relay = std::get<0>(GetParam());
        cfg.enc = std::get<1>(GetParam());
        cfg.http_port = web.web.port;
        char path[] = "/tmp/kiv_session_diag_XXXXXX";
        diag_fd = mkstemp(path);
        unlink(path);
        plugin_log_path = std::string(path) + ".plugin";
    }

    void start() {
        if (cfg.relay) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            cam = fork();
            ASSERT_GE(cam, 0);
            if (cam == 0) {
                close(sv[1]);
                setenv("KIV_SAMPLE_PLUGIN_LOG", plugin_log_path.c_str(), 1);
                camera_globals(cfg, diag_fd);
                _exit(camera_relay(sv[0]));
            }
            close(sv[0]);
            relay_fd = sv[1];
            return;
        }
        int cam_udp = -1;
        sockaddr_in caddr = loopback_udp(&cam_udp);
        sockaddr_in vaddr = loopback_udp(&view_udp);
        ASSERT_GE(cam_udp, 0);
        ASSERT_GE(view_udp, 0);
        cam = fork();
        ASSERT_GE(cam, 0);
        if (cam == 0) {
            setenv("KIV_SAMPLE_PLUGIN_LOG", plugin_log_path.c_str(), 1);
            camera_globals(cfg, diag_fd);
            _exit(camera_p2p(cam_udp, vaddr));
        }
        close(cam_udp);
        ASSERT_EQ(p2p.start(view_udp, caddr), 0);
        p2p_up = true;
        ASSERT_EQ(p2p.accept_data(), 0);
    }

    // The camera process's result (-2, -1, 0), or another value when it
    // did not end that way within ms.
    int camera_result(int ms = 20000) {
        int status = 0, got = 0;
        for (int64_t end = kivlab::now_ms() + ms; got == 0 && kivlab::now_ms() < end;) {
            got = kivlab::wait_child(cam, 0, &status);
            if (got == 0)
                idle(10);
        }
        if (got != 1) {
            kivlab::stop_child(cam, 1000);
            cam = -1;
            return 1000;
        }
        cam = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) - kExitBase : 2000;
    }

    void TearDown() override {
        if (p2p_up)
            p2p.finish();
        if (cam > 0)
            kivlab::stop_child(cam, 1000);
        if (relay_fd >= 0)
            close(relay_fd);
        if (view_udp >= 0)
            close(view_udp);
        if (diag_fd >= 0)
            close(diag_fd);
        unlink(plugin_log_path.c_str());
    }

    // Lets ms pass; peer-to-peer, the viewer's transport runs meanwhile, so
    // that what the viewer has queued still reaches the camera.
    void idle(int ms) {
        if (p2p_up)
            p2p.run_for(ms);
        else
            usleep(static_cast<useconds_t>(ms) * 1000);
    }

    // Waits for a line in the camera's diagnostics.
    bool wait_diag(const std::string &line, int ms = 5000) {
        for (int64_t end = kivlab::now_ms() + ms; kivlab::now_ms() < end; idle(10))
            if (diag().find(line) != std::string::npos)
                return true;
        return false;
    }

    std::string diag() {
        std::string out;
        char buf[65536];
        for (off_t off = 0;;) {
            ssize_t n = pread(diag_fd, buf, sizeof buf, off);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

    // What the camera does with the connection a message came on.
    enum Reply {
        kKeeps,    // keeps it open: the write must succeed
        kMayClose, // may close or reset it once read (a refusal, the end)
    };

    // One control message (or several back to back) in one write. A write
    // that returns after the camera has read its bytes and closed reports
    // the closed connection; with kMayClose its result proves nothing, and
    // what the camera did (its exit, its diagnostics) is checked instead.
    void send(const std::string &plain_or_many, Reply reply = kKeeps) {
        bool ok = cfg.relay ? relay().send_frame(plain_or_many) : p2p.send_ctrl(plain_or_many);
        if (reply == kKeeps) {
            ASSERT_TRUE(ok);
        }
    }

    // A message as this mode's viewer puts it on the wire: encoded with
    // shift, and peer-to-peer with encryption on, enciphered.
    std::string wire(const std::string &msg, int shift) {
        std::string m = encode(msg, shift);
        return (cfg.enc && !cfg.relay) ? seal(m) : m;
    }

    void send_admin(const std::string &req, Reply reply = kKeeps) {
        bool ok = cfg.relay ? relay().send_frame(req) : p2p.send_data(cfg.enc ? seal(req) : req);
        if (reply == kKeeps) {
            ASSERT_TRUE(ok);
        }
    }

    RelayViewer relay() const { return RelayViewer{relay_fd}; }

    // The next answer, opened when encryption is on.
    bool answer(std::string *out) {
        Answer a;
        bool ok = cfg.relay ? relay().read_answer(&a) : p2p.read_answer(&a);
        if (!ok || !a.zeros)
            return false;
        if (!cfg.enc) {
            *out = a.payload;
            return true;
        }
        return open_frame(a.payload, out);
    }

    std::string cgi(const std::string &url, const std::string &auth = "", int shift = 3) {
        send(wire(cgi_msg(url, auth), shift));
        std::string resp;
        EXPECT_TRUE(answer(&resp)) << url;
        return resp;
    }

    // Ends the camera's loop with a message that has no code.
    int end_session() {
        send(wire("<param><x value=\"1\" /></param>", 2), kMayClose);
        return camera_result();
    }
};

TEST_P(CommandChannel, CgiWithCredentialsAndAdmin) {
    cfg.jpeg_delay = 1500; // snapshots wait this long in relay mode only
    start();
    // Plain CGI: the answer is the server's response, unchanged.
    std::string r = cgi("/cgi-bin/get_status.cgi?cam=1&pwd=hidden");
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    EXPECT_NE(r.find("var query=\"cam=1&pwd=hidden\";"), std::string::npos) << r;

    // Basic credentials: "Basic ..." as it stands, a bare token, and the
    // device's own credentials when the command has none.
    const std::string token = base64(web.web.user + ":" + web.web.password);
    struct Case {
        std::string auth;
        const char *status;
    } basic[] = {
        {"Basic " + token, "HTTP/1.1 200"},
        {token, "HTTP/1.1 200"},
        {base64("admin:wrong"), "HTTP/1.1 401"},
        {"", "HTTP/1.1 401"}, // httpBase64AuthString is empty here
    };
    for (const Case &c : basic) {
        r = cgi("/cgi-bin/admin/set_params.cgi?x=1", c.auth);
        EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.auth << "\n" << r;
        if (r.rfind("HTTP/1.1 200", 0) == 0) {
            EXPECT_NE(r.find("ok user=admin"), std::string::npos);
        }
    }

    // Digest: the challenge comes back through the session, the answer to
    // it goes out unchanged after "Authorization: ".
    r = cgi("/digest/snapshot.jpg", base64("admin:wrong"));
    ASSERT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
    std::string nonce = header_param(r, "nonce"), realm = header_param(r, "realm");
    ASSERT_FALSE(nonce.empty()) << r;
    const std::string uri = "/digest/snapshot.jpg", nc = "00000001", cnonce = "0a4f113b";
    std::string ha1 = md5_hex(web.web.user + ":" + realm + ":" + web.web.password);
    std::string ha2 = md5_hex("GET:" + uri);
    std::string resp = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    std::string digest = "Digest username=\"admin\", realm=\"" + realm + "\", nonce=\"" + nonce +
                         "\", uri=\"" + uri + "\", algorithm=MD5, response=\"" + resp +
                         "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    auto t0 = std::chrono::steady_clock::now();
    r = cgi(uri, digest);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    std::string jpeg;
    ASSERT_TRUE(camera_web_media("snapshot.jpg", &jpeg));
    EXPECT_EQ(body_of(r), jpeg);
    // Snapshots are paced in relay mode only.
    if (cfg.relay) {
        EXPECT_GE(took, std::chrono::milliseconds(1500));
    } else {
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    }

    // An admin request answered by the plugin.
    send(wire(code_msg(1200), 4));
    send_admin(admin_request("GETNAME"));
    ASSERT_TRUE(answer(&r));
    EXPECT_EQ(r, "NAME=lab-cam-7");

    EXPECT_EQ(end_session(), 0);
    std::string d = diag();
    EXPECT_NE(d.find("do_cgi(.../cgi-bin/get_status.cgi?cam=1&pwd=***...)"), std::string::npos);
    EXPECT_EQ(d.find("hidden"), std::string::npos);
    EXPECT_EQ(d.find(token), std::string::npos);
    EXPECT_EQ(d.find(resp), std::string::npos);
    if (cfg.enc) {
        EXPECT_NE(d.find("In do_cgi(), kiv_encrypt() takes"), std::string::npos);
    }
}

// Two messages of different shifts in one read, and a message longer than
// one segment of the transport.
TEST_P(CommandChannel, WholeMessages) {
    start();
    send(wire(cgi_msg("/cgi-bin/get_status.cgi?first=1"), 3) + wire(code_msg(1200), 6));
    send_admin(admin_request("ECHO-second"));
    std::string r;
    ASSERT_TRUE(answer(&r));
    EXPECT_NE(r.find("var query=\"first=1\";"), std::string::npos) << r;
    ASSERT_TRUE(answer(&r));
    EXPECT_EQ(r, admin_request("ECHO-second"));

    // Longer than one segment of the transport: a long query of many
    // parameters (each '&' written as "&amp;") and long credentials.
    std::string q;
    while (q.size() < 330)
        q += "p" + std::to_string(q.size()) + "=&";
    std::string auth =
        "Basic " + base64(web.web.user + ":" + web.web.password) + std::string(300, ' ');
    std::string longmsg = cgi_msg("/cgi-bin/get_status.cgi?" + q, auth);
    longmsg.insert(longmsg.size() - 8, std::string(400, ' '));
    ASSERT_GT(longmsg.size(), 1300u);
    send(wire(longmsg, 5));
    ASSERT_TRUE(answer(&r));
    EXPECT_NE(r.find("var query=\"" + q + "\";"), std::string::npos) << r.substr(0, 300);

    if (!cfg.relay) {
        // A whole message and the start of the next in one write: the
        // start is kept until the rest comes.
        std::string b = wire(cgi_msg("/cgi-bin/get_status.cgi?third=1"), 7);
        send(wire(cgi_msg("/cgi-bin/get_status.cgi?second=1"), 4) + b.substr(0, 21));
        ASSERT_TRUE(answer(&r));
        EXPECT_NE(r.find("var query=\"second=1\";"), std::string::npos) << r;
        idle(200);
        send(b.substr(21));
        ASSERT_TRUE(answer(&r));
        EXPECT_NE(r.find("var query=\"third=1\";"), std::string::npos) << r;
    }

    EXPECT_EQ(end_session(), 0);
    std::string d = diag();
    EXPECT_NE(d.find("poll ctrl TWO COMMAND ARRIVE"), std::string::npos);
    EXPECT_NE(d.find("process moreXML:<param><code value=\"1200\""), std::string::npos);
}

// What a hostile or broken viewer sends is refused; the session goes on.
TEST_P(CommandChannel, RefusedInputNoLocalRequest) {
    start();
    // Peer-to-peer each refusal closes the data connection, and the viewer
    // first retries with `retry` on it before it re-establishes.
    struct Case {
        std::string url, auth;
        const char *line;
        std::string retry;
    } cases[] = {
        {"/cgi-bin/get_status.cgi?a=1\x01X-Injected: 1", "", "control character in the URL",
         cgi_msg("/cgi-bin/get_status.cgi?retried=1")},
        {"/cgi-bin/get_status.cgi?b=1", "Basic eA==\x7fX-Injected: 1",
         "control character in the credentials", code_msg(1200)},
        {"/cgi-bin/get_status.cgi?c=1\x1b", "", "control character in the URL", code_msg(1600)},
        {"/cgi-bin/get_status.cgi?d=1\r\nX-Injected: 1", "", "control character in the URL",
         code_msg(1600)},
        {"/cgi-bin/get_status.cgi?e=1 HTTP/1.0", "", "URL that is not a path refused",
         code_msg(1600)},
        {"http://192.0.2.1/cgi-bin/get_status.cgi?f=1", "", "URL that is not a path refused",
         code_msg(1600)},
    };
    std::string r;
    for (const Case &c : cases) {
        // Peer-to-peer, a failed command closes the data connection; the
        // viewer re-establishes with a fresh one.
        send(wire(cgi_msg(c.url, c.auth), 2));
        if (!cfg.relay) {
            EXPECT_TRUE(p2p.data_ended(5000));
            p2p.close_data();
            ASSERT_TRUE(p2p.listen_data());
            // On the closed data connection a command fails at once (no
            // local request, no plugin call) and a 1600 closes nothing
            // again; either way a fresh data connection follows 1080.
            send(wire(c.retry, 2));
            send(wire(code_msg(1080), 2));
            ASSERT_EQ(p2p.accept_data(), 0);
        }
        EXPECT_TRUE(wait_diag(c.line)) << c.line;
    }
    // A command without url replays nothing; the next command is served.
    send(wire(code_msg(1100), 2));
    r = cgi("/cgi-bin/get_status.cgi?after=1");
    EXPECT_NE(r.find("var query=\"after=1\";"), std::string::npos) << r;

    EXPECT_EQ(end_session(), 0);
    std::string d = diag();
    EXPECT_NE(d.find("CGI command without url ignored"), std::string::npos);
    // The refused URL is logged, but escaped: it cannot forge a line.
    EXPECT_NE(d.find("do_cgi(.../cgi-bin/get_status.cgi?d=1\\r\\nX-Injected: 1...)...\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("do_cgi(.../cgi-bin/get_status.cgi?a=1\\x01X-Injected: 1...)...\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(d.find("\nX-Injected"), std::string::npos) << d;
    EXPECT_EQ(d.find('\r'), std::string::npos) << d;
    EXPECT_EQ(d.find('\x1b'), std::string::npos) << d;
    std::string plugin_log;
    kivlab::read_file(plugin_log_path, &plugin_log);
    EXPECT_EQ(plugin_log.find("getAdmin"), std::string::npos) << plugin_log;
    if (!cfg.relay) {
        EXPECT_NE(d.find("<1581>do_cgi fail ,let viewer retry"), std::string::npos);
        EXPECT_NE(d.find("<1598>do_cgi fail ,let viewer retry"), std::string::npos);
        EXPECT_EQ(d.find("do_cgi(.../cgi-bin/get_status.cgi?retried=1"), std::string::npos)
            << d; // never requested
    }
}

TEST_P(CommandChannel, AdminSizesAndMarkers) {
    start();
    struct Case {
        std::string request;
        const char *line; // null: answered
    } cases[] = {
        {admin_request("ECHO" + std::string(1010, 'e')), nullptr}, // 1024 bytes
        {admin_request("ECHO" + std::string(1011, 'e')), "longer than 1024"},
        {admin_request("OVERLONG"), "longer than 1200"},
        {admin_request("GETNAME", 0x12, 0xEE), "Invlid amdin protocol format"},
        {admin_request("UNKNOWN"), "sendAdminCmd failed!!..."},
    };
    for (const Case &c : cases) {
        send(wire(code_msg(1200), 5));
        send_admin(c.request, c.line ? kMayClose : kKeeps);
        if (!c.line) {
            std::string r;
            ASSERT_TRUE(answer(&r)) << diag();
            EXPECT_EQ(r, c.request);
            continue;
        }
        if (!cfg.relay) {
            EXPECT_TRUE(p2p.data_ended(5000));
            p2p.close_data();
            ASSERT_TRUE(p2p.listen_data());
            send(wire(code_msg(1600), 2));
            send(wire(code_msg(1080), 2));
            ASSERT_EQ(p2p.accept_data(), 0);
        }
        EXPECT_TRUE(wait_diag(c.line)) << c.line;
    }
    std::string r = cgi("/cgi-bin/get_status.cgi?still=1");
    EXPECT_NE(r.find("still=1"), std::string::npos);
    EXPECT_EQ(end_session(), 0);
}

class RelayStream : public CommandChannel {};

// A relay admin frame too long for the request buffer: the stream cannot
// be trusted past it, so the loop ends instead of reading its payload as
// the next header and message.
TEST_P(RelayStream, BrokenStreamEndsLoop) {
    start();
    send(encode(code_msg(1200), 3));
    std::string hidden = relay_frame(encode(cgi_msg("/cgi-bin/get_status.cgi?hidden=1"), 1));
    ASSERT_TRUE(relay().send_frame(hidden + std::string(9000 - hidden.size(), ' ')));
    EXPECT_EQ(camera_result(), 0);
    std::string d = diag();
    EXPECT_NE(d.find("relay admin request of 9000 bytes"), std::string::npos) << d;
    EXPECT_EQ(d.find("hidden=1"), std::string::npos) << d;
    // Closed (reset: its payload was left unread), nothing answered.
    char b;
    ssize_t n = recv(relay_fd, &b, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << n;
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayStream,
                         ::testing::Combine(::testing::Values(true), ::testing::Bool()),
                         [](const auto &i) {
                             return std::string(std::get<1>(i.param) ? "Enc" : "Plain");
                         });

// The message buffer keeps its terminator: 8191 bytes are a message, 8192
// are refused and end the loop as a failed read does.
TEST_P(CommandChannel, MessageSizeLimit) {
    start();
    std::string m = cgi_msg("/cgi-bin/get_status.cgi?big=1");
    std::string pad(KIV_CTRL_MSG_CAP - 1 - m.size(), ' ');
    std::string fits = m.substr(0, m.size() - 8) + pad + "</param>";
    ASSERT_EQ(fits.size(), 8191u);
    send(wire(fits, 2));
    std::string r;
    ASSERT_TRUE(answer(&r)) << diag();
    EXPECT_NE(r.find("big=1"), std::string::npos);
    send(wire(m.substr(0, m.size() - 8) + pad + " </param>", 2), kMayClose);
    EXPECT_EQ(camera_result(), 0);
    EXPECT_NE(diag().find(cfg.relay ? "relay message of 8192 bytes is longer than 8191"
                                    : "control message longer than 8191 bytes refused"),
              std::string::npos);
}

std::string mode_name(const ::testing::TestParamInfo<std::tuple<bool, bool>> &i) {
    return std::string(std::get<0>(i.param) ? "Relay" : "P2p") +
           (std::get<1>(i.param) ? "Enc" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandChannel,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), mode_name);

} // namespace
