// The TCP engine behind the transport: connection record, process-wide
// engine state and the calls of the engine's three layers (output and
// bookkeeping, input and timers, data calls and waits).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum TcpState {
    TCP_LISTEN = 0,
    TCP_SYN_SENT = 1,
    TCP_SYN_RECEIVED = 2,
    TCP_ESTABLISHED = 3,
    TCP_CLOSE_QUEUED = 4,
    TCP_FIN_WAIT_1 = 5,
    TCP_FIN_WAIT_2 = 6,
    TCP_CLOSE_WAIT = 7,
    TCP_LAST_ACK = 9,
    TCP_CLOSED = 12,
};

enum {
    TCP_FLAG_FIN = 0x01,
    TCP_FLAG_SYN = 0x02,
    TCP_FLAG_RST = 0x04,
    TCP_FLAG_PSH = 0x08,
    TCP_FLAG_ACK = 0x10,
};

enum {
    TCP_BUF_SIZE = 4096,
    TCP_PROTO = 6,
    TCP_SIGNATURE = 0x538F25A3,
};

// Retransmission states.
enum { RETX_NONE = 0, RETX_SOON = 1, RETX_RUNNING = 2 };

// Send schedules. Both put the same segments on the wire; they differ only
// in when segments leave. Classic keeps the original timings (every arrival
// pushes the retransmission time out, answers go through the send-soon
// delay); fast sends as soon as the window allows, repairs a loss on
// duplicate acknowledgements and keeps idle connections quiet.
enum { TCP_SCHEDULE_CLASSIC = 0, TCP_SCHEDULE_FAST = 1 };

// Wait status codes.
enum { SOCK_OK = 0, SOCK_DIED = 1, SOCK_NOT_ESTABLISHED = 2, SOCK_DEADLINE = -1 };

typedef struct TcpConnection {
    struct TcpConnection *next;
    uint16_t protocol; // 6 alive, 0 dead
    const char *message;
    uint32_t user_deadline;
    uint32_t peer_addr; // host order
    uint16_t peer_port;
    uint32_t local_addr; // host order
    uint16_t local_port;
    int32_t rx_len;
    uint16_t buf_size;
    uint8_t rx_buf[TCP_BUF_SIZE];
    uint32_t signature;
    uint16_t state;
    uint32_t ack_num;
    uint32_t seq_num;
    uint32_t conn_deadline;
    uint8_t outstanding;
    uint8_t sent_now;
    uint16_t send_flags;
    uint16_t peer_window;
    int32_t tx_len;
    int32_t in_flight;
    uint8_t cwnd;
    uint8_t cwnd_count;
    uint32_t srtt8;
    uint32_t rttvar4;
    uint32_t rtt_start;
    uint16_t rto;
    uint8_t retx_state;
    uint8_t tos;
    uint32_t flight_expiry;
    uint32_t next_tx;
    uint16_t mss;
    uint32_t idle_deadline;
    uint8_t tx_buf[TCP_BUF_SIZE];
    // Bookkeeping of the fast schedule only.
    uint32_t rto_at;      // retransmission deadline; 0 = timer not running
    uint32_t rtt_seq;     // sequence number whose acknowledgement ends the sample
    uint32_t snd_max;     // one past the highest sequence number sent
    uint32_t recover;     // loss recovery lasts until this is acknowledged
    uint32_t last_tx;     // when the last segment left (keep-alive)
    uint16_t adv_window;  // window announced in the last segment sent
    uint8_t dup_acks;     // duplicate acknowledgements in a row
    uint8_t dup_expected; // of them still due from the flight of the last repair
    uint8_t in_recovery;
} TcpConnection;

// Process-wide engine state, exported by name.
extern uint16_t _mss;
extern uint32_t my_ip_addr;
extern uint64_t start_time; // ms origin of the engine clock
extern uint16_t sock_inactive;
extern uint16_t debug_on;
extern TcpConnection *conn_list;
extern int tcp_initialized;
extern uint16_t ip_ident;
extern uint32_t timer_next;
extern int tick_busy;
extern uint32_t reset_next;
// TCP_SCHEDULE_FAST (the default) or TCP_SCHEDULE_CLASSIC; taken from the
// transport_schedule setting by tcpou_init.
extern uint8_t tcp_schedule;
// Milliseconds of silence after which an established connection sends a
// keep-alive (a bare acknowledgement) under the fast schedule, so that the
// NAT mapping of the punched path stays open.
enum { TCP_KEEPALIVE_MS = 15000 };
// Received datagrams dropped because their lengths do not hold together.
extern unsigned long tcp_rx_malformed;
// Resets dropped because their numbers show no knowledge of the connection
// they matched (left over from an earlier connection on the same ports).
extern unsigned long tcp_rx_stale_reset;
// Where the search for a free local port starts, per range (0: the range
// for port 0, 1: the range for 0xFFFF); 0 = the start of the range.
extern uint16_t tcp_port_next[2];

// Engine clock (ms since tcp_init, wrapping 32-bit).
uint32_t get_time(void);
uint32_t set_timeout(uint32_t ms);
int chk_timeout(uint32_t when);

// Core and output.
int tcp_init(int udp_fd, uint32_t local_addr);
void tcp_send_soon(TcpConnection *c);
void tcp_send(TcpConnection *c);
void tcp_send_reset(const uint8_t *pkt, int len);
void tcp_arrival(TcpConnection *c);
// Fast schedule: an acknowledgement number arrived (round-trip sample,
// retransmission timer); d is its distance from seq_num before it was taken.
void tcp_ack_arrived(TcpConnection *c, uint32_t ack, int32_t d);
// Fast schedule: 1 while the connection waits for an acknowledgement of
// data, SYN or FIN (the retransmission timer must run).
int tcp_awaits_ack(const TcpConnection *c);
// Fast schedule: retransmission time-out from now.
uint32_t tcp_rto_deadline(const TcpConnection *c);

// Connection life cycle, input and timers.
int tcp_open(TcpConnection *c, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port,
             void *handler);
int tcp_listen(TcpConnection *c, uint16_t local_port, uint32_t peer_addr, uint16_t peer_port,
               void *handler, uint16_t timeout_ms);
uint16_t tcp_pick_port(uint16_t port);
void tcp_close(TcpConnection *c);
void tcp_abort(TcpConnection *c);
void tcp_unthread(TcpConnection *c);
// tcp_shutdown is declared in tcpou.h.
int tcp_shutdown(void);
// pkt holds len bytes that have passed the wire checks (see wire.h).
void tcp_input(const uint8_t *pkt, int len);
int tcp_tick(TcpConnection *c);
void tcp_timers(void);
// Milliseconds until a tick may find timer work (0xFFFFFFFF: none).
uint32_t tcp_poll_delay(void);
// Blocks on the UDP socket until a datagram arrives, the next engine
// deadline or the given deadline (engine clock; 0 = none) comes.
void tcp_idle(uint32_t deadline);

// Data calls and waits.
int tcp_established(const TcpConnection *c);
int sock_established(const TcpConnection *c);
int sock_dataready(const TcpConnection *c);
int sock_getpeername(const TcpConnection *c, uint32_t *addr, uint16_t *port);
int tcp_read(TcpConnection *c, uint8_t *buf, int max);
int tcp_write(TcpConnection *c, const uint8_t *data, int len);
int sock_fastread(TcpConnection *c, uint8_t *buf, int max);
int sock_read(TcpConnection *c, uint8_t *buf, int len);
int sock_fastwrite(TcpConnection *c, const uint8_t *data, int len);
int sock_write(TcpConnection *c, const uint8_t *data, int len, int timeout_ms);
void sock_flush(TcpConnection *c);
void sock_flushnext(TcpConnection *c);
int sock_close(TcpConnection *c);
void sock_abort(TcpConnection *c);
int sock_yield(TcpConnection *c);
int sock_wait_established(TcpConnection *c, int timeout_ms, int *status);
int sock_wait_input(TcpConnection *c, int timeout_ms, int *status);
int sock_wait_closed(TcpConnection *c, int timeout_ms, int *status);
int sock_wait_write(TcpConnection *c, int timeout_ms, int *status);

#ifdef __cplusplus
}
#endif
