// The session driver's decisions that need no camera servers: the version
// table, the relay handshake line, refusals before any session starts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/diag.h"
#include "common/globals.h"
#include "proto/p2p_conn.h"
#include "proto/param.h"
#include "session/relay_connection.h"
#include "session/session_driver.h"
#include "tunnel/stream_tunnel.h"
#include "session_process.h"
#include "support/lab_process.h"

namespace {

TEST(ParseInt, VersionTable) {
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"030000", 30000},     {"1.2#030000", 30000}, {"020900", 20900},
        {"1.0#020900", 20900}, {"12345", -1},         {"abcdef", 0},
        {"2.1#0301", 30100},   {"03a100", 30000},     {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseInt(c.text), c.want) << c.text;
    EXPECT_EQ(parseInt(nullptr), -1);
}

// The version is the viewer's own text: whatever it holds, its line in the
// log stays one line.
TEST(ParseInt, ForgedVersionStaysOnItsLine) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    kiv_diag_fd = p[1];
    parseInt("030000\r\n[line:1] forged\x1b[2J");
    kiv_diag_fd = -1;
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "<355>verString=030000\\r\\n[line:1] forged\\x1b[2J\n"
                                   "<376>verInt=30000\n");
}

// Versions that parse to nothing end the session before anything is set
// up, with the line that also goes to the system log.
TEST(Stage3, IllegalVersionEndsTheSessionAtOnce) {
    for (const char *version : {"12345", "abcdef"}) {
        SessionProcess s;
        ASSERT_EQ(session_start(&s,
                                [&] {
                                    P2pConn conn;
                                    p2p_conn_init(&conn);
                                    p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, version);
                                    sockaddr_in peer = {};
                                    return stage3(&conn, 0, peer) == -1 ? 3 : 4;
                                }),
                  0);
        EXPECT_EQ(session_wait(&s, 5000), 3) << version;
        EXPECT_NE(session_diag(s).find("illegal version string"), std::string::npos)
            << session_diag(s);
    }
}

// A newer viewer's relay session: the tunnel runs on the relay connection
// until the viewer's side closes, and the driver's closing line is a line
// of its own (the next diagnostic must not be glued to it).
TEST(Stage3, NewerRelaySessionEndsWithItsOwnLine) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SessionProcess s;
    ASSERT_EQ(session_start(&s,
                            [&] {
                                close(sv[0]);
                                relayMode = 1;
                                P2pConn conn;
                                p2p_conn_init(&conn);
                                p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "030000");
                                conn.relaySocket = sv[1];
                                int r = stage3(&conn, 0, sockaddr_in{});
                                kiv_diag("<%d>after the session\n", __LINE__);
                                return r == 0 ? 0 : 3;
                            }),
              0);
    close(sv[1]);
    close(sv[0]);
    EXPECT_EQ(session_wait(&s, 5000), 0) << session_diag(s);
    const std::string diag = session_diag(s);
    EXPECT_NE(diag.find("goto NETTYPE_D_ERROR..\n<1829>do_nettypeD end\n<"), std::string::npos)
        << diag;
}

// Every session ends with one line saying what it did and why it ended,
// so a served viewer and each kind of failure read differently. A relay
// session on loopback, the test playing the relay and the viewer behind it.
TEST(RunSession, EndLineSaysWhatTheSessionDidAndWhyItEnded) {
    const std::string keep_alive = "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: "
                                   "KEEP-ALIVE\r\n\r\n";
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    const std::string http = "KivDataLen: " + std::to_string(get.size()) +
                             "\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n" + get;
    enum class Relay { Closes, Waits, Absent };
    struct Case {
        const char *name;
        const char *version;
        std::string send;
        Relay relay;
        int silenceSec;
        std::string want; // what follows the viewer's address
    } cases[] = {
        {"served", "030000", keep_alive, Relay::Closes, 60,
         "tunnel relay frames 1 bytes in " + std::to_string(keep_alive.size()) + " out "},
        {"local server gone", "030000", http, Relay::Waits, 60, "tunnel relay frames 1 "},
        {"silent viewer", "030000", "", Relay::Waits, 0, "tunnel relay frames 0 "},
        {"no relay", "030000", "", Relay::Absent, 60, "unknown relay requests 0 bytes in 0 out 0 "},
        {"illegal version", "12345", "", Relay::Waits, 60, "unknown relay requests 0 "},
    };
    const char *reasons[] = {"viewer closed", "local server error", "silence limit", "relay gone",
                             "refused"};
    // A port nobody listens on, for the camera's web server and the absent relay.
    uint16_t closed_port = 0;
    close(kivlab::listen_loopback(&closed_port));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        uint16_t port = closed_port;
        int l = c.relay == Relay::Absent ? -1 : kivlab::listen_loopback(&port);
        SessionProcess s;
        ASSERT_EQ(session_start(&s,
                                [&] {
                                    relayMode = 1;
                                    ipcamHttpPort = closed_port;
                                    kivTunnelTiming.silenceLimitSec = c.silenceSec;
                                    P2pConn conn;
                                    p2p_conn_init(&conn);
                                    p2p_conn_set_text(conn.relayIp, sizeof conn.relayIp,
                                                      "127.0.0.1");
                                    std::string p = std::to_string(port);
                                    p2p_conn_set_text(conn.relayPort, sizeof conn.relayPort,
                                                      p.c_str());
                                    p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver,
                                                      c.version);
                                    p2p_conn_set_text(conn.peerIp, sizeof conn.peerIp, "10.1.2.3");
                                    p2p_conn_set_text(conn.peerPort, sizeof conn.peerPort, "4567");
                                    return run_session(&conn);
                                }),
                  0);
        int fd = -1;
        size_t echoed = 0;
        if (l >= 0) {
            pollfd pf = {l, POLLIN, 0};
            ASSERT_EQ(poll(&pf, 1, 5000), 1) << c.name;
            fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0) << c.name;
            ASSERT_EQ(send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.send.size()));
        }
        if (c.relay == Relay::Closes) {
            // The handshake and the keep-alive's echo, taken before the
            // viewer leaves (unread bytes would make the close a reset).
            std::string got;
            while (got.find("KEEP-ALIVE\r\n\r\n") == std::string::npos) {
                pollfd pf = {fd, POLLIN, 0};
                ASSERT_EQ(poll(&pf, 1, 5000), 1) << c.name << ": " << got;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << c.name;
                got.append(buf, static_cast<size_t>(n));
            }
            echoed = got.size();
            close(fd);
            fd = -1;
        }
        EXPECT_EQ(session_wait(&s, 10000), 0) << c.name;
        if (fd >= 0)
            close(fd);
        if (l >= 0)
            close(l);
        const std::string diag = session_diag(s);
        const std::string line = diag_value(diag, "session end: viewer 10.1.2.3:4567 ");
        EXPECT_EQ(line.rfind(c.want, 0), 0u) << c.name << ": " << line << "\n" << diag;
        if (echoed) {
            EXPECT_NE(line.find(c.want + std::to_string(echoed) + " "), std::string::npos)
                << c.name << ": " << line << " (" << echoed << " bytes reached the viewer)";
        }
        EXPECT_TRUE(std::regex_search(line, std::regex(" duration [0-9]+\\.[0-9]{3} s: ")))
            << c.name << ": " << line;
        const std::string reason = reasons[i];
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), reason.size() + 2)),
                  ": " + reason)
            << c.name << ": " << line;
        EXPECT_TRUE(std::regex_search(diag, std::regex("\n<[0-9]+>session end: ")))
            << c.name << ": the line carries no source line";
        EXPECT_EQ(diag.find("session end: "), diag.rfind("session end: ")) << c.name;
    }
}

TEST(RelayHandshake, LineAndItsEncoding) {
    char line[KIV_RELAY_LINE_CAP];
    int n = relay_handshake_line("CAM1", "R123", line, sizeof line);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(std::string(line, 16), "<d&CAM1&R123\r\n\r\n");
    // An over-long identifier is cut to the line's capacity, never overrun.
    std::string long_id(2000, 'x');
    n = relay_handshake_line("CAM1", long_id.c_str(), line, sizeof line);
    EXPECT_EQ(n, KIV_RELAY_LINE_CAP - 1);
    EXPECT_EQ(strlen(line), size_t(KIV_RELAY_LINE_CAP - 1));
}

// The relay server's address must be a dotted address: a host name is
// refused without a lookup, so no connection reaches a relay that the
// name would have resolved to.
TEST(RunSession, RelayHostNameIsRefusedWithoutLookup) {
    uint16_t port = 0;
    int l = kivlab::listen_loopback(&port);
    ASSERT_GE(l, 0);
    for (const char *host : {"localhost", "127.0.0.1.example"}) {
        SessionProcess s;
        ASSERT_EQ(
            session_start(&s,
                          [&] {
                              relayMode = 1;
                              P2pConn conn;
                              p2p_conn_init(&conn);
                              p2p_conn_set_text(conn.relayIp, sizeof conn.relayIp, host);
                              std::string p = std::to_string(port);
                              p2p_conn_set_text(conn.relayPort, sizeof conn.relayPort, p.c_str());
                              p2p_conn_set_text(conn.reqfwver, sizeof conn.reqfwver, "030000");
                              return run_session(&conn);
                          }),
            0);
        EXPECT_EQ(session_wait(&s, 5000), 0) << host;
        const std::string diag = session_diag(s);
        EXPECT_NE(diag.find("<2459>failed to resolved relay server IP\n"), std::string::npos)
            << host << "\n"
            << diag;
        pollfd pf = {l, POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 300), 0) << host << ": a connection reached the relay port";
    }
    close(l);
}

// The session process keeps only its standard descriptors: nothing of the
// main process (registration sockets, announcement socket) stays open.
TEST(RunSession, InheritedDescriptorsAreClosed) {
    int inherited = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(inherited, 0);
    SessionProcess s;
    ASSERT_EQ(session_start(&s,
                            [&] {
                                relayMode = 1;
                                P2pConn conn;
                                p2p_conn_init(&conn);
                                p2p_conn_set_text(conn.relayIp, sizeof conn.relayIp, "bad");
                                run_session(&conn);
                                int still_open = 0;
                                for (int fd = 3; fd < 1024; ++fd)
                                    if (fcntl(fd, F_GETFD) != -1)
                                        ++still_open;
                                return still_open;
                            }),
              0);
    EXPECT_EQ(session_wait(&s, 5000), 0) << "descriptors left open in the session process";
    close(inherited);
}

} // namespace
