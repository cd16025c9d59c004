#include "tunnel/stream_tunnel.h"

#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "proto/session_end.h"
#include "tunnel/frame_header.h"
#include "tunnel/http_framing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRtspLineMax = 1023; // readline maximum size for local RTSP header lines

long long monotonic_ms() {
    return kiv_now_ms();
}

// Read-ahead on the local RTSP connection. The server writes interleaved
// blocks back to back; taking them a large read at a time instead of a
// prefix read and a data read per block saves most system calls on the
// video path. The readers below give the results the socket utilities
// would give on the bare socket.
struct RtspInput {
    static constexpr int kCap = 65536 + 4096;
    std::unique_ptr<char[]> buf{new (std::nothrow) char[kCap]};
    int pos = 0, len = 0;
    bool closed = false; // the server ended its side

    int avail() const { return len - pos; }
    bool exhausted() const { return closed && avail() == 0; }

    // More bytes from fd within wait_ms: > 0 added, 0 closed or nothing in
    // time, < 0 failed.
    int fill(int fd, int wait_ms) {
        if (pos == len)
            pos = len = 0;
        else if (len == kCap) {
            memmove(buf.get(), buf.get() + pos, static_cast<size_t>(len - pos));
            len -= pos;
            pos = 0;
        }
        int r = ZEP_tcp_recv_some(fd, buf.get() + len, kCap - len, wait_ms);
        if (r > 0)
            len += r;
        if (r == 0) {
            char c;
            if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                closed = true;
        }
        return r;
    }

    // As ZEP_tcp_recv_timeout: n bytes within one budget of ms.
    int read_exact(int fd, char *dst, int n, int ms, int *count) {
        if (n <= 0 || dst == nullptr)
            return -1;
        *count = 0;
        const long long deadline = monotonic_ms() + ms;
        for (;;) {
            int take = std::min(avail(), n - *count);
            memcpy(dst + *count, buf.get() + pos, static_cast<size_t>(take));
            pos += take;
            *count += take;
            if (*count == n)
                return n;
            long long left = deadline - monotonic_ms();
            int r = fill(fd, left > 0 ? static_cast<int>(left) : 0);
            if (r <= 0)
                return r;
        }
    }

    // As readline with 0 seconds per byte: only bytes already queued.
    int read_line(int fd, char *dst, int maxsize) {
        const int cap = maxsize - 1;
        int stored = 0;
        while (stored < cap) {
            if (avail() == 0) {
                int r = fill(fd, 0);
                if (r < 0)
                    return -1;
                if (r == 0)
                    break;
            }
            int want = std::min(avail(), cap - stored);
            const char *from = buf.get() + pos;
            const void *lf = memchr(from, '\n', static_cast<size_t>(want));
            int take = lf ? static_cast<int>(static_cast<const char *>(lf) - from) + 1 : want;
            memcpy(dst + stored, from, static_cast<size_t>(take));
            pos += take;
            stored += take;
            if (lf)
                break;
        }
        dst[stored] = '\0';
        return stored;
    }
};

struct Tunnel {
    bool relay = false;
    const char *tag = "TCPOU"; // ends every mode-specific diagnostic
    int viewer = -1;           // the descriptor frames travel on
    int rtspSocket = 0;
    RtspInput rtspIn;
    int httpSocket = 0;
    int httpTASocket = 0;
    KivHeader header{};
    char taSessionID[KIV_SESSION_ID_CAP]{};
    char rtspSessionID[KIV_SESSION_ID_CAP]{};
    std::unique_ptr<char[]> tunnelBuf;
    int httpBufSize = KIV_HTTP_BUF_SIZE;
    time_t lastRecvTime = 0;
};

// What a handler leaves the loop to do.
enum class Next { Go, Exit };

bool is_open(int fd) {
    return fd > 0;
}

void close_local(int &fd) {
    if (is_open(fd))
        close(fd);
    fd = 0;
}

void pause_ms(int ms) {
    if (ms > 0)
        kiv_sleep_ms(ms);
}

// The payload is searched as the text it starts with: up to its first NUL
// and never past its length.
bool contains(const char *buf, int len, const char *needle) {
    size_t n = strnlen(buf, static_cast<size_t>(len));
    return memmem(buf, n, needle, strlen(needle)) != nullptr;
}

int recv_budget(int fd, char *buf, int len, int ms, int *count) {
    return ZEP_tcp_recv_timeout(fd, buf, len, ms / 1000, ms % 1000, count);
}

// Every frame and every local write leaves whole in one send, so Nagle's
// algorithm could only hold small frames back until the peer's delayed
// acknowledgement (tens of milliseconds on a live stream). Not a TCP
// socket: nothing to do.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_local(int port) {
    int fd = ZEP_tcp_connect_nonblock(0, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port),
                                      kivTunnelTiming.connectTimeoutSec);
    if (fd > 0)
        no_delay(fd);
    return fd;
}

enum class Sent { All, HeaderFailed, PayloadFailed };

// One frame to the viewer: header and payload leave together when there is
// a payload. A frame that must carry a payload but has none (an empty HTTP
// response) sends its header and then fails like a refused empty send.
Sent send_frame(const Tunnel &t, int len, const char *protocol, const char *control,
                const char *sessionID, const char *payload, int payloadLen, bool withPayload) {
    char headerBuf[KIV_HEADER_BUF_CAP];
    memset(headerBuf, 0, sizeof headerBuf);
    int hlen = kiv_header_write(headerBuf, sizeof headerBuf, len, protocol, control, sessionID);
    if (hlen < 0)
        return Sent::HeaderFailed;
    if (!withPayload || payloadLen <= 0) {
        if (ZEP_tcp_send(t.viewer, headerBuf, hlen) != hlen)
            return Sent::HeaderFailed;
        return withPayload ? Sent::PayloadFailed : Sent::All;
    }
    int sent = 0;
    int r = ZEP_tcp_sendv(t.viewer, headerBuf, hlen, payload, payloadLen, &sent);
    if (r == hlen + payloadLen)
        return Sent::All;
    return sent < hlen ? Sent::HeaderFailed : Sent::PayloadFailed;
}

// Reports a frame that did not reach the viewer, naming the part that
// failed; line is the caller's, so each report says where it came from.
Next sent_or_exit(Sent sent, const Tunnel &t, const char *what, int line) {
    switch (sent) {
    case Sent::All:
        return Next::Go;
    case Sent::HeaderFailed:
        kiv_diag("<%d>failed to send %s kivheader to viewer! (%s)\n", line, what, t.tag);
        return Next::Exit;
    case Sent::PayloadFailed:
        kiv_diag("<%d>failed to send %s data to viewer! (%s)\n", line, what, t.tag);
        return Next::Exit;
    }
    return Next::Exit;
}

// A viewer frame's payload must fit the working buffer; anything else ends
// the tunnel before a byte of it is read.
bool payload_fits(const Tunnel &t) {
    int len = t.header.kivDataLen;
    if (len >= 0 && len <= KIV_TUNNEL_BUF_SIZE)
        return true;
    kiv_session_end_because(KIV_END_REFUSED);
    kiv_diag("<%d>KivDataLen %d does not fit the tunnel buffer of %d bytes! (%s)\n", __LINE__, len,
             KIV_TUNNEL_BUF_SIZE, t.tag);
    return false;
}

Next keep_alive(Tunnel &t) {
    if (send_frame(t, 0, "HTTP", "KEEP-ALIVE", t.header.kivSessionID, nullptr, 0, false) !=
        Sent::All) {
        kiv_diag("<%d>failed to send http kivheader to viewer! (%s KEEP-ALIVE)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    return Next::Go;
}

// Collects the local server's response until it is complete by its own
// framing, the server closes the connection, or it stays silent for the
// idle limit. A server that keeps its connections open would otherwise
// hold every answer until its own idle close; an answer whose end cannot
// be told (framed false, or no length and no chunks) is read as before.
// Large reads fill the buffer; once it is full, one more read of up to 4
// bytes tells a response of exactly the capacity from a longer one.
Next collect_response(Tunnel &t, char *httpBuf, int *collected, bool framed, bool headRequest) {
    const int idle = kivTunnelTiming.responseIdleMs;
    HttpFraming framing;
    http_framing_init(&framing, headRequest);
    int complete = framed ? 0 : -1; // 1 complete, 0 not yet, -1 no framing to go by
    int got = 0;
    for (;;) {
        int room = t.httpBufSize - got;
        if (room == 0) {
            char probe[4];
            int count = 0;
            int r = recv_budget(t.httpSocket, probe, sizeof probe, idle, &count);
            if (r >= 0 && count > 0) {
                if (t.relay)
                    kiv_diag("<%d>wrong read_len=%d %d %d\n", __LINE__, count, got, t.httpBufSize);
                else
                    kiv_diag("<%d>wrong read_len=%d %d\n", __LINE__, count, got);
                return Next::Exit;
            }
            break;
        }
        int r = ZEP_tcp_recv_some(t.httpSocket, httpBuf + got, room, idle);
        if (r <= 0) {
            // An answer cut short by its server (killed, stalled) still goes
            // to the viewer as it stands; the operator learns which it was.
            if (r == 0 && (complete == 0 || got == 0)) {
                char c;
                const bool closed = recv(t.httpSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
                kiv_session_end_because(KIV_END_LOCAL_ERROR);
                if (closed)
                    kiv_diag("<%d>local http server closed after %d bytes, before its answer "
                             "was complete (%s)\n",
                             __LINE__, got, t.tag);
                else
                    kiv_diag("<%d>local http server silent for %d ms after %d bytes; its answer "
                             "goes out as it stands (%s)\n",
                             __LINE__, idle, got, t.tag);
            }
            break;
        }
        got += r;
        if (complete == 0)
            complete = http_framing_feed(&framing, httpBuf, got);
        if (complete == 1)
            break;
    }
    *collected = got;
    return Next::Go;
}

Next http_exchange(Tunnel &t) {
    if (!payload_fits(t))
        return Next::Exit;
    char *buf = t.tunnelBuf.get();
    const int len = t.header.kivDataLen;
    int count = 0;
    if (recv_budget(t.viewer, buf, len, kivTunnelTiming.payloadWaitMs, &count) != len) {
        kiv_diag("<%d>failed to read http data from viewer! (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    int isHead = 0;
    const bool framed = http_request_single(buf, len, &isHead) == 1;
    t.httpSocket = connect_local(ipcamHttpPort);
    if (t.httpSocket < 1) {
        t.httpSocket = 0;
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to connect to local http server (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    if (ZEP_tcp_send(t.httpSocket, buf, len) < 1) {
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to send http data to local http server! (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    if (contains(buf, len, "getEventJPEG.cgi") ||
        (contains(buf, len, "eventRec") && contains(buf, len, ".avi"))) {
        t.httpBufSize = KIV_HTTP_BUF_SIZE_EVENT;
        kiv_diag("<%d>enlarge buffer size to %d bytes! (%s)\n", __LINE__, t.httpBufSize, t.tag);
    }
    std::unique_ptr<char[]> httpBuf(new (std::nothrow) char[t.httpBufSize]);
    if (!httpBuf) {
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to alloc httpBuf! (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    int collected = 0;
    if (collect_response(t, httpBuf.get(), &collected, framed, isHead != 0) == Next::Exit)
        return Next::Exit;
    close_local(t.httpSocket);
    return sent_or_exit(send_frame(t, collected, "HTTP", "NA", t.header.kivSessionID, httpBuf.get(),
                                   collected, true),
                        t, "http", __LINE__);
}

// Tells the viewer its audio channel is gone (header only).
Next audio_disconnected(Tunnel &t) {
    if (send_frame(t, 0, "HTTP-TA", "DISCONNECTED", t.taSessionID, nullptr, 0, false) !=
        Sent::All) {
        kiv_diag("<%d>failed to send HTTP-TA kivheader to viewer! (%s HTTP-TA DISCONNECTED)\n",
                 __LINE__, t.tag);
        return Next::Exit;
    }
    return Next::Go;
}

Next two_way_audio(Tunnel &t) {
    memcpy(t.taSessionID, t.header.kivSessionID, sizeof t.taSessionID);
    if (!payload_fits(t))
        return Next::Exit;
    char *buf = t.tunnelBuf.get();
    const int len = t.header.kivDataLen;
    int count = 0;
    if (recv_budget(t.viewer, buf, len, kivTunnelTiming.payloadWaitMs, &count) != len) {
        kiv_diag("<%d>failed to read two-way audio data from viewer! (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    if (t.header.kivControl == KIV_CONTROL_STOP_TA && is_open(t.httpTASocket)) {
        kiv_diag("<%d>got KIV_CONTROL_STOP_TA (%s)\n", __LINE__, t.tag);
        close_local(t.httpTASocket);
        return Next::Go;
    }
    if (t.header.kivControl == KIV_CONTROL_START_TA && !is_open(t.httpTASocket)) {
        int fd = connect_local(ipcamHttpPort);
        if (fd < 1) {
            kiv_diag("<%d>failed to connect to local http server (%s)\n", __LINE__, t.tag);
            return Next::Go;
        }
        t.httpTASocket = fd;
        kiv_diag("<%d>got KIV_CONTROL_START_TA (%s)\n", __LINE__, t.tag);
    }
    if (!is_open(t.httpTASocket)) {
        kiv_diag("<%d>httpTASocket doesn't exist. Why send HTTPTA data to me??\n", __LINE__);
        return Next::Go;
    }
    if (checkSocketStatus(t.httpTASocket) != 0) {
        kiv_diag("<%d>httpTASocket status is NG! (%s)\n", __LINE__, t.tag);
        close_local(t.httpTASocket);
        pause_ms(kivTunnelTiming.audioFailPauseMs);
        return audio_disconnected(t);
    }
    if (ZEP_tcp_send(t.httpTASocket, buf, len) != len) {
        kiv_diag("%s\n", strerror(errno));
        kiv_diag("<%d>failed to send http two-way audio data to local http server! (%s)\n",
                 __LINE__, t.tag);
        close_local(t.httpTASocket);
        return audio_disconnected(t);
    }
    pause_ms(kivTunnelTiming.audioPauseMs);
    if (is_open(t.httpTASocket) && sockDataAvailable(t.httpTASocket) == 1) {
        ssize_t n = recv(t.httpTASocket, buf, KIV_TUNNEL_BUF_SIZE, 0);
        if (n > 0) {
            int r = static_cast<int>(n);
            return sent_or_exit(send_frame(t, r, "HTTP-TA", "NA", t.taSessionID, buf, r, true), t,
                                "HTTP-TA", __LINE__);
        }
    }
    return Next::Go;
}

Next rtsp_request(Tunnel &t) {
    if (!t.relay)
        kiv_diag("<%d>Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode P2P.....\n", __LINE__);
    memcpy(t.rtspSessionID, t.header.kivSessionID, sizeof t.rtspSessionID);
    if (!payload_fits(t))
        return Next::Exit;
    char *buf = t.tunnelBuf.get();
    const int len = t.header.kivDataLen;
    int count = 0;
    if (ZEP_tcp_recv(t.viewer, buf, len, &count) != 1) {
        kiv_diag("<%d>failed to read rtsp data from viewer! (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    if (!is_open(t.rtspSocket)) {
        if (t.relay)
            kiv_diag("<%d>Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode Relay port = %d.....\n",
                     __LINE__, ipcamRtspPort);
        int fd = connect_local(ipcamRtspPort);
        if (fd < 1) {
            kiv_session_end_because(KIV_END_LOCAL_ERROR);
            kiv_diag("<%d>failed to connect to local rtsp server (%s)\n", __LINE__, t.tag);
            return Next::Exit;
        }
        t.rtspSocket = fd;
    }
    if (t.relay) {
        if (ZEP_tcp_send(t.rtspSocket, buf, len) < 1) {
            kiv_diag("<%d>failed to send rtsp data from viewer! (Relay)\n", __LINE__);
            return Next::Exit;
        }
        return Next::Go;
    }
    // Peer to peer, the viewer's TEARDOWN never reaches the server: the
    // session's one RTSP connection stays usable until the tunnel ends.
    if (contains(buf, len, "TEARDOWN"))
        return Next::Go;
    kiv_diag("before ZEP_tcp_send ..... \n");
    int r = ZEP_tcp_send(t.rtspSocket, buf, len);
    kiv_diag("ZEP_tcp_send ret = %d\n", r);
    if (r < 1) {
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to send http data to local rtsp server! (TCPOU)\n", __LINE__);
        return Next::Exit;
    }
    return Next::Go;
}

Next send_rtsp_frame(Tunnel &t, const char *protocol, int len) {
    return sent_or_exit(
        send_frame(t, len, protocol, "NA", t.rtspSessionID, t.tunnelBuf.get(), len, true), t,
        "rtsp", __LINE__);
}

// Sends the block in tunnelBuf and, in the same system call, every further
// complete block already read ahead, each as a frame of its own. The
// viewer receives the frames it would receive one per iteration.
Next send_rtp_blocks(Tunnel &t, int firstLen) {
    constexpr int kMaxFrames = 32;
    constexpr long long kMaxBytes = 256 * 1024;
    char heads[kMaxFrames][KIV_HEADER_BUF_CAP];
    iovec iov[2 * kMaxFrames];
    int frames = 0;
    long long bytes = 0;
    auto add = [&](char *payload, int len) {
        int hlen = kiv_header_write(heads[frames], sizeof heads[frames], len, "RTSP-RTP", "NA",
                                    t.rtspSessionID);
        iov[2 * frames] = {heads[frames], static_cast<size_t>(hlen < 0 ? 0 : hlen)};
        iov[2 * frames + 1] = {payload, static_cast<size_t>(len)};
        bytes += (hlen < 0 ? 0 : hlen) + len;
        ++frames;
    };
    add(t.tunnelBuf.get(), firstLen);
    RtspInput &in = t.rtspIn;
    while (frames < kMaxFrames && bytes < kMaxBytes && in.avail() >= 4) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(in.buf.get() + in.pos);
        int len = 4 + ((p[2] << 8) | p[3]);
        if (p[0] != '$' || in.avail() < len)
            break;
        add(in.buf.get() + in.pos, len);
        in.pos += len; // stays in memory until the next read ahead
    }
    long long sent = 0;
    if (ZEP_tcp_sendiov(t.viewer, iov, 2 * frames, &sent) >= 0)
        return Next::Go;
    // Name the part that failed as a frame-by-frame send would.
    bool inHeader = true;
    for (int i = 0; i < 2 * frames; ++i) {
        long long part = static_cast<long long>(iov[i].iov_len);
        if (sent < part) {
            inHeader = i % 2 == 0;
            break;
        }
        sent -= part;
    }
    if (inHeader)
        kiv_diag("<%d>failed to send rtsp kivheader to viewer! (%s)\n", __LINE__, t.tag);
    else
        kiv_diag("<%d>failed to send rtsp data to viewer! (%s)\n", __LINE__, t.tag);
    return Next::Exit;
}

// The first 4 bytes of the local RTSP server's output are at the start of
// tunnelBuf: an interleaved block or the start of a response.
Next rtsp_output(Tunnel &t) {
    char *buf = t.tunnelBuf.get();
    const int wait = kivTunnelTiming.rtspWaitMs;
    if (buf[0] == '$') {
        const int rtpDataLen = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
        int count = 0;
        int r = t.rtspIn.read_exact(t.rtspSocket, buf + 4, rtpDataLen, wait, &count);
        if (count != rtpDataLen) {
            kiv_session_end_because(KIV_END_LOCAL_ERROR);
            if (t.relay)
                kiv_diag("<%d>Unable to read enough RTP data!! (%d bytes) ret:%d rtpDataLen:%d\n",
                         __LINE__, count, r, rtpDataLen);
            else
                kiv_diag("<%d>Unable to read enough RTP data!! (rtpDataLen:%d ret:%d "
                         "recv_len:%d)\n",
                         __LINE__, rtpDataLen, r, count);
            return Next::Exit;
        }
        return send_rtp_blocks(t, rtpDataLen + 4);
    }
    if (memcmp(buf, "RTSP", 4) == 0) {
        int used = 4;
        int bodyLen = 0;
        char line[kRtspLineMax + 1];
        for (;;) {
            memset(line, 0, sizeof line);
            int n = t.rtspIn.read_line(t.rtspSocket, line, kRtspLineMax);
            if (n <= 0)
                break;
            if (n > KIV_TUNNEL_BUF_SIZE - used) {
                kiv_session_end_because(KIV_END_LOCAL_ERROR);
                kiv_diag("<%d>rtsp response from local exceeds %d bytes! (%s)\n", __LINE__,
                         KIV_TUNNEL_BUF_SIZE, t.tag);
                return Next::Exit;
            }
            memcpy(buf + used, line, static_cast<size_t>(n));
            used += n;
            if (strstr(line, "Content-Length: "))
                bodyLen = atoi(line + 16);
            if (n == 2 && line[0] == '\r' && line[1] == '\n')
                break;
        }
        if (bodyLen != 0) {
            if (bodyLen > KIV_TUNNEL_BUF_SIZE - used) {
                kiv_session_end_because(KIV_END_LOCAL_ERROR);
                kiv_diag("<%d>rtsp response from local exceeds %d bytes! (%s)\n", __LINE__,
                         KIV_TUNNEL_BUF_SIZE, t.tag);
                return Next::Exit;
            }
            int count = 0;
            t.rtspIn.read_exact(t.rtspSocket, buf + used, bodyLen, wait, &count);
            if (count != bodyLen) {
                kiv_session_end_because(KIV_END_LOCAL_ERROR);
                kiv_diag("<%d>failed to read SDP data (%d != %d)\n", __LINE__, bodyLen, count);
                return Next::Exit;
            }
            used += bodyLen;
        }
        if (send_rtsp_frame(t, "RTSP", used) == Next::Exit)
            return Next::Exit;
        pause_ms(kivTunnelTiming.rtspResponsePauseMs);
        return Next::Go;
    }
    if (t.relay)
        kiv_diag("<%d>WTF!?\n", __LINE__);
    else
        kiv_diag("<%d>WTF!?", __LINE__);
    return Next::Exit;
}

// Reads one frame header from the viewer and handles the frame. *keepAlive
// tells the loop that the frame was a keep-alive (nothing else this round).
Next viewer_frame(Tunnel &t, bool *keepAlive) {
    *keepAlive = false;
    t.header.kivControl = KIV_CONTROL_NA;
    if (!getKivHeader(t.viewer, &t.header)) {
        kiv_diag("<%d>getKivHeader failed (%s)\n", __LINE__, t.tag);
        return Next::Exit;
    }
    // Heard from once the header is complete: one that took long to arrive
    // must not leave the silence clock nearly run out.
    t.lastRecvTime = kivTunnelTiming.now();
    ++kivSessionTally.units;
    switch (t.header.kivProtocolType) {
    case KIV_PROTOCOL_TYPE_HTTP:
        if (t.header.kivDataLen == 0 && t.header.kivControl == KIV_CONTROL_KEEP_ALIVE) {
            *keepAlive = true;
            return keep_alive(t);
        }
        return http_exchange(t);
    case KIV_PROTOCOL_TYPE_HTTP_TA:
        return two_way_audio(t);
    case KIV_PROTOCOL_TYPE_RTSP:
        return rtsp_request(t);
    default:
        return Next::Go;
    }
}

// Whether the local RTSP connection can still deliver anything. One the
// server has ended stays open (it is never reopened) but is paced like no
// connection, instead of spinning on reads that return at once.
bool rtsp_live(const Tunnel &t) {
    return is_open(t.rtspSocket) && !t.rtspIn.exhausted();
}

KivTunnelPace pace(const Tunnel &t) {
    KivTunnelPace p{};
    p.relay = t.relay ? 1 : 0;
    p.heard = t.lastRecvTime;
    p.rtspOpen = (t.relay ? is_open(t.rtspSocket) : rtsp_live(t)) ? 1 : 0;
    // Bytes already read ahead from the RTSP server make it readable now.
    p.buffered = p.rtspOpen && t.rtspIn.avail() > 0 ? 1 : 0;
    return p;
}

// The first 4 bytes of the RTSP server's output, then the rest of it.
Next rtsp_ready(Tunnel &t) {
    const int wait = kivTunnelTiming.rtspWaitMs;
    int count = 0;
    int got = t.rtspIn.read_exact(t.rtspSocket, t.tunnelBuf.get(), 4, wait, &count);
    if (t.relay && got != 4) {
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to read rtsp data from local! (Relay) ret:%d recv_len:%d\n", __LINE__,
                 got, count);
        return Next::Exit;
    }
    if (got == 4)
        return rtsp_output(t);
    // Peer to peer the tunnel outlives its RTSP server; the viewer's
    // player only sees the stream stop, so the camera's log says why.
    if (got == 0 && t.rtspIn.exhausted())
        kiv_diag("<%d>local rtsp server closed its connection after %d bytes of a block "
                 "(TCPOU)\n",
                 __LINE__, count);
    if (got < 0) {
        kiv_session_end_because(KIV_END_LOCAL_ERROR);
        kiv_diag("<%d>failed to read rtsp data from local! (TCPOU)\n", __LINE__);
        return Next::Exit;
    }
    return Next::Go;
}

// One wait covers the viewer and the local RTSP connection, so a frame
// from either side is taken as soon as it arrives.
void tunnel_loop(Tunnel &t) {
    for (;;) {
        const KivTunnelPace p = pace(t);
        int watch = 0;
        const int64_t until = kiv_tunnel_wait_until(&p, kiv_now_us(), &watch);
        pollfd fds[2] = {{t.viewer, POLLIN, 0}, {t.rtspSocket, POLLIN, 0}};
        int r = kiv_wait(fds, watch ? 2 : 1, until);
        const KivTunnelStep step = kiv_tunnel_step(
            &p, r, fds[0].revents, watch ? fds[1].revents : 0, kivTunnelTiming.now(), kiv_now_us());
        if (step.end) {
            if (kivTunnelTiming.now() - p.heard > kivTunnelTiming.silenceLimitSec)
                kiv_session_end_because(KIV_END_SILENCE);
            return;
        }
        if (step.pauseUntil)
            kiv_sleep_until(step.pauseUntil);
        if (step.viewer) {
            bool keepAlive = false;
            if (viewer_frame(t, &keepAlive) == Next::Exit)
                return;
            if (keepAlive)
                continue;
        }
        if (!step.rtsp || (!t.relay && !rtsp_live(t)))
            continue;
        if (rtsp_ready(t) == Next::Exit)
            return;
    }
}

} // namespace

extern "C" int do_nettypeD(int viewerSocket, int relaySocket, int mode) {
    Tunnel t;
    t.relay = mode != 0;
    t.tag = t.relay ? "Relay" : "TCPOU";
    t.viewer = t.relay ? relaySocket : viewerSocket;
    t.httpBufSize = KIV_HTTP_BUF_SIZE;
    t.lastRecvTime = kivTunnelTiming.now();
    no_delay(t.viewer);
    t.tunnelBuf.reset(new (std::nothrow) char[KIV_TUNNEL_BUF_SIZE]);
    if (!t.tunnelBuf || !t.rtspIn.buf)
        kiv_diag("<%d>failed to alloc tunnelBuf! (%s)\n", __LINE__, t.tag);
    else
        tunnel_loop(t);
    kiv_diag("<%d>goto NETTYPE_D_ERROR..\n", __LINE__);
    kiv_session_end_by_socket(t.viewer, t.relay);
    close_local(t.rtspSocket);
    close_local(t.httpSocket);
    close_local(t.httpTASocket);
    return 0;
}

extern "C" int64_t kiv_tunnel_wait_until(const struct KivTunnelPace *p, int64_t now_us,
                                         int *watchRtsp) {
    const KivTunnelTiming &tm = kivTunnelTiming;
    *watchRtsp = p->rtspOpen;
    if (p->buffered)
        return now_us;
    // Peer to peer an idle tunnel keeps the pace of 20 ms without an RTSP
    // connection and of the RTSP read budget with one, so the silence
    // limit is looked at as often as that; the relay looks once a second.
    int ms = p->relay ? 1000 : p->rtspOpen ? tm.rtspWaitMs : 2 * tm.idlePauseMs;
    return now_us + static_cast<int64_t>(std::max(ms, 0)) * 1000;
}

extern "C" struct KivTunnelStep kiv_tunnel_step(const struct KivTunnelPace *p, int r,
                                                short viewerRevents, short rtspRevents,
                                                time_t now_s, int64_t now_us) {
    const KivTunnelTiming &tm = kivTunnelTiming;
    KivTunnelStep s{};
    const bool silent = now_s - p->heard > tm.silenceLimitSec;
    if (p->relay) {
        if (r < 0 || ((viewerRevents | rtspRevents) & POLLNVAL) != 0) {
            kiv_diag("<%d>failed to do select()! (Relay)\n", __LINE__);
            s.end = 1;
            return s;
        }
        // A relay connection lost without a close, and a viewer gone behind
        // a relay that stays up, look like a quiet viewer: only the silence
        // limit ends them.
        if (viewerRevents == 0 && silent) {
            kiv_diag("<%d>Didn't get data from Relay... timeout! close tunnel ..\n", __LINE__);
            s.end = 1;
            return s;
        }
        s.viewer = viewerRevents != 0;
        s.rtsp = p->buffered || (p->rtspOpen && rtspRevents != 0);
        return s;
    }
    // A failed wait, or a viewer descriptor that is no longer valid, counts
    // as nothing readable from the viewer.
    const short ready = POLLIN | POLLHUP | POLLERR;
    s.viewer = r > 0 && (viewerRevents & ready) != 0;
    s.rtsp = p->buffered || (r > 0 && p->rtspOpen && (rtspRevents & ready) != 0);
    if (!s.viewer) {
        if (silent) {
            kiv_diag("<%d>Didn't get data from TCPOU... timeout! close tunnel ..\n", __LINE__);
            s.end = 1;
            s.rtsp = 0;
            return s;
        }
        // The wait came back at once with nothing to do: no spinning.
        if (r != 0 && !s.rtsp) {
            int ms = p->rtspOpen ? tm.rtspWaitMs : 2 * tm.idlePauseMs;
            s.pauseUntil = now_us + static_cast<int64_t>(std::max(ms, 0)) * 1000;
        }
    }
    return s;
}
