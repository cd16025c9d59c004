// Whether a status file counts as fresh: its writer alive and its age on
// the monotonic clock within the limit, whatever its calendar times say.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/agent_status.h"
#include "support/lab_process.h"

namespace {

long long mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(StatusFile, FreshByTheWritersLifeAndTheMonotonicAge) {
    // A process that has ended, for a writer that is gone.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const long long now_wall = static_cast<long long>(time(nullptr));
    struct Case {
        const char *name;
        long pid;
        long long written;  // calendar seconds
        long long age_ms;   // on the monotonic clock
        bool fresh;
    } cases[] = {
        {"just written", getpid(), now_wall, 0, true},
        // The calendar was stepped a day forward, then back by a year,
        // since: neither ages the file.
        {"calendar stepped forward", getpid(), now_wall - 86400, 1000, true},
        {"calendar stepped back", getpid(), now_wall + 365 * 86400LL, 1000, true},
        {"silent too long", getpid(), now_wall, (KIV_STATUS_FRESH_S + 1) * 1000LL, false},
        {"writer gone", dead, now_wall, 0, false},
    };
    const std::string dir = kivlab::make_temp_dir("status");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/kivagent.status";
    for (const Case &c : cases) {
        ASSERT_TRUE(kivlab::write_file(path, "pid=" + std::to_string(c.pid) +
                                                 "\nwritten=" + std::to_string(c.written) +
                                                 "\nwritten_mono_ms=" +
                                                 std::to_string(mono_ms() - c.age_ms) +
                                                 "\nstate=registered\n"));
        std::vector<std::pair<std::string, std::string>> fields;
        bool fresh = !c.fresh;
        ASSERT_EQ(kiv_status_load(path, &fields, &fresh), 0) << c.name;
        EXPECT_EQ(fresh, c.fresh) << c.name;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    bool fresh = true;
    EXPECT_EQ(kiv_status_load(dir + "/absent", &fields, &fresh), -1);
    kivlab::remove_tree(dir);
}

} // namespace
