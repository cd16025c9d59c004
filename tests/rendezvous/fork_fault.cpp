// Linked into the agent the rendezvous tests run: $KIV_TEST_FAIL_FORKS=N
// makes the first N hand-over forks fail as if the process table were full.
#include "rendezvous/stage2.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

int g_failures_left = 0;

pid_t failing_fork() {
    if (g_failures_left > 0) {
        --g_failures_left;
        errno = EAGAIN;
        return -1;
    }
    return fork();
}

struct Install {
    Install() {
        if (const char *n = getenv("KIV_TEST_FAIL_FORKS")) {
            g_failures_left = atoi(n);
            kiv_handover_fork = failing_fork;
        }
    }
} install;

} // namespace
