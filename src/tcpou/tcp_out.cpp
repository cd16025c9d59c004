// Engine core: clock, start-up, the send-soon scheduler, segment output,
// reset replies and the bookkeeping done for every accepted segment.
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/guard.h"
#include "tcpou/link.h"
#include "tcpou/wire.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
// Runs a connection's timing and output. The clock counts milliseconds from tcp_init, and
// tcp_send_soon turns a wish to send into a time in next_tx. tcp_send cuts tx_buf into segments,
// records in in_flight and snd_max how far it got, and may start a round-trip sample, which a
// later arrival turns into a new rto. tcp_schedule picks one of two modes: in the fast one,
// retransmission has its own deadline in rto_at, while in the classic one next_tx serves both
// purposes.
uint16_t _mss = 1200;
uint32_t my_ip_addr = 0;
uint64_t start_time = 0;
uint16_t sock_inactive = 0;
uint16_t debug_on = 0;
TcpConnection *conn_list = nullptr;
int tcp_initialized = 0;
uint16_t ip_ident = 0;
uint32_t timer_next = 0;
int tick_busy = 0;
uint32_t reset_next = 0;
unsigned long tcp_rx_malformed = 0;
unsigned long tcp_rx_stale_reset = 0;
uint16_t tcp_port_next[2] = {0, 0};
uint8_t tcp_schedule = TCP_SCHEDULE_FAST;
}

namespace {

// These caps keep rto within its 16 bits: at both limits it is (79000 / 4 + 20000) / 2 + 100 =
// 19975 ms.
constexpr uint32_t kSrtt8Max = 79000;
constexpr uint32_t kRttvar4Max = 20000;

// Set while a failed send reschedules itself, so that the immediate path
// of the send-soon scheduler cannot call straight back into a send that
// keeps failing.
bool g_send_failed = false;

uint64_t clock_ms() {
    return tcpou_clock.now_us() / 1000u;
}

bool fast() {
    return tcp_schedule == TCP_SCHEDULE_FAST;
}

// Compares across the 32-bit wrap: 0xFFFFFFF0 minus 0x10 is -32 when signed, so it counts as
// earlier. The two values must lie less than 2^31 apart.
bool seq_lt(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

// One round-trip sample of e ms into the smoothed estimate and rto.
void rtt_sample(TcpConnection *c, int32_t e) {
    // srtt8 holds eight times the smoothed time and rttvar4 four times the deviation, so integer
    // steps keep their fractions. With srtt8 800, rttvar4 200 and a sample of 180, the error is
    // 80, giving 880 and 230, and rto becomes (220 + 230) / 2 + 100 = 325. A negative sample only
    // recomputes rto.
    if (e >= 0) {
        int32_t srtt8 = static_cast<int32_t>(c->srtt8);
        int32_t rttvar4 = static_cast<int32_t>(c->rttvar4);
        e -= srtt8 / 8;
        srtt8 += e;
        rttvar4 += std::abs(e) - rttvar4 / 4;
        c->srtt8 = std::min<uint32_t>(static_cast<uint32_t>(std::max(srtt8, 0)), kSrtt8Max);
        c->rttvar4 = std::min<uint32_t>(static_cast<uint32_t>(std::max(rttvar4, 0)), kRttvar4Max);
    }
    c->rto = static_cast<uint16_t>((c->srtt8 / 4 + c->rttvar4) / 2 + 100);
}

} // namespace

extern "C" uint32_t get_time(void) {
    return static_cast<uint32_t>(clock_ms() - start_time);
}

extern "C" uint32_t set_timeout(uint32_t ms) {
    return get_time() + ms;
}

// The comparison is strict, so a deadline equal to the current millisecond has not yet passed.
extern "C" int chk_timeout(uint32_t when) {
    return get_time() > when ? 1 : 0;
}

extern "C" int tcp_init(int udp_fd, uint32_t local_addr) {
    if (tcp_initialized)
        return 0;
    my_ip_addr = local_addr;
    _eth_init(udp_fd);
    start_time = clock_ms();
    // The clock restarts at 0, so deadlines of an earlier run are void.
    timer_next = 0;
    reset_next = 0;
    tcp_port_next[0] = tcp_port_next[1] = 0;
    tcp_initialized = 1;
    return 0;
}

extern "C" void tcp_send_soon(TcpConnection *c) {
    if (!c || c->protocol != TCP_PROTO)
        return;
    EngineSection section;
    uint32_t now = get_time();
    uint32_t t = now + 100;
    if (fast()) {
        // next_tx is the send-soon time only; an earlier one stands.
        if (c->retx_state == RETX_SOON && !seq_lt(t, c->next_tx))
            return;
        // With rto 325 a call at 1000 sets 1120. A pending time at most 100 ms away is kept; one
        // further off is replaced by this newly computed one.
        c->next_tx = now + c->rto / 16 + 100;
        c->retx_state = RETX_SOON;
        return;
    }
    // Classic mode sends at once when the pending time is exactly 100 ms away. retx_state is
    // cleared first so that tcp_send does not take this for a retransmission, and sent_now is set
    // afterwards because tcp_send clears it.
    if (!g_send_failed && c->next_tx == t && c->rto < 200 && !c->sent_now) {
        c->retx_state = RETX_NONE;
        tcp_send(c);
        c->sent_now = 1;
        return;
    }
    bool pending = c->outstanding || c->tx_len > 0 || c->retx_state == RETX_SOON;
    if (pending && c->next_tx < t)
        return;
    c->next_tx = now + c->rto / 16 + 100;
    c->retx_state = RETX_SOON;
}

// Always sends at least one segment, so with nothing to send it yields a bare acknowledgement. A
// retransmission starts again at the first queued byte, other sends at in_flight. With mss 1200,
// tx_len 3000, peer_window 2500, in_flight 1200 and cwnd 2 or more, it sends 1200 and then 100
// bytes.
extern "C" void tcp_send(TcpConnection *c) {
    EngineSection section;
    c->sent_now = 0;
    bool retransmit = c->retx_state == RETX_RUNNING;
    int32_t avail = std::min<int32_t>(c->peer_window, c->tx_len);
    int32_t off = retransmit ? 0 : c->in_flight;
    int32_t left = retransmit ? avail : std::max<int32_t>(avail - c->in_flight, 0);
    if (off < 0 || off > c->tx_len) { // never read outside tx_buf
        off = 0;
        left = 0;
    }
    bool syn = c->send_flags & TCP_FLAG_SYN;
    bool any_payload = false, any_resent = false, any_new = false;
    int segments = 0;
    for (;;) {
        int32_t plen = syn ? 0 : std::min<int32_t>(c->mss, left);
        tcpou::SegmentFields f;
        f.tos = c->tos;
        f.ident = ++ip_ident;
        f.src = c->local_addr;
        f.dst = c->peer_addr;
        f.sport = c->local_port;
        f.dport = c->peer_port;
        f.seq = c->seq_num + static_cast<uint32_t>(off);
        f.ack = c->ack_num;
        f.window = static_cast<uint16_t>(c->buf_size - c->rx_len);
        f.flags = c->send_flags;
        // FIN follows the last queued byte, never a segment in the middle.
        if (off + plen != c->tx_len)
            f.flags &= static_cast<uint16_t>(~TCP_FLAG_FIN);
        if (syn) {
            f.mss_option = true;
            f.mss = c->mss;
        } else if (plen > 0) {
            f.flags |= TCP_FLAG_PSH;
            f.payload = tcpou::Bytes(c->tx_buf + off, static_cast<size_t>(plen));
        }
        int total = tcpou::build_segment(_eth_formatpacket(), f);
        // On failure in_flight is left alone, so a first-time send repeats the segments that
        // already went out; snd_max has moved past them and marks them as resent.
        if (total < 0 || _eth_send(total) != 0) {
            g_send_failed = true;
            tcp_send_soon(c);
            g_send_failed = false;
            return;
        }
        ++segments;
        // SYN and FIN take one sequence number: 100 bytes from 5000 with FIN end at 5101. A bare
        // acknowledgement takes none and leaves snd_max untouched.
        uint32_t end = f.seq + static_cast<uint32_t>(plen) +
                       ((f.flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) ? 1u : 0u);
        if (end != f.seq) { // occupies sequence space
            if (seq_lt(f.seq, c->snd_max))
                any_resent = true;
            if (seq_lt(c->snd_max, end)) {
                any_new = true;
                c->snd_max = end;
            }
        }
        c->adv_window = f.window;
        off += plen;
        left -= plen;
        if (plen > 0)
            any_payload = true;
        if (plen == 0 || left <= 0 || segments >= c->cwnd)
            break;
    }
    uint32_t now = get_time();
    c->in_flight = off;
    c->last_tx = now;
    if (fast()) {
        if (retransmit) {
            // Each retransmission backs off by half: 400, 600, 900 ms. retx_state stays
            // RETX_RUNNING so that tcp_arrival can recognise the answer.
            uint32_t rto = c->rto ? c->rto * 3u / 2u : 400u;
            c->rto = static_cast<uint16_t>(std::min<uint32_t>(rto, 0xFFFF));
            c->rto_at = tcp_rto_deadline(c);
        } else {
            c->retx_state = RETX_NONE;
            // A running timer is not restarted by newer data, which would otherwise keep
            // postponing the retransmission of the oldest bytes.
            if (c->rto_at == 0 && tcp_awaits_ack(c))
                c->rto_at = tcp_rto_deadline(c);
        }
        // Karn: a sample over a segment sent twice could time either copy.
        if (any_resent) {
            c->rtt_start = 0;
        } else if (any_new && c->rtt_start == 0) {
            // Zero means that no sample is running, so a start at time 0 is stored as 1.
            c->rtt_start = now ? now : 1;
            c->rtt_seq = c->snd_max;
        }
        return;
    }
    c->rtt_start = 0;
    if (retransmit) {
        uint32_t rto = c->rto ? c->rto * 3u / 2u : 400u;
        c->rto = static_cast<uint16_t>(std::min<uint32_t>(rto, 0xFFFF));
    } else {
        if (c->outstanding || c->tx_len != 0)
            c->rtt_start = now;
        c->retx_state = RETX_NONE;
    }
    // In classic mode this is the retransmission time. With now 1000 and rto 300 it is 1500, and
    // flight_expiry is 1800.
    c->next_tx = now + c->rto + 200;
    if (any_payload)
        c->flight_expiry = c->next_tx + c->rto;
}

extern "C" void tcp_send_reset(const uint8_t *pkt, int len) {
    EngineSection section;
    if (!chk_timeout(reset_next))
        return;
    // Limits resets to one per 100 ms. The interval starts before parsing, so a packet that gets
    // no reply uses it too.
    reset_next = set_timeout(100);
    tcpou::Segment s;
    if (tcpou::parse_segment(tcpou::Bytes(pkt, static_cast<size_t>(len)), s) !=
        tcpou::WireError::none)
        return;
    // A reset is never answered with a reset, or two ends could keep trading them.
    if (s.flags & TCP_FLAG_RST)
        return;
    tcpou::SegmentFields f;
    if (s.flags & TCP_FLAG_ACK) {
        f.seq = s.ack;
        f.ack = 0;
    } else {
        f.seq = 0;
        f.ack = s.seq + static_cast<uint32_t>(s.tcp_len);
    }
    f.tos = s.tos;
    f.ident = ++ip_ident;
    f.src = s.dst;
    f.dst = s.src;
    f.sport = s.dport;
    f.dport = s.sport;
    f.flags = TCP_FLAG_RST;
    f.window = 0;
    int total = tcpou::build_segment(_eth_formatpacket(), f);
    (void)_eth_send(total);
}

// Queued bytes always await an acknowledgement. With none queued, outstanding counts only in the
// four states where our own SYN or FIN can be unanswered.
extern "C" int tcp_awaits_ack(const TcpConnection *c) {
    if (c->tx_len > 0)
        return 1;
    if (!c->outstanding)
        return 0;
    return c->state == TCP_SYN_SENT || c->state == TCP_SYN_RECEIVED || c->state == TCP_FIN_WAIT_1 ||
           c->state == TCP_LAST_ACK;
}

extern "C" uint32_t tcp_rto_deadline(const TcpConnection *c) {
    // Before the first sample rto is 0: allow for a slow first round trip.
    uint32_t d = get_time() + (c->rto ? c->rto : 400u);
    // An rto_at of 0 means no timer, so a sum that wraps to 0 becomes 1.
    return d ? d : 1;
}

extern "C" void tcp_ack_arrived(TcpConnection *c, uint32_t ack, int32_t d) {
    (void)d;
    // An acknowledgement short of rtt_seq leaves the sample running; it ends only when everything
    // sent up to its start is covered.
    if (c->rtt_start != 0 && !seq_lt(ack, c->rtt_seq)) {
        rtt_sample(c, static_cast<int32_t>(get_time() - c->rtt_start));
        c->rtt_start = 0;
    }
}

extern "C" void tcp_arrival(TcpConnection *c) {
    uint32_t now = get_time();
    if (sock_inactive != 0)
        c->idle_deadline = now + sock_inactive;
    if (fast()) {
        // Round-trip samples and the retransmission timer follow the
        // acknowledgement number (tcp_ack_arrived), not every arrival.
        if (c->retx_state == RETX_RUNNING) {
            c->retx_state = RETX_NONE;
        } else {
            // A window of n grows after n + 1 arrivals: with cwnd 1 the first only raises the
            // count and the second makes cwnd 2. Both counters stop at 255 instead of wrapping to
            // 0.
            uint8_t before = c->cwnd_count;
            if (c->cwnd_count < 0xFF)
                ++c->cwnd_count;
            if (before >= c->cwnd) {
                if (c->cwnd < 0xFF)
                    ++c->cwnd;
                c->cwnd_count = 0;
            }
        }
        return;
    }
    if (c->retx_state == RETX_RUNNING) {
        c->retx_state = RETX_NONE; // a retransmission's answer is not timed
    } else {
        if (c->rtt_start != 0)
            rtt_sample(c, static_cast<int32_t>(now - c->rtt_start));
        c->retx_state = RETX_NONE;
        uint8_t before = c->cwnd_count;
        if (c->cwnd_count < 0xFF)
            ++c->cwnd_count;
        if (before >= c->cwnd) {
            if (c->cwnd < 0xFF)
                ++c->cwnd;
            c->cwnd_count = 0;
        }
    }
    // An arrival can only push next_tx later, never bring it forward.
    uint32_t t = now + c->rto + 200;
    if (c->next_tx < t)
        c->next_tx = t;
}
