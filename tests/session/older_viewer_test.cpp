// Viewers older than 030000 through the session driver: the first message
// (code 1080 and its media type), the command loop it starts, the relay's
// first-message window, message sizes, two messages in one read, and the
// peer-to-peer control connection with re-establishment. The camera's
// web server is lighttpd; the viewer side is written here: text frames on
// the relay connection, our TCP engine peer-to-peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "camera_web/camera_web.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "old_viewer.h"
#include "proto/p2p_conn.h"
#include "proto/param.h"
#include "session/session_driver.h"
#include "session_process.h"
#include "support/lab_process.h"
#include "tcpou/tcpou.h"
#include "tcpou_interop/netns.h"

namespace {

CameraWebServer *g_web;

class Web : public ::testing::Environment {
  public:
    void SetUp() override { g_web = new CameraWebServer; }
    void TearDown() override {
        delete g_web;
        g_web = nullptr;
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Web);

std::string code_msg(int code, int media = 0) {
    std::string m = "<param><code value=\"" + std::to_string(code) + "\" />";
    if (media)
        m += "<media value=\"" + std::to_string(media) + "\" />";
    return m + "</param>";
}

std::string cgi_msg(const std::string &url) {
    return "<param><code value=\"1100\" /><url value=\"" + url + "\" /><no value=\"1\" /></param>";
}

std::string encoded(std::string m, int shift) {
    rEncodeBytes(m.data(), int(m.size()), shift);
    return m;
}

std::string frame(const std::string &payload) {
    return "KivDataLen: " + std::to_string(payload.size()) +
           "\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n" + payload;
}

// One answer behind its 12-byte header ("" when none came).
std::string read_answer(int fd, int sec = 15) {
    unsigned char h[12];
    int got = 0;
    if (ZEP_tcp_recv_timeout(fd, h, 12, sec, 0, &got) != 12)
        return "";
    int32_t len =
        int32_t(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24);
    std::string p(size_t(len > 0 ? len : 0), '\0');
    if (len > 0 && ZEP_tcp_recv_timeout(fd, p.data(), len, sec, 0, &got) != len)
        return "";
    return p;
}

// The session clock, shared with the session process so that the test
// moves it.
std::atomic<long> *g_clock;
time_t shared_now() {
    return time_t(g_clock->load());
}

// A relay session: stage3 in a process of its own on one end of a stream
// pair; the test is the viewer behind the relay on the other.
struct RelaySession {
    SessionProcess proc;
    int viewer = -1;

    int start(const char *version = "020900") {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        viewer = sv[0];
        int rc = session_start(&proc, [&] {
            close(sv[0]);
            relayMode = 1;
            ipcamHttpPort = g_web->web.port;
            kivSessionTiming.now = shared_now;
            P2pConn conn;
            p2p_conn_init(&conn);
            p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, version);
            conn.relaySocket = sv[1];
            int r = stage3(&conn, 0, sockaddr_in{});
            return r == 0 ? 0 : r == -1 ? 3 : 4;
        });
        close(sv[1]);
        return rc;
    }
    bool send(const std::string &bytes) const {
        return ZEP_tcp_send(viewer, bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // Closes the viewer's end and returns the session's exit code.
    int finish(int ms = 10000) {
        if (viewer >= 0)
            close(viewer);
        viewer = -1;
        return session_wait(&proc, ms);
    }
    ~RelaySession() {
        if (viewer >= 0)
            close(viewer);
        if (proc.pid > 0)
            session_wait(&proc, 1000);
    }
};

class OlderViewer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g_web && g_web->ok) << "lighttpd did not start";
        void *m = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        g_clock = new (m) std::atomic<long>(1000);
    }
    void TearDown() override { munmap(g_clock, sizeof *g_clock); }
};

TEST_F(OlderViewer, RelayStartsTheCommandLoopWithMedia4) {
    RelaySession s;
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(s.send(frame(encoded(code_msg(1080, 4), 3))));
    ASSERT_TRUE(s.send(frame(encoded(cgi_msg("/cgi-bin/get_status.cgi?x=42"), 5))));
    std::string answer = read_answer(s.viewer);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer << session_diag(s.proc);
    EXPECT_NE(answer.find("var query=\"x=42\""), std::string::npos) << answer;
    EXPECT_EQ(s.finish(), 0) << session_diag(s.proc);
    const std::string diag = session_diag(s.proc);
    EXPECT_NE(diag.find("<2009>media type=4\n"), std::string::npos) << diag;
    EXPECT_NE(diag.find("<2050>stage3 end.. (relay mode)\n"), std::string::npos) << diag;
}

// A first message that names no command loop: served (0) without one.
TEST_F(OlderViewer, MediaOtherThanFourEndsTheSession) {
    struct Case {
        int media; // 0: no media key
        const char *line;
    } cases[] = {
        {1, "media type=1"}, {0, "media type=1"}, {7, "media type=1"}, {3, "media type=3"}};
    for (const auto &c : cases) {
        SCOPED_TRACE("media " + std::to_string(c.media));
        RelaySession s;
        ASSERT_EQ(s.start(), 0);
        ASSERT_TRUE(s.send(frame(code_msg(1080, c.media))));
        EXPECT_EQ(session_wait(&s.proc, 5000), 0) << session_diag(s.proc);
        const std::string diag = session_diag(s.proc);
        EXPECT_NE(diag.find(c.line), std::string::npos) << diag;
        EXPECT_EQ(diag.find("poll ctrl"), std::string::npos) << "a command loop ran\n" << diag;
    }
}

// On the relay, other messages may come first as long as each is handled
// within 10 s of the start; the clock is the session's.
TEST_F(OlderViewer, RelayFirstMessageWindow) {
    {
        RelaySession s;
        ASSERT_EQ(s.start(), 0);
        ASSERT_TRUE(session_wait_diag(s.proc, " stage 3\n", 5000)); // window to 1010
        g_clock->store(1003);
        ASSERT_TRUE(s.send(frame(code_msg(1000))));
        ASSERT_TRUE(session_wait_diag(s.proc, "<1978>code=1000\n", 5000)) << session_diag(s.proc);
        g_clock->store(1012); // later than the window: the start still counts
        ASSERT_TRUE(s.send(frame(code_msg(1080, 4))));
        EXPECT_TRUE(session_wait_diag(s.proc, "<2009>media type=4\n", 5000))
            << session_diag(s.proc);
        EXPECT_EQ(s.finish(), 0);
    }
    {
        // The start behind another message of the same frame is taken
        // before any new frame is read.
        g_clock->store(1000);
        RelaySession s;
        ASSERT_EQ(s.start(), 0);
        ASSERT_TRUE(s.send(frame(encoded(code_msg(1000), 1) + encoded(code_msg(1080, 4), 7))));
        EXPECT_TRUE(session_wait_diag(s.proc, "<2009>media type=4\n", 5000))
            << session_diag(s.proc);
        EXPECT_EQ(s.finish(), 0);
    }
    {
        g_clock->store(1000);
        RelaySession s;
        ASSERT_EQ(s.start(), 0);
        ASSERT_TRUE(session_wait_diag(s.proc, " stage 3\n", 5000));
        g_clock->store(1011);
        ASSERT_TRUE(s.send(frame(code_msg(1000)) + frame(code_msg(1080, 4))));
        EXPECT_EQ(session_wait(&s.proc, 5000), 3) << session_diag(s.proc);
        EXPECT_EQ(session_diag(s.proc).find("code=1080"), std::string::npos)
            << "read on after the window\n"
            << session_diag(s.proc);
    }
}

// The message buffer holds 8191 bytes and its terminator: 8191 is taken,
// 8192 (and more) refused before anything is read into it.
TEST_F(OlderViewer, RelayMessageSizes) {
    struct Case {
        size_t size;
        int exit_code;
    } cases[] = {{8191, 0}, {8192, 3}, {20000, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        std::string m = code_msg(1080, 1);
        std::string pad = "<param><pad value=\"";
        std::string body = "\" /><code value=\"1080\" /></param>";
        m = pad + std::string(c.size - pad.size() - body.size(), 'p') + body;
        ASSERT_EQ(m.size(), c.size);
        RelaySession s;
        ASSERT_EQ(s.start(), 0);
        s.send(frame(m));
        EXPECT_EQ(session_wait(&s.proc, 5000), c.exit_code) << session_diag(s.proc);
        if (c.exit_code) {
            EXPECT_NE(session_diag(s.proc).find("exceeds 8191"), std::string::npos)
                << session_diag(s.proc);
        }
    }
}

// Two messages in one frame, each encoded with its own shift: the start
// is handled now, the CGI command waits for the command loop.
TEST_F(OlderViewer, TwoMessagesInOneRelayFrame) {
    RelaySession s;
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(s.send(frame(encoded(code_msg(1080, 4), 2) +
                             encoded(cgi_msg("/cgi-bin/get_status.cgi?two=1"), 6))));
    std::string answer = read_answer(s.viewer);
    EXPECT_NE(answer.find("var query=\"two=1\""), std::string::npos)
        << answer << session_diag(s.proc);
    EXPECT_EQ(s.finish(), 0);
    const std::string diag = session_diag(s.proc);
    EXPECT_NE(diag.find("<1966>stage3 start TWO COMMAND ARRIVE"), std::string::npos) << diag;
    EXPECT_NE(diag.find("process moreXML:"), std::string::npos) << diag;
}

// Commands followed by line ends or blanks, as some viewers send them:
// each is answered, none is lost to the white space after the one before.
TEST_F(OlderViewer, RelayCommandsWithWhiteSpaceAfterEach) {
    RelaySession s;
    ASSERT_EQ(s.start(), 0);
    ASSERT_TRUE(s.send(frame(encoded(code_msg(1080, 4) + "\r\n", 3))));
    ASSERT_TRUE(s.send(frame(encoded(cgi_msg("/cgi-bin/get_status.cgi?n=1") + "\n", 3) +
                             encoded(cgi_msg("/cgi-bin/get_status.cgi?n=2") + "\n", 5))));
    ASSERT_TRUE(s.send(frame(encoded(cgi_msg("/cgi-bin/get_status.cgi?n=3"), 2) + " ")));
    for (const char *q : {"n=1", "n=2", "n=3"}) {
        std::string answer = read_answer(s.viewer, 5);
        EXPECT_NE(answer.find(std::string("var query=\"") + q + "\""), std::string::npos)
            << q << "\n"
            << answer << session_diag(s.proc);
    }
    EXPECT_EQ(s.finish(), 0) << session_diag(s.proc);
}

// Peer-to-peer: the viewer runs our TCP engine in a process of its own.
// The control connection opens with 1080 media 4; a CGI command is
// answered on the data connection; 1600 asks for re-establishment, which
// a further 1080 on the control connection grants with a new data
// connection.
// The camera's session process of an older viewer's peer-to-peer session
// on the punched endpoint caddr, toward the viewer's vaddr. Exits 0 for a
// served session, 3 for -1.
int start_p2p_camera_here(int vfd, const sockaddr_in &vaddr, const sockaddr_in &caddr) {
    close(vfd);
    relayMode = 0;
    ipcamHttpPort = g_web->web.port;
    P2pConn conn;
    p2p_conn_init(&conn);
    p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "1.0#020900");
    p2p_conn_set_text(conn.localIp, sizeof conn.localIp, "127.0.0.1");
    std::string lp = std::to_string(ntohs(caddr.sin_port));
    p2p_conn_set_text(conn.localPort, sizeof conn.localPort, lp.c_str());
    int r = stage3(&conn, 0, vaddr);
    return r == 0 ? 0 : 3;
}

int start_p2p_camera(SessionProcess *cam, int vfd, const sockaddr_in &vaddr,
                     const sockaddr_in &caddr) {
    return session_start(cam, [&] { return start_p2p_camera_here(vfd, vaddr, caddr); });
}

// A first message other than the start ends a peer-to-peer session.
TEST_F(OlderViewer, PeerToPeerFirstMessageMustBeTheStart) {
    sockaddr_in vaddr, caddr;
    int vfd = kivtest::udp_socket(&vaddr);
    close(kivtest::udp_socket(&caddr));
    SessionProcess cam, view;
    ASSERT_EQ(start_p2p_camera(&cam, vfd, vaddr, caddr), 0);
    ASSERT_EQ(session_start(&view,
                            [&] {
                                sockaddr_in local = kivtest::ipv4("127.0.0.1", 0);
                                tcpou_init(vfd, &local);
                                TcpouSocket *ctrl = tcpou_open(&caddr);
                                int ms = 20000;
                                for (int o : {1, 2, 3})
                                    tcpou_ioctl(ctrl, o, &ms);
                                sockaddr_in to = kivtest::ipv4("127.0.0.1", 65432);
                                for (int i = 0; i < 50; ++i) {
                                    if (tcpou_connect(ctrl, &to, sizeof to) == 0)
                                        break;
                                    usleep(100000);
                                }
                                std::string m = code_msg(1000) + code_msg(1080, 4);
                                tcpou_write(ctrl, m.data(), int(m.size()));
                                char c;
                                tcpou_read(ctrl, &c, 1); // until the camera ends it
                                tcp_shutdown();
                                return 0;
                            }),
              0);
    close(vfd);
    EXPECT_EQ(session_wait(&cam, 30000), 3) << session_diag(cam);
    session_wait(&view, 30000);
    const std::string diag = session_diag(cam);
    EXPECT_NE(diag.find("<1978>code=1000\n"), std::string::npos) << diag;
    EXPECT_EQ(diag.find("media type="), std::string::npos) << diag;
}

TEST_F(OlderViewer, PeerToPeerCommandLoopAndReestablishment) {
    sockaddr_in vaddr, caddr;
    int vfd = kivtest::udp_socket(&vaddr);
    close(kivtest::udp_socket(&caddr));
    SessionProcess cam;
    ASSERT_EQ(start_p2p_camera(&cam, vfd, vaddr, caddr), 0);
    // The viewer: control connection to 65432, a listener on 65433 for
    // each data connection.
    SessionProcess view;
    ASSERT_EQ(session_start(&view,
                            [&] {
                                sockaddr_in local = kivtest::ipv4("127.0.0.1", 0);
                                tcpou_init(vfd, &local);
                                int ms = 20000;
                                auto listener = [&] {
                                    TcpouSocket *d = tcpou_open(nullptr);
                                    sockaddr_in b = kivtest::ipv4("0.0.0.0", 65433);
                                    tcpou_bind(d, &b);
                                    for (int o : {1, 2, 3})
                                        tcpou_ioctl(d, o, &ms);
                                    tcpou_listen(d, 5);
                                    return d;
                                };
                                TcpouSocket *ctrl = tcpou_open(&caddr);
                                TcpouSocket *data = listener();
                                for (int o : {1, 2, 3})
                                    tcpou_ioctl(ctrl, o, &ms);
                                sockaddr_in to = kivtest::ipv4("127.0.0.1", 65432);
                                for (int i = 0; i < 50; ++i) {
                                    if (tcpou_connect(ctrl, &to, sizeof to) == 0)
                                        break;
                                    usleep(100000);
                                }
                                auto send = [&](const std::string &m) {
                                    return tcpou_write(ctrl, m.data(), int(m.size())) ==
                                           int(m.size());
                                };
                                auto answer = [&](TcpouSocket *d) {
                                    std::string got;
                                    char buf[4096];
                                    for (;;) {
                                        int n = tcpou_read(d, buf, sizeof buf);
                                        if (n <= 0)
                                            break;
                                        got.append(buf, size_t(n));
                                        if (got.size() >= 12) {
                                            uint32_t len = uint8_t(got[0]) | uint8_t(got[1]) << 8 |
                                                           uint8_t(got[2]) << 16;
                                            if (got.size() >= 12 + len)
                                                break;
                                        }
                                    }
                                    return got;
                                };
                                sockaddr_in from;
                                socklen_t flen = sizeof from;
                                if (!send(encoded(code_msg(1080, 4), 4)) ||
                                    tcpou_accept(data, &from, &flen) != 0)
                                    return 10;
                                send(cgi_msg("/cgi-bin/get_status.cgi?round=1"));
                                if (answer(data).find("round=1") == std::string::npos)
                                    return 11;
                                tcpou_close(data);
                                data = listener();
                                send(code_msg(1600));
                                usleep(300000);
                                send(code_msg(1080, 4));
                                if (tcpou_accept(data, &from, &flen) != 0)
                                    return 12;
                                send(cgi_msg("/cgi-bin/get_status.cgi?round=2"));
                                if (answer(data).find("round=2") == std::string::npos)
                                    return 13;
                                tcpou_close(data);
                                tcpou_close(ctrl);
                                tcp_shutdown();
                                return 0;
                            }),
              0);
    close(vfd);
    EXPECT_EQ(session_wait(&view, 60000), 0) << session_diag(view) << session_diag(cam);
    EXPECT_EQ(session_wait(&cam, 60000), 0) << session_diag(cam);
    const std::string diag = session_diag(cam);
    EXPECT_NE(diag.find("<2029>Going re_comm\n"), std::string::npos) << diag;
    EXPECT_NE(diag.find("<2046>stage3 end.. close psctrl done\n"), std::string::npos) << diag;
}

} // namespace

namespace {

// Peer to peer the same, with the line feed under shift 3, which reads as
// the first byte of a message, and commands cut across writes. The
// viewer's side; 0 when every command was answered.
int viewer_with_line_ends(int vfd, const sockaddr_in &caddr) {
    old_viewer::P2pViewer v;
    if (v.start(vfd, caddr) != 0)
        return 10;
    auto cgi = [](int n, int shift, const char *end) {
        return encoded(cgi_msg("/cgi-bin/get_status.cgi?n=" + std::to_string(n)) + end, shift);
    };
    const std::string two = cgi(2, 3, "\n") + cgi(3, 3, "\n");
    if (!v.send_ctrl(encoded(code_msg(1080, 4) + "\n", 3)) || v.accept_data() != 0 ||
        !v.send_ctrl(cgi(1, 3, "\n")) || !v.send_ctrl(two.substr(0, 40)) ||
        !v.send_ctrl(two.substr(40)))
        return 11;
    for (int n = 1; n <= 3; ++n) {
        old_viewer::Answer a;
        const std::string query = "var query=\"n=" + std::to_string(n) + "\"";
        if (!v.read_answer(&a) || a.payload.find(query) == std::string::npos)
            return 11 + n;
    }
    v.finish();
    return 0;
}

TEST_F(OlderViewer, PeerToPeerCommandsWithLineEndsAfterEach) {
    sockaddr_in vaddr, caddr;
    int vfd = kivtest::udp_socket(&vaddr);
    close(kivtest::udp_socket(&caddr));
    SessionProcess cam, view;
    ASSERT_EQ(start_p2p_camera(&cam, vfd, vaddr, caddr), 0);
    ASSERT_EQ(session_start(&view, [&] { return viewer_with_line_ends(vfd, caddr); }), 0);
    close(vfd);
    EXPECT_EQ(session_wait(&view, 60000), 0) << session_diag(view) << session_diag(cam);
    EXPECT_EQ(session_wait(&cam, 60000), 0) << session_diag(cam);
}

// Payload encryption on: the start message comes enciphered on the control
// connection, and the command loop it starts answers in cipher frames.
TEST_F(OlderViewer, PeerToPeerStartMessageEnciphered) {
    sockaddr_in vaddr, caddr;
    int vfd = kivtest::udp_socket(&vaddr);
    close(kivtest::udp_socket(&caddr));
    SessionProcess cam, view;
    ASSERT_EQ(session_start(&cam,
                            [&] {
                                enc = 1;
                                return start_p2p_camera_here(vfd, vaddr, caddr);
                            }),
              0);
    ASSERT_EQ(
        session_start(&view,
                      [&] {
                          old_viewer::P2pViewer v;
                          if (v.start(vfd, caddr) != 0)
                              return 10;
                          std::string url = "/cgi-bin/get_status.cgi?sealed=1";
                          if (!v.send_ctrl(old_viewer::seal(code_msg(1080, 4))) ||
                              v.accept_data() != 0 || !v.send_ctrl(old_viewer::seal(cgi_msg(url))))
                              return 11;
                          old_viewer::Answer a;
                          std::string plain;
                          if (!v.read_answer(&a) || !old_viewer::open_frame(a.payload, &plain))
                              return 12;
                          if (plain.find("var query=\"sealed=1\"") == std::string::npos)
                              return 13;
                          v.finish();
                          return 0;
                      }),
        0);
    close(vfd);
    EXPECT_EQ(session_wait(&view, 60000), 0) << session_diag(view) << session_diag(cam);
    EXPECT_EQ(session_wait(&cam, 60000), 0) << session_diag(cam);
    EXPECT_NE(session_diag(cam).find("<2009>media type=4\n"), std::string::npos)
        << session_diag(cam);
}

} // namespace
