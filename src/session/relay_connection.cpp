#include "session/relay_connection.h"

#include "common/agent_status.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/proctitle.h"
#include "common/tcp_util.h"
#include "proto/param.h"
#include "proto/session_end.h"
#include "session/inherited_fds.h"
#include "session/session_driver.h"
#include "tcpou/tcpou.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void p2p(P2pConn *s) {
    kiv_diag("<%d>p2pconn:%s %s %s %s\n", 2442, kiv_escape(s->peerIp).c_str(),
             kiv_escape(s->peerPort).c_str(), kiv_escape(s->localIp).c_str(),
             kiv_escape(s->localPort).c_str());
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(atoi(s->peerPort)));
    // A peer address that does not parse stays 0; the driver checks the
    // record's texts itself on the paths that need them.
    inet_pton(AF_INET, s->peerIp, &peer.sin_addr);
    stage3(s, 0, peer);
}

void relay(P2pConn *s) {
    kiv_diag_syslog("[line:%d] enter Relay mode...(%s)\n\n", 2455, kiv_escape(s->relayIp).c_str());
    in_addr addr;
    if (inet_pton(AF_INET, s->relayIp, &addr) != 1) {
        kiv_session_end_because(KIV_END_RELAY_GONE);
        kiv_diag("<%d>failed to resolved relay server IP\n", 2459);
        return;
    }
    unsigned short port = static_cast<unsigned short>(atoi(s->relayPort));
    int fd = ZEP_tcp_connect_nonblock(0, addr.s_addr, port, relayTimeout);
    if (fd <= 0)
        kiv_session_end_because(KIV_END_RELAY_GONE);
    if (fd < 0) {
        s->relaySocket = -1;
        kiv_diag("<%d>failed to connect to relay server\n", 2465);
        return;
    }
    if (fd == 0) {
        s->relaySocket = -1;
        kiv_diag("<%d>failed to connect to relay server (Timeout)\n", 2469);
        return;
    }
    s->relaySocket = fd;
    char line[KIV_RELAY_LINE_CAP];
    memset(line, 0, sizeof line);
    int len = relay_handshake_line(ID, s->relayId, line, sizeof line);
    kiv_diag("<%d>sned header to relayServer... (%s)\n", 2476, kiv_escape(line).c_str());
    rEncodeBytes(line, len, choose_random_shiftnum());
    if (ZEP_tcp_send(s->relaySocket, line, len) == len) {
        sockaddr_in unset = {};
        stage3(s, 0, unset);
    } else {
        int err = errno;
        kiv_session_end_because(KIV_END_RELAY_GONE);
        kiv_diag("<%d>failed to send data to relay server (send Header)\n", 2483);
        errno = err;
        perror("");
    }
    kiv_session_tally_socket(s->relaySocket, 1);
    close(s->relaySocket);
    s->relaySocket = -1;
}

} // namespace

extern "C" int relay_handshake_line(const char *id, const char *relay_id, char *buf, int cap) {
    if (!buf || cap <= 0)
        return 0;
    int n = snprintf(buf, static_cast<size_t>(cap), "<d&%s&%s\r\n\r\n", id ? id : "",
                     relay_id ? relay_id : "");
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return n < cap ? n : cap - 1;
}

extern "C" int run_session(P2pConn *session) {
    kiv_close_inherited_fds(nullptr, 0);
    if (!session)
        return 0;
    // ps and top tell each session from the main process and from the
    // others by its viewer.
    kiv_proctitle_set("kiv-session", "session %s:%s %s %s", kiv_escape(session->peerIp).c_str(),
                      kiv_escape(session->peerPort).c_str(), relayMode ? "relay" : "p2p",
                      kiv_escape(session->reqfwver).c_str());
    kiv_session_tally_start(relayMode);
    std::string viewer = std::string(session->peerIp) + ":" + session->peerPort;
    kiv_status_session_begin(viewer.c_str(), "unknown", relayMode ? "relay" : "p2p");
    if (relayMode)
        relay(session);
    else
        p2p(session);
    // The command channel's transport counts its own bytes; nothing else
    // in the process uses it.
    uint64_t in = 0, out = 0;
    tcpou_bytes(&in, &out);
    kivSessionTally.bytesIn += in;
    kivSessionTally.bytesOut += out;
    kiv_session_end_report(session);
    const KivSessionTally &t = kivSessionTally;
    kiv_status_session_end(kiv_end_reason_name(t.reason), (kiv_now_us() - t.startUs) / 1000,
                           t.bytesIn, t.bytesOut);
    return 0;
}
