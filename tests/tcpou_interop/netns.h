// Test helpers: run code in a network namespace of its own, in a child
// process, so that interfaces and sockets it makes vanish with it even when
// the test fails or crashes.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// Forks; the child enters a fresh network namespace with its loopback up,
// runs fn and exits with its result (a gtest failure inside makes it 1).
// Returns the child's exit status, or -1 when it was killed (it is killed
// after timeout_s).
int run_in_netns(const std::function<int()> &fn, int timeout_s);

// Forks a child that runs fn and exits with its result; returns its pid.
pid_t spawn(const std::function<int()> &fn);
// Waits for a spawned child up to timeout_s (then kills it). Exit status, or -1.
int wait_child(pid_t pid, int timeout_s);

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
