// The namespace builder on its own: what a run made goes away with its
// ledger, also when its owner died without cleaning up.
#include "netns/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#define NEED_ROOT()                                                                                \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root for network namespaces"

bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

bool alive(pid_t pid) {
    // A zombie no longer holds its namespaces.
    std::string f = "/proc/" + std::to_string(pid) + "/ns/net";
    return exists(f);
}

// A user that builds two hosts joined by a veth, leaves a process in one,
// and dies without a word; the next run opened sweeps all of it.
TEST(Netns, RunOfADeadOwnerIsSwept) {
    NEED_ROOT();
    // The owner reports what it made, then waits for go before it dies,
    // so what it made is seen before anyone's sweep can take it.
    int p[2], go[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t owner = fork();
    if (owner == 0) {
        close(go[1]);
        kivlab::NetRun run;
        std::string err;
        int rc = kivlab::netrun_open_private(&run, "kivtsw", &err) ||
                 kivlab::netns_add(&run, "a", true, &err) ||
                 kivlab::netns_add(&run, "b", false, &err) ||
                 kivlab::veth_add(run, "a", "x", "b", "y", &err) ||
                 kivlab::addr_add(run, "a", "x", "10.89.9.1/24", &err);
        pid_t sleeper = rc == 0 ? fork() : -1;
        if (sleeper == 0) {
            kivlab::netns_enter(run, "a", &err);
            setsid();
            execlp("sleep", "sleep", "60", nullptr);
            _exit(127);
        }
        std::string msg = run.ledger + "\n" + run.prefix + "\n" + std::to_string(sleeper) + "\n";
        if (rc != 0)
            msg = "error " + err + "\n";
        (void)!write(p[1], msg.data(), msg.size());
        close(p[1]);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(p[1]);
    close(go[0]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    close(p[0]);
    ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
    std::string ledger = got.substr(0, got.find('\n'));
    got.erase(0, ledger.size() + 1);
    std::string prefix = got.substr(0, got.find('\n'));
    pid_t sleeper = pid_t(atoi(got.substr(prefix.size() + 1).c_str()));
    ASSERT_TRUE(exists("/run/netns/" + prefix + "a"));
    usleep(100000);
    EXPECT_TRUE(alive(sleeper));
    close(go[1]);
    waitpid(owner, nullptr, 0);

    kivlab::NetRun mine;
    std::string err;
    ASSERT_EQ(kivlab::netrun_open_private(&mine, "kivtsw", &err), 0) << err;
    EXPECT_FALSE(exists("/run/netns/" + prefix + "a"));
    EXPECT_FALSE(exists("/run/netns/" + prefix + "b"));
    EXPECT_FALSE(exists(ledger));
    EXPECT_FALSE(exists(std::string(kivlab::kNetRunDir) + "/" + prefix + "a.ipc"));
    // The sleeper is not our child: once killed, init reaps it.
    for (int i = 0; i < 100 && alive(sleeper); ++i)
        usleep(10000);
    EXPECT_FALSE(alive(sleeper)) << "a process was left in the dead run's namespace";
    EXPECT_EQ(kivlab::netrun_remove(mine.ledger, 1000, &err), 0) << err;
}

// A live owner's run is not touched by another user's sweep.
TEST(Netns, LiveRunIsKept) {
    NEED_ROOT();
    kivlab::NetRun run;
    std::string err;
    ASSERT_EQ(kivlab::netrun_open_private(&run, "kivtlv", &err), 0) << err;
    ASSERT_EQ(kivlab::netns_add(&run, "h", false, &err), 0) << err;
    kivlab::netrun_sweep();
    EXPECT_TRUE(exists(kivlab::netns_path(run, "h")));
    EXPECT_EQ(kivlab::netrun_remove(run.ledger, 1000, &err), 0) << err;
    EXPECT_FALSE(exists(kivlab::netns_path(run, "h")));
    EXPECT_FALSE(exists(run.ledger));
    // Removing again is harmless.
    EXPECT_EQ(kivlab::netrun_remove(run.ledger, 1000, &err), 0) << err;
}

} // namespace
