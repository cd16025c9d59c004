// Data calls and the four waits on one connection.
//
// The waits keep the order of their checks and run the engine through
// tcp_tick; between rounds they block on the UDP socket until the next
// thing that could change the outcome (a datagram, an engine deadline or
// the wait's own deadline) instead of spinning.
#include "common/diag.h"
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/guard.h"
#include "tcpou/link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstring>

namespace {

// Longest single block; the loops re-check their conditions at least this
// often even if every deadline is far away.
constexpr uint32_t kMaxBlockMs = 1000;

// A timeout of zero or less becomes 0, which passed and tcp_idle both read as "no deadline".
uint32_t deadline_from(int timeout_ms) {
    return timeout_ms > 0 ? set_timeout(static_cast<uint32_t>(timeout_ms)) : 0;
}

bool passed(uint32_t deadline) {
    return deadline != 0 && chk_timeout(deadline);
}

int finish(int code, int *status) {
    if (status)
        *status = code;
    return code;
}

} // namespace

// Sleeps until input, a wake-up, the next engine deadline or the caller's deadline, whichever
// comes first. It does not run the engine itself; the caller's next tcp_tick picks up what ended
// the sleep.
extern "C" void tcp_idle(uint32_t deadline) {
    uint32_t delay = tcp_poll_delay();
    if (deadline != 0) {
        uint32_t now = get_time();
        // A deadline counts as passed only once the clock is beyond it, hence the extra
        // millisecond: at 1000 with a deadline of 1500 the wait is 501. Waking at exactly 1500
        // would find nothing expired yet.
        delay = std::min(delay, now > deadline ? 0u : deadline - now + 1);
    }
    // The cap also keeps the "no deadline at all" result of tcp_poll_delay, 0xFFFFFFFF, within the
    // range of the int cast below.
    delay = std::min(delay, kMaxBlockMs);
    tcpou_clock.wait_input(link_fd, tcpou_wake_fd, static_cast<int>(delay));
}

// Relies on the numeric order of the states: closing states after SYN-RECEIVED count too.
// sock_established is the narrower test, true just while data can still flow normally.
extern "C" int tcp_established(const TcpConnection *c) {
    return c->state > TCP_SYN_RECEIVED;
}

extern "C" int sock_established(const TcpConnection *c) {
    return c->protocol == TCP_PROTO &&
           (c->state == TCP_ESTABLISHED || c->state == TCP_CLOSE_QUEUED);
}

extern "C" int sock_dataready(const TcpConnection *c) {
    return c->rx_len;
}

extern "C" int sock_getpeername(const TcpConnection *c, uint32_t *addr, uint16_t *port) {
    if (addr)
        *addr = htonl(c->peer_addr);
    if (port)
        *port = htons(c->peer_port);
    return 0;
}

// Takes up to max bytes from the front of rx_buf without blocking. A negative max means everything
// held, and a null buf discards the bytes while still freeing their room.
extern "C" int tcp_read(TcpConnection *c, uint8_t *buf, int max) {
    EngineSection section;
    if (max < 0)
        max = INT_MAX;
    if (c->rx_len <= 0)
        return 0;
    int n = std::min<int>(c->rx_len, max);
    if (n == 0)
        return 0;
    if (buf)
        memcpy(buf, c->rx_buf, static_cast<size_t>(n));
    c->rx_len -= n;
    if (c->rx_len > 0) {
        // Unread bytes move to the front because tcp_process_data appends at rx_buf + rx_len.
        memmove(c->rx_buf, c->rx_buf + n, static_cast<size_t>(c->rx_len));
        // Under the fast schedule a window that opened by a segment or more
        // is announced at once: the sender may be waiting for it.
        int32_t room = c->buf_size - c->rx_len;
        // With 500 bytes announced and an mss of 1000, the update goes out once the room reaches
        // 1500.
        if (tcp_schedule == TCP_SCHEDULE_FAST && room >= c->adv_window + c->mss) {
            uint16_t announced = c->adv_window;
            tcp_send(c);
            if (announced < c->mss)
                tcp_send(c); // as below
        } else
            tcp_send_soon(c);
    } else {
        // Read before the send, so that the test below judges the window the peer knew until now.
        uint16_t announced = c->adv_window;
        tcp_send(c); // announce the reopened window at once
        // A sender stopped by a window below a segment waits for this one
        // datagram; a second copy keeps one loss from stalling it until
        // its time-out.
        if (tcp_schedule == TCP_SCHEDULE_FAST && announced < c->mss)
            tcp_send(c);
    }
    return n;
}

// Queues as much as fits and returns that count, which may be less than len; it does not wait for
// room. CLOSE-QUEUED takes no new data, since the FIN is due once the queue has drained.
extern "C" int tcp_write(TcpConnection *c, const uint8_t *data, int len) {
    EngineSection section;
    if (c->state != TCP_ESTABLISHED)
        return 0;
    if (len < 0)
        len = INT_MAX;
    int n = std::min<int>(len, c->buf_size - c->tx_len);
    if (n <= 0)
        return n;
    bool was_empty = c->tx_len == 0;
    // tx_buf holds unacknowledged bytes as well as unsent ones; room returns only when an
    // acknowledgement removes bytes from the front.
    memcpy(c->tx_buf + c->tx_len, data, static_cast<size_t>(n));
    c->tx_len += n;
    c->outstanding = 1;
    // Small additions behind data already queued are left to gather: with an mss of 1000, sending
    // at once starts at 501 queued bytes.
    if (was_empty || c->tx_len > c->mss / 2)
        tcp_send(c);
    else
        tcp_send_soon(c);
    return n;
}

extern "C" int sock_fastread(TcpConnection *c, uint8_t *buf, int max) {
    return tcp_read(c, buf, max);
}

// Blocks until len bytes are read or the connection is gone, with no deadline of its own. A result
// below len means tcp_tick reported the end.
extern "C" int sock_read(TcpConnection *c, uint8_t *buf, int len) {
    EngineSection section;
    int got = 0;
    while (got < len) {
        tcpou_safe_point();
        int n = tcp_read(c, buf ? buf + got : nullptr, len - got);
        got += n;
        if (got >= len || n > 0)
            continue;
        if (tcp_tick(c) == 0)
            break;
        // The tick may just have delivered data; sleeping then would delay bytes already in
        // rx_buf.
        if (sock_dataready(c) == 0)
            tcp_idle(0);
    }
    return got;
}

extern "C" int sock_fastwrite(TcpConnection *c, const uint8_t *data, int len) {
    return tcp_write(c, data, len);
}

// Returns len when everything was queued, which does not mean it was acknowledged. On a time-out
// or a lost state it returns the count queued so far, and 0 when the connection died.
extern "C" int sock_write(TcpConnection *c, const uint8_t *data, int len, int timeout_ms) {
    if (c->protocol != TCP_PROTO)
        return 0;
    EngineSection section;
    bool psh = c->send_flags & TCP_FLAG_PSH;
    c->user_deadline = deadline_from(timeout_ms);
    int written = 0;
    while (written < len) {
        tcpou_safe_point();
        // An acknowledgement handled in tcp_tick resets send_flags to a plain ACK, so the push
        // request is set again in each round.
        if (psh)
            c->send_flags |= TCP_FLAG_PSH;
        int n = tcp_write(c, data + written, len - written);
        if (n > 0)
            written += n;
        if (tcp_tick(c) == 0)
            return 0;
        if (!sock_established(c))
            return written;
        if (passed(c->user_deadline)) {
            c->message = "Write timed out";
            sock_close(c);
            return written;
        }
        // Block only when the next round could not take anything either.
        if (written < len && (c->buf_size - c->tx_len <= 0 || c->state != TCP_ESTABLISHED))
            tcp_idle(c->user_deadline);
    }
    tcp_tick(c);
    return std::max(len, 0);
}

extern "C" void sock_flush(TcpConnection *c) {
    if (c->protocol != TCP_PROTO || c->tx_len <= 0)
        return;
    c->send_flags |= TCP_FLAG_PSH;
    tcp_send(c);
}

// Sends nothing now: the flag waits for the next write, where sock_write picks it up and keeps it
// for the whole call.
extern "C" void sock_flushnext(TcpConnection *c) {
    if (c->protocol == TCP_PROTO)
        c->send_flags |= TCP_FLAG_PSH;
}

// The tick gives the close a first chance to progress; a result of 0 means the connection is
// already gone.
extern "C" int sock_close(TcpConnection *c) {
    EngineSection section;
    tcp_close(c);
    return tcp_tick(c);
}

extern "C" void sock_abort(TcpConnection *c) {
    tcp_abort(c);
}

extern "C" int sock_yield(TcpConnection *c) {
    (void)c;
    return 0;
}

// A refusal and a time-out both give SOCK_DEADLINE; c->message tells them apart. A message set by
// the engine, such as that of a reset, is kept.
extern "C" int sock_wait_established(TcpConnection *c, int timeout_ms, int *status) {
    EngineSection section;
    c->user_deadline = deadline_from(timeout_ms);
    for (;;) {
        tcpou_safe_point();
        if (c->protocol == TCP_PROTO && tcp_established(c)) {
            kiv_diag("<%s:%d>established\n", "sock_wait_established", 1580);
            return finish(SOCK_OK, status);
        }
        if (tcp_tick(c) == 0) {
            if (!c->message)
                c->message = "Host refused connection";
            kiv_diag("<%s:%d>%s\n", "sock_wait_established", 1587, c->message);
            return finish(SOCK_DEADLINE, status);
        }
        if (passed(c->user_deadline)) {
            c->message = "Open timed out";
            kiv_diag("<%s:%d>%s\n", "sock_wait_established", 1594, "Open timed out");
            sock_close(c);
            return finish(SOCK_DEADLINE, status);
        }
        if (!(c->protocol == TCP_PROTO && tcp_established(c)))
            tcp_idle(c->user_deadline);
    }
}

extern "C" int sock_wait_input(TcpConnection *c, int timeout_ms, int *status) {
    EngineSection section;
    c->user_deadline = deadline_from(timeout_ms);
    // Data held back by the send-soon delay goes out first, since the peer may need it before it
    // answers.
    sock_flush(c);
    for (;;) {
        tcpou_safe_point();
        // Checked before the state, so bytes that arrived ahead of the peer's close are still
        // reported.
        if (sock_dataready(c))
            return finish(SOCK_OK, status);
        if (!sock_established(c)) {
            kiv_diag("<%s:%d>TCP state=%d\n", "sock_wait_input", 1628, c->state);
            return finish(SOCK_NOT_ESTABLISHED, status);
        }
        if (tcp_tick(c) == 0)
            return finish(SOCK_DIED, status);
        if (passed(c->user_deadline)) {
            c->message = "Connection timed out";
            kiv_diag("<%s:%d>%s\n", "sock_wait_input", 1639, "Connection timed out");
            sock_close(c);
            return finish(SOCK_DEADLINE, status);
        }
        if (!sock_dataready(c) && sock_established(c))
            tcp_idle(c->user_deadline);
    }
}

// Waits for a close already begun; it does not start one. At the deadline it aborts, because
// asking for another orderly close would lead nowhere new.
extern "C" int sock_wait_closed(TcpConnection *c, int timeout_ms, int *status) {
    EngineSection section;
    c->user_deadline = deadline_from(timeout_ms);
    if (c->protocol != TCP_PROTO)
        return finish(SOCK_DIED, status);
    for (;;) {
        tcpou_safe_point();
        c->rx_len = 0; // what arrives while closing is thrown away
        if (tcp_tick(c) == 0)
            return finish(SOCK_DIED, status);
        // Any state ordered after FIN-WAIT-1 is enough: the record is unlinked here without
        // waiting for the rest of the handshake.
        if (c->state > TCP_FIN_WAIT_1) {
            tcp_unthread(c);
            return finish(SOCK_OK, status);
        }
        if (passed(c->user_deadline)) {
            c->message = "Close timed out";
            sock_abort(c);
            return finish(SOCK_DEADLINE, status);
        }
        tcp_idle(c->user_deadline);
    }
}

// Waits for free room in tx_buf, which appears when tcp_tick takes acknowledgements. Room is
// checked before the state, so SOK_OK alone does not prove that the connection is still
// established.
extern "C" int sock_wait_write(TcpConnection *c, int timeout_ms, int *status) {
    EngineSection section;
    c->user_deadline = deadline_from(timeout_ms);
    sock_flush(c);
    for (;;) {
        tcpou_safe_point();
        if (c->buf_size - c->tx_len > 0)
            return finish(SOCK_OK, status);
        if (!sock_established(c))
            return finish(SOCK_NOT_ESTABLISHED, status);
        if (tcp_tick(c) == 0)
            return finish(SOCK_DIED, status);
        // Stricter than the check above: tcp_write refuses data in CLOSE-QUEUED, so waiting for
        // room there would be pointless.
        if (c->state != TCP_ESTABLISHED)
            return finish(SOCK_NOT_ESTABLISHED, status);
        if (passed(c->user_deadline)) {
            c->message = "Write timed out";
            sock_close(c);
            return finish(SOCK_DEADLINE, status);
        }
        if (c->buf_size - c->tx_len <= 0)
            tcp_idle(c->user_deadline);
    }
}
