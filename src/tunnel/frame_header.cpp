#include "tunnel/frame_header.h"

#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "proto/session_end.h"
#include "tunnel/stream_tunnel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr char kKeyDataLen[] = "KivDataLen: ";
constexpr char kKeyProtocol[] = "KivProtocolType: ";
constexpr char kKeyControl[] = "KivControl: ";
constexpr char kKeySession[] = "KivSessionID: ";
constexpr int kLineMax = KIV_HEADER_LINE_CAP - 1; // readline's maximum size

// atoi's reading (leading blanks, optional sign, digits), saturated at the
// int range as on the camera's 32-bit target, whatever the host's long.
int parse_int(const char *s) {
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool is_empty_line(const char *line, int n) {
    return n == 2 && line[0] == '\r' && line[1] == '\n';
}

// Applies one header line (or piece of a long line) to header.
void classify(const char *line, KivHeader *header, int *paramCnt) {
    if (const char *p = strstr(line, kKeyDataLen)) {
        header->kivDataLen = parse_int(p + sizeof kKeyDataLen - 1);
        ++*paramCnt;
    } else if (const char *q = strstr(line, kKeyProtocol)) {
        q += sizeof kKeyProtocol - 1;
        if (strstr(q, "HTTP-TA"))
            header->kivProtocolType = KIV_PROTOCOL_TYPE_HTTP_TA;
        else if (strstr(q, "HTTP"))
            header->kivProtocolType = KIV_PROTOCOL_TYPE_HTTP;
        else if (strstr(q, "RTSP"))
            header->kivProtocolType = KIV_PROTOCOL_TYPE_RTSP;
        ++*paramCnt;
    } else if (const char *c = strstr(line, kKeyControl)) {
        c += sizeof kKeyControl - 1;
        if (strstr(c, "STOP-TWO-WAY")) {
            header->kivControl = KIV_CONTROL_STOP_TA;
            kiv_diag("<%d>KivControl: STOP-TWO-WAY (%d)\n", __LINE__, KIV_CONTROL_STOP_TA);
        } else if (strstr(c, "START-TWO-WAY")) {
            header->kivControl = KIV_CONTROL_START_TA;
            kiv_diag("<%d>KivControl: START-TWO-WAY (%d)\n", __LINE__, KIV_CONTROL_START_TA);
        } else if (strstr(c, "KEEP-ALIVE")) {
            header->kivControl = KIV_CONTROL_KEEP_ALIVE;
        }
        ++*paramCnt;
    } else if (const char *sid = strstr(line, kKeySession)) {
        strncpy(header->kivSessionID, sid + sizeof kKeySession - 1,
                sizeof header->kivSessionID - 1);
    }
}

int finish(int lastRead, int paramCnt, int line) {
    if (lastRead <= 0 || paramCnt == 0) {
        kiv_diag("<%d>getKivHeader paramCnt:%d (error)\n", line, paramCnt);
        return 0;
    }
    return paramCnt == 3 ? 1 : 0;
}

// A header is nearly always queued whole. Then it is cut into the same
// pieces readline would return (up to a line feed, at most kLineMax - 1
// bytes), applied, and taken with one receive. Returns -1 when the queued
// bytes do not hold a complete header, -2 when not a byte is queued, both
// leaving the socket untouched.
int header_from_queue(int sockfd, KivHeader *header) {
    char queued[2048];
    ssize_t n = recv(sockfd, queued, sizeof queued, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -2;
    if (n <= 0)
        return -1;
    const int total = static_cast<int>(n);
    int end = -1;
    for (int off = 0; off < total;) {
        int want = std::min(total - off, kLineMax - 1);
        const void *lf = memchr(queued + off, '\n', static_cast<size_t>(want));
        if (!lf && want < kLineMax - 1)
            return -1; // the line goes on beyond what is queued
        int len = lf ? static_cast<int>(static_cast<const char *>(lf) - (queued + off)) + 1 : want;
        if (is_empty_line(queued + off, len)) {
            end = off + len;
            break;
        }
        off += len;
    }
    if (end < 0)
        return -1;
    int paramCnt = 0;
    char line[KIV_HEADER_LINE_CAP];
    for (int off = 0; off < end - 2;) {
        int want = std::min(end - 2 - off, kLineMax - 1);
        const void *lf = memchr(queued + off, '\n', static_cast<size_t>(want));
        int len = lf ? static_cast<int>(static_cast<const char *>(lf) - (queued + off)) + 1 : want;
        memcpy(line, queued + off, static_cast<size_t>(len));
        line[len] = '\0';
        classify(line, header, &paramCnt);
        off += len;
    }
    ssize_t taken;
    do {
        taken = recv(sockfd, queued, static_cast<size_t>(end), MSG_DONTWAIT);
    } while (taken < 0 && errno == EINTR);
    if (taken != end)
        return finish(-1, paramCnt, __LINE__);
    return finish(1, paramCnt, __LINE__);
}

} // namespace

extern "C" int getKivHeader(int sockfd, KivHeader *header) {
    memset(header->kivSessionID, 0, sizeof header->kivSessionID);
    int fast = header_from_queue(sockfd, header);
    if (fast >= 0)
        return fast;
    if (fast == -2)
        return finish(0, 0, __LINE__); // called without a byte to read
    // The caller saw the socket readable, so the first byte is queued; the
    // rest may still be in flight in a later segment. One budget covers the
    // whole header, so a sender that trickles it cannot hold the tunnel.
    int paramCnt = 0;
    char line[KIV_HEADER_LINE_CAP];
    int budget = kivTunnelTiming.headerWaitMs;
    int n;
    for (;;) {
        n = readline_budget(sockfd, line, kLineMax, &budget);
        if (n <= 0 || is_empty_line(line, n))
            break;
        // A piece is a line (or a full piece of a long one) only with its
        // end; one cut short by the budget or by the peer closing is a
        // header cut short, never a shorter value.
        if (line[n - 1] != '\n' && n < kLineMax - 1) {
            n = 0;
            break;
        }
        classify(line, header, &paramCnt);
    }
    return finish(n, paramCnt, __LINE__);
}

extern "C" void frame_header_init(FRAME_HEADER *h, int32_t len) {
    uint32_t u = static_cast<uint32_t>(len);
    memset(h->bytes, 0, sizeof h->bytes);
    for (int i = 0; i < 4; ++i)
        h->bytes[i] = static_cast<uint8_t>(u >> (8 * i));
}

extern "C" int getKivDataLen(P2pConn *session) {
    const int fd = session->relaySocket;
    // The next header may be long in coming (the viewer's next command has
    // the relay's whole time-out), but once it has begun it must arrive
    // whole within the tunnel's header budget: with a wait per byte, a
    // sender trickling bytes held the session for ever.
    const int firstMs = relayTimeout > INT_MAX / 1000 ? INT_MAX : relayTimeout * 1000;
    const int ready = kiv_wait_fd(fd, POLLIN, kiv_deadline_after_ms(firstMs));
    if (ready <= 0) {
        // Through a relay that stays up, a viewer gone without a close
        // shows only as this silence.
        if (ready == 0)
            kiv_session_end_because(KIV_END_SILENCE);
        return -1;
    }
    char line[KIV_HEADER_LINE_CAP];
    int budget = kivTunnelTiming.headerWaitMs;
    int len = 0;
    for (;;) {
        int n = readline_budget(fd, line, kLineMax, &budget);
        if (n <= 0)
            return -1;
        if (is_empty_line(line, n))
            return len;
        // A piece cut short by the budget is a header cut short, never a
        // shorter value.
        if (line[n - 1] != '\n' && n < kLineMax - 1)
            return -1;
        if (const char *v = strstr(line, kKeyDataLen))
            len = parse_int(v + sizeof kKeyDataLen - 1);
    }
}

extern "C" int kiv_header_write(char *buf, size_t cap, int len, const char *protocol,
                                const char *control, const char *sessionID) {
    if (cap == 0)
        return -1;
    int n;
    if (sessionID && *sessionID) {
        // A stored ID normally carries its own line end; one cut short of
        // it (31 bytes kept of a longer ID) or given bare is completed, so
        // the final CR LF is always the empty line.
        size_t idlen = strlen(sessionID);
        const char *end = sessionID[idlen - 1] == '\n'   ? ""
                          : sessionID[idlen - 1] == '\r' ? "\n"
                                                         : "\r\n";
        n = snprintf(buf, cap,
                     "KivDataLen: %d\r\nKivProtocolType: %s\r\nKivControl: %s\r\n"
                     "KivSessionID: %s%s\r\n",
                     len, protocol, control, sessionID, end);
    } else {
        n = snprintf(buf, cap, "KivDataLen: %d\r\nKivProtocolType: %s\r\nKivControl: %s\r\n\r\n",
                     len, protocol, control);
    }
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}
