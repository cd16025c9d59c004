// Sockets, fake local servers and a viewer's view of frames for the tunnel
// tests. Everything listens on 127.0.0.1 with ephemeral ports.
#pragma once

#include "common/diag.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kivtest {

// Taken from the steady clock, so differences stay right when the system time is changed. The
// value has no meaning as a date.
inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Two connected stream sockets, both to be closed by the caller. If the call fails, the error is
// printed and both are -1.
inline std::pair<int, int> unix_pair() {
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        perror("socketpair");
    return {sv[0], sv[1]};
}

// Listening TCP socket on 127.0.0.1, ephemeral port.
inline int listen_loopback(int *port, int backlog = 16) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zeroing, so bind lets the system pick a free one; getsockname
    // below then reads back which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, backlog);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A port on 127.0.0.1 that refuses connections (bound, never listening).
struct ClosedPort {
    // Held open for the life of the object: while it is bound the port stays reserved, and since
    // it never listens, a connection attempt is refused.
    int fd = -1;
    int port = 0;
    ClosedPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~ClosedPort() { close(fd); }
};

// A connected TCP pair for tests that need real TCP behaviour: first the connecting end, then the
// accepted one. Both belong to the caller.
inline std::pair<int, int> tcp_pair() {
    int port = 0;
    int l = listen_loopback(&port, 1);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Works on a single thread because the system completes the connection from the listen queue,
    // before accept is called.
    connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int a = accept(l, nullptr, nullptr);
    close(l);
    // Turns off the delay that joins small writes, so short pieces go out as soon as they are
    // sent.
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {c, a};
}

// Repeats send until all is written, since one call may take only part. Returns false on an error,
// and true without sending when s is empty.
inline bool send_all(int fd, std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error return here; without it SIGPIPE would end
        // the test process.
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes or ms pass without a byte.
inline std::string read_until_quiet(int fd, int ms) {
    std::string out;
    char buf[65536];
    for (;;) {
        // The wait starts anew after each piece, so ms limits the silence and not the total time.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return out;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads exactly n bytes within ms; returns what arrived.
inline std::string read_n(int fd, size_t n, int ms) {
    std::string out;
    // A fixed deadline: the time left shrinks with each round, so a slow sender cannot stretch the
    // call beyond ms.
    long long end = now_ms() + ms;
    char buf[65536];
    while (out.size() < n) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        // Asks for no more than is still missing, so bytes after the first n stay queued for the
        // next read.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// True only when the full ms pass without an event. A closed peer makes the socket readable and so
// counts as not quiet, as does a poll error.
inline bool quiet_for(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

// Reads an HTTP-style request head (up to the empty line) and returns it.
inline std::string read_head(int fd, int ms) {
    std::string out;
    long long end = now_ms() + ms;
    while (out.find("\r\n\r\n") == std::string::npos) {
        long long left = end - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        // One byte at a time, so that nothing after the empty line is taken and a body stays on
        // the socket. On timeout or close the incomplete head is returned.
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            break;
        out.push_back(c);
    }
    return out;
}

// The count includes the entries . and .. and the descriptor opened for the listing itself, so
// only the difference between two calls is meaningful. It is 0 if the directory cannot be opened.
inline int count_open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Captures kiv_diag output in a temporary file for the life of the object.
struct DiagCapture {
    FILE *f = nullptr;
    DiagCapture() {
        f = tmpfile();
        int fd = fileno(f);
        // In append mode each write lands at the end of the file, whatever the current file
        // position is.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
        // A single global target: a second capture would take over the output, and its destructor
        // sets -1 without restoring the first.
        kiv_diag_fd = fd;
    }
    ~DiagCapture() {
        // Detached before the file is closed, so that later output does not go to a closed or
        // reused descriptor.
        kiv_diag_fd = -1;
        fclose(f);
    }
    // Reads the file from its start on every call. pread takes its own offset and leaves the
    // shared file position alone.
    std::string text() const {
        std::string out;
        char buf[4096];
        off_t off = 0;
        for (;;) {
            ssize_t n = pread(fileno(f), buf, sizeof buf, off);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }
    bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
    // Waits up to ms for s to appear.
    bool wait_for(std::string_view s, int ms) const {
        long long end = now_ms() + ms;
        // Checks at least once even when ms is 0, and once more after the deadline for text that
        // came during the last sleep.
        do {
            if (has(s))
                return true;
            sleep_ms(5);
        } while (now_ms() < end);
        return has(s);
    }
};

// A local server on 127.0.0.1 whose thread hands each accepted connection
// to handler, one after another, until the server is destroyed.
struct FakeServer {
    int listenFd = -1;
    int port = 0;
    // Atomic because the test's thread and the server's thread both use it; the same goes for
    // accepted.
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::function<void(int)> handler;
    std::thread th;

    explicit FakeServer(std::function<void(int)> h) : handler(std::move(h)) {
        // Listening starts before the thread does, so port is valid and clients can connect as
        // soon as the constructor returns.
        listenFd = listen_loopback(&port);
        th = std::thread([this] {
            while (!stop) {
                pollfd p{listenFd, POLLIN, 0};
                // The 20 ms limit lets the loop notice stop even when no client connects.
                if (poll(&p, 1, 20) <= 0)
                    continue;
                int c = accept(listenFd, nullptr, nullptr);
                if (c < 0)
                    continue;
                ++accepted;
                // Runs on the server's thread and receives the descriptor for good: nothing here
                // closes it. Further clients wait in the queue until it returns.
                handler(c);
            }
        });
    }
    ~FakeServer() {
        // The thread still polls listenFd, so it must have ended before the socket is closed. A
        // handler that does not return keeps the join waiting.
        stop = true;
        th.join();
        close(listenFd);
    }
};

} // namespace kivtest
