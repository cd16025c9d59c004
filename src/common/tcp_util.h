// Kernel TCP socket utilities used by all session code: send all, receive
// exactly, connect with a time-out, readiness and error tests, socket
// time-outs, and reading one text line.
//
// They keep no state and block the caller; the time limits they take are
// the only bound. Waits use poll(), so any descriptor value works. Sends
// never raise SIGPIPE: a vanished peer is a send error like any other.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends all len bytes. Returns len; -1 when len <= 0 or buf is null; the
// negative result of the failed send otherwise (with a diagnostic).
int ZEP_tcp_send(int sockfd, const void *buf, int len);

// Receives exactly len bytes, no time limit of its own (only the socket's
// SO_RCVTIMEO bounds a wait). Returns 1 (not the count) when all arrived;
// 0 when the peer closed first; negative on a receive error (diagnostic);
// -1 when len <= 0 or buf is null (*recv_len untouched). *recv_len holds
// the bytes stored by this call on every other outcome.
int ZEP_tcp_recv(int sockfd, void *buf, int len, int *recv_len);

// Receives exactly len bytes within ONE budget of sec seconds plus msec
// milliseconds for the whole call (0 and 0 takes only what is queued).
// Returns len when all arrived; 0 when the budget ran out or the peer
// closed first; -1 when a readiness wait fails; negative on a receive
// error (diagnostic); -1 when len <= 0, buf is null or msec > 999
// (*recv_len untouched). *recv_len holds the bytes stored by this call.
int ZEP_tcp_recv_timeout(int sockfd, void *buf, int len, int sec, int msec, int *recv_len);

// Receives what is queued, up to len bytes, waiting up to wait_ms for the
// first byte. Returns the count (> 0); 0 when the peer closed or nothing
// came in time; -1 when the wait fails; negative on a receive error
// (diagnostic as ZEP_tcp_recv_timeout); -1 when len <= 0 or buf is null.
int ZEP_tcp_recv_some(int sockfd, void *buf, int len, int wait_ms);

// Sends head then body (either may be empty) with as few system calls as
// the kernel allows. Returns head_len + body_len when all went out; the
// negative result of the failed send otherwise (diagnostic as
// ZEP_tcp_send); -1 for negative lengths or a null pointer with a non-zero
// length. *sent holds the bytes that went out, so a caller can tell a
// failure inside head from one inside body.
int ZEP_tcp_sendv(int sockfd, const void *head, int head_len, const void *body, int body_len,
                  int *sent);

// Sends every byte of iov[0..iovcnt) in order, as ZEP_tcp_sendv does for
// two parts. *sent holds the bytes that went out.
int ZEP_tcp_sendiov(int sockfd, const struct iovec *iov, int iovcnt, long long *sent);

// Reads one line: stores bytes until a line feed has been stored or
// maxsize - 1 bytes have been stored, waiting up to sec seconds for EACH
// byte (0: only bytes already queued). NUL-terminates. Returns the number
// of bytes stored (line feed included); 0 when nothing could be read
// (time-out or peer closed before the first byte); -1 when a read failed.
// A carriage return is an ordinary byte. Never consumes past the line.
int readline(int sockfd, char *buf, int maxsize, int sec);

// readline with the per-byte wait in milliseconds: first_ms for the first
// byte, next_ms for every further byte.
int readline_wait(int sockfd, char *buf, int maxsize, int first_ms, int next_ms);

// readline with one budget of *budget_ms for the whole line instead of a
// wait per byte; the time left is written back, so successive calls can
// share one budget. A line cut short by the budget is returned as it
// stands (no line feed at its end). -1 also for a null or negative budget.
int readline_budget(int sockfd, char *buf, int maxsize, int *budget_ms);

// Connects to addr (network byte order, as inet_aton leaves it) and port
// (host byte order) within timeout_sec seconds. sockfd 0 creates a new TCP
// socket; a negative sockfd is refused. Returns the connected descriptor;
// 0 when the connect time-out expired; -1 on any other failure. A socket
// created here is closed on failure; a passed one is never closed, and its
// file status flags are restored on every exit.
int ZEP_tcp_connect_nonblock(int sockfd, in_addr_t addr, unsigned short port, int timeout_sec);

// Zero-wait readability test: 1 readable (data, end of stream or a pending
// error), 0 not readable, -1 when the test fails.
int sockDataAvailable(int sockfd);

// Sets SO_RCVTIMEO and SO_SNDTIMEO (whole seconds); reports failures with
// perror-style lines and carries on.
void setSockTimeout(int sockfd, int rcv_sec, int snd_sec);

// 0 when the socket has no pending error; -1 when it has one (which this
// clears) or the query fails.
int checkSocketStatus(int sockfd);

#ifdef __cplusplus
}
#endif
