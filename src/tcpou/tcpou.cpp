// Socket-like interface over the engine: the 16-entry socket table, the
// exit hook and the signal handler.
#include "tcpou/tcpou.h"

#include "common/diag.h"
#include "common/globals.h"
#include "common/settings.h"
#include "crypto/payload_cipher.h"
#include "tcpou/clock.h"
#include "tcpou/engine.h"
#include "tcpou/guard.h"
#include "tcpou/link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
// Offers engine connections as socket-like handles from a fixed table. After tcpou_init,
// tcpou_open claims an entry and allocates its connection record; the caller then either binds,
// listens and accepts or connects, exchanges data with read, write and poll, and ends with
// tcpou_close, which frees the record. Calls that work on the engine hold an EngineSection. The
// signal handler shuts down on the spot only while tcpou_engine_depth is 0, and otherwise leaves
// its request in tcpou_stop_requested.
TcpouSocket tcpou_sockets[TCPOU_MAX_SOCKETS];
int tcpou_udp_fd = -1;
}

// Shared with the signal handler, hence volatile sig_atomic_t: a signal cannot catch a half-done
// read or write.
volatile sig_atomic_t tcpou_engine_depth = 0;
volatile sig_atomic_t tcpou_stop_requested = 0;
int tcpou_wake_fd = -1;

namespace {

int g_wake_write = -1;
bool g_hooks_installed = false;

void tcpou_signal_handler(int) {
    tcpou_stop_requested = 1;
    if (tcpou_engine_depth == 0)
        tcpou_stop_now(); // no engine work is interrupted: safe right here
    // A full pipe makes the non-blocking write fail, which does no harm because unread bytes are
    // already there to wake the reader. errno is restored since the interrupted code may be about
    // to test it.
    if (g_wake_write >= 0) {
        int saved = errno;
        char b = 1;
        ssize_t w = write(g_wake_write, &b, 1); // wakes a blocked wait
        (void)w;
        errno = saved;
    }
}

// At a normal exit stdio is still usable; keep the line after anything
// the process printed before it.
void exit_hook() {
    // tcpou_cleanup writes straight to the descriptor, past the stdio buffer, so the buffer has to
    // be emptied first.
    fflush(stdout);
    tcpou_cleanup();
}

void install_hooks() {
    // A second tcpou_init must not register the exit hook again or replace the pipe.
    if (g_hooks_installed)
        return;
    int fds[2];
    // If no pipe can be made both ends stay -1, and the handler then skips the wake-up.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        tcpou_wake_fd = fds[0];
        g_wake_write = fds[1];
    }
    atexit(exit_hook);
    struct sigaction sa {};
    sa.sa_handler = tcpou_signal_handler;
    sigemptyset(&sa.sa_mask);
    // Each of the two signals is held back while the handler runs for the other, so the handler is
    // never nested.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGQUIT);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    g_hooks_installed = true;
}

bool usable(const TcpouSocket *s) {
    return s && s->conn;
}

// The first free entry, marked in use; null when all 16 are handed out.
TcpouSocket *tcpou_alloc() {
    for (auto &e : tcpou_sockets) {
        if (!e.in_use) {
            e.in_use = 1;
            return &e;
        }
    }
    return nullptr;
}

} // namespace

// Also runs inside the signal handler, where stdio is not allowed, so the line goes out through
// write. The size leaves off the closing null byte.
void tcpou_cleanup() {
    static const char line[] = "shutting down...\n";
    ssize_t w = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)w;
    tcp_shutdown();
}

// Does not return. Both signals are blocked first so that a second one cannot interrupt the
// shutdown, and _exit skips the atexit hooks, which would run tcpou_cleanup again.
void tcpou_stop_now() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    tcpou_stop_requested = 0; // the shutdown's own engine calls must not re-enter here
    tcpou_cleanup();
    _exit(0);
}

extern "C" int tcpou_init(int udp_fd, const struct sockaddr_in *local) {
    EngineSection section;
    memset(tcpou_sockets, 0, sizeof tcpou_sockets);
    if (udp_fd < 0) {
        udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_fd < 0)
            return -1;
    }
    // Only the exact word "classic" selects the classic schedule; a missing setting or any other
    // text gives the fast one.
    const char *schedule = kiv_setting("transport_schedule");
    tcp_schedule =
        schedule && strcmp(schedule, "classic") == 0 ? TCP_SCHEDULE_CLASSIC : TCP_SCHEDULE_FAST;
    tcp_init(udp_fd, local ? ntohl(local->sin_addr.s_addr) : 0);
    // Set only once a descriptor exists, because tcpou_poll takes a negative value to mean the
    // transport was not started.
    tcpou_udp_fd = udp_fd;
    install_hooks();
    return 0;
}

extern "C" int tcpou_shutdown(void) {
    tcp_shutdown();
    return 0;
}

extern "C" TcpouSocket *tcpou_open(const struct sockaddr_in *peer) {
    EngineSection section;
    TcpouSocket *s = tcpou_alloc();
    if (!s)
        return nullptr;
    // Zeroed storage matters: an rto of 0, for example, stands for a connection with no round-trip
    // sample yet.
    s->conn = static_cast<TcpConnection *>(calloc(1, sizeof(TcpConnection)));
    if (!s->conn) {
        // Without this the entry would stay marked in use with no connection, lost to later opens.
        s->in_use = 0;
        return nullptr;
    }
    if (peer) {
        _eth_bind(peer->sin_addr.s_addr, peer->sin_port);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer->sin_addr, dotted, sizeof dotted);
        kiv_diag("<%s:%d>tunneling %s:%d\n", "tcpou_open", 160, dotted, ntohs(peer->sin_port));
    } else {
        kiv_diag("<%s:%d>tunneling address unknown\n", "tcpou_open", 162);
    }
    return s;
}

extern "C" int tcpou_bind(TcpouSocket *s, const struct sockaddr_in *local) {
    if (!s || !local)
        return -1;
    s->local = *local;
    // Kept in host order because tcpou_listen hands this port to the engine unchanged. Nothing is
    // sent or reserved here.
    s->local.sin_port = ntohs(local->sin_port);
    s->local.sin_addr.s_addr = ntohl(local->sin_addr.s_addr);
    return 0;
}

extern "C" int tcpou_listen(TcpouSocket *s, int backlog) {
    (void)backlog;
    if (!usable(s))
        return -1;
    EngineSection section;
    // No time-out, or one that fits the engine's 16-bit listen limit.
    int t = s->open_timeout <= 0 ? 0 : std::min(s->open_timeout, 0xFFFF);
    tcp_listen(s->conn, s->local.sin_port, 0, 0, nullptr, static_cast<uint16_t>(t));
    return 0;
}

extern "C" int tcpou_accept(TcpouSocket *s, struct sockaddr_in *addr, socklen_t *len) {
    if (!usable(s))
        return -1;
    EngineSection section;
    if (sock_wait_established(s->conn, s->open_timeout, nullptr) == SOCK_DEADLINE)
        return -1;
    uint32_t a = 0;
    uint16_t p = 0;
    sock_getpeername(s->conn, &a, &p);
    if (addr) {
        addr->sin_addr.s_addr = a;
        addr->sin_port = p;
    }
    if (len)
        *len = sizeof(struct sockaddr_in);
    return 0;
}

extern "C" int tcpou_connect(TcpouSocket *s, const struct sockaddr_in *peer, socklen_t len) {
    (void)len;
    if (!usable(s) || !peer)
        return -1;
    EngineSection section;
    // The engine takes address and port in host order, the reverse of what sockaddr_in holds.
    tcp_open(s->conn, 0, ntohl(peer->sin_addr.s_addr), ntohs(peer->sin_port), nullptr);
    kiv_diag("<%s:%d>after tcp_open\n", "tcpou_connect", 226);
    return sock_wait_established(s->conn, s->open_timeout, nullptr) == SOCK_OK ? 0 : -1;
}

// The viewer's traffic as the session sees it, for the session's end line.
static uint64_t bytes_read, bytes_written;

extern "C" int tcpou_read(TcpouSocket *s, void *buf, int size) {
    if (!usable(s) || !buf || size < 0)
        return -1;
    EngineSection section;
    int status = sock_wait_input(s->conn, s->read_timeout, nullptr);
    if (status == SOCK_OK || status == SOCK_NOT_ESTABLISHED) {
        int n = sock_fastread(s->conn, static_cast<uint8_t *>(buf), size);
        // Nothing left after the peer's close is the end of stream, not a
        // frame that failed to decrypt.
        if (enc && n > 0) {
            char *out = static_cast<char *>(buf);
            n = kiv_decrypt(&out, size, static_cast<const char *>(buf), n);
            if (n <= 0) {
                kiv_diag("<%s:%d>In tcpou_read(), kiv_decrypt() failed! (errno = %d)\n",
                         "tcpou_read", 247, n);
                return -1;
            }
        }
        if (n > 0)
            bytes_read += static_cast<uint64_t>(n);
        return n;
    }
    kiv_diag("<%s:%d>status=%d\n", "tcpou_read", 254, status);
    return status == SOCK_DIED ? 0 : -1;
}

extern "C" int tcpou_write(TcpouSocket *s, const void *data, int len) {
    if (!usable(s) || (!data && len > 0))
        return -1;
    EngineSection section;
    int status = sock_wait_write(s->conn, s->write_timeout, nullptr);
    if (status != SOCK_OK)
        return status == SOCK_DEADLINE ? -1 : 0;
    int n = sock_write(s->conn, static_cast<const uint8_t *>(data), len, s->write_timeout);
    if (n > 0)
        bytes_written += static_cast<uint64_t>(n);
    return n;
}

extern "C" void tcpou_bytes(uint64_t *in, uint64_t *out) {
    if (in)
        *in = bytes_read;
    if (out)
        *out = bytes_written;
}

extern "C" int tcpou_close(TcpouSocket *s) {
    if (!s)
        return 0;
    EngineSection section;
    if (TcpConnection *c = s->conn) {
        sock_close(c);
        sock_wait_closed(c, 1, nullptr);
        // The wait above may end with the connection still on conn_list. The loop stops right
        // after unlinking, so it does not go on from a removed node.
        for (TcpConnection *p = conn_list; p; p = p->next) {
            if (p == c) { // never leave freed storage listed
                tcp_unthread(c);
                break;
            }
        }
        free(c);
        s->conn = nullptr;
    }
    s->in_use = 0;
    return 0;
}

extern "C" int tcpou_ioctl(TcpouSocket *s, int option, const int *value) {
    if (!s || !value)
        return -1;
    // Values take effect when a later call reads them, but tcpou_listen passes open_timeout to the
    // engine, so that one must be set before listening.
    switch (option) {
    case TCPOU_OPT_READ_TIMEOUT:
        s->read_timeout = *value;
        return 0;
    case TCPOU_OPT_OPEN_TIMEOUT:
        s->open_timeout = *value;
        return 0;
    case TCPOU_OPT_WRITE_TIMEOUT:
        s->write_timeout = *value;
        return 0;
    default:
        return -1;
    }
}

// Each pass ticks every usable connection and counts the ready items. If there are none and time
// remains, it waits in tcp_idle and starts over, so all sockets advance while one caller waits.
extern "C" int tcpou_poll(TcpouPollItem *items, int count, int timeout_ms) {
    if (!items || tcpou_udp_fd < 0)
        return -1;
    if (count <= 0)
        return 0;
    EngineSection section;
    for (int i = 0; i < count; ++i)
        items[i].revents = 0;
    uint64_t deadline_us =
        timeout_ms > 0 ? tcpou_clock.now_us() + static_cast<uint64_t>(timeout_ms) * 1000u : 0;
    for (;;) {
        tcpou_safe_point();
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            TcpouSocket *s = items[i].sock;
            if (!usable(s)) { // a closed socket reads as ended
                items[i].revents |= TCPOU_POLLIN;
                ++ready;
                continue;
            }
            tcp_tick(s->conn);
            if (sock_dataready(s->conn) || !sock_established(s->conn)) {
                items[i].revents |= TCPOU_POLLIN;
                ++ready;
            }
        }
        if (ready > 0 || timeout_ms == 0)
            return ready;
        uint32_t limit = 0;
        if (timeout_ms > 0) {
            uint64_t now = tcpou_clock.now_us();
            if (now >= deadline_us)
                return 0;
            // Wake at the poll's own deadline, in engine-clock terms.
            limit = get_time() + static_cast<uint32_t>((deadline_us - now + 999) / 1000);
            // A limit of 0 stands for no limit, so a deadline that wraps to 0 is moved to 1.
            if (limit == 0)
                limit = 1;
        }
        // A later item's tick may have taken in what an earlier one waits
        // for: pass again at once instead of blocking.
        bool changed = false;
        for (int i = 0; i < count && !changed; ++i) {
            // Needs no null check: an unusable item counts as ready in the pass above, so the
            // function has already returned.
            TcpConnection *c = items[i].sock->conn;
            changed = sock_dataready(c) || !sock_established(c);
        }
        if (!changed)
            tcp_idle(limit);
    }
}
