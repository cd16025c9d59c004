#include "rendezvous/stage2.h"

#include "common/agent_status.h"
#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "rendezvous/cloud_source.h"
#include "rendezvous/punch.h"
#include "rendezvous/registration.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
pid_t (*kiv_handover_fork)(void) = fork;
int (*kiv_session_entry)(P2pConn *conn) = nullptr;
}

namespace {

constexpr int kDatagramCap = 8192;

long long clock_ms() {
    timeval tv{};
    rendezvous_clock.now(&tv);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The integer a request's text means, saturated to int: a huge value must
// not wrap into a small or negative one.
long long parse_ll(const char *text) {
    return strtoll(text, nullptr, 10);
}
int parse_int(const char *text) {
    long long v = parse_ll(text);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
int clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// An address datagrams or a connection may go to: dotted IPv4, unicast
// (not 0.0.0.0/8, multicast, reserved or the limited broadcast, which an
// unparsable text would become on a socket that may broadcast), port
// 1..65535 in plain decimal.
bool usable_endpoint(const char *ip, const char *port, sockaddr_in *out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1)
        return false;
    uint32_t h = ntohl(a.sin_addr.s_addr);
    if ((h >> 24) == 0 || (h >> 28) >= 0xE) // 0/8, 224/4 multicast, 240/4 and broadcast
        return false;
    if (!port[0] || strspn(port, "0123456789") != strlen(port))
        return false;
    long p = strtol(port, nullptr, 10);
    if (p < 1 || p > 65535)
        return false;
    a.sin_port = htons(static_cast<uint16_t>(p));
    if (out)
        *out = a;
    return true;
}

bool check_endpoint(const char *what, const char *ip, const char *port) {
    if (usable_endpoint(ip, port, nullptr))
        return true;
    kiv_diag("<%d>request dropped: %s address %s:%s is not a unicast IPv4 address and "
             "port\n",
             __LINE__, what, kiv_escape(std::string_view(ip, strnlen(ip, 63))).c_str(),
             kiv_escape(std::string_view(port, strnlen(port, 7))).c_str());
    return false;
}

const char *dotted(const sockaddr_in &a, char *buf, size_t cap) {
    if (!inet_ntop(AF_INET, &a.sin_addr, buf, static_cast<socklen_t>(cap)))
        snprintf(buf, cap, "?");
    return buf;
}

bool same_lan(const ViewerRequest &r) {
    return strcmp(r.samelan, "1") == 0;
}

// Reads the request keys in their order. Returns false at the first
// absent required one (the lines already written stay written).
bool read_request(Stage2 *st, int code) {
    const ParamTable *t = st->table;
    ViewerRequest &r = st->req;
    memset(&r, 0, sizeof r);
    r.code = code;
    char natweight[256] = "", delay[256] = "";
    struct Key {
        const char *key;
        char *dst;
        int cap;
    };
    const Key first[] = {
        {"devip.value", r.devip, sizeof r.devip},
        {"devport.value", r.devport, sizeof r.devport},
        {"reqip.value", r.reqip, sizeof r.reqip},
        {"reqport.value", r.reqport, sizeof r.reqport},
        {"connip.value", r.connip, sizeof r.connip},
        {"connport.value", r.connport, sizeof r.connport},
        {"samelan.value", r.samelan, sizeof r.samelan},
        {"relayip.value", r.relayip, sizeof r.relayip},
        {"relaydevport.value", r.relaydevport, sizeof r.relaydevport},
        {"relayreqport.value", r.relayreqport, sizeof r.relayreqport},
        {"relayid.value", r.relayid, sizeof r.relayid},
        {"nettype.value", st->netType, sizeof st->netType},
        {"natweight.value", natweight, sizeof natweight},
    };
    for (const Key &k : first)
        if (get_value(t, k.key, k.dst, k.cap) != 0)
            return false;
    r.natweight = parse_int(natweight);
    kiv_diag("<%d>stage2 natweight:%d (my nattype:%d)\n", 647, r.natweight, nattype);
    if (get_value(t, "reqfwver.value", r.reqfwver, sizeof r.reqfwver) != 0)
        return false;
    kiv_diag("<%d>stage2 reqfwver:%s\n", 651, kiv_escape(r.reqfwver).c_str());
    if (get_value(t, "delay.value", delay, sizeof delay) != 0)
        return false;
    r.delay = clamp(parse_int(delay), 0, STAGE2_MAX_DELAY_MS);
    return true;
}

// The optional keys and the settings a complete request gives.
void apply_settings(Stage2 *st) {
    ViewerRequest &r = st->req;
    JPEG_delay = r.delay;
    char v[256];
    if (get_value(st->table, "relaytype.value", v, sizeof v) == 0 && v[0]) {
        st->relaytype = parse_int(v);
        kiv_diag("<%d>relaytype:%d\n", 659, st->relaytype);
    }
    if (get_value(st->table, "punchingtime.value", v, sizeof v) == 0) {
        int ms = parse_int(v);
        // Punching runs in the main process, offline to the server: a huge
        // window would keep the camera unreachable for as long.
        if (ms > 0)
            st->punchingtime = ms < STAGE2_MAX_PUNCHING_MS ? ms : STAGE2_MAX_PUNCHING_MS;
        kiv_diag("<%d>punchingtime:%d\n", 666, st->punchingtime);
    }
    relayMode = r.natweight >= STAGE2_RELAY_NATWEIGHT ? 1 : 0;
}

bool has_control_char(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// Whether the request names the addresses its next steps send to, and a
// relay id the relay handshake can carry: that handshake is a line, and an
// id holding a line end would end it early and hand the rest of the id to
// the relay as the camera's first bytes of the session.
bool request_usable(const Stage2 *st) {
    const ViewerRequest &r = st->req;
    if (has_control_char(r.relayid)) {
        kiv_diag("<%d>request dropped: relay id %s holds a control character\n", __LINE__,
                 kiv_escape(r.relayid).c_str());
        return false;
    }
    if (r.code == CODE_TRG) {
        bool lan = same_lan(r);
        if (!check_endpoint("peer", lan ? r.connip : r.reqip, lan ? r.connport : r.reqport))
            return false;
    } else if (relayMode == 0 && !check_endpoint("peer", r.reqip, r.reqport)) {
        return false;
    }
    return relayMode == 0 || check_endpoint("relay", r.relayip, r.relaydevport);
}

template <size_t N> struct Escaped {
    char text[N * 6 + 1];
    explicit Escaped(const char *in) { xml_escape_attr(in, text, sizeof text); }
};

void send_with_ttl2(int sock, const char *buf, int len, const sockaddr_in &to) {
    int ttl = 0;
    socklen_t tl = sizeof ttl;
    bool have = getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &tl) == 0;
    int low = 2;
    setsockopt(sock, IPPROTO_IP, IP_TTL, &low, sizeof low);
    (void)sendto(sock, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    if (have)
        setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
}

// CODE_TRG_ACK to the server, then one CODE_PUNCH towards the viewer.
void first_generation_answer(const Stage2 *st) {
    const ViewerRequest &r = st->req;
    char own[INET_ADDRSTRLEN];
    dotted(reg_local, own, sizeof own);
    // One-character texts as strings: an empty one gives value="" rather
    // than a NUL that would cut the datagram short.
    char nt[2] = {st->netType[0], '\0'};
    char sl[2] = {r.samelan[0], '\0'};
    Escaped<sizeof ID> id(ID);
    Escaped<sizeof r.reqip> ackip(r.reqip);
    Escaped<sizeof r.reqport> ackport(r.reqport);
    Escaped<sizeof r.devip> devip(r.devip);
    Escaped<sizeof r.devport> devport(r.devport);
    Escaped<sizeof r.relayip> relayip(r.relayip);
    Escaped<sizeof r.relayreqport> relayreqport(r.relayreqport);
    Escaped<sizeof r.relayid> relayid(r.relayid);
    Escaped<2> nettype(nt);
    Escaped<2> samelan(sl);
    std::unique_ptr<char[]> ack(new (std::nothrow) char[kDatagramCap]);
    if (!ack)
        return;
    int n;
    if (same_lan(r)) {
        n = mk_param(
            ack.get(), kDatagramCap,
            "<param><code value=\"%d\" /><id value=\"%s\" /><ackip value=\"%s\" /><ackport "
            "value=\"%s\" /><connip value=\"%s\" /><connport value=\"%d\" /><relayip "
            "value=\"%s\" /><relayreqport value=\"%s\" /><relayid value=\"%s\" /><nettype "
            "value=\"%s\" /><natweight value=\"%d\" /><devfwver value=\"%s\" /><samelan "
            "value=\"%s\" /></param>\n",
            CODE_TRG_ACK, id.text, ackip.text, ackport.text, own, ntohs(reg_local.sin_port),
            relayip.text, relayreqport.text, relayid.text, nettype.text, r.natweight, "030000",
            samelan.text);
    } else {
        n = mk_param(
            ack.get(), kDatagramCap,
            "<param><code value=\"%d\" /><id value=\"%s\" /><ackip value=\"%s\" /><ackport "
            "value=\"%s\" /><connip value=\"%s\" /><connport value=\"%s\" /><relayip "
            "value=\"%s\" /><relayreqport value=\"%s\" /><relayid value=\"%s\" /><nettype "
            "value=\"%s\" /><natweight value=\"%d\" /><devfwver value=\"%s\" /><samelan "
            "value=\"%s\" /></param>\n",
            CODE_TRG_ACK, id.text, ackip.text, ackport.text, devip.text, devport.text, relayip.text,
            relayreqport.text, relayid.text, nettype.text, r.natweight, "030000", samelan.text);
    }
    (void)sendto(st->sock, ack.get(), static_cast<size_t>(n), 0,
                 reinterpret_cast<const sockaddr *>(&r.from), sizeof r.from);

    sockaddr_in peer{};
    bool lan = same_lan(r);
    if (!usable_endpoint(lan ? r.connip : r.reqip, lan ? r.connport : r.reqport, &peer))
        return; // checked when the request came in
    char punch[256];
    n = mk_param(punch, sizeof punch, "<param><code value=\"%d\" /></param>\n", CODE_PUNCH);
    send_with_ttl2(st->sock, punch, n, peer);
}

// Cut to the field's capacity and terminated.
void set_text(char *dst, size_t cap, const char *src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void fill_record(const Stage2 *st, P2pConn *c) {
    const ViewerRequest &r = st->req;
    memset(c, 0, sizeof *c);
    bool lan = same_lan(r);
    set_text(c->peerIp, sizeof c->peerIp, lan ? r.connip : r.reqip);
    set_text(c->peerPort, sizeof c->peerPort, lan ? r.connport : r.reqport);
    char own[INET_ADDRSTRLEN], port[8];
    set_text(c->localIp, sizeof c->localIp, dotted(reg_local, own, sizeof own));
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(reg_local.sin_port)));
    set_text(c->localPort, sizeof c->localPort, port);
    set_text(c->relayIp, sizeof c->relayIp, r.relayip);
    set_text(c->relayPort, sizeof c->relayPort, r.relaydevport);
    set_text(c->relayId, sizeof c->relayId, r.relayid);
    c->relaySocket = -1;
    set_text(c->reqfwver, sizeof c->reqfwver, r.reqfwver);
}

// Forks the session process for conn: the first child forks again and
// ends, so the session is re-parented to init and nobody has to reap it.
// 0, or -1 when the first fork failed (the request is then dropped).
int hand_over(P2pConn *conn) {
    // Buffered output must not be written once more by every child.
    fflush(stdout);
    fflush(stderr);
    pid_t child = kiv_handover_fork();
    if (child < 0) {
        kiv_diag("<%d>fork for the session failed: %s; request dropped\n", __LINE__,
                 strerror(errno));
        return -1;
    }
    if (child == 0) {
        pid_t session = fork();
        if (session == 0) {
            if (kiv_session_entry)
                kiv_session_entry(conn);
            free(conn);
            exit(0);
        }
        if (session < 0)
            kiv_diag("<%d>fork for the session failed: %s; request dropped\n", __LINE__,
                     strerror(errno));
        _exit(0);
    }
    int status = 0;
    // ChildFinish may have reaped it already (ECHILD).
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

} // namespace

extern "C" void stage2_begin(struct Stage2 *st, int sock, struct ParamTable *table,
                             long long now_ms) {
    memset(st, 0, sizeof *st);
    st->sock = sock;
    st->table = table;
    st->relaytype = 1;
    st->punchingtime = STAGE2_DEFAULT_PUNCHING_MS;
    st->last_heard_ms = now_ms;
    st->server.sin_family = AF_INET;
    st->server.sin_port = htons(KIV_CLOUD_UDP_PORT);
    inet_pton(AF_INET, kaip, &st->server.sin_addr);
}

extern "C" long long stage2_tick(struct Stage2 *st, long long now_ms) {
    if (now_ms - st->last_heard_ms >= STAGE2_SILENCE_MS) {
        kiv_presence_step();
        st->last_heard_ms = now_ms;
    }
    return st->last_heard_ms + STAGE2_SILENCE_MS;
}

extern "C" int stage2_input(struct Stage2 *st, char *buf, int len, const struct sockaddr_in *from,
                            long long now_ms) {
    if (len < 0)
        return 0;
    bool cloud =
        kiv_from_cloud(reinterpret_cast<const sockaddr *>(from), sizeof *from, &st->server) != 0;
    // Only the server's own datagrams count as its voice: a LAN host
    // announcing ports must not hold back keep-alives and the deadline.
    if (cloud) {
        st->last_heard_ms = now_ms;
        kiv_status_from_server();
    }
    buf[len] = '\0';
    st->table->ix = 0;
    param_decode(buf, len);
    parse_xml(buf, len, st->table);
    char code[6];
    if (get_value(st->table, "code.value", code, sizeof code) != 0)
        return 0;
    int c = atoi(code);
    if (c == CODE_ANN) {
        char port[33];
        if (get_value(st->table, "port.value", port, sizeof port) != 0)
            return 0;
        kiv_diag("<%d>CODE_ANN cport=%s\n", 605, kiv_escape(port).c_str());
        process_ann(st->sock, from, ntohs(reg_local.sin_port),
                    static_cast<unsigned>(parse_ll(port) & 0xFFFF));
        return 0;
    }
    if (c != CODE_TRG && c != CODE_TRG_V2)
        return 0;
    if (!cloud) {
        kiv_note_foreign(__LINE__, reinterpret_cast<const sockaddr *>(from), sizeof *from);
        return 0;
    }
    if (!read_request(st, c))
        return 0;
    st->req.from = *from;
    apply_settings(st);
    return request_usable(st) ? 1 : 0;
}

extern "C" int process_ann(int sock, const struct sockaddr_in *sender, unsigned own_port,
                           unsigned announced_port) {
    if ((own_port & 0xFFFF) != (announced_port & 0xFFFF))
        return 0;
    char ip[INET_ADDRSTRLEN];
    kiv_diag("<%d>====>collision ip=%s port=%u\n", 155, dotted(*sender, ip, sizeof ip),
             announced_port & 0xFFFF);
    char text[64];
    int n = snprintf(text, sizeof text, "<param><code value=\"%d\" /></param>", CODE_ANN_COLLISION);
    (void)sendto(sock, text, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(sender),
                 sizeof *sender);
    return -1;
}

extern "C" int stage2(int sock, struct sockaddr_in *peer) {
    kiv_diag("<%d>enter stage 2\n", 548);
    std::unique_ptr<ParamTable> table(new (std::nothrow) ParamTable);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kDatagramCap + 1]);
    if (!table || !buf)
        return -1;
    Stage2 st;
    stage2_begin(&st, sock, table.get(), clock_ms());

    for (;;) {
        long long now = clock_ms();
        long long at = stage2_tick(&st, now);
        long long wait = at - now;
        int r = rendezvous_clock.wait_readable(sock, wait < 0         ? 0
                                                     : wait > INT_MAX ? INT_MAX
                                                                      : static_cast<int>(wait));
        if (r < 0) {
            // A broken wait must not spin: sit out the silence instead.
            rendezvous_clock.sleep_ms(static_cast<int>(wait > 0 ? wait : 0));
            continue;
        }
        if (r == 0)
            continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sock, buf.get(), kDatagramCap, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            continue; // nothing received (a pending ICMP error, a spurious wake-up)
        if (stage2_input(&st, buf.get(), static_cast<int>(n), &from, clock_ms()))
            break;
    }

    ViewerRequest &r = st.req;
    if (r.code == CODE_TRG) {
        first_generation_answer(&st);
    } else if (relayMode) {
        kiv_diag("<%d>natweight:%d... force to relay mode...\n", 754, r.natweight);
    } else {
        PunchRequest pr{};
        snprintf(pr.relayid, sizeof pr.relayid, "%s", r.relayid);
        snprintf(pr.reqip, sizeof pr.reqip, "%s", r.reqip);
        snprintf(pr.reqport, sizeof pr.reqport, "%s", r.reqport);
        snprintf(pr.samelan, sizeof pr.samelan, "%s", r.samelan);
        pr.punchingtime = st.punchingtime;
        pr.relaytype = st.relaytype;
        pr.server = st.server;
        PunchResult res = punch_hole(sock, &pr, table.get());
        snprintf(r.reqip, sizeof r.reqip, "%s", pr.reqip);
        snprintf(r.reqport, sizeof r.reqport, "%s", pr.reqport);
        snprintf(r.samelan, sizeof r.samelan, "%s", pr.samelan);
        bool go_on = res == PUNCH_PUNCHED || res == PUNCH_RELAY;
        if (go_on && relayMode)
            go_on = check_endpoint("relay", r.relayip, r.relaydevport);
        if (go_on && !relayMode)
            go_on = check_endpoint("peer", same_lan(r) ? r.connip : r.reqip,
                                   same_lan(r) ? r.connport : r.reqport);
        if (!go_on) {
            close(sock);
            return 0;
        }
    }

    close(sock);
    P2pConn *conn = static_cast<P2pConn *>(malloc(sizeof(P2pConn)));
    if (!conn) {
        kiv_diag("<%d>no memory for the session record; request dropped\n", __LINE__);
        return 0;
    }
    fill_record(&st, conn);
    sockaddr_in last{};
    usable_endpoint(conn->peerIp, conn->peerPort, &last);
    if (hand_over(conn) == 0)
        kiv_status_session_started();
    free(conn); // the session process has its own copy
    if (peer)
        *peer = last;
    return 0;
}
