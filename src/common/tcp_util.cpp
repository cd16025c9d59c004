#include "common/tcp_util.h"

#include "common/clock.h"
#include "common/diag.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The numbers after 'tcp_util' identify each failure for operators and
// log filters that already know them; they stay fixed whatever the layout
// of this file.
namespace {

constexpr int kLineSend = 15;
constexpr int kLineRecv = 37;
constexpr int kLineRecvTimeout = 71;
constexpr int kLineSocket = 166;
constexpr int kLineConnect = 186;
constexpr int kLineConnectTimeout = 196;
constexpr int kLineConnectWait = 202;
constexpr int kLineConnectGetsockopt = 212;
constexpr int kLineConnectError = 219;
constexpr int kLineConnectNotReady = 226;

// A limit of ms from now; a negative one has already passed.
int64_t deadline_in(long long ms) {
    return kiv_deadline_after_ms(ms < 0 ? 0 : ms);
}

// Waits until fd reports one of events (error and hang-up count as ready,
// as a select() set would report them) or the deadline passes. 1 ready,
// 0 expired, -1 failed.
int wait_until(int fd, short events, int64_t deadline_us) {
    pollfd p{fd, events, 0};
    int r = kiv_wait(&p, 1, deadline_us);
    if (r <= 0)
        return r;
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

void report(const char *what, int line) {
    kiv_diag("%s: %s ('tcp_util':%d)\n", what, strerror(errno), line);
}

// A receive tried before any wait fails on a descriptor that is not open;
// that is the readiness wait failing, which callers see only by its result.
bool wait_would_fail() {
    return errno == EBADF;
}

} // namespace

extern "C" int ZEP_tcp_send(int sockfd, const void *buf, int len) {
    if (len <= 0 || buf == nullptr)
        return -1;
    const char *p = static_cast<const char *>(buf);
    int total = 0;
    while (total < len) {
        ssize_t n = send(sockfd, p + total, static_cast<size_t>(len - total), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            report("ZEP_tcp_send", kLineSend);
            return static_cast<int>(n);
        }
        total += static_cast<int>(n);
    }
    return total;
}

extern "C" int ZEP_tcp_recv(int sockfd, void *buf, int len, int *recv_len) {
    if (len <= 0 || buf == nullptr)
        return -1;
    char *p = static_cast<char *>(buf);
    int got = 0;
    *recv_len = 0;
    while (got < len) {
        ssize_t n = recv(sockfd, p + got, static_cast<size_t>(len - got), 0);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            report("ZEP_tcp_recv", kLineRecv);
            return static_cast<int>(n);
        }
        got += static_cast<int>(n);
        *recv_len = got;
    }
    return 1;
}

extern "C" int ZEP_tcp_recv_timeout(int sockfd, void *buf, int len, int sec, int msec,
                                    int *recv_len) {
    if (len <= 0 || buf == nullptr || msec > 999)
        return -1;
    char *p = static_cast<char *>(buf);
    int got = 0;
    *recv_len = 0;
    if (sec < 0 || msec < 0)
        return -1; // an invalid budget fails like the wait it describes
    const int64_t deadline = deadline_in(static_cast<long long>(sec) * 1000 + msec);
    while (got < len) {
        // Take what is queued first; wait only when nothing is. The outcome
        // is that of waiting first, with one system call fewer per chunk.
        ssize_t n = recv(sockfd, p + got, static_cast<size_t>(len - got), MSG_DONTWAIT);
        if (n < 0 && wait_would_fail())
            return -1;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = wait_until(sockfd, POLLIN, deadline);
            if (w <= 0)
                return w;
            n = recv(sockfd, p + got, static_cast<size_t>(len - got), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        }
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            report("ZEP_tcp_recv_timeout", kLineRecvTimeout);
            return static_cast<int>(n);
        }
        got += static_cast<int>(n);
        *recv_len = got;
    }
    return got;
}

extern "C" int ZEP_tcp_recv_some(int sockfd, void *buf, int len, int wait_ms) {
    if (len <= 0 || buf == nullptr)
        return -1;
    const int64_t deadline = deadline_in(wait_ms);
    for (;;) {
        ssize_t n = recv(sockfd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (wait_would_fail())
            return -1;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            report("ZEP_tcp_recv_timeout", kLineRecvTimeout);
            return static_cast<int>(n);
        }
        int w = wait_until(sockfd, POLLIN, deadline);
        if (w <= 0)
            return w;
    }
}

extern "C" int ZEP_tcp_sendiov(int sockfd, const struct iovec *iov, int iovcnt, long long *sent) {
    *sent = 0;
    if (iovcnt < 0 || (iovcnt > 0 && !iov))
        return -1;
    long long total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len && !iov[i].iov_base)
            return -1;
        total += static_cast<long long>(iov[i].iov_len);
    }
    if (total > INT_MAX)
        return -1;
    constexpr int kBatch = 64;
    iovec part[kBatch];
    long long done = 0;
    int first = 0;       // first iovec not yet fully sent
    size_t firstOff = 0; // bytes of it already sent
    while (done < total) {
        int cnt = 0;
        for (int i = first; i < iovcnt && cnt < kBatch; ++i) {
            size_t off = i == first ? firstOff : 0;
            if (iov[i].iov_len == off)
                continue;
            part[cnt].iov_base = static_cast<char *>(iov[i].iov_base) + off;
            part[cnt++].iov_len = iov[i].iov_len - off;
        }
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        ssize_t n = sendmsg(sockfd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            report("ZEP_tcp_send", kLineSend);
            return static_cast<int>(n);
        }
        done += n;
        *sent = done;
        size_t left = static_cast<size_t>(n);
        while (first < iovcnt && left >= iov[first].iov_len - firstOff) {
            left -= iov[first].iov_len - firstOff;
            ++first;
            firstOff = 0;
        }
        firstOff += left;
    }
    return static_cast<int>(total);
}

extern "C" int ZEP_tcp_sendv(int sockfd, const void *head, int head_len, const void *body,
                             int body_len, int *sent) {
    *sent = 0;
    if (head_len < 0 || body_len < 0 || (head_len && !head) || (body_len && !body))
        return -1;
    iovec iov[2] = {{const_cast<void *>(head), static_cast<size_t>(head_len)},
                    {const_cast<void *>(body), static_cast<size_t>(body_len)}};
    long long done = 0;
    int r = ZEP_tcp_sendiov(sockfd, iov, 2, &done);
    *sent = static_cast<int>(done);
    return r;
}

namespace {

// One line as readline stores it. deadline_for(stored) gives the moment the
// wait for the byte at index `stored` ends; it is asked when that wait begins.
template <class DeadlineFor>
int read_line(int sockfd, char *buf, int maxsize, DeadlineFor deadline_for) {
    if (buf == nullptr || maxsize <= 0)
        return -1;
    const int cap = maxsize - 1;
    int stored = 0;
    bool waiting = false; // a wait runs for the byte at index `stored`
    int64_t deadline = 0;
    while (stored < cap) {
        // Look at what is queued without taking it, then take exactly up to
        // the line end: one line costs a couple of system calls, and bytes
        // after the line stay queued as they would with byte-wise reads.
        ssize_t n =
            recv(sockfd, buf + stored, static_cast<size_t>(cap - stored), MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            const void *lf = memchr(buf + stored, '\n', static_cast<size_t>(n));
            size_t take =
                lf ? static_cast<size_t>(static_cast<const char *>(lf) - (buf + stored)) + 1
                   : static_cast<size_t>(n);
            ssize_t got = recv(sockfd, buf + stored, take, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                report("ZEP_tcp_recv_timeout", kLineRecvTimeout);
                return -1;
            }
            stored += static_cast<int>(got);
            waiting = false;
            if (lf && static_cast<size_t>(got) == take)
                break;
            continue;
        }
        if (n == 0)
            break; // peer closed
        if (errno == EINTR)
            continue;
        if (wait_would_fail())
            return -1;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            report("ZEP_tcp_recv_timeout", kLineRecvTimeout);
            return -1;
        }
        if (!waiting) {
            deadline = deadline_for(stored);
            waiting = true;
        }
        int w = wait_until(sockfd, POLLIN, deadline);
        if (w < 0)
            return -1;
        if (w == 0)
            break;
    }
    buf[stored] = '\0';
    return stored;
}

} // namespace

extern "C" int readline_wait(int sockfd, char *buf, int maxsize, int first_ms, int next_ms) {
    return read_line(sockfd, buf, maxsize, [&](int stored) {
        return deadline_in(stored == 0 ? first_ms : next_ms);
    });
}

extern "C" int readline_budget(int sockfd, char *buf, int maxsize, int *budget_ms) {
    if (budget_ms == nullptr || *budget_ms < 0)
        return -1;
    const int64_t deadline = deadline_in(*budget_ms);
    int r = read_line(sockfd, buf, maxsize, [&](int) { return deadline; });
    // Counted in the clock's whole milliseconds: a call within one costs
    // nothing, and a shared budget can never grow.
    int64_t left = deadline / 1000 - kiv_now_ms();
    *budget_ms = left > 0 ? static_cast<int>(left) : 0;
    return r;
}

extern "C" int readline(int sockfd, char *buf, int maxsize, int sec) {
    if (sec < 0 && maxsize > 1)
        return -1; // no byte's wait can be made, as in ZEP_tcp_recv_timeout
    int ms = sec > INT_MAX / 1000 ? INT_MAX : sec * 1000;
    return readline_wait(sockfd, buf, maxsize, ms, ms);
}

extern "C" int ZEP_tcp_connect_nonblock(int sockfd, in_addr_t addr, unsigned short port,
                                        int timeout_sec) {
    bool created = false;
    if (sockfd == 0) {
        sockfd = socket(AF_INET, SOCK_STREAM, 0);
        if (sockfd < 0) {
            kiv_diag("Error: open socket failed: ('tcp_util':%d)\n", kLineSocket);
            return -1;
        }
        created = true;
    } else if (sockfd < 0) {
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    memcpy(&sa.sin_addr, &addr, 4);

    const int saved_flags = fcntl(sockfd, F_GETFL);
    if (saved_flags >= 0)
        fcntl(sockfd, F_SETFL, saved_flags | O_NONBLOCK);
    auto restore = [&] {
        if (saved_flags >= 0)
            fcntl(sockfd, F_SETFL, saved_flags);
    };
    auto fail = [&](int result) {
        restore();
        if (created)
            close(sockfd);
        return result;
    };

    if (connect(sockfd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
        restore();
        return sockfd;
    }
    if (errno != EINPROGRESS) {
        kiv_diag("Error: connect failed! %s ('tcp_util':%d)\n", strerror(errno), kLineConnect);
        return fail(-1);
    }
    if (timeout_sec < 0) { // a wait with a negative time-out fails
        kiv_diag("Error: connect failed!  select() failed. ('tcp_util':%d)\n", kLineConnectWait);
        return fail(-1);
    }
    pollfd p{sockfd, POLLOUT, 0};
    const int w = kiv_wait(&p, 1, deadline_in(static_cast<long long>(timeout_sec) * 1000));
    if (w == 0) {
        kiv_diag("Error: connect failed!  TIMEOUT!! ('tcp_util':%d)\n", kLineConnectTimeout);
        return fail(0);
    }
    if (w < 0 || (p.revents & POLLNVAL)) {
        kiv_diag("Error: connect failed!  select() failed. ('tcp_util':%d)\n", kLineConnectWait);
        return fail(-1);
    }
    if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        kiv_diag("Error: connect failed! FD_ISSET() failed. ('tcp_util':%d)\n",
                 kLineConnectNotReady);
        return fail(-1);
    }
    int error = 0;
    socklen_t elen = sizeof error;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &elen) < 0) {
        kiv_diag("Error: connect failed! %s (getsockopt) ('tcp_util':%d)\n", strerror(errno),
                 kLineConnectGetsockopt);
        return fail(-1);
    }
    if (error != 0) {
        kiv_diag("Error: connect failed! ((error != 0) ('tcp_util':%d)\n", kLineConnectError);
        return fail(-1);
    }
    restore();
    return sockfd;
}

extern "C" int sockDataAvailable(int sockfd) {
    if (sockfd < 0)
        return -1;
    pollfd p{sockfd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (r > 0 && (p.revents & POLLNVAL)))
        return -1;
    return r > 0 ? 1 : 0;
}

extern "C" void setSockTimeout(int sockfd, int rcv_sec, int snd_sec) {
    timeval tv{};
    tv.tv_sec = rcv_sec;
    if (setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        kiv_diag("setsockopt SO_RCVTIMEO: %s\n", strerror(errno));
    tv.tv_sec = snd_sec;
    if (setsockopt(sockfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        kiv_diag("setsockopt SO_SNDTIMEO: %s\n", strerror(errno));
}

extern "C" int checkSocketStatus(int sockfd) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0)
        return -1;
    return 0;
}
