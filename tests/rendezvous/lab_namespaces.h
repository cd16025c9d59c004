// The network and IPC namespaces a test runs the lab's servers in.
#pragma once

#include "isolation/child.h"
#include "lab_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kivtest {

// Runs fn in a child inside fresh network and IPC namespaces whose
// loopback also takes the LAN broadcast; the child's gtest failures fail
// the test. Skips without the privilege.
inline void in_namespaces(const std::function<void()> &fn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network and IPC namespaces";
    pid_t pid = spawn([&] {
        if (enter_lab_namespaces() != 0) {
            ADD_FAILURE() << "cannot set up the namespaces";
            return 1;
        }
        fn();
        return 0;
    });
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "see the failures above";
}

} // namespace kivtest
