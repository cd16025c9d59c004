#include "session/session_driver.h"

#include "common/agent_status.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "proto/param.h"
#include "proto/session_end.h"
#include "session/command_loop.h"
#include "session/relay_frame.h"
#include "session/tunnel_iface.h"
#include "tcpou/tcpou.h"
#include "tunnel/frame_header.h"
#include "tunnel/stream_tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The first-message window is a duration: a calendar step while it runs
// (NTP right after boot) must neither close it at once nor hold it open
// for as long as the step.
time_t monotonic_now() {
    return static_cast<time_t>(kiv_now_us() / 1000000);
}

constexpr KivSessionTiming kDefaultTiming = {monotonic_now, 10, 16, 1000};

constexpr int kTunnelSockTimeoutSec = 30;
constexpr int kCtrlOpenTimeoutMs = 25000;
constexpr int kCtrlReadTimeoutMs = 15000;
constexpr int kReestablishWaitMs = 30000;
constexpr int kCredentialsCap = 384;
constexpr int kCodeCap = 10;
constexpr int kMediaCap = 17;
constexpr int kCodeStart = 1080;

int parse_ipv4(const char *ip, const char *port, sockaddr_in *out) {
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(atoi(port)));
    if (inet_pton(AF_INET, ip, &out->sin_addr) != 1) {
        errno = EINVAL;
        perror("inet_addr");
        return -1;
    }
    return 0;
}

// Keeps a second message of the decoded text (len bytes) in the session
// record. The length of the first message.
int keep_second(P2pConn *session, const char *text, int len) {
    int off = segmentXML(text, len);
    if (off < 2) {
        session->moreXMLPending = 0;
        return len;
    }
    kiv_diag("<%d>stage3 start TWO COMMAND ARRIVE!!!!!!!!!! %d\n", 1966, off);
    size_t n = static_cast<size_t>(len - off);
    if (n >= sizeof session->moreXML)
        n = sizeof session->moreXML - 1;
    memcpy(session->moreXML, text + off, n);
    session->moreXML[n] = '\0';
    session->moreXMLPending = 1;
    return off;
}

// ---------------------------------------------------------------------------
// Newer viewers

// How long the end of a tunnel connection may wait for the viewer.
constexpr int kTunnelCloseMs = 3000;

// Ends the viewer's connection while the interface still carries it. Closed
// and left to the kernel, the socket would still be waiting for the
// viewer's acknowledgement of its FIN when the interface goes, and would
// retransmit into nothing for minutes. So the FIN goes now, and the socket
// is closed once the viewer has acknowledged everything (the kernel then
// has nothing left to send); a viewer that does not within the limit gets
// a reset, which ends the connection at once.
void end_tunnel_connection(int conn) {
    kiv_session_tally_socket(conn, 0);
    shutdown(conn, SHUT_WR);
    const int64_t end = kiv_deadline_after_ms(kTunnelCloseMs);
    bool finished = false;
    for (;;) {
        tcp_info ti = {};
        socklen_t len = sizeof ti;
        if (getsockopt(conn, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state == TCP_CLOSE) {
            finished = true;
            break;
        }
        if (kiv_now_us() >= end)
            break;
        // What the viewer still sends is of no use now, but must be read
        // for its FIN to be taken.
        char sink[4096];
        while (recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        kiv_sleep_ms(10);
    }
    if (!finished) {
        kiv_diag("<%d>tunnel connection not finished within %d ms; reset\n", __LINE__,
                 kTunnelCloseMs);
        linger hard = {1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(conn);
}

int newer_p2p(P2pConn *session) {
    kiv_diag("<%d>%s:%s %s:%s\n", 1731, session->localIp, session->localPort,
             kiv_escape(session->peerIp).c_str(), kiv_escape(session->peerPort).c_str());
    sockaddr_in local, peer;
    if (parse_ipv4(session->localIp, session->localPort, &local) < 0 ||
        parse_ipv4(session->peerIp, session->peerPort, &peer) < 0) {
        kiv_session_end_because(KIV_END_REFUSED);
        return -1;
    }
    if (tun_add(&local, &peer, tunIfName, KIV_TUN_IF_NAME_CAP) < 0) {
        kiv_session_end_because(KIV_END_SETUP_FAILED);
        kiv_diag("<%d>unable to add tunnel\n", 1755);
        return -1;
    }
    kiv_diag("<%d>add tunnel ok, inferface name: %s\n", 1762, tunIfName);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (ls < 0) {
        perror("socket");
    } else if (setsockopt(ls, SOL_SOCKET, SO_BINDTODEVICE, tunIfName,
                          static_cast<socklen_t>(strlen(tunIfName))) < 0) {
        // Unbound to the interface, 65432 would listen on every interface.
        perror("setsockopt SO_BINDTODEVICE");
    } else {
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(KIV_SESSION_PORT);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(ls, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 && listen(ls, 5) == 0;
    }
    if (!bound) {
        kiv_session_end_because(KIV_END_SETUP_FAILED);
        kiv_diag("<%d>unable to bind socket\n", 1772);
        if (ls >= 0)
            close(ls);
        tun_del(tunIfName);
        return -1;
    }

    // Each check waits out its pause on the socket itself, so a viewer
    // that connects just after a check is taken at once rather than at the
    // next one; the whole wait is bounded as before.
    bool ready = false;
    for (int i = 0; i < kivSessionTiming.acceptChecks && !ready; ++i) {
        int r = kiv_wait_fd(ls, POLLIN, kiv_deadline_after_ms(kivSessionTiming.acceptPauseMs));
        if (r > 0)
            ready = true;
        else if (r < 0)
            kiv_sleep_ms(kivSessionTiming.acceptPauseMs);
    }
    if (!ready) {
        kiv_session_end_because(KIV_END_SETUP_FAILED);
        kiv_diag("<%d>unable to accept socket\n", 1789);
        close(ls);
        tun_del(tunIfName);
        return -1;
    }
    sockaddr_in from = {};
    socklen_t flen = sizeof from;
    int conn = accept4(ls, reinterpret_cast<sockaddr *>(&from), &flen, SOCK_CLOEXEC);
    if (conn < 0) {
        kiv_session_end_because(KIV_END_SETUP_FAILED);
        kiv_diag("<%d>unable to accept client\n", 1801);
        perror("tcpou accept: ");
        close(ls);
        tun_del(tunIfName);
        return -1;
    }
    setSockTimeout(conn, kTunnelSockTimeoutSec, kTunnelSockTimeoutSec);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    kiv_diag("<%d>connected from %s:%d\n", 1811, text, ntohs(from.sin_port));

    int r = do_nettypeD(conn, -1, relayMode);
    end_tunnel_connection(conn);
    close(ls);
    tun_del(tunIfName);
    kiv_diag("<%d>do_nettypeD end\n", 1829);
    return r;
}

int newer_relay(P2pConn *session) {
    setSockTimeout(session->relaySocket, kTunnelSockTimeoutSec, kTunnelSockTimeoutSec);
    int r = do_nettypeD(0, session->relaySocket, relayMode);
    kiv_diag("<%d>do_nettypeD end\n", 1829);
    return r;
}

// ---------------------------------------------------------------------------
// Older viewers

struct Control {
    int udp = -1;
    bool engine = false; // tcpou_init succeeded
    TcpouSocket *psctrl = nullptr;
};

// Ends the transport after a failed set-up: the viewer gets resets, the
// punched port is free again.
int ctrl_fail(Control *c) {
    kiv_session_end_because(KIV_END_SETUP_FAILED);
    if (c->engine)
        tcp_shutdown();
    if (c->udp >= 0)
        close(c->udp);
    c->udp = -1;
    c->engine = false;
    c->psctrl = nullptr;
    return -1;
}

// Sets up the transport, accepts the control connection and reads its
// first bytes. The read's result, or a value below -1 for a set-up
// failure (already reported).
int ctrl_first_read(P2pConn *session, const sockaddr_in &peer, Control *c, char *buf) {
    constexpr int kSetupFailed = -1000;
    c->udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(atoi(session->localPort)));
    if (c->udp < 0 || bind(c->udp, reinterpret_cast<sockaddr *>(&any), sizeof any) < 0) {
        ctrl_fail(c);
        return kSetupFailed;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = any.sin_port;
    inet_pton(AF_INET, session->localIp, &local.sin_addr);
    if (tcpou_init(c->udp, &local) < 0) {
        kiv_diag("tcp_init fail\n");
        ctrl_fail(c);
        return kSetupFailed;
    }
    c->engine = true;
    c->psctrl = tcpou_open(&peer);
    if (!c->psctrl) {
        kiv_diag("tcpou_open fail\n");
        ctrl_fail(c);
        return kSetupFailed;
    }
    sockaddr_in port = {};
    port.sin_family = AF_INET;
    port.sin_port = htons(KIV_SESSION_PORT);
    if (tcpou_bind(c->psctrl, &port) < 0) {
        kiv_diag("tcpou_bind fail\n");
        ctrl_fail(c);
        return kSetupFailed;
    }
    if (tcpou_listen(c->psctrl, 5) < 0) {
        kiv_diag("tcpou_listen fail\n");
        ctrl_fail(c);
        return kSetupFailed;
    }
    tcpou_ioctl(c->psctrl, TCPOU_OPT_OPEN_TIMEOUT, &kCtrlOpenTimeoutMs);
    tcpou_ioctl(c->psctrl, TCPOU_OPT_READ_TIMEOUT, &kCtrlReadTimeoutMs);
    kiv_diag("<%d>accepting connections\n", 1904);
    sockaddr_in from = {};
    socklen_t flen = sizeof from;
    if (tcpou_accept(c->psctrl, &from, &flen) < 0) {
        kiv_diag("tcpou_accept fail\n");
        ctrl_fail(c);
        return kSetupFailed;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    kiv_diag("<%d>===> connected from %s:%d\n", 1913, text, ntohs(from.sin_port));
    // Whole messages, each decoded with its own shift.
    return ctrl_read_text(c->psctrl, buf, KIV_MSG_BUF_SIZE, kCtrlReadTimeoutMs);
}

// One framed message from the relay, decoded into buf (every message of
// the frame with its own shift). The text's length, or -1 after a
// diagnostic.
int relay_read(P2pConn *session, char *buf) {
    // Every failure ends the session here, so nobody needs the stream's state.
    static const kiv_session::RelayFrameSite kSite = {"stage3", "relay message", "exceeds",
                                                      1922, 1930, 1944, nullptr};
    std::unique_ptr<char[]> raw(new (std::nothrow) char[KIV_MSG_BUF_SIZE]);
    if (!raw) {
        kiv_diag("<%d>Failed to read data from relay server. exit stage3\n", 1944);
        return -1;
    }
    // The message and its terminator must fit the buffer.
    int len = kiv_session::relay_frame_read(session, raw.get(), KIV_MSG_BUF_SIZE - 1, kSite);
    if (len < 0)
        return -1;
    return ctrl_decode_messages(raw.get(), len, buf, KIV_MSG_BUF_SIZE);
}

int older(P2pConn *session, const sockaddr_in &peer, time_t deadline) {
    const bool relay = relayMode != 0;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[KIV_MSG_BUF_SIZE]);
    std::unique_ptr<ParamTable> table(new (std::nothrow) ParamTable);
    if (!buf || !table) {
        kiv_session_end_because(KIV_END_SETUP_FAILED);
        kiv_diag("<%d>stage3: out of memory\n", __LINE__);
        return -1;
    }
    if (relay) {
        // A relay that stops reading must not hold the session for ever.
        setSockTimeout(session->relaySocket, kTunnelSockTimeoutSec, kTunnelSockTimeoutSec);
    }
    Control ctrl;
    int started = 0;
    int media = 1;
    for (;;) {
        memset(buf.get(), 0, KIV_MSG_BUF_SIZE);
        int n;
        bool pending = relay && session->moreXMLPending;
        if (pending) {
            // The second message of an earlier read comes before a new frame.
            n = static_cast<int>(strnlen(session->moreXML, sizeof session->moreXML - 1));
            memcpy(buf.get(), session->moreXML, static_cast<size_t>(n));
            session->moreXMLPending = 0;
        } else if (relay) {
            n = relay_read(session, buf.get());
            if (n < 0) {
                kiv_session_end_by_socket(session->relaySocket, 1);
                return -1;
            }
        } else {
            n = ctrl_first_read(session, peer, &ctrl, buf.get());
            if (n < -1)
                return -1;
        }
        if (n < 1) {
            // Whatever the viewer sent before it went, it never started.
            kiv_session_end_because(n == 0 ? KIV_END_VIEWER_CLOSED : KIV_END_REFUSED);
            kiv_diag("<%d>tcpou read psctrl fail=%d\n", 1992, n);
            break;
        }
        buf[n] = '\0';
        int first = keep_second(session, buf.get(), n);
        memset(table.get(), 0, sizeof *table);
        parse_xml(buf.get(), first, table.get());
        char code[kCodeCap];
        if (get_value(table.get(), "code.value", code, sizeof code) < 0)
            break;
        kiv_diag("<%d>code=%s\n", 1978, kiv_escape(code).c_str());
        if (atoi(code) == kCodeStart) {
            started = 1;
            char m[kMediaCap];
            if (get_value(table.get(), "media.value", m, sizeof m) == 0) {
                media = atoi(m);
                if (media < 1 || media > 4)
                    media = 1;
            }
            break;
        }
        if (!relay || kivSessionTiming.now() > deadline)
            break;
    }

    if (!started) {
        kiv_session_end_because(KIV_END_REFUSED);
        if (!relay)
            ctrl_fail(&ctrl);
        return -1;
    }
    if (!relay) {
        const int none = 0;
        tcpou_ioctl(ctrl.psctrl, TCPOU_OPT_OPEN_TIMEOUT, &none);
    }
    kiv_diag("<%d>media type=%d\n", 2009, media);
    // The command loop; peer-to-peer, a viewer that must re-establish the
    // session gets 30 s per message to send code 1080.
    while (media == 4) {
        int r = communication2client(session, relay ? nullptr : ctrl.psctrl, &peer);
        if (r != -2 || relay)
            break;
        char credentials[kCredentialsCap];
        memset(credentials, 0, sizeof credentials);
        int code;
        for (;;) {
            code = poll_ctrl(session, ctrl.psctrl, buf.get(), KIV_MSG_BUF_SIZE, credentials,
                             sizeof credentials, kReestablishWaitMs);
            if (code < 1) {
                kiv_session_end_because(code == 0 ? KIV_END_SILENCE : KIV_END_VIEWER_CLOSED);
                kiv_diag("<%d>poll ctrl timeout\n", 2034);
                break;
            }
            kiv_diag("<%d>poll ctrl to re-estab=%d\n", 2027, code);
            if (code == kCodeStart)
                break;
        }
        if (code != kCodeStart)
            break;
        kiv_diag("<%d>Going re_comm\n", 2029);
    }
    if (!relay) {
        kiv_diag("<%d>stage3 end.. close psctrl\n", 2043);
        tcpou_close(ctrl.psctrl);
        kiv_diag("<%d>stage3 end.. close psctrl done\n", 2046);
        tcp_shutdown();
        close(ctrl.udp);
    } else {
        kiv_diag("<%d>stage3 end.. (relay mode)\n", 2050);
    }
    return 0;
}

} // namespace

extern "C" {

char tunIfName[KIV_TUN_IF_NAME_CAP];
KivSessionTiming kivSessionTiming = kDefaultTiming;

void kiv_session_timing_reset(void) {
    kivSessionTiming = kDefaultTiming;
}

int parseInt(const char *text) {
    if (!text)
        return -1;
    kiv_diag("<%d>verString=%s\n", 355, kiv_escape(text).c_str());
    if (strlen(text) < 6)
        return -1;
    const char *hash = strchr(text, '#');
    const char *v = hash ? hash + 1 : text;
    size_t vlen = strlen(v);
    int num = 0;
    for (size_t pair = 0; pair < 3; ++pair) {
        char digits[3] = {};
        for (size_t k = 0; k < 2; ++k)
            if (pair * 2 + k < vlen)
                digits[k] = v[pair * 2 + k];
        num = num * 100 + atoi(digits);
    }
    kiv_diag("<%d>verInt=%d\n", 376, num);
    return num;
}

int stage3(P2pConn *session, int unused, struct sockaddr_in peer) {
    (void)unused;
    time_t deadline = kivSessionTiming.now() + kivSessionTiming.firstMessageWindowSec;
    // A time of day, for reading the log beside other logs.
    // Past 2038 the seconds no longer fit a 32-bit camera's long.
    kiv_diag("<%d>%lld stage 3\n", 1700, static_cast<long long>(kiv_clock.wall_s()));
    memset(tunIfName, 0, sizeof tunIfName);
    if (!session)
        return -1;
    session->moreXMLPending = 0;
    int version = parseInt(session->reqfwver);
    if (version < 1) {
        kiv_session_end_because(KIV_END_REFUSED);
        kiv_diag_syslog("[line:%d] illegal version string\n", 1718);
        return -1;
    }
    kivSessionTally.newer = version >= KIV_VERSION_TUNNEL;
    std::string viewer = std::string(session->peerIp) + ":" + session->peerPort;
    kiv_status_session_begin(viewer.c_str(), kivSessionTally.newer ? "tunnel" : "command",
                             relayMode ? "relay" : "p2p");
    if (version >= KIV_VERSION_TUNNEL)
        return relayMode ? newer_relay(session) : newer_p2p(session);
    return older(session, peer, deadline);
}

} // extern "C"
