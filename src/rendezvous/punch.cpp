#include "rendezvous/punch.h"

#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/cloud_source.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Views of kiv_clock, in the units the rendezvous waits were written in.
void system_now(struct timeval *tv) {
    int64_t us = kiv_now_us();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void system_sleep_ms(int ms) {
    if (ms > 0)
        kiv_sleep_ms(ms);
}

int system_wait_readable(int fd, int timeout_ms) {
    return kiv_wait_fd(fd, POLLIN, kiv_deadline_after_ms(timeout_ms > 0 ? timeout_ms : 0));
}

int64_t clock_us() {
    struct timeval tv {};
    rendezvous_clock.now(&tv);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A time-out for the millisecond waits of rendezvous_clock, rounded up so
// that a wait does not end just before its deadline.
int ms_until(int64_t deadline_us, int64_t now_us) {
    int64_t left = deadline_us - now_us;
    if (left <= 0)
        return 0;
    int64_t ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A text of the request (the cloud server's words) for a diagnostic line.
template <size_t N> std::string shown(const char (&text)[N]) {
    return kiv_escape(std::string_view(text, strnlen(text, N)));
}

bool make_target(const PunchRequest &req, sockaddr_in &out) {
    memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, req.reqip, &out.sin_addr) != 1)
        return false;
    char *end = nullptr;
    long port = strtol(req.reqport, &end, 10);
    if (end == req.reqport || *end != '\0' || port < 1 || port > 65535)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// Queued for the driver to send to x.target. The counters count what the
// exchange meant to send, also while the target is unusable.
void queue(PunchExchange &x, PunchSend kind, bool low_ttl = false) {
    if (!x.target_ok || x.nout == PUNCH_OUT_CAP)
        return;
    x.out[x.nout++] = {kind, low_ttl ? 1 : 0};
}

void send_step(PunchExchange &x) {
    if (!x.gotProbe) {
        queue(x, PUNCH_SEND_PROBE);
        x.selfCnt++;
    }
    if (x.gotReq && !x.gotAck) {
        queue(x, PUNCH_SEND_REQUEST);
        x.peerCnt++;
    }
}

// Whether from is where the viewer's datagrams come from now.
bool from_viewer(const PunchExchange &x, const sockaddr_in &from) {
    return x.target_ok && from.sin_addr.s_addr == x.target.sin_addr.s_addr &&
           from.sin_port == x.target.sin_port;
}

constexpr int kSkipped = -1;

// Handles one flattened datagram from from. Returns 0, kSkipped for a
// third host's datagram that is not the viewer's, or the number of the
// check that makes the attempt be abandoned. Only the viewer and the
// cloud server may end the attempt: anyone can reach the registration
// port, and a LAN host (or any host, behind an endpoint-independent
// filter) must not be able to stop every direct session.
int handle_datagram(PunchExchange &x, const ParamTable *table, const sockaddr_in &from,
                    bool known) {
    auto fail = [known](int line) { return known ? line : kSkipped; };
    char code[6];
    if (get_value(table, "code.value", code, sizeof code) != 0)
        return fail(865);
    int c = atoi(code);
    if (c != CODE_TRG_V2 && c != CODE_PUNCH_V2 && c != CODE_HELLO)
        return fail(871);
    if (c != CODE_PUNCH_V2)
        return known ? 0 : kSkipped; // the server repeating itself, or its greeting

    char relayid[256];
    if (get_value(table, "relayid.value", relayid, sizeof relayid) != 0)
        return fail(879);
    if (strncmp(relayid, x.req->relayid, 256) != 0)
        return fail(886);
    // An empty relayid is what anyone would guess: it cannot tell the
    // viewer from elsewhere apart from a third host.
    if (!known && !x.req->relayid[0])
        return kSkipped;

    // From here on the datagram is the viewer's, wherever it came from:
    // its NAT may have given it another address or port than the request
    // said.
    PunchRequest &req = *x.req;
    char src[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    int src_port = ntohs(from.sin_port);
    if (strcmp(src, req.reqip) != 0) {
        kiv_diag("<%d>changed IP: %s ==> %s\n", 892, shown(req.reqip).c_str(), src);
        snprintf(req.reqip, sizeof req.reqip, "%s", src);
        snprintf(req.samelan, sizeof req.samelan, "0");
    }
    if (src_port != atoi(req.reqport)) {
        kiv_diag("<%d>changed Port: %s ==> %d\n", 899, shown(req.reqport).c_str(), src_port);
        snprintf(req.reqport, sizeof req.reqport, "%d", src_port);
    }
    x.target_ok = make_target(req, x.target);

    char r[4], a[4];
    if (get_value(table, "req.value", r, sizeof r) != 0)
        return 906;
    if (get_value(table, "ack.value", a, sizeof a) != 0)
        return 913;
    if (strcmp(r, "0") == 0) {
        x.gotProbe = true;
        queue(x, PUNCH_SEND_PROBE_ANSWER);
        x.selfCnt++;
    } else if (strcmp(r, "1") == 0) {
        x.gotReq = true;
        if (strcmp(a, "1") == 0)
            x.gotAck = true;
    }
    return 0;
}

void note_skipped(PunchExchange &x, const sockaddr_in &from) {
    x.req->skipped++;
    x.last_skipped = from;
}

// Said once as the window ends, so an operator sees that someone else
// was talking to the registration port while a viewer was punching.
void report_skipped(const PunchExchange &x) {
    if (x.req->skipped == 0)
        return;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &x.last_skipped.sin_addr, ip, sizeof ip);
    kiv_diag("<%d>skipped %d datagrams from other hosts than the viewer and the cloud server "
             "(the last from %s:%d)\n",
             __LINE__, x.req->skipped, ip, ntohs(x.last_skipped.sin_port));
}

// The window is looked at only as each pause ends or a datagram comes,
// never in the middle of a pause: a late end is what the viewer expects.
int64_t window_step(PunchExchange &x, int64_t now_us) {
    PunchRequest &req = *x.req;
    if ((now_us - x.start_us) / 1000 <= req.punchingtime) {
        send_step(x);
        x.until_us = now_us + PUNCH_PAUSE_US;
        return x.until_us;
    }
    x.over = 1;
    x.listening = 0;
    report_skipped(x);
    kiv_diag("<%d>timeout.... let's check the result... (punchingtime:%d)\n", 821,
             req.punchingtime);
    if (x.gotProbe && x.gotReq && x.gotAck) {
        kiv_diag("<%d>############# UDP Hole Punshing succeed! #############\n", 973);
        kiv_diag("<%d>selfCnt:%d peerCnt:%d\n", 974, x.selfCnt, x.peerCnt);
        x.result = PUNCH_PUNCHED;
        return KIV_NO_DEADLINE;
    }
    kiv_diag("<%d>############# UDP Hole Punshing failed! ############# %d %d %d\n", 963,
             x.gotProbe ? 1 : 0, x.gotReq ? 1 : 0, x.gotAck ? 1 : 0);
    if (req.relaytype == 0) {
        // Only this request is dropped: ending the main process here would
        // take the camera off the cloud until something restarts it.
        kiv_diag("<%d>p2p only. Don't do relay. exit..\n", 965);
        x.result = PUNCH_NO_RELAY;
        return KIV_NO_DEADLINE;
    }
    kiv_diag("<%d>selfCnt:%d peerCnt:%d\n", 968, x.selfCnt, x.peerCnt);
    kiv_diag("<%d>let's go relay...\n", 969);
    x.result = PUNCH_RELAY;
    return KIV_NO_DEADLINE;
}

// Sizes the datagram for the longest relayid after escaping, so that it is
// never cut into broken XML.
int punch_text(const PunchRequest &req, PunchSend kind, char *buf, size_t cap, char *relayid,
               size_t relayid_cap) {
    xml_escape_attr(req.relayid, relayid, relayid_cap);
    static constexpr const char *kFormats[] = {
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"0\" /><ack value=\"0\" "
        "/></param>\n",
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"0\" /><ack value=\"1\" "
        "/></param>\n",
        "<param><code value=\"%d\" /><relayid value=\"%s\" /><req value=\"1\" /><ack value=\"0\" "
        "/></param>\n",
    };
    return mk_param(buf, cap, kFormats[kind], CODE_PUNCH_V2, relayid);
}

// Sends what the exchange queued. The opening probes go out with a TTL of
// 2: they open our NAT's mapping towards the viewer but die before they
// can trip the viewer's NAT.
struct Sender {
    int sock;
    bool have_ttl = false, lowered = false;
    int ttl = 0;

    explicit Sender(int s) : sock(s) {
        socklen_t len = sizeof ttl;
        have_ttl = getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &len) == 0;
    }
    void set_low(bool low) {
        if (low == lowered)
            return;
        if (low) {
            int two = 2;
            setsockopt(sock, IPPROTO_IP, IP_TTL, &two, sizeof two);
        } else if (have_ttl) {
            setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        }
        lowered = low;
    }
    void drain(PunchExchange &x) {
        char relayid[sizeof x.req->relayid * 6];
        char buf[sizeof relayid + 128];
        for (int i = 0; i < x.nout; ++i) {
            set_low(x.out[i].low_ttl != 0);
            int n = punch_text(*x.req, x.out[i].kind, buf, sizeof buf, relayid, sizeof relayid);
            // Lost datagrams are what the repetition within the window is for.
            (void)sendto(sock, buf, static_cast<size_t>(n), 0,
                         reinterpret_cast<sockaddr *>(&x.target), sizeof x.target);
        }
        x.nout = 0;
        if (x.listening || x.over)
            set_low(false);
    }
};

} // namespace

extern "C" {

struct RendezvousClock rendezvous_clock = {system_now, system_sleep_ms, system_wait_readable};

void rendezvous_clock_reset(void) {
    rendezvous_clock = {system_now, system_sleep_ms, system_wait_readable};
}

int64_t punch_begin(struct PunchExchange *x, struct PunchRequest *req, struct ParamTable *table,
                    int64_t now_us) {
    *x = PunchExchange{};
    x->req = req;
    x->table = table;
    req->skipped = 0;
    x->target_ok = make_target(*req, x->target);
    if (!x->target_ok)
        kiv_diag("<%d>unusable requester address %s:%s, waiting for the viewer\n", __LINE__,
                 shown(req->reqip).c_str(), shown(req->reqport).c_str());
    x->opening = 2;
    x->until_us = now_us;
    return punch_tick(x, now_us);
}

int64_t punch_tick(struct PunchExchange *x, int64_t now_us) {
    if (x->over)
        return KIV_NO_DEADLINE;
    if (now_us >= x->until_us) {
        if (x->opening > 0) {
            queue(*x, PUNCH_SEND_PROBE, true);
            x->opening--;
            x->until_us = now_us + PUNCH_PAUSE_US;
            return x->until_us;
        }
        if (!x->listening) {
            kiv_diag("<%d>handle CODE_TRG_V2....\n", 814);
            x->listening = 1;
            x->start_us = now_us;
            return window_step(*x, now_us);
        }
        send_step(*x);
        return window_step(*x, now_us);
    }
    return x->until_us;
}

int64_t punch_input(struct PunchExchange *x, char *buf, int len, const struct sockaddr_in *from,
                    int64_t now_us) {
    if (x->over)
        return KIV_NO_DEADLINE;
    if (!x->listening)
        return x->until_us;
    if (len < 0)
        return window_step(*x, now_us);
    PunchRequest *req = x->req;
    bool known = from_viewer(*x, *from) || kiv_from_cloud(reinterpret_cast<const sockaddr *>(from),
                                                          sizeof *from, &req->server);
    buf[len] = '\0'; // an empty datagram reads as not XML
    param_decode(buf, len);
    if (buf[0] != '<') {
        kiv_diag("<%d>it's not xml!?\n", 854);
        if (!known)
            note_skipped(*x, *from);
        return window_step(*x, now_us);
    }
    x->table->ix = 0;
    parse_xml(buf, len, x->table);
    int line = handle_datagram(*x, x->table, *from, known);
    if (line == kSkipped) {
        note_skipped(*x, *from);
    } else if (line != 0) {
        report_skipped(*x);
        kiv_diag("<%d>error line: %d\n", line, line);
        x->over = 1;
        x->listening = 0;
        x->result = PUNCH_ABANDONED;
        return KIV_NO_DEADLINE;
    }
    send_step(*x);
    return window_step(*x, now_us);
}

enum PunchResult punch_hole(int sock, struct PunchRequest *req, struct ParamTable *table) {
    if (!req || !table) {
        kiv_diag("<%d>error line: %d\n", __LINE__, __LINE__);
        return PUNCH_ABANDONED;
    }
    Sender out(sock);
    PunchExchange x;
    int64_t next = punch_begin(&x, req, table, clock_us());
    char buf[8192 + 1];
    for (;;) {
        out.drain(x);
        if (x.over)
            break;
        int ms = ms_until(next, clock_us());
        if (!x.listening) {
            // Datagrams that come now wait in the socket for the window.
            rendezvous_clock.sleep_ms(ms);
            next = punch_tick(&x, clock_us());
            continue;
        }
        if (rendezvous_clock.wait_readable(sock, ms) <= 0) {
            next = punch_tick(&x, clock_us());
            continue;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        next = punch_input(&x, buf, n < 0 ? -1 : static_cast<int>(n), &from, clock_us());
    }
    if (x.result == PUNCH_RELAY)
        relayMode = 1;
    return x.result;
}

} // extern "C"
