// Arbitrary bytes as the viewer into the tunnel's header reading and frame
// handling, in both modes, with a local server that answers every
// connection with fuzzer-chosen bytes.
//
// The local servers' answer is also run through the HTTP framing parser on
// its own, whole and a byte at a time: both must find the same end.
//
// Input: byte 0 selects the mode (low bit) and, for the framing parser, an
// answer to HEAD (bit 1); bytes 1-2 (little-endian) give
// the length of the local servers' answer, which follows; the rest is the
// viewer's byte stream, queued whole before the tunnel starts and followed
// by end of stream, so every wait ends at once.
#include "common/diag.h"
#include "common/globals.h"
#include "tunnel/http_framing.h"
#include "tunnel/stream_tunnel.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int listen_any(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0)
        __builtin_trap();
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

struct Setup {
    int listener = -1;
    Setup() {
        kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        int port = 0;
        listener = listen_any(&port);
        kiv_globals_reset();
        ipcamHttpPort = port;
        ipcamRtspPort = port;
        kivTunnelTiming.payloadWaitMs = 0;
        kivTunnelTiming.responseIdleMs = 50;
        kivTunnelTiming.connectTimeoutSec = 1;
        kivTunnelTiming.rtspWaitMs = 0;
        kivTunnelTiming.headerWaitMs = 0;
        kivTunnelTiming.idlePauseMs = 0;
        kivTunnelTiming.rtspResponsePauseMs = 0;
        kivTunnelTiming.audioPauseMs = 0;
        kivTunnelTiming.audioFailPauseMs = 0;
    }
};

// Answers each connection with `answer`, then ends its sending side and
// drains whatever the tunnel writes until told to stop.
void serve(int listener, const std::vector<uint8_t> &answer, const std::atomic<bool> &stop) {
    std::vector<int> conns;
    char sink[4096];
    while (!stop) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 5) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (!answer.empty())
                    send(c, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                shutdown(c, SHUT_WR);
                conns.push_back(c);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents)
                recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT);
    }
    for (int c : conns)
        close(c);
}

// The end the parser finds in the whole answer, fed `step` bytes at a time:
// -2 not complete, -1 no framing, else the end.
long long framing_end(const std::vector<uint8_t> &answer, bool head, size_t step) {
    HttpFraming f;
    http_framing_init(&f, head);
    const char *p = reinterpret_cast<const char *>(answer.data());
    const long long size = static_cast<long long>(answer.size());
    for (long long n = 0;;) {
        n = std::min(size, n + static_cast<long long>(step));
        int r = http_framing_feed(&f, p, n);
        if (r == 1) {
            if (f.end < 0 || f.end > n)
                __builtin_trap();
            return f.end;
        }
        if (r < 0)
            return -1;
        if (n == size)
            return -2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 3 || size > 60000)
        return 0;
    const int mode = data[0] & 1;
    size_t answerLen = data[1] | (static_cast<size_t>(data[2]) << 8);
    if (answerLen > size - 3)
        answerLen = size - 3;
    std::vector<uint8_t> answer(data + 3, data + 3 + answerLen);
    const bool head = (data[0] & 2) != 0;
    if (framing_end(answer, head, answer.size() + 1) != framing_end(answer, head, 1))
        __builtin_trap();
    const uint8_t *viewerBytes = data + 3 + answerLen;
    const size_t viewerLen = size - 3 - answerLen;

    const int before = dup(0); // lowest free descriptor before this run
    close(before);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        __builtin_trap();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    timeval tv{0, 200000}; // a stuck send ends the tunnel instead of the run
    setsockopt(sv[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (viewerLen &&
        send(sv[0], viewerBytes, viewerLen, MSG_NOSIGNAL) != static_cast<ssize_t>(viewerLen))
        __builtin_trap();
    shutdown(sv[0], SHUT_WR);

    std::atomic<bool> stop{false};
    std::thread server(serve, setup.listener, std::cref(answer), std::cref(stop));
    if (mode == 0)
        do_nettypeD(sv[1], -1, 0);
    else
        do_nettypeD(-1, sv[1], 1);
    stop = true;
    server.join();
    close(sv[0]);
    close(sv[1]);

    // Every local connection the tunnel opened must be closed again.
    int probe = dup(0);
    close(probe);
    if (probe != before)
        __builtin_trap();
    return 0;
}
