// An older viewer's session through the relay: the relay's first frame
// (and every later one) read off the relay connection, its messages
// decoded and served, until the stream ends.
//
// Input: byte 0: bit 0 enciphered answers; the rest is the byte stream the
// relay sends, queued whole and followed by its end, so every wait ends at
// once. The camera's web server refuses connections and no plugin is
// loaded: commands fail and the session must go on or end cleanly.
#include "common/diag.h"
#include "common/globals.h"
#include "proto/p2p_conn.h"
#include "quiet_agent.h"
#include "session/session_driver.h"
#include "tunnel/stream_tunnel.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        kivfuzz::quiet_agent();
        kivTunnelTiming.headerWaitMs = 50;
        return true;
    }();
    (void)once;
    if (size < 1 || size > 40000)
        return 0;
    enc = data[0] & 1;
    relayMode = 1;
    ipcamHttpPort = 0; // nothing listens there: a CGI command fails at once

    const int before = dup(0); // the lowest free descriptor before the session
    close(before);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        __builtin_trap();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size > 1 && send(sv[0], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1))
        __builtin_trap();
    shutdown(sv[0], SHUT_WR);

    P2pConn session;
    p2p_conn_init(&session);
    snprintf(session.reqfwver, sizeof session.reqfwver, "020000");
    snprintf(session.peerIp, sizeof session.peerIp, "127.0.0.1");
    snprintf(session.peerPort, sizeof session.peerPort, "40000");
    session.relaySocket = sv[1];
    sockaddr_in unset{};
    int r = stage3(&session, 0, unset);
    if (r != 0 && r != -1)
        __builtin_trap();
    if (session.moreXMLPending &&
        strnlen(session.moreXML, sizeof session.moreXML) == sizeof session.moreXML)
        __builtin_trap();
    close(sv[0]);
    close(sv[1]);
    // Every descriptor the session opened (local requests) is closed again.
    int probe = dup(0);
    close(probe);
    if (probe != before)
        __builtin_trap();
    return 0;
}
