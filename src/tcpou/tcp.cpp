// Connection life cycle, the tick that drives the engine and the timer
// pass behind retransmission and time-outs.
#include "common/diag.h"
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/guard.h"
#include "tcpou/link.h"
#include "tcpou/wire.h"

#include <cstring>

namespace {

bool listed(const TcpConnection *c) {
    for (const TcpConnection *p = conn_list; p; p = p->next)
        if (p == c)
            return true;
    return false;
}

bool port_in_use(uint16_t port) {
    for (const TcpConnection *p = conn_list; p; p = p->next)
        if (p->local_port == port)
            return true;
    return false;
}

void link_head(TcpConnection *c) {
    c->next = conn_list;
    conn_list = c;
}

// A listed record must be unlinked before the memset: clearing its next pointer in place would cut
// off the records behind it, and linking it a second time would make the list loop.
void fresh(TcpConnection *c) {
    if (listed(c))
        tcp_unthread(c);
    memset(c, 0, sizeof *c);
    c->buf_size = TCP_BUF_SIZE;
    c->protocol = TCP_PROTO;
    c->mss = _mss;
    c->cwnd = 1;
    c->cwnd_count = 0;
    c->srtt8 = 250;
}

// The low two bytes of v, swapped into the top half.
uint32_t isn_from(uint32_t v) {
    // For example 0x1234 becomes 0x34120000, so inputs one apart give sequence numbers far apart.
    return (v & 0xFF) << 24 | ((v >> 8) & 0xFF) << 16;
}

bool has_to_send(const TcpConnection *c) {
    return c->tx_len > 0 || c->outstanding || c->retx_state == RETX_SOON;
}

bool fast() {
    return tcp_schedule == TCP_SCHEDULE_FAST;
}

bool keepalive_applies(const TcpConnection *c) {
    return c->state == TCP_ESTABLISHED || c->state == TCP_CLOSE_QUEUED;
}

// The moment after which chk_timeout says a keep-alive is due.
uint32_t keepalive_due(const TcpConnection *c) {
    // chk_timeout holds only after the given moment, so one less makes the keep-alive due exactly
    // TCP_KEEPALIVE_MS after the last transmission.
    return c->last_tx + TCP_KEEPALIVE_MS - 1;
}

// Fast schedule: send-soon, retransmission time-out and keep-alive.
void fast_timers(TcpConnection *c) {
    if (c->retx_state == RETX_SOON && chk_timeout(c->next_tx))
        tcp_send(c); // an ordinary transmission
    if (c->rto_at != 0 && chk_timeout(c->rto_at)) {
        // Everything was acknowledged or nothing is out: the timer is stopped instead of
        // resending.
        if (!tcp_awaits_ack(c)) {
            c->rto_at = 0;
        } else {
            // Probe a closed window with one byte at once: a bare segment
            // draws no answer from a peer that answers pure ACKs with nothing.
            if (c->peer_window == 0)
                c->peer_window = 1;
            // The congestion window shrinks once per run of time-outs, not on each: 8 becomes 27 /
            // 4 = 6, and 1 stays 1.
            if (c->retx_state != RETX_RUNNING) {
                c->retx_state = RETX_RUNNING;
                c->cwnd = static_cast<uint8_t>((c->cwnd + 1) * 3 / 4);
                c->cwnd_count = 0;
            }
            // With nothing counted as in flight, sending starts again from the first
            // unacknowledged byte at the front of tx_buf.
            c->in_flight = 0;
            c->in_recovery = 0;
            c->dup_acks = 0;
            if (c->tx_len != 0)
                c->send_flags |= TCP_FLAG_PSH | TCP_FLAG_ACK;
            tcp_send(c);
        }
    }
    if (keepalive_applies(c) && c->rto_at == 0 && c->retx_state == RETX_NONE &&
        chk_timeout(keepalive_due(c)))
        tcp_send(c); // a bare acknowledgement: legal, and answered by nobody
}

// Milliseconds from now until chk_timeout(when) holds.
uint32_t until(uint32_t now, uint32_t when) {
    // At now == when the result is 1, since the deadline expires only after that moment; returning
    // 0 would make the caller spin.
    return now > when ? 0 : when - now + 1;
}

struct PortRange {
    uint16_t first, last;
};
// For a given port of 0 and of 0xFFFF.
constexpr PortRange kPortRanges[2] = {{1025, 1534}, {513, 1022}};

// The port for a record being opened. The next search of its range starts
// after it: a connection opened again right after the last one closed gets
// other ports, so late segments of the old one (a retransmitted FIN, its
// reset) match nothing instead of being taken for the new one's.
uint16_t take_port(uint16_t port) {
    uint16_t p = tcp_pick_port(port);
    if (port == 0 || port == 0xFFFF)
        tcp_port_next[port == 0 ? 0 : 1] = static_cast<uint16_t>(p + 1);
    return p;
}

} // namespace

// Returns a concrete port unchanged. For 0 and 0xFFFF it searches a range of 510 ports circularly
// from the stored cursor, and gives one past the range (1535 or 1023) when all are in use. It
// leaves the cursor alone; take_port advances it.
extern "C" uint16_t tcp_pick_port(uint16_t port) {
    if (port != 0 && port != 0xFFFF)
        return port;
    const int r = port == 0 ? 0 : 1;
    const PortRange range = kPortRanges[r];
    const uint32_t n = range.last - range.first + 1u;
    const uint16_t next = tcp_port_next[r];
    // A cursor outside the range, such as 1535 after port 1534 was handed out, restarts the search
    // at the first port.
    const uint32_t from = next >= range.first && next <= range.last ? next - range.first : 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto p = static_cast<uint16_t>(range.first + (from + i) % n);
        if (!port_in_use(p))
            return p;
    }
    return static_cast<uint16_t>(range.last + 1);
}

extern "C" int tcp_open(TcpConnection *c, uint16_t local_port, uint32_t peer_addr,
                        uint16_t peer_port, void *handler) {
    (void)handler;
    EngineSection section;
    fresh(c);
    c->state = TCP_SYN_SENT;
    // Limits the handshake: tcp_timers aborts the connection if this passes before it is
    // established.
    c->conn_deadline = set_timeout(20000);
    c->local_port = take_port(local_port);
    c->local_addr = my_ip_addr;
    c->peer_addr = peer_addr;
    c->peer_port = peer_port;
    c->seq_num = isn_from(get_time() + 100);
    c->tx_len = 0;
    c->send_flags = TCP_FLAG_SYN;
    c->outstanding = 1;
    c->signature = TCP_SIGNATURE;
    c->snd_max = c->seq_num;
    c->recover = c->seq_num - 1;
    // Linked before the send, because replies and timers find a connection only through conn_list.
    link_head(c);
    tcp_send(c);
    // Set after the send so that the first repeat of the SYN is due a full second from now,
    // whatever the send scheduled.
    c->next_tx = set_timeout(1000);
    if (fast())
        c->rto_at = c->next_tx;
    return 1;
}

// With a peer_port of 0 any peer is accepted: tcp_input falls back to such a record for a SYN and
// fills in the addresses and the port then. A timeout of 0 waits without limit.
extern "C" int tcp_listen(TcpConnection *c, uint16_t local_port, uint32_t peer_addr,
                          uint16_t peer_port, void *handler, uint16_t timeout_ms) {
    (void)handler;
    EngineSection section;
    fresh(c);
    c->state = TCP_LISTEN;
    c->conn_deadline = timeout_ms ? set_timeout(timeout_ms) : 0;
    c->local_port = take_port(local_port);
    c->peer_port = peer_port;
    c->peer_addr = peer_addr;
    int64_t secs = tcpou_clock.wall_seconds() % 3600;
    // The remainder keeps the sign of the clock value, so -1 becomes 3599 and the sequence number
    // derives from 0 to 3599.
    if (secs < 0)
        secs += 3600;
    c->seq_num = isn_from(static_cast<uint32_t>(secs));
    c->tx_len = 0;
    c->send_flags = 0;
    c->outstanding = 0;
    c->signature = TCP_SIGNATURE;
    c->snd_max = c->seq_num;
    c->recover = c->seq_num - 1;
    link_head(c);
    return 0;
}

// Closes in two steps when data is queued. The first call moves to CLOSE-QUEUED, and input
// handling calls again after each acknowledgement; once tx_len is 0 the FIN goes out. States not
// listed are left as they are, so repeating the call after the FIN has no effect.
extern "C" void tcp_close(TcpConnection *c) {
    if (c->protocol != TCP_PROTO)
        return;
    EngineSection section;
    switch (c->state) {
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_CLOSE_QUEUED:
        if (c->tx_len > 0) {
            c->send_flags |= TCP_FLAG_PSH | TCP_FLAG_ACK;
            // Only the change of state schedules a transmission; the repeated calls from input
            // handling leave the pending one alone.
            if (c->state != TCP_CLOSE_QUEUED) {
                c->state = TCP_CLOSE_QUEUED;
                tcp_send_soon(c);
            }
        } else {
            c->send_flags = TCP_FLAG_FIN | TCP_FLAG_ACK;
            if (!c->message)
                c->message = "Connection closed normally";
            c->state = TCP_FIN_WAIT_1;
            c->conn_deadline = set_timeout(4000);
            tcp_send(c);
        }
        c->outstanding = 1;
        break;
    default:
        break;
    }
}

extern "C" void tcp_abort(TcpConnection *c) {
    EngineSection section;
    if (!c->message)
        c->message = "TCP_ABORT";
    // A listener has no connection to reset, and a closed one no longer needs it. The reset must
    // go before the fields below are cleared, while the record still describes the connection.
    if (c->state != TCP_LISTEN && c->state != TCP_CLOSED) {
        c->send_flags = TCP_FLAG_RST | TCP_FLAG_ACK;
        c->outstanding = 1;
        tcp_send(c);
    }
    c->outstanding = 0;
    c->tx_len = 0;
    c->protocol = 0;
    c->state = TCP_CLOSED;
    tcp_unthread(c);
}

extern "C" void tcp_unthread(TcpConnection *c) {
    // Unread data keeps protocol set, so tcp_tick still reports the connection as alive until the
    // reader has drained it; the tick after that clears it. The test needs the old state and so
    // comes before the assignment below.
    if (c->rx_len == 0 || c->state > TCP_CLOSE_QUEUED)
        c->protocol = 0;
    c->state = TCP_CLOSED;
    // Walking the links rather than the records removes the head like any other entry. A record
    // not in the list changes nothing here.
    for (TcpConnection **pp = &conn_list; *pp; pp = &(*pp)->next) {
        if (*pp == c) {
            *pp = c->next;
            c->next = nullptr;
            // Signal-safe formatting: the shutdown may run from the handler.
            kiv_diag_signal_safe("<%s:%d>release socket resources\n", "tcp_unthread", 494);
            break;
        }
    }
}

extern "C" int tcp_shutdown(void) {
    EngineSection section;
    // Ends because tcp_abort unlinks the head each time.
    while (conn_list)
        tcp_abort(conn_list);
    tcp_initialized = 0;
    return 0;
}

// Takes in all waiting datagrams, runs the timers and returns the protocol of c, where 0 means
// that the connection is gone. A null c just drives the engine. A nested call does no work and
// only reports.
extern "C" int tcp_tick(TcpConnection *c) {
    if (tick_busy)
        return c ? c->protocol : 0;
    EngineSection section;
    tick_busy = 1;
    if (c && c->protocol == TCP_PROTO && c->state == TCP_CLOSED && c->rx_len == 0) {
        tcp_unthread(c);
        c->protocol = 0;
    }
    uint8_t buf[tcpou::kMaxPacket];
    int got = 0;
    while (_eth_arrived(buf, sizeof buf, &got)) {
        tcpou::Bytes dgram(buf, static_cast<size_t>(got));
        int proto = tcpou::wire_protocol(dgram);
        // A negative protocol is not skipped here but goes on to parse_segment, which decides
        // whether it counts as malformed.
        if (proto >= 0 && proto != tcpou::kProtoTcp)
            continue; // not for the engine
        tcpou::Segment s;
        if (tcpou::parse_segment(dgram, s) != tcpou::WireError::none) {
            ++tcp_rx_malformed; // never read past what arrived
            continue;
        }
        tcp_input(buf, got);
    }
    // Run after the input, so that an acknowledgement already waiting can stop a retransmission
    // that would otherwise go out.
    tcp_timers();
    tick_busy = 0;
    // Read again at the end, since input or a timer may have ended the connection during this
    // call.
    return c ? c->protocol : 0;
}

// Does its pass at most about every 100 ms, however often it is called.
extern "C" void tcp_timers(void) {
    if (!chk_timeout(timer_next))
        return;
    EngineSection section;
    timer_next = set_timeout(100);
    for (TcpConnection *c = conn_list; c;) {
        // Saved first, because unlinking a record clears its next pointer.
        TcpConnection *next = c->next;
        if (fast()) {
            fast_timers(c);
        } else if (has_to_send(c) && chk_timeout(c->next_tx)) {
            // Tested before retx_state changes below: the first expiry sends normally, and the
            // window probe starts with the following one.
            if (c->peer_window == 0 && c->retx_state == RETX_RUNNING)
                c->peer_window = 1; // probe a closed window with one byte
            if (c->retx_state == RETX_NONE) {
                c->retx_state = RETX_RUNNING;
                c->in_flight = 0;
                c->cwnd = static_cast<uint8_t>((c->cwnd + 1) * 3 / 4);
                c->cwnd_count = 0;
            }
            if (c->tx_len != 0)
                c->send_flags |= TCP_FLAG_PSH | TCP_FLAG_ACK;
            tcp_send(c);
        }
        if (sock_inactive != 0 && c->idle_deadline != 0 && chk_timeout(c->idle_deadline)) {
            // Set before tcp_close, which fills in its normal-closing text only when no message
            // exists.
            c->message = "Connection timed out - no activity";
            tcp_close(c);
        }
        // An established connection may carry an old conn_deadline; it is ignored until the state
        // leaves these two.
        if (c->conn_deadline != 0 && chk_timeout(c->conn_deadline) && c->state != TCP_ESTABLISHED &&
            c->state != TCP_CLOSE_QUEUED) {
            c->message = "Timeout, aborting";
            tcp_abort(c);
            break;
        }
        c = next;
    }
}

// Milliseconds until tcp_timers could have work, or 0xFFFFFFFF when nothing is pending. Its
// conditions must follow those of the timer pass: a deadline left out here would be noticed late
// by a sleeping caller.
extern "C" uint32_t tcp_poll_delay(void) {
    uint32_t now = get_time();
    bool any = false;
    uint32_t soonest = 0;
    auto consider = [&](uint32_t when) {
        uint32_t d = until(now, when);
        if (!any || d < soonest)
            soonest = d;
        any = true;
    };
    for (const TcpConnection *c = conn_list; c; c = c->next) {
        if (fast()) {
            if (c->retx_state == RETX_SOON)
                consider(c->next_tx);
            if (c->rto_at != 0)
                consider(c->rto_at);
            if (keepalive_applies(c))
                consider(keepalive_due(c));
        } else if (has_to_send(c)) {
            consider(c->next_tx);
        }
        if (sock_inactive != 0 && c->idle_deadline != 0)
            consider(c->idle_deadline);
        if (c->conn_deadline != 0 && c->state != TCP_ESTABLISHED && c->state != TCP_CLOSE_QUEUED)
            consider(c->conn_deadline);
    }
    if (!any)
        return 0xFFFFFFFFu;
    uint32_t pass = until(now, timer_next);
    // The later moment counts, since tcp_timers does nothing before timer_next: with a deadline
    // due in 20 ms and the next pass in 70, waking after 20 would be useless.
    return soonest > pass ? soonest : pass;
}
