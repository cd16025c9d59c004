// Socket-like interface of the TCP-over-UDP transport.
//
// Each TcpouSocket owns one engine connection; all sockets share one UDP
// socket and therefore one peer. The calls drive the engine themselves
// (nothing runs in the background), so a caller that stops calling stops
// the transport. Single-threaded: one session process, one flow of control.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct TcpConnection;

enum {
    TCPOU_MAX_SOCKETS = 16,
    TCPOU_OPT_READ_TIMEOUT = 1,  // tcpou_read
    TCPOU_OPT_OPEN_TIMEOUT = 2,  // tcpou_accept, tcpou_connect, listen time-out
    TCPOU_OPT_WRITE_TIMEOUT = 3, // tcpou_write
    TCPOU_POLLIN = 0x0001,       // revents bit of a ready socket
};

// One entry of tcpou_sockets. Time-outs are in ms; 0 or less means none.
typedef struct TcpouSocket {
    struct TcpConnection *conn; // engine record, allocated by tcpou_open
    int in_use;                 // set while the entry is handed out
    int read_timeout;           // option 1
    int open_timeout;           // option 2
    int write_timeout;          // option 3
    struct sockaddr_in local;   // from tcpou_bind, port and address in host order
} TcpouSocket;

// Laid out like struct pollfd.
typedef struct TcpouPollItem {
    TcpouSocket *sock;
    short events;  // callers set 1; not looked at
    short revents; // TCPOU_POLLIN when ready
} TcpouPollItem;

extern TcpouSocket tcpou_sockets[TCPOU_MAX_SOCKETS];
extern int tcpou_udp_fd; // -1 until tcpou_init succeeds

// Starts the transport on a UDP socket (a negative descriptor: one is
// created). local gives the engine's IPv4 address. Installs the exit hook
// and the SIGINT/SIGQUIT handler. 0, or -1 when no socket could be created.
int tcpou_init(int udp_fd, const struct sockaddr_in *local);
// Aborts every connection (each peer gets a reset) and stops the engine. 0.
int tcpou_shutdown(void);

// A free entry with a fresh connection record, or null. A peer address
// binds the UDP link to it (every later datagram goes there); null keeps
// the peer the link has.
TcpouSocket *tcpou_open(const struct sockaddr_in *peer);
int tcpou_bind(TcpouSocket *s, const struct sockaddr_in *local); // 0; only the port is used
int tcpou_listen(TcpouSocket *s, int backlog);                   // 0; accepts exactly one peer
// Waits for the handshake (open_timeout). 0 with the peer's address and
// port (network order) in *addr and 16 in *len; -1 on time-out or refusal.
// The same socket then carries the connection.
int tcpou_accept(TcpouSocket *s, struct sockaddr_in *addr, socklen_t *len);
// Active open to peer (open_timeout). 0, or -1.
int tcpou_connect(TcpouSocket *s, const struct sockaddr_in *peer, socklen_t len);
// Bytes read (decrypted in place when enc is set); 0 at end of stream or
// when the connection died; -1 on time-out (the connection is then closed)
// or when decryption fails.
int tcpou_read(TcpouSocket *s, void *buf, int size);
// Bytes queued (fewer when the connection ended or the deadline passed
// meanwhile); 0 when the connection is gone; -1 when the deadline passed
// before any room appeared.
int tcpou_write(TcpouSocket *s, const void *data, int len);
// Bytes that tcpou_read handed out and tcpou_write queued so far, over
// every connection of the process (after decryption, before encryption).
void tcpou_bytes(uint64_t *in, uint64_t *out);
// Sends the FIN and gives the entry back; a connection that cannot finish
// its close at once is reset. 0.
int tcpou_close(TcpouSocket *s);
// Option 1, 2 or 3 sets a time-out from *value (ms): 0; other options -1.
int tcpou_ioctl(TcpouSocket *s, int option, const int *value);
// Ready = data waiting or no longer established. Returns the number of
// ready items, 0 on time-out (0: one pass; negative: no limit), or -1 when
// items is null or the transport is not initialised.
int tcpou_poll(TcpouPollItem *items, int count, int timeout_ms);

// Aborts every engine connection and stops the engine (session code calls
// it after closing its sockets). 0.
int tcp_shutdown(void);

#ifdef __cplusplus
}
#endif
