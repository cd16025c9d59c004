// The cloud server misbehaving under a running agent: refusing it for
// good, answering a status the agent does not know, going silent for
// longer than the registration waits, and dying and coming back while
// the agent waits for its answer. After each the agent's own account (its
// status file, its log) says what happened, and once the server is well
// again the agent registers and serves.
#include "world_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

// kivtool status in the camera: its fields by name, and "(fresh)" or
// "(stale)" under "file".
std::map<std::string, std::string> agent_status(const World &w) {
    std::string out;
    world(w.name, "exec camera kivtool status", &out);
    std::map<std::string, std::string> f;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "status file")
            f["file"] = value.substr(value.rfind('('));
        else
            f[key] = value;
    }
    return f;
}

// The supervisor's count of restarts and the pid it runs now.
int supervisor_restarts(const World &w, std::string *last_exit = nullptr) {
    std::istringstream in(read_text(w.env("state") + "/agent.status"));
    int restarts = -1;
    std::string last;
    in >> restarts >> last;
    if (last_exit)
        *last_exit = last;
    return restarts;
}

pid_t cloud_pid(const World &w) {
    return pid_t(atoi(read_text(w.env("state") + "/cloud.pid").c_str()));
}

bool wait_until(int timeout_ms, const auto &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(100000))
        if (done())
            return true;
    return false;
}

// text in the agent's log after offset, within timeout_ms.
bool agent_logged(const World &w, size_t offset, const std::string &text, int timeout_ms) {
    return wait_until(timeout_ms, [&] {
        std::string log = agent_log(w);
        return log.size() > offset && log.find(text, offset) != std::string::npos;
    });
}

// A restart of the cloud server with these options (empty: accepting).
void restart_cloud(const World &w, const std::string &opts) {
    std::string out;
    ASSERT_EQ(world(w.name, "restart cloud", &out, "env KIV_WORLD_CLOUD_OPTS=" + shell_quote(opts)),
              0)
        << out;
}

void expect_served(const World &w, const char *after) {
    SCOPED_TRACE(after);
    std::string body;
    ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_TRUE(body == served_snapshot(w)) << body.size() << " bytes";
}

TEST(WorldCloudFaults, AgentReportsEachFaultAndRegistersOnceTheServerIsWell) {
    NEED_ROOT();
    World w("fc", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    std::string out;

    // Refusals. "501" stops the agent's registration for good: it neither
    // ends (the supervisor would only bring it back to be refused again)
    // nor asks again, until an operator restarts it. Any other status is
    // a failed attempt: three of them end the agent, and the supervisor's
    // next start registers once the server accepts.
    struct Refusal {
        const char *status, *state, *line;
        bool agent_ends;
    } refusals[] = {
        {"501", "refused", "refused this camera for good (status 501)", false},
        {"404", "ending",
         "no registration after 3 attempts (the last: the server answered status 404)", true},
    };
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(std::string("status ") + c.status);
        restart_cloud(w, std::string("--refuse ") + c.status);
        if (HasFatalFailure())
            return;
        const size_t offset = agent_log(w).size();
        ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
        ASSERT_TRUE(agent_logged(w, offset, c.line, 20000)) << agent_log(w).substr(offset);
        std::map<std::string, std::string> st = agent_status(w);
        EXPECT_EQ(st["state"], c.state) << out;
        EXPECT_EQ(st["last_answer"], c.status);
        if (c.agent_ends) {
            std::string last;
            EXPECT_TRUE(wait_until(5000, [&] { return supervisor_restarts(w, &last) >= 1; }));
            EXPECT_EQ(last, "1") << "the end after the refusals is a failure";
        } else {
            // Still refused a while later (longer than the 200 ms an
            // attempt that failed waits before the next): no second
            // registration, no end.
            const int seen = registrations(w), refused_at = int(cloud_log(w).size());
            EXPECT_FALSE(wait_until(3000, [&] {
                return supervisor_restarts(w) != 0 ||
                       cloud_log(w).find("registration of", size_t(refused_at)) !=
                           std::string::npos;
            }));
            EXPECT_EQ(supervisor_restarts(w), 0);
            EXPECT_EQ(cloud_log(w).find("registration of", size_t(refused_at)), std::string::npos)
                << cloud_log(w).substr(size_t(refused_at));
            EXPECT_EQ(registrations(w), seen);
            EXPECT_EQ(agent_status(w)["state"], "refused");
        }

        const int seen = registrations(w);
        restart_cloud(w, "");
        if (HasFatalFailure())
            return;
        if (!c.agent_ends) {
            ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
        }
        ASSERT_TRUE(registered_beyond(w, seen, 40000)) << diagnostics(w);
        EXPECT_TRUE(wait_until(5000, [&] { return agent_status(w)["state"] == "registered"; }))
            << agent_log(w).substr(offset);
        expect_served(w, c.status);
    }

    // The server dies while the agent waits for its answer, and a new one
    // starts: the agent's next attempt, within its three, is answered, and
    // the same agent process goes on.
    {
        SCOPED_TRACE("server restarted during the registration");
        const int seen = registrations(w);
        ASSERT_EQ(kill(cloud_pid(w), SIGSTOP), 0);
        const size_t offset = agent_log(w).size();
        ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
        ASSERT_TRUE(agent_logged(w, offset, "Sending register packet", 10000))
            << agent_log(w).substr(offset);
        ASSERT_EQ(kill(cloud_pid(w), SIGKILL), 0);
        restart_cloud(w, "");
        ASSERT_TRUE(registered_beyond(w, seen, 25000)) << diagnostics(w);
        EXPECT_EQ(supervisor_restarts(w), 0) << agent_log(w).substr(offset);
        EXPECT_EQ(agent_log(w).find("giving up", offset), std::string::npos)
            << agent_log(w).substr(offset);
        expect_served(w, "server restarted");
    }

    // Silent beyond the three waits of ten seconds: the agent gives up,
    // saying it heard nothing, and its supervisor brings it back; once the
    // server answers again it registers.
    {
        SCOPED_TRACE("server silent");
        const pid_t cloud = cloud_pid(w);
        ASSERT_EQ(kill(cloud, SIGSTOP), 0);
        const size_t offset = agent_log(w).size();
        ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
        const int64_t t0 = now_us();
        bool gave_up = agent_logged(w, offset,
                                    "no registration after 3 attempts (the last: no answer from " +
                                        w.env("cloud_ip") + " within 10 s); giving up",
                                    45000);
        const int64_t waited_ms = (now_us() - t0) / 1000;
        std::map<std::string, std::string> st = agent_status(w);
        kill(cloud, SIGCONT);
        ASSERT_TRUE(gave_up) << agent_log(w).substr(offset);
        EXPECT_GE(waited_ms, 29000) << "three waits of ten seconds";
        EXPECT_EQ(st["state"], "ending");
        std::string last;
        EXPECT_TRUE(wait_until(5000, [&] { return supervisor_restarts(w, &last) >= 1; }));
        EXPECT_EQ(last, "1");
        // The stopped server still answers (and logs) the registrations it
        // was sent meanwhile, so its log proves nothing here: the agent's
        // status, written afresh by the next process, does.
        EXPECT_TRUE(wait_until(20000, [&] { return agent_status(w)["state"] == "registered"; }))
            << agent_log(w).substr(offset) << diagnostics(w);
    }

    expect_four_paths(w);
}

} // namespace
