#include "session/command_loop.h"

#include "proto/session_end.h"

#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "crypto/payload_cipher.h"
#include "proto/param.h"
#include "proto/session_end.h"
#include "session/admin_protocol.h"
#include "session/cgi_relay.h"
#include "session/ctrl_stream.h"
#include "session/relay_frame.h"
#include "session/session_io.h"
#include "tcpou/clock.h"
#include "tunnel/frame_header.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using kiv_session::relay_broken;

namespace {

constexpr char kMagic[4] = {'K', 'i', 'V', '\0'};
constexpr char kEnd[] = "</param>";
constexpr int kEndLen = sizeof kEnd - 1;
constexpr int kFrameHead = 4; // magic
constexpr int kPlainHead = 6; // checks and length before the payload

// Longest cipher frame whose payload fits a buffer of cap bytes with its
// terminator.
int max_frame(int cap) {
    return kFrameHead + ((cap - 1 + kPlainHead + 7) / 8) * 8;
}

enum TakeResult {
    kTakeTooLong = kiv_session::kCtrlTakeTooLong,
    kTakeBadFrame = kiv_session::kCtrlTakeBadFrame
};

// Whether a control message begins at p (avail bytes there): 1 yes, 0 no,
// -1 cannot tell before more bytes arrive. A byte that merely gives an
// acceptable shift is not enough: line ends and blanks after a message,
// encoded with its shift, can look like one (a line feed under shift 3,
// a carriage return under shift 2, a blank under shift 7).
int message_start(const char *p, int avail) {
    static constexpr char kStart[] = "<param";
    constexpr int kStartLen = sizeof kStart - 1;
    const int shift = static_cast<unsigned char>(p[0]) - '<';
    if (shift < 0 || shift > 7)
        return 0;
    char head[kStartLen];
    const int k = avail < kStartLen ? avail : kStartLen;
    memcpy(head, p, static_cast<size_t>(k));
    lDecodeBytes(head, k, shift);
    if (memcmp(head, kStart, static_cast<size_t>(k)) != 0)
        return 0;
    return k == kStartLen ? 1 : -1;
}

// Decodes the run of encoded messages at raw (each with the shift its own
// first byte gives) into buf, message by message, as long as each is whole
// and fits; bytes before each message start are skipped. more: further
// bytes may follow raw (a byte that may yet prove a message start is then
// kept). *consumed: raw bytes taken. Returns the text length, or
// kTakeTooLong when the first message cannot fit.
int take_plain(const char *raw, int n, char *buf, int cap, int *consumed, bool more) {
    int off = 0, out = 0;
    *consumed = 0;
    while (off < n) {
        const int start = message_start(raw + off, n - off);
        if (start < 0 && more)
            break; // the rest decides
        if (start != 1) {
            ++off; // white space between messages, or a stray byte
            continue;
        }
        const int shift = static_cast<unsigned char>(raw[off]) - '<';
        int room = cap - 1 - out;
        int avail = n - off;
        int take = avail < room ? avail : room;
        memcpy(buf + out, raw + off, static_cast<size_t>(take));
        lDecodeBytes(buf + out, take, shift);
        int end = -1;
        for (int i = 0; i + kEndLen <= take; ++i) {
            if (memcmp(buf + out + i, kEnd, kEndLen) == 0) {
                end = i + kEndLen;
                break;
            }
        }
        if (end < 0) {
            if (out == 0 && avail > room)
                return kTakeTooLong;
            break; // the rest has not arrived yet (or waits for the next call)
        }
        out += end;
        off += end;
    }
    buf[out] = '\0';
    *consumed = off;
    return out;
}

// The same for cipher frames: each frame whole (its first block gives the
// payload length), deciphered, and its payload decoded as whole messages.
int take_frames(const char *raw, int n, char *buf, int cap, int *consumed) {
    int off = 0, out = 0;
    *consumed = 0;
    while (n - off >= kFrameHead + 8) {
        if (memcmp(raw + off, kMagic, sizeof kMagic) != 0) {
            if (off == 0)
                return kTakeBadFrame;
            break; // the next call fails on it
        }
        int whole = kFrameHead + (n - off - kFrameHead) / 8 * 8;
        // Its first block tells whether the frame is whole: deciphering all
        // that is held on every read made a viewer that trickles a long
        // frame cost the square of its length.
        long long size = 0;
        kiv_cipher_frame_size(raw + off, n - off, &size);
        if (size >= 0 && size <= whole)
            whole = static_cast<int>(size);
        char *plain = nullptr;
        int len = size < 0 || size > whole ? KIV_CIPHER_BAD_INPUT
                                           : kiv_decrypt(&plain, 0, raw + off, whole);
        if (len == KIV_CIPHER_BAD_INPUT) {
            // The length field points past what has arrived.
            if (whole >= max_frame(cap) && off == 0)
                return kTakeTooLong;
            break; // the rest has not arrived (or the next call refuses it)
        }
        if (len < 0) {
            if (off == 0)
                return kTakeBadFrame;
            break; // the next call refuses it
        }
        std::unique_ptr<char, decltype(&free)> hold(plain, &free);
        if (len > cap - 1 - out) {
            if (off == 0)
                return kTakeTooLong;
            break;
        }
        out += ctrl_decode_messages(plain, len, buf + out, cap - out);
        off += kFrameHead + (len + kPlainHead + 7) / 8 * 8;
    }
    buf[out] = '\0';
    *consumed = off;
    return out;
}

uint64_t now_ms() {
    return tcpou_clock.now_us() / 1000u;
}

// Bytes of the control connection read but not yet handed out. A session
// process has one control connection, so one carry serves it.
struct Carry {
    TcpouSocket *owner = nullptr;
    kiv_session::CtrlStream stream;
};
Carry g_carry;

} // namespace

extern "C" int ctrl_decode_messages(const char *raw, int n, char *buf, int cap) {
    if (cap < 1)
        return 0;
    int off = 0, out = 0;
    while (off < n && out < cap - 1) {
        int consumed = 0;
        int len = take_plain(raw + off, n - off, buf + out, cap - out, &consumed, false);
        if (len < 0 || consumed == 0) {
            // Cut short or without an end: the rest is one message, decoded
            // with its own shift (what fits).
            int take = n - off < cap - 1 - out ? n - off : cap - 1 - out;
            memcpy(buf + out, raw + off, static_cast<size_t>(take));
            lDecodeBytes(buf + out, take, static_cast<unsigned char>(raw[off]) - '<');
            out += static_cast<int>(strnlen(buf + out, static_cast<size_t>(take)));
            break;
        }
        out += len;
        off += consumed;
    }
    buf[out] = '\0';
    return out;
}

int kiv_session::CtrlStream::take(char *buf, int cap, bool enciphered) {
    for (;;) {
        int consumed = 0;
        int len = enciphered ? take_frames(raw, n, buf, cap, &consumed)
                             : take_plain(raw, n, buf, cap, &consumed, true);
        if (len < 0)
            return len;
        n -= consumed;
        memmove(raw, raw + consumed, static_cast<size_t>(n));
        // A frame that held no message (white space) was taken without
        // text: what it left decides now, not once more bytes arrive (a
        // viewer awaiting its answer sends none).
        if (len > 0 || consumed == 0 || n == 0)
            return len;
    }
}

extern "C" int ctrl_read_text(TcpouSocket *ctrl, char *buf, int cap, int timeout_ms) {
    if (!ctrl || !buf || cap < 2)
        return -1;
    Carry &c = g_carry;
    if (c.owner != ctrl) {
        c.owner = ctrl;
        c.stream.clear();
    }
    kiv_session::CtrlStream &s = c.stream;
    const bool limited = timeout_ms >= 0;
    const uint64_t limit = limited ? static_cast<uint64_t>(timeout_ms) : 0;
    // The first byte of a message within the time-out; once part of one is
    // held, its rest within the time-out again.
    const uint64_t firstDeadline = now_ms() + limit;
    bool started = false;
    uint64_t restDeadline = 0;
    for (;;) {
        if (s.n > 0) {
            int len = s.take(buf, cap, enc != 0);
            if (len == kTakeTooLong) {
                kiv_diag("<%d>control message longer than %d bytes refused\n", __LINE__, cap - 1);
                s.clear();
                return -1;
            }
            if (len == kTakeBadFrame) {
                kiv_diag("<%d>control message could not be deciphered\n", __LINE__);
                s.clear();
                return -1;
            }
            if (len > 0)
                return len;
        }
        // Bytes that were only white space or stray are gone: still waiting
        // for a message to begin.
        if (s.n == 0) {
            started = false;
        } else if (!started) {
            started = true;
            restDeadline = now_ms() + limit;
        }
        int wait = -1;
        if (limited) {
            const uint64_t deadline = started ? restDeadline : firstDeadline;
            const uint64_t now = now_ms();
            if (now >= deadline) {
                if (!started)
                    return 0;
                kiv_diag("<%d>control message incomplete after %d ms (%d bytes)\n", __LINE__,
                         timeout_ms, s.n);
                s.clear();
                return -1;
            }
            wait = static_cast<int>(deadline - now);
        }
        TcpouPollItem item{ctrl, 1, 0};
        int ready = tcpou_poll(&item, 1, wait);
        if (ready < 0)
            return ready;
        if (ready == 0)
            continue; // the deadline check above tells
        // Read as it arrived: frames are opened here, once they are whole.
        unsigned char saved = enc;
        enc = 0;
        int got = tcpou_read(ctrl, s.tail(), s.room());
        enc = saved;
        if (got < 1) {
            s.clear();
            return -1;
        }
        s.added(got);
    }
}

extern "C" int segmentXML(const char *text, int len) {
    static const char kParam[] = "<param>";
    int seen = 0;
    for (int i = 0; i < len - 7; ++i) {
        if (memcmp(text + i, kParam, 7) == 0 && ++seen == 2)
            return i;
    }
    return 0;
}

extern "C" int poll_ctrl(P2pConn *session, TcpouSocket *ctrl, char *url, int urlcap, char *auth,
                         int authcap, int timeout_ms) {
    char msg[KIV_CTRL_MSG_CAP];
    memset(msg, 0, sizeof msg);
    int len = 0;
    if (session->moreXMLPending == 1) {
        len = static_cast<int>(strnlen(session->moreXML, sizeof msg - 1));
        memcpy(msg, session->moreXML, static_cast<size_t>(len));
        std::string shown = kiv_escape(kiv_session::mask_ctrl_text(std::string_view(msg, len)));
        kiv_diag("<%d>process moreXML:%s\n", 1106, shown.c_str());
        session->moreXMLPending = 0;
    } else if (!relayMode) {
        len = ctrl_read_text(ctrl, msg, sizeof msg, timeout_ms);
        if (len <= 0)
            return len;
    } else {
        static const kiv_session::RelayFrameSite kSite = {
            "poll_ctrl", "relay message", "is longer than", 1138, 1143, 1152, &relay_broken};
        char raw[KIV_CTRL_MSG_CAP];
        int want = kiv_session::relay_frame_read(session, raw, KIV_CTRL_MSG_CAP - 1, kSite);
        if (want < 0)
            return -1;
        len = ctrl_decode_messages(raw, want, msg, sizeof msg);
    }

    std::unique_ptr<ParamTable, decltype(&free)> table(
        static_cast<ParamTable *>(calloc(1, sizeof(ParamTable))), &free);
    if (!table)
        return 0;

    int first = len;
    int second = segmentXML(msg, len);
    if (second >= 2) {
        kiv_diag("<%d>poll ctrl TWO COMMAND ARRIVE!!!!!!!!!! %d\n", 1170, second);
        size_t rest = static_cast<size_t>(len - second);
        memcpy(session->moreXML, msg + second, rest);
        session->moreXML[rest] = '\0';
        session->moreXMLPending = 1;
        first = second; // the first message alone is parsed now
    } else {
        session->moreXMLPending = 0;
    }

    parse_xml(msg, first, table.get());
    int result = 0;
    char code[11] = "";
    if (get_value(table.get(), "code.value", code, sizeof code) == 0) {
        if (url && urlcap > 0)
            get_value(table.get(), "url.value", url, urlcap);
        if (auth && authcap > 0)
            get_value(table.get(), "auth.value", auth, authcap);
        result = atoi(code);
        char no[11] = "";
        get_value(table.get(), "no.value", no, sizeof no);
        if (session->moreXMLPending == 1)
            kiv_diag("<%d>command=%d \n", 1197, result);
    }
    return result;
}

namespace {

// Lets the plugin rewrite the URL in place (result not used).
void map_url(char *url) {
    PluginEntry mapCGI = kiv_session::plugin_entry_mapCGI();
    if (!mapCGI)
        return;
    PluginArg *arg = kiv_session::plugin_alloc_arg(KIV_CTRL_URL_CAP, 0);
    if (!arg)
        return;
    int n = static_cast<int>(strnlen(url, KIV_CTRL_URL_CAP - 1));
    arg->inLen = n;
    memcpy(arg->in, url, static_cast<size_t>(n));
    arg->out = url;
    arg->outLen = KIV_CTRL_URL_CAP;
    mapCGI(arg);
    free(arg);
    url[KIV_CTRL_URL_CAP - 1] = '\0'; // whatever the plugin left, a text
}

} // namespace

extern "C" int communication2client(P2pConn *session, TcpouSocket *ctrl,
                                    const struct sockaddr_in *peer) {
    relay_broken = false;
    std::unique_ptr<char, decltype(&free)> work(static_cast<char *>(malloc(KIV_CTRL_WORK_CAP)),
                                                &free);
    if (!work) {
        kiv_diag("<%d>communication2client(): failed to malloc memory!", 1498);
        return -1;
    }

    TcpouSocket *data = nullptr;
    if (!relayMode) {
        data = tcpou_open(nullptr);
        if (!data) {
            kiv_diag("tcpou_open fail\n");
            return -1;
        }
        int limit = KIV_DATA_CONN_TIMEOUT;
        tcpou_ioctl(data, TCPOU_OPT_OPEN_TIMEOUT, &limit);
        tcpou_ioctl(data, TCPOU_OPT_READ_TIMEOUT, &limit);
        tcpou_ioctl(data, TCPOU_OPT_WRITE_TIMEOUT, &limit);
        sockaddr_in to{};
        if (peer)
            to = *peer;
        to.sin_family = AF_INET;
        to.sin_port = htons(KIV_VIEWER_DATA_PORT);
        if (!peer || tcpou_connect(data, &to, sizeof to) != 0) {
            tcpou_close(data);
            return -1;
        }
    } else {
        // A relay that stops reading or sending must not hold the session.
        setSockTimeout(session->relaySocket, relayTimeout, relayTimeout);
    }
    // The data connection, once closed after a failed command, stays
    // closed: commands that need it fail without running.
    auto close_data = [&data] {
        if (data) {
            tcpou_close(data);
            data = nullptr;
        }
    };

    char url[KIV_CTRL_URL_CAP];
    char auth[KIV_CTRL_AUTH_CAP];
    for (;;) {
        // Cleared for every message: a command without url must not
        // replay the previous one.
        memset(url, 0, sizeof url);
        memset(auth, 0, sizeof auth);
        int code = poll_ctrl(session, ctrl, url, sizeof url, auth, sizeof auth, KIV_CTRL_WAIT_MS);
        if (code < 1) {
            if (code == 0) {
                kiv_session_end_because(KIV_END_SILENCE);
            } else if (relayMode) {
                kiv_session_end_by_socket(session->relaySocket, 1);
                // Still open with nothing waiting in it: the read ended at
                // the relay's limit, a viewer silent that long.
                char c;
                if (recv(session->relaySocket, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
                    (errno == EAGAIN || errno == EWOULDBLOCK))
                    kiv_session_end_because(KIV_END_SILENCE);
            } else {
                kiv_session_end_because(KIV_END_VIEWER_CLOSED);
            }
            kiv_diag("<%d>poll ctrl timeout cmd_code=%d\n", 1553, code);
            close_data();
            return 0;
        }
        int r;
        if (code == 1200) {
            r = (!relayMode && !data) ? -2 : do_admin_protocol(data, session);
        } else if (code == 1600) {
            close_data();
            return -2;
        } else if (code == 1100) {
            if (!url[0]) {
                kiv_diag("<%d>CGI command without url ignored\n", __LINE__);
                continue;
            }
            if (!relayMode && !data) {
                r = -2;
            } else {
                map_url(url);
                r = do_cgi(data, url, work.get(), auth, session);
            }
        } else {
            continue;
        }

        ++kivSessionTally.units;
        if (relayMode && relay_broken) {
            kiv_session_end_by_socket(session->relaySocket, 1);
            kiv_diag("<%d>relay stream broken after command %d. exit communication2client\n",
                     __LINE__, code);
            return 0;
        }
        if (r < 0 && !relayMode)
            close_data();
        if (r == -2) {
            if (code == 1100) {
                kiv_diag("<%d>do_cgi fail ,let viewer retry\n", 1581);
                kiv_diag("<%d>this is from %s %s %s:%s\n", 1582,
                         kiv_escape(session->peerIp).c_str(), kiv_escape(session->peerPort).c_str(),
                         session->localIp, session->localPort);
            } else {
                kiv_diag("<%d>do_cgi fail ,let viewer retry\n", 1598);
                kiv_diag("<%d>this is from %s:%s\n", 1599, session->localIp, session->localPort);
            }
            return -2;
        }
    }
}
