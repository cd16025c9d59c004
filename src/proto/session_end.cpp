#include "proto/session_end.h"

#include "common/clock.h"
#include "common/diag.h"

#include <errno.h>
#include <netinet/in.h>
// The kernel's own header: the C library's tcp_info may predate the byte counts.
#include <linux/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

extern "C" {

KivSessionTally kivSessionTally = {0, -1, 0, 0, 0, 0, KIV_END_UNSET};

void kiv_session_tally_start(int relay) {
    kivSessionTally = {};
    kivSessionTally.startUs = kiv_now_us();
    kivSessionTally.newer = -1;
    kivSessionTally.relay = relay != 0;
}

void kiv_session_end_because(int reason) {
    if (kivSessionTally.reason == KIV_END_UNSET)
        kivSessionTally.reason = reason;
}

void kiv_session_tally_socket(int fd, int active) {
    tcp_info ti = {};
    socklen_t len = sizeof ti;
    // A socket pair or a closed descriptor in a test: nothing counted.
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
        return;
    // The viewer's FIN takes a sequence number but carries no byte.
    uint64_t in = ti.tcpi_bytes_received;
    constexpr uint8_t kCloseWait = 8; // the kernel's TCP_CLOSE_WAIT, not in its uapi header
    if (ti.tcpi_state == kCloseWait && in > 0)
        --in;
    kivSessionTally.bytesIn += in;
    // The kernel counts the SYN of a connection it opened as acknowledged.
    uint64_t out = ti.tcpi_bytes_acked;
    if (active && out > 0)
        --out;
    kivSessionTally.bytesOut += out;
}

void kiv_session_end_by_socket(int fd, int relay) {
    if (fd < 0)
        return;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        kiv_session_end_because(KIV_END_VIEWER_CLOSED);
        return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        failed = true;
    if (failed)
        kiv_session_end_because(relay ? KIV_END_RELAY_GONE : KIV_END_VIEWER_CLOSED);
}

const char *kiv_end_reason_name(int reason) {
    switch (reason) {
    case KIV_END_VIEWER_CLOSED:
        return "viewer closed";
    case KIV_END_SILENCE:
        return "silence limit";
    case KIV_END_RELAY_GONE:
        return "relay gone";
    case KIV_END_LOCAL_ERROR:
        return "local server error";
    case KIV_END_REFUSED:
        return "refused";
    case KIV_END_SETUP_FAILED:
        return "set-up failed";
    default:
        return "unknown";
    }
}

int kiv_session_end_format(const P2pConn *session, int64_t now_us, char *buf, int cap) {
    if (!buf || cap <= 0)
        return 0;
    const KivSessionTally &t = kivSessionTally;
    const int64_t us = now_us > t.startUs ? now_us - t.startUs : 0;
    const char *gen = t.newer > 0 ? "tunnel" : t.newer == 0 ? "command" : "unknown";
    const std::string ip = session ? kiv_escape(session->peerIp) : std::string();
    const std::string port = session ? kiv_escape(session->peerPort) : std::string();
    int n = snprintf(buf, static_cast<size_t>(cap),
                     "session end: viewer %s:%s %s %s %s %ld bytes in %llu out %llu duration "
                     "%lld.%03lld s: %s",
                     ip.empty() ? "-" : ip.c_str(), port.empty() ? "-" : port.c_str(), gen,
                     t.relay ? "relay" : "p2p", t.newer > 0 ? "frames" : "requests", t.units,
                     static_cast<unsigned long long>(t.bytesIn),
                     static_cast<unsigned long long>(t.bytesOut),
                     static_cast<long long>(us / 1000000), static_cast<long long>(us / 1000 % 1000),
                     kiv_end_reason_name(t.reason));
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return n < cap ? n : cap - 1;
}

void kiv_session_end_report(const P2pConn *session) {
    char line[1024];
    kiv_session_end_format(session, kiv_now_us(), line, sizeof line);
    kiv_diag("<%d>%s\n", __LINE__, line);
}

} // extern "C"
