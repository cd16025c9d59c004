// Segment input: matching a segment to its connection, resets, the rules
// of each state and taking payload into the receive buffer.
#include "common/diag.h"
#include "tcpou/engine.h"
#include "tcpou/guard.h"
#include "tcpou/wire.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t clamp_window(uint16_t w) {
    return w >= 0x8000 ? 0x7FFF : w;
}

void raise_tos(TcpConnection *c, const tcpou::Segment &s) {
    if (s.tos > c->tos)
        c->tos = s.tos;
}

void set_message_once(TcpConnection *c, const char *m) {
    if (!c->message)
        c->message = m;
}

bool fast() {
    return tcp_schedule == TCP_SCHEDULE_FAST;
}

bool seq_lt(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

constexpr uint16_t kMinPeerMss = 48;

// What tcp_process_data found.
enum { DATA_TAKEN = 1, DATA_GAP = 2 };

// Takes window, options and payload of an accepted segment.
int tcp_process_data(TcpConnection *c, const tcpou::Segment &s) {
    int found = 0;
    c->peer_window = clamp_window(s.window);
    int32_t d = static_cast<int32_t>(c->ack_num - s.seq);
    if (s.flags & TCP_FLAG_SYN)
        d -= 1;
    uint16_t mss = tcpou::options_mss(s.options);
    // A peer offering a segment of a few bytes would have every answer
    // cut into as many datagrams, each dozens of bytes of headers for one
    // of payload: the floor is the one kernels keep for the same reason.
    if (mss != 0 && mss < kMinPeerMss)
        mss = kMinPeerMss;
    if (mss != 0 && mss < c->mss)
        c->mss = mss;
    int32_t plen = static_cast<int32_t>(s.payload.size());
    if (d >= 0) {
        if (d < plen) {
            int32_t room = c->buf_size - c->rx_len;
            int32_t take = std::min(plen - d, std::max<int32_t>(room, 0));
            if (take > 0) {
                memcpy(c->rx_buf + c->rx_len, s.payload.data() + d, static_cast<size_t>(take));
                c->rx_len += take;
                c->ack_num += static_cast<uint32_t>(take);
                found |= DATA_TAKEN;
            }
        }
        c->outstanding = c->tx_len != 0 ? 1 : 0;
        // The fast schedule has a retransmission timer of its own.
        if (!fast() && d == 0 && c->in_flight != 0 && chk_timeout(c->flight_expiry))
            c->in_flight = 0;
    } else if (fast()) {
        // A gap: nothing is queued out of order. The duplicate
        // acknowledgement goes at once, so the sender repairs the loss.
        found |= DATA_GAP;
        tcp_send(c);
    } else {
        tcp_send_soon(c); // a gap: nothing is queued out of order
    }
    c->conn_deadline = set_timeout(30000);
    return found;
}

// Fast schedule, ESTABLISHED and CLOSE-QUEUED: loss repair on duplicate
// acknowledgements and the answer to the segment. d is the distance the
// acknowledgement advanced, old_window the peer's window before it.
void fast_answer(TcpConnection *c, const tcpou::Segment &s, int32_t d, uint16_t old_window,
                 int found) {
    bool resent = false;
    auto sendable = [c] { return c->tx_len > c->in_flight && c->peer_window > c->in_flight; };
    if (d > 0) {
        c->dup_acks = 0;
        // (A partial acknowledgement is the repair's own progress: the
        // whole flight went again behind the lost segment.)
        if (c->in_recovery && !seq_lt(s.ack, c->recover))
            c->in_recovery = 0;
    } else if (d == 0 && s.payload.empty() && !(s.flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) &&
               c->in_flight > 0 && c->peer_window == old_window) {
        if (c->dup_acks < 0xFF)
            ++c->dup_acks;
        // Early retransmit on the second when no new data could go out to
        // draw more of them (a window of 3-4 segments), the third anyway.
        // Counted afresh after each repair, so that a repair lost as well
        // is repeated as soon as the segments sent behind it report the
        // gap; the ones still out behind the gap at the repair report it
        // too and are not counted (but one, should one of theirs be lost).
        // Copies of data the peer holds draw no duplicates (see below).
        int extra = c->in_recovery ? std::max(c->dup_expected - 1, 0) : 0;
        bool due = c->dup_acks >= 3 + extra || (c->dup_acks >= 2 + extra && !sendable());
        if (due) {
            int segments = (c->in_flight + c->mss - 1) / std::max<int>(c->mss, 1);
            int behind = segments - 1 - (c->dup_acks - extra);
            c->dup_expected = static_cast<uint8_t>(std::max(behind, 0));
            if (!c->in_recovery) {
                c->cwnd = static_cast<uint8_t>(std::max((c->cwnd + 1) * 3 / 4, 1));
                c->cwnd_count = 0;
            }
            c->in_recovery = 1;
            c->recover = c->snd_max;
            c->dup_acks = 0;
            // The first unacknowledged segment goes again, and the rest of
            // the flight behind it: a receiver without an out-of-order
            // queue dropped it, and its arrival reports a repair lost again.
            c->in_flight = 0;
            tcp_send(c);
            resent = true;
        }
    }
    if (sendable()) {
        tcp_send(c); // new data (or the rest after a partial acknowledgement)
        return;
    }
    if (resent || (found & DATA_GAP))
        return; // that segment carried the acknowledgement already
    // New data is acknowledged at once. A copy of data already held is
    // acknowledged through the send-soon delay: at once, its duplicate
    // acknowledgement would look like a loss to the sender. A pure
    // acknowledgement is never answered.
    if (found & DATA_TAKEN)
        tcp_send(c);
    else if (!s.payload.empty())
        tcp_send_soon(c);
}

// Acknowledged bytes leave the front of tx_buf. Returns d, the distance of
// the acknowledgement from seq_num.
int32_t take_ack(TcpConnection *c, const tcpou::Segment &s, bool fin_wait) {
    int32_t d = static_cast<int32_t>(s.ack - c->seq_num);
    if (d >= 0 && d <= c->tx_len) {
        memmove(c->tx_buf, c->tx_buf + d, static_cast<size_t>(c->tx_len - d));
        c->tx_len -= d;
        c->in_flight -= d;
        c->seq_num += static_cast<uint32_t>(d);
        if (fin_wait && d == 0)
            c->in_flight = 0;
    } else if (!fin_wait && !(fast() && d < 0)) {
        // (An old acknowledgement overtaken by a newer one says nothing
        // about the flight under the fast schedule.)
        c->in_flight = 0;
    }
    if (c->in_flight < 0)
        c->in_flight = 0;
    return d;
}

// True when the segment's FIN is the next thing expected: a FIN that rides
// on data counts once that data has been taken.
bool fin_in_order(const TcpConnection *c, const tcpou::Segment &s) {
    return (s.flags & TCP_FLAG_FIN) &&
           s.seq + static_cast<uint32_t>(s.payload.size()) == c->ack_num;
}

// The TCP length of our SYN: the header with the MSS option, no payload.
constexpr uint32_t kSynTcpLen = 24;

// A reset ends the connection only when its numbers show that the sender
// knows the connection: a reset left over from an earlier connection on
// the same ports, or one forged blind, must not end it.
bool reset_plausible(const TcpConnection *c, const tcpou::Segment &s) {
    if (c->state == TCP_SYN_SENT) {
        // Only the answer to our SYN. With ACK it acknowledges the SYN; a
        // refusal without ACK acknowledges the SYN's whole TCP length.
        if (s.flags & TCP_FLAG_ACK)
            return s.ack == c->seq_num + 1;
        return s.ack == c->seq_num + kSynTcpLen;
    }
    // The sequence number must lie in the receive window (with the window
    // closed: be the next expected one).
    const uint32_t off = s.seq - c->ack_num;
    const int32_t window = c->buf_size - c->rx_len;
    if (window > 0 ? off < static_cast<uint32_t>(window) : off == 0)
        return true;
    // Once the peer's FIN is taken, a reset right behind it carries the
    // FIN's number (a close that gives up waiting for the handshake).
    const bool fin_taken =
        c->state == TCP_CLOSE_WAIT || c->state == TCP_LAST_ACK || c->state == TCP_CLOSED;
    return fin_taken && s.seq == c->ack_num - 1;
}

TcpConnection *match(const tcpou::Segment &s) {
    for (TcpConnection *c = conn_list; c; c = c->next) {
        if (c->signature != TCP_SIGNATURE && debug_on)
            kiv_diag("chain error in tcp\n");
        if (c->peer_port == 0)
            continue;
        if (c->local_port == s.dport && c->peer_port == s.sport && c->local_addr == s.dst &&
            c->peer_addr == s.src)
            return c;
    }
    if (s.flags & TCP_FLAG_SYN) {
        for (TcpConnection *c = conn_list; c; c = c->next) {
            if (c->peer_port == 0 && c->local_port == s.dport) {
                c->local_addr = s.dst;
                return c;
            }
        }
    }
    return nullptr;
}

// Returns true when the handling is done (no closing send-soon step).
bool by_state(TcpConnection *c, const tcpou::Segment &s, const uint8_t *pkt, int len) {
    const uint16_t fl = s.flags;
    const bool syn = fl & TCP_FLAG_SYN, ack = fl & TCP_FLAG_ACK, fin = fl & TCP_FLAG_FIN;
    switch (c->state) {
    case TCP_LISTEN:
        raise_tos(c, s);
        c->ack_num = s.seq + 1;
        c->peer_port = s.sport;
        c->peer_addr = s.src;
        c->send_flags = TCP_FLAG_SYN | TCP_FLAG_ACK;
        c->state = TCP_SYN_RECEIVED;
        c->outstanding = 1;
        tcp_send(c);
        c->conn_deadline = set_timeout(30000);
        return true;

    case TCP_SYN_SENT:
        if (!syn) {
            tcp_send_reset(pkt, len);
            return false;
        }
        raise_tos(c, s);
        c->send_flags = TCP_FLAG_ACK;
        c->conn_deadline = set_timeout(30000);
        if (ack && s.ack == c->seq_num + 1) {
            c->state = TCP_ESTABLISHED;
            c->seq_num += 1;
            c->ack_num = s.seq + 1;
            tcp_process_data(c, s);
            c->outstanding = 1;
            tcp_send(c);
        } else if (ack) {
            c->outstanding = 1;
            c->send_flags = TCP_FLAG_RST;
            tcp_send(c);
            c->send_flags = TCP_FLAG_SYN;
            tcp_send(c);
        } else {
            // Simultaneous open: take the peer's sequence number now, so
            // that our SYN-ACK acknowledges its SYN.
            c->ack_num = s.seq + 1;
            c->state = TCP_SYN_RECEIVED;
            return true;
        }
        return false;

    case TCP_SYN_RECEIVED:
        if (syn) {
            c->send_flags = TCP_FLAG_SYN | TCP_FLAG_ACK;
            c->outstanding = 1;
            tcp_send(c);
            c->conn_deadline = set_timeout(30000);
            return true;
        }
        if (ack && s.ack == c->seq_num + 1) {
            c->peer_window = clamp_window(s.window);
            c->send_flags = TCP_FLAG_ACK;
            c->state = TCP_ESTABLISHED;
            c->seq_num += 1;
            c->conn_deadline = 0;
            c->outstanding = 0;
            return true;
        }
        return false;

    case TCP_ESTABLISHED:
    case TCP_CLOSE_QUEUED: {
        if (syn && ack) {
            tcp_send(c);
            return true;
        }
        if (!ack)
            return true;
        c->conn_deadline = 0;
        uint16_t old_window = c->peer_window;
        int32_t d = take_ack(c, s, false);
        c->send_flags = TCP_FLAG_ACK;
        int found = tcp_process_data(c, s);
        if (fin_in_order(c, s)) {
            c->ack_num += 1;
            set_message_once(c, "Connection closed");
            c->state = TCP_CLOSE_WAIT;
            tcp_send(c);
            c->state = TCP_LAST_ACK;
            c->send_flags |= TCP_FLAG_FIN;
            c->outstanding = 1;
            // Our FIN leaves now, not after the send-soon delay: an owner
            // that closes as soon as it sees the end of stream unlinks the
            // record in LAST-ACK, and a FIN still waiting would never go.
            tcp_send(c);
            return true;
        }
        if (fast())
            fast_answer(c, s, d, old_window, found);
        else if (d > 0 || s.tcp_len > c->mss / 2)
            tcp_send(c);
        else
            tcp_send_soon(c);
        if (c->state == TCP_CLOSE_QUEUED)
            tcp_close(c);
        return true;
    }

    case TCP_FIN_WAIT_1: {
        take_ack(c, s, true);
        tcp_process_data(c, s);
        if (fin_in_order(c, s) && ack && s.ack >= c->seq_num + 1) {
            c->seq_num += 1;
            c->ack_num += 1;
            c->send_flags = TCP_FLAG_ACK;
            tcp_send(c);
            c->outstanding = 0;
            c->conn_deadline = set_timeout(2000);
            c->state = TCP_CLOSED;
        } else if (ack && s.ack == c->seq_num + 1 && s.seq == c->ack_num && c->tx_len == 0) {
            c->seq_num += 1;
            c->state = TCP_FIN_WAIT_2;
            c->conn_deadline = set_timeout(3000);
            c->outstanding = 0;
        }
        return false;
    }

    case TCP_FIN_WAIT_2:
        tcp_process_data(c, s);
        if (fin_in_order(c, s) && ack && s.ack == c->seq_num) {
            c->ack_num += 1;
            c->send_flags = TCP_FLAG_ACK;
            tcp_send(c);
            c->outstanding = 0;
            c->conn_deadline = set_timeout(2000);
            c->state = TCP_CLOSED;
        }
        return true;

    case TCP_LAST_ACK: {
        // Data queued before the peer's FIN still drains: its ACKs must be
        // taken, or the FIN after it is never acknowledged.
        int32_t d = static_cast<int32_t>(s.ack - c->seq_num);
        if (ack && d > 0 && d <= c->tx_len + 1) {
            int32_t take = std::min(d, c->tx_len);
            memmove(c->tx_buf, c->tx_buf + take, static_cast<size_t>(c->tx_len - take));
            c->tx_len -= take;
            c->in_flight = std::max(c->in_flight - take, 0);
            c->seq_num += static_cast<uint32_t>(take);
            c->peer_window = clamp_window(s.window);
            if (fast() && c->tx_len > c->in_flight && c->peer_window > c->in_flight && !fin)
                tcp_send(c); // the rest of the queue, then the FIN
        }
        if (fin) {
            c->send_flags = TCP_FLAG_FIN | TCP_FLAG_ACK;
            tcp_send(c);
            c->outstanding = 1;
            return true;
        }
        if (c->tx_len == 0 && s.ack == c->seq_num + 1 && s.seq == c->ack_num) {
            c->state = TCP_CLOSED;
            c->outstanding = 0;
            return true;
        }
        return false;
    }

    default: // CLOSED and CLOSE-WAIT
        return false;
    }
}

} // namespace

extern "C" void tcp_input(const uint8_t *pkt, int len) {
    EngineSection section;
    tcpou::Segment s;
    if (len < 0 || tcpou::parse_segment(tcpou::Bytes(pkt, static_cast<size_t>(len)), s) !=
                       tcpou::WireError::none)
        return;
    TcpConnection *c = match(s);
    if (!c) {
        if (!(s.flags & TCP_FLAG_RST))
            tcp_send_reset(pkt, len);
        return;
    }
    if (s.flags & TCP_FLAG_RST) {
        if (!reset_plausible(c, s)) {
            ++tcp_rx_stale_reset;
            return;
        }
        if (debug_on)
            kiv_diag("\a\a\a\a\a\a\aconnection reset\n");
        c->tx_len = 0;
        c->rx_len = 0;
        c->message = "Remote reset connection";
        c->state = TCP_CLOSED;
        tcp_unthread(c);
        return;
    }
    tcp_arrival(c);
    bool acked_new = false;
    if (fast() && (s.flags & TCP_FLAG_ACK)) {
        int32_t d = static_cast<int32_t>(s.ack - c->seq_num);
        acked_new = d > 0 && !seq_lt(c->snd_max, s.ack);
        tcp_ack_arrived(c, s.ack, d);
    }
    bool done = by_state(c, s, pkt, len);
    // The retransmission timer restarts only when new data is acknowledged,
    // and stops once nothing waits for an acknowledgement.
    if (acked_new)
        c->rto_at = tcp_awaits_ack(c) ? tcp_rto_deadline(c) : 0;
    if (done)
        return;
    if (c->outstanding)
        tcp_send_soon(c);
}
