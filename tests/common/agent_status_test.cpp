// Whether a status file counts as fresh: its writer alive and its age on
// the monotonic clock within the limit, whatever its calendar times say;
// and the readiness notifications a service manager asks for.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/agent_status.h"
#include "common/sd_notify.h"
#include "common/settings.h"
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
        long long written; // calendar seconds
        long long age_ms;  // on the monotonic clock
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
        ASSERT_TRUE(kivlab::write_file(
            path, "pid=" + std::to_string(c.pid) + "\nwritten=" + std::to_string(c.written) +
                      "\nwritten_mono_ms=" + std::to_string(mono_ms() - c.age_ms) +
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

std::string field_of(const std::vector<std::pair<std::string, std::string>> &fields,
                     const std::string &key) {
    for (const auto &[k, v] : fields)
        if (k == key)
            return v;
    return "";
}

// Two sessions ended, one after the other, and the calendar was stepped
// between their ends: the last to end is the one the monotonic clock says,
// both to a reader before the agent folds them in and in the file the
// agent writes then, whatever the calendar or the files' names say.
TEST(StatusFile, LastEndByTheMonotonicClock) {
    const long long wall = static_cast<long long>(time(nullptr));
    struct Case {
        const char *name;
        long long second_ended; // calendar seconds of the later end
    } cases[] = {
        {"calendar stepped back an hour between the ends", wall - 3600},
        {"calendar stepped forward three years between the ends", wall + 3 * 365 * 86400LL},
    };
    const std::string dir = kivlab::make_temp_dir("status");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/kivagent.status";
    char err[256] = "";
    ASSERT_EQ(kiv_setting_set("status_file", path.c_str(), err, sizeof err), 0) << err;
    kiv_status_enable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const long long mono = mono_ms();
        auto session = [&](const char *pid, long long ended, long long ended_mono,
                           const char *reason) {
            return kivlab::write_file(
                path + ".d/session." + pid,
                std::string("pid=") + pid +
                    "\nviewer=10.0.0.1:1\ngeneration=tunnel\npath=p2p\nsince=" +
                    std::to_string(wall - 10) + "\nended=" + std::to_string(ended) +
                    "\nended_mono_ms=" + std::to_string(ended_mono) + "\nreason=" + reason +
                    "\nduration_ms=1\nbytes_in=1\nbytes_out=1\n");
        };
        ASSERT_TRUE(kivlab::write_file(path, "pid=" + std::to_string(getpid()) +
                                                 "\nwritten_mono_ms=" + std::to_string(mono) +
                                                 "\nstate=registered\n"));
        mkdir((path + ".d").c_str(), 0755);
        // The later end in the file whose name sorts first.
        ASSERT_TRUE(session("100", c.second_ended, mono - 1000, "second"));
        ASSERT_TRUE(session("99", wall, mono - 2000, "first"));
        std::vector<std::pair<std::string, std::string>> fields;
        bool fresh = false;
        ASSERT_EQ(kiv_status_load(path, &fields, &fresh), 0);
        EXPECT_EQ(field_of(fields, "last_end_reason"), "second");
        EXPECT_EQ(field_of(fields, "last_end_at"), std::to_string(c.second_ended));

        ASSERT_EQ(kiv_status_write(), 0);
        fields.clear();
        ASSERT_EQ(kiv_status_load(path, &fields, &fresh), 0);
        EXPECT_EQ(field_of(fields, "last_end_reason"), "second");
        EXPECT_EQ(field_of(fields, "last_end_at"), std::to_string(c.second_ended));
    }
    kivlab::remove_tree(dir);
}

} // namespace

namespace {

// The notification sender's names: a path, an abstract name, none, and one
// that is neither.
TEST(SdNotify, PathAbstractNoneAndUnusable) {
    const std::string dir = kivlab::make_temp_dir("notify");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/notify";
    const std::string abstract = "kivtest-sd-" + std::to_string(getpid());
    struct Case {
        std::string env; // "" unsets NOTIFY_SOCKET
        int want;
    } cases[] = {{path, 1}, {"@" + abstract, 1}, {"", 0}, {"relative/notify", -1}};
    for (const Case &c : cases) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        socklen_t len;
        if (c.env == path) {
            memcpy(at.sun_path, path.c_str(), path.size() + 1);
            len = sizeof at;
        } else {
            memcpy(at.sun_path + 1, abstract.data(), abstract.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), len), 0) << c.env;
        if (c.env.empty())
            unsetenv("NOTIFY_SOCKET");
        else
            setenv("NOTIFY_SOCKET", c.env.c_str(), 1);
        EXPECT_EQ(kiv_sd_notify("READY=1\nSTATUS=x"), c.want) << c.env;
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (c.want == 1)
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=x")
                << c.env;
        else
            EXPECT_LT(n, 0) << c.env << ": nothing may arrive";
        close(fd);
        unlink(path.c_str());
    }
    unsetenv("NOTIFY_SOCKET");
    kivlab::remove_tree(dir);
}

} // namespace
