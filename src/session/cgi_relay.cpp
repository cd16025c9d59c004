#include "session/cgi_relay.h"

#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "crypto/payload_cipher.h"
#include "proto/param.h"
#include "proto/session_end.h"
#include "session/command_loop.h"
#include "session/session_io.h"
#include "tunnel/frame_header.h"
#include "tunnel/http_framing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kChunk = 1500;
constexpr int kChunkBudgetSec = 10;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

extern "C" int do_cgi(TcpouSocket *data, const char *url, char *work, const char *auth,
                      P2pConn *session) {
    if (!url || !work)
        return -1;
    if (!auth)
        auth = "";
    std::string shown = kiv_escape(mask_query_secrets(url));
    kiv_diag("<%d>do_cgi(...%s...)...\n", 1319, shown.c_str());

    // A line end in either would let the viewer write its own request
    // lines or headers to the camera's web server.
    if (kiv_session::has_control_char(url) || kiv_session::has_control_char(auth)) {
        kiv_diag("<%d>do_cgi: control character in the %s refused\n", __LINE__,
                 kiv_session::has_control_char(url) ? "URL" : "credentials");
        return -1;
    }
    // The request line takes the URL as one word, and only as a path on
    // the camera's own server: a blank would let the viewer end the line
    // itself, an absolute URI or "*" would make it another kind of request.
    if (url[0] != '/' || strchr(url, ' ')) {
        kiv_diag("<%d>do_cgi: URL that is not a path refused\n", __LINE__);
        return -1;
    }

    in_addr addr{};
    char host[40];
    if (ip_cam[0] && inet_aton(ip_cam, &addr)) {
        snprintf(host, sizeof host, "%s", ip_cam);
    } else {
        addr.s_addr = htonl(INADDR_ANY); // this host
        snprintf(host, sizeof host, "127.0.0.1");
    }
    auto port = static_cast<uint16_t>(ipcamHttpPort);

    Fd local;
    local.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local.fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(port);
    if (connect(local.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return -1;

    const char *scheme = "Basic ";
    const char *cred = auth;
    if (!auth[0])
        cred = httpBase64AuthString;
    else if (strstr(auth, "Basic ") || strstr(auth, "Digest "))
        scheme = "";
    int reqlen = snprintf(work, KIV_CTRL_WORK_CAP,
                          "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Mozilla/5.0\r\n"
                          "Connection: close\r\nAuthorization: %s%s\r\n\r\n",
                          url, host, static_cast<unsigned>(port), scheme, cred);
    if (reqlen < 0 || reqlen >= KIV_CTRL_WORK_CAP)
        return -1;
    int sent = ZEP_tcp_send(local.fd, work, reqlen);
    if (sent != reqlen) {
        kiv_diag_syslog("[line:%d] failed to send command to local http server (%d!=%d)\n\n", 1365,
                        sent, reqlen);
        return -1;
    }

    int total = 0;
    int outcome = 0;
    char chunk[kChunk];
    for (;;) {
        int got = 0;
        int r = ZEP_tcp_recv_timeout(local.fd, chunk, kChunk, kChunkBudgetSec, 0, &got);
        if (r < 0) {
            outcome = -1;
            break;
        }
        if (total + got > KIV_CTRL_WORK_CAP) {
            kiv_diag("<%d>wrong read_len=%d %d\n", 1375, got, total);
            outcome = -1;
            break;
        }
        memcpy(work + total, chunk, static_cast<size_t>(got));
        total += got;
        if (r == 0)
            break; // the server closed, or the chunk's budget ran out
    }
    if (outcome == 0) {
        // A server killed or stalled in the middle of its answer: what came
        // still goes to the viewer, and the log tells which it was.
        HttpFraming framing;
        http_framing_init(&framing, 0);
        if (total == 0 || http_framing_feed(&framing, work, total) == 0) {
            char c;
            const bool closed = recv(local.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            kiv_session_end_because(KIV_END_LOCAL_ERROR);
            if (closed)
                kiv_diag("<%d>do_cgi: local http server closed after %d bytes, before its answer "
                         "was complete\n",
                         __LINE__, total);
            else
                kiv_diag("<%d>do_cgi: local http server silent for %d s after %d bytes; its "
                         "answer goes out as it stands\n",
                         __LINE__, kChunkBudgetSec, total);
        }
    }
    close(local.fd);
    local.fd = -1;
    if (outcome < 0)
        return -1;

    if (relayMode && (strstr(url, "snapshot.jpg") || strstr(url, "mobile.jpg")))
        kiv_sleep_ms(JPEG_delay);

    const char *payload = work;
    int paylen = total;
    char *frame = nullptr;
    if (enc) {
        // The encryption time is told by the millisecond parts of two
        // readings of the monotonic clock (a calendar step between them
        // cannot show).
        int t0 = static_cast<int>(kiv_now_ms() % 1000);
        int r = kiv_encrypt(&frame, 0, work, total);
        if (r <= 0) {
            kiv_diag("<%s:%d>\n\n\nIn do_cgi(), kiv_encrypt() failed! (errno = %d)\n", "do_cgi",
                     1405, r);
            return -2;
        }
        int t1 = static_cast<int>(kiv_now_ms() % 1000);
        int took = t1 - t0 + (t1 < t0 ? 1000 : 0);
        kiv_diag("<%s:%d>In do_cgi(), kiv_encrypt() takes %d ms. (%d bytes)\n", "do_cgi", 1409,
                 took, r);
        payload = frame;
        paylen = r;
    }
    std::unique_ptr<char, decltype(&free)> hold(frame, &free);

    FRAME_HEADER head;
    frame_header_init(&head, paylen);
    if (!relayMode) {
        if (tcpou_write(data, head.bytes, sizeof head.bytes) != static_cast<int>(sizeof head.bytes))
            return -2;
        int off = 0;
        while (off < paylen) {
            int w = tcpou_write(data, payload + off, paylen - off);
            if (w <= 0) {
                kiv_diag("<%d>commun tcpou_write fail:%d %d\n", 1433, w, paylen - off);
                return -2;
            }
            off += w;
        }
        return 0;
    }

    int fd = session->relaySocket;
    if (ZEP_tcp_send(fd, head.bytes, sizeof head.bytes) != static_cast<int>(sizeof head.bytes)) {
        kiv_session::relay_broken = true;
        return -1;
    }
    if (paylen == 0)
        return -1; // nothing to send counts as not sent; the stream is still whole
    if (ZEP_tcp_send(fd, payload, paylen) != paylen) {
        kiv_session::relay_broken = true;
        return -1;
    }
    return 0;
}
