// Test helpers: loopback UDP sockets, deterministic data and parent/child
// handshakes (the children themselves: isolation/child.h).
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kivtest {

// 1 when the caller may create namespaces and interfaces.
bool have_net_admin();

// UDP socket bound to 127.0.0.1 on a free port; its address in *addr.
int udp_socket(sockaddr_in *addr);

sockaddr_in ipv4(const char *addr, uint16_t port);

// Deterministic test data: byte i of the stream of a seed.
void fill_pattern(uint8_t *buf, size_t len, uint64_t offset, uint32_t seed);
// Offset of the first byte that differs from the pattern, or -1.
long check_pattern(const uint8_t *buf, size_t len, uint64_t offset, uint32_t seed);

// Parent/child handshakes over a pipe: one byte each way.
struct Signal {
    int fd[2] = {-1, -1};
    Signal();
    ~Signal();
    void post();
    bool wait(int timeout_ms);
};

} // namespace kivtest
