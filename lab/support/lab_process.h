// Child processes, scratch directories and loopback sockets for the lab
// servers that tests and benchmarks start.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kivlab {

struct SpawnOptions {
    std::vector<std::string> env;         // "NAME=value" added to the environment
    std::vector<std::pair<int, int>> fds; // (descriptor here, descriptor in the child)
    int stdout_fd = -1;                   // -1: inherit
    int stderr_fd = -1;                   // -1: inherit
};

// Starts argv[0] (searched in PATH) with the options. The child receives
// SIGTERM when the calling thread ends, so a crashed test leaves no server
// behind. Returns the pid, or -1 (with a line on stderr).
pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &opt);

// SIGTERM, then SIGKILL after timeout_ms; reaps the child. Returns the wait
// status, or -1 when pid is not a child. Safe on pid <= 0 (returns -1).
int stop_child(pid_t pid, int timeout_ms);

// Waits up to timeout_ms for the child to end by itself. Returns 1 and the
// wait status, 0 on time-out, -1 on error.
int wait_child(pid_t pid, int timeout_ms, int *status);

// A fresh directory below $TMPDIR (or /tmp); empty string on failure.
std::string make_temp_dir(const char *tag);

// Removes a directory tree (no-op on an empty path).
void remove_tree(const std::string &path);

// A listening TCP socket on 127.0.0.1 with a port the kernel chose.
// Returns the descriptor (close-on-exec) and sets *port, or -1.
int listen_loopback(uint16_t *port);

// A port that was free a moment ago (for programs that insist on binding
// themselves); callers retry when the program then fails to bind.
uint16_t free_loopback_port();

// A UDP socket bound to 127.0.0.1 on a port the kernel chose: sets *fd
// (close-on-exec; -1 on failure) and returns the bound address.
sockaddr_in loopback_udp(int *fd);

// Connects to 127.0.0.1:port; returns the descriptor or -1.
int connect_loopback(uint16_t port);

// Polls until 127.0.0.1:port accepts a connection or timeout_ms passes.
bool wait_listening(uint16_t port, int timeout_ms);

// Whole-file helpers.
bool write_file(const std::string &path, const std::string &data, int mode = 0644);
bool read_file(const std::string &path, std::string *out);

// Milliseconds of CLOCK_MONOTONIC.
int64_t now_ms();

// Runs a command with its standard output collected; killed after
// timeout_ms. Its exit code, or -1.
int run_command(const std::vector<std::string> &argv, int timeout_ms, std::string *out);

} // namespace kivlab
