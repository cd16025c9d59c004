#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivtest {

bool have_net_admin() {
    return geteuid() == 0;
}

int udp_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then puts the chosen port into a.
    sockaddr_in a = ipv4("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (addr)
        *addr = a;
    return fd;
}

sockaddr_in ipv4(const char *addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

namespace {

// Depends only on position and seed, so a stream can be written and checked in pieces of different
// sizes: byte 1000 is the same whether it starts a piece or lies inside one.
uint8_t pattern_byte(uint64_t i, uint32_t seed) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint8_t>(x >> 56);
}

} // namespace

void fill_pattern(uint8_t *buf, size_t len, uint64_t offset, uint32_t seed) {
    for (size_t i = 0; i < len; i++)
        buf[i] = pattern_byte(offset + i, seed);
}

long check_pattern(const uint8_t *buf, size_t len, uint64_t offset, uint32_t seed) {
    for (size_t i = 0; i < len; i++)
        if (buf[i] != pattern_byte(offset + i, seed))
            return static_cast<long>(i);
    return -1;
}

Signal::Signal() {
    if (pipe2(fd, O_CLOEXEC) != 0)
        fd[0] = fd[1] = -1;
}

Signal::~Signal() {
    for (int f : fd)
        if (f >= 0)
            close(f);
}

void Signal::post() {
    char c = 1;
    if (write(fd[1], &c, 1) != 1)
        ADD_FAILURE() << "signal pipe write";
}

// Takes one byte per call, so a post made before the wait is not lost. This process holds the
// write end too, so the other's death shows only as a time-out.
bool Signal::wait(int timeout_ms) {
    pollfd p = {fd[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    char c;
    return read(fd[0], &c, 1) == 1;
}

} // namespace kivtest
