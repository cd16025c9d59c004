// The network and IPC namespaces a test runs the lab's servers in.
#pragma once

#include "lab_support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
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
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (enter_lab_namespaces() != 0) {
            ADD_FAILURE() << "cannot set up the namespaces";
            _exit(1);
        }
        // Only the failures of this child count, not those the parent
        // had already recorded for an earlier case.
        const testing::TestResult *r =
            testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = r->total_part_count();
        fn();
        bool failed = false;
        for (int i = before; i < r->total_part_count(); ++i)
            failed = failed || r->GetTestPartResult(i).failed();
        fflush(stdout);
        _exit(failed ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "see the failures above";
}

} // namespace kivtest
