#include "isolation/child.h"

#include "netns/netns.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace kivtest {

namespace {

// The failures recorded in this process since part `from` of the running
// test's result.
bool failed_since(int from) {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return false;
    const testing::TestResult *r = info->result();
    for (int i = from; i < r->total_part_count(); ++i)
        if (r->GetTestPartResult(i).failed())
            return true;
    return false;
}

int parts_so_far() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info ? info->result()->total_part_count() : 0;
}

} // namespace

pid_t spawn(const std::function<int()> &fn) {
    fflush(stdout);
    fflush(stderr);
    const int before = parts_so_far();
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        if (rc == 0 && failed_since(before))
            rc = 1;
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid, int timeout_s) {
    if (pid <= 0)
        return -1;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= timeout_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " killed after " << timeout_s << " s";
            return -1;
        }
        usleep(10000);
    }
}

int run_in_netns(const std::function<int()> &fn, int timeout_s) {
    pid_t pid = spawn([&] {
        std::string err;
        if (kivlab::netns_enter_new(&err) != 0) {
            ADD_FAILURE() << err;
            return 1;
        }
        return fn();
    });
    return wait_child(pid, timeout_s);
}

} // namespace kivtest
