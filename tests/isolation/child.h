// A test's code in a child process of its own, optionally in fresh
// namespaces, so that interfaces, sockets and segments it makes vanish
// with it even when the test fails or crashes.
//
// A gtest failure the child records fails it (exit status 1 where fn
// said 0). Failures the parent had recorded before the fork are the
// parent's own: the child starts with a copy of them and does not count
// them again.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kivtest {

// Forks a child that runs fn and exits with its result; returns its pid
// (-1 when fork failed).
pid_t spawn(const std::function<int()> &fn);

// Waits for a spawned child up to timeout_s; after that it is killed, a
// failure of the test. Its exit status, or -1 (killed, or by a signal).
int wait_child(pid_t pid, int timeout_s);

// Forks; the child enters a fresh network namespace with its loopback up,
// runs fn and exits with its result. Returns the child's exit status, or
// -1 when it was killed (it is killed after timeout_s).
int run_in_netns(const std::function<int()> &fn, int timeout_s);

} // namespace kivtest
