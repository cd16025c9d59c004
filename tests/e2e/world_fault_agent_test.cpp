// Faults of the agent itself and of its plugin: the agent killed outright
// in the middle of sessions, and a plugin whose admin answers are garbage
// or failures. Sessions outlive the agent, its supervisor brings it back
// for the next viewer, and a bad answer of the plugin reaches neither the
// viewer nor the agent's health.
#include "world_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

bool wait_until(int timeout_ms, const auto &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(50000))
        if (done())
            return true;
    return false;
}

// A script run in the background of the viewer's LAN; its output file.
std::string start_in_viewer(const World &w, const std::string &tag, const std::string &body) {
    const std::string base = "/tmp/kivt-agentfault-" + w.name + "-" + tag;
    unlink((base + ".out").c_str());
    std::ofstream(base + ".sh") << body;
    std::string res;
    EXPECT_EQ(world(w.name,
                    "exec viewer sh -c " +
                        shell_quote("sh " + base + ".sh </dev/null >" + base + ".out 2>&1 &"),
                    &res),
              0)
        << res;
    return base;
}

std::string kivview(const World &w, const char *version, const char *mode) {
    return "kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
           " --timeout 10 --viewer-version " + version + " --mode " + mode;
}

TEST(WorldAgentFaults, KilledAgentAndAFaultyPlugin) {
    NEED_ROOT();
    World w("fa", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());

    // SIGKILL in the middle of two sessions: an older viewer's
    // peer-to-peer one (four requests three seconds apart) and a newer
    // viewer's through the relay (a fetch before the kill and one after).
    // The newer viewer's peer-to-peer session through a kill is in
    // world_agent_end_test.
    {
        SCOPED_TRACE("agent killed");
        const std::string older =
            start_in_viewer(w, "older",
                            kivview(w, "020900", "p2p") +
                                " get --repeat 4 --interval 3000 -o /tmp/kivt-agentfault-" +
                                w.name + "-older.jpg /snapshot.jpg\necho status=$?\n");
        ASSERT_TRUE(wait_until(
            30000,
            [&] { return read_text(older + ".out").find("answer 1 of 4") != std::string::npos; }))
            << read_text(older + ".out") << diagnostics(w);
        const std::string nb = "/tmp/kivt-agentfault-" + w.name + "-newer";
        unlink((nb + ".go").c_str());
        const std::string newer = start_in_viewer(
            w, "newer",
            kivview(w, "030000", "relay") + " proxy >" + nb + ".proxy 2>&1 & pid=$!\n" +
                "for i in $(seq 300); do grep -q '^HTTP ' " + nb +
                ".proxy && break; sleep 0.1; done\n"
                "h=$(awk '$1==\"HTTP\" {print $2}' " +
                nb +
                ".proxy)\n"
                "curl -s --max-time 10 -o " +
                nb +
                ".1 http://127.0.0.1:$h/snapshot.jpg\n"
                "echo first=$?\n"
                "for i in $(seq 600); do [ -e " +
                nb +
                ".go ] && break; sleep 0.1; done\n"
                "curl -s --max-time 10 -o " +
                nb +
                ".2 http://127.0.0.1:$h/snapshot.jpg\n"
                "echo second=$?\n"
                "kill -INT $pid; wait $pid; s=$?; cat " +
                nb + ".proxy; echo status=$s\n");
        ASSERT_TRUE(wait_until(
            30000, [&] { return read_text(newer + ".out").find("first=") != std::string::npos; }))
            << read_text(newer + ".out") << diagnostics(w);
        ASSERT_NE(read_text(newer + ".out").find("first=0"), std::string::npos)
            << read_text(newer + ".out");
        ASSERT_EQ(read_text(older + ".out").find("status="), std::string::npos)
            << "the older viewer's session ended before the kill\n"
            << read_text(older + ".out");

        pid_t first = 0;
        ASSERT_EQ(agent_restarts(w, &first), 0);
        const int seen = registrations(w);
        ASSERT_EQ(kill(first, SIGKILL), 0);
        const int64_t killed = now_us();
        // The next viewer asks at once, while no agent runs: served once
        // the supervisor's start (after the lab's back-off of a second) has
        // registered and the viewer's request reaches the new agent.
        std::string body;
        ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
        const int64_t served_ms = (now_us() - killed) / 1000;
        EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
        EXPECT_TRUE(body == snapshot);
        printf("next viewer served %lld ms after the agent's SIGKILL\n",
               static_cast<long long>(served_ms));
        EXPECT_LT(served_ms, 15000) << r.output;
        pid_t next = 0;
        EXPECT_EQ(agent_restarts(w, &next), 1);
        EXPECT_NE(next, first);
        EXPECT_TRUE(registered_beyond(w, seen, 1000));

        std::ofstream(nb + ".go") << "go\n";
        ASSERT_TRUE(
            wait_until(40000,
                       [&] {
                           return read_text(older + ".out").find("status=") != std::string::npos &&
                                  read_text(newer + ".out").find("status=") != std::string::npos;
                       }))
            << read_text(older + ".out") << read_text(newer + ".out") << diagnostics(w);
        const std::string o = read_text(older + ".out"), n = read_text(newer + ".out");
        EXPECT_NE(o.find("answer 4 of 4"), std::string::npos) << o;
        EXPECT_NE(o.find("status=0"), std::string::npos) << o;
        EXPECT_NE(n.find("second=0"), std::string::npos) << n;
        EXPECT_NE(n.find("status=0"), std::string::npos) << n;
        EXPECT_TRUE(read_text(nb + ".2") == snapshot) << "the newer viewer's fetch after the kill";
        for (const std::string &f :
             {older + ".out", older + ".sh", newer + ".out", newer + ".sh", older + ".jpg",
              nb + ".proxy", nb + ".go", nb + ".1", nb + ".2"})
            unlink(f.c_str());
        unlink(("/tmp/kivt-agentfault-" + w.name + "-older.jpg").c_str());
    }

    // Admin requests the sample plugin answers badly: it fails, or claims
    // an answer longer than the area it was given, of no bytes, or of
    // fewer. The viewer gets no answer at all (the older protocol has no
    // refusal), the agent says what the plugin did, and goes on.
    {
        SCOPED_TRACE("plugin faults");
        const int restarts = agent_restarts(w);
        struct Case {
            const char *request, *mode, *agent_line, *viewer_line;
        } cases[] = {
            {"UNKNOWN", "p2p", "plugin getAdmin failed (-1) for a request of 17 bytes",
             "it closed the data connection"},
            {"NEGATIVE", "p2p", "plugin getAdmin answered -1 bytes; nothing to send",
             "it closed the data connection"},
            {"OVERLONG", "relay", "plugin answer of 1201 bytes is longer than 1200, refused",
             "nothing within the wait"},
            {"EMPTY", "relay", "plugin getAdmin answered 0 bytes; nothing to send",
             "nothing within the wait"},
        };
        const std::string answer = "/tmp/kivt-agentfault-" + w.name + "-admin";
        auto admin = [&](const char *request, const char *mode, std::string *out) {
            unlink(answer.c_str());
            return world(w.name,
                         "exec viewer kivview --cloud " + w.env("cloud_ip") + " --camera " +
                             w.env("camera_id") + " --timeout 5 --viewer-version 020900 --mode " +
                             mode + " admin " + request + " -o " + answer,
                         out);
        };
        // Each request is taken by one rendezvous pass, after which the
        // agent registers again; the next request waits for that.
        int seen = registrations(w);
        auto next_pass = [&] {
            bool ok = registered_beyond(w, seen, 20000);
            seen = registrations(w);
            return ok;
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.request) + " " + c.mode);
            const size_t offset = agent_log(w).size();
            std::string out;
            EXPECT_EQ(admin(c.request, c.mode, &out), 6) << out;
            ASSERT_TRUE(next_pass()) << diagnostics(w);
            EXPECT_NE(
                out.find(std::string("kivview: the camera gave no answer to the admin request (") +
                         c.viewer_line + ")"),
                std::string::npos)
                << out;
            EXPECT_EQ(summary_of(out)["bytes"], "0") << out;
            EXPECT_EQ(access(answer.c_str(), F_OK), -1) << "an answer was written";
            EXPECT_TRUE(wait_until(10000, [&] {
                return agent_log(w).find(c.agent_line, offset) != std::string::npos;
            })) << agent_log(w).substr(offset);
        }
        // The plugin's good answers still come, on both paths.
        for (const char *mode : {"p2p", "relay"}) {
            SCOPED_TRACE(mode);
            std::string out;
            EXPECT_EQ(admin("GETNAME", mode, &out), 0) << out << diagnostics(w);
            EXPECT_EQ(read_text(answer), "NAME=World camera 1");
            ASSERT_TRUE(next_pass()) << diagnostics(w);
        }
        unlink(answer.c_str());
        EXPECT_EQ(agent_restarts(w), restarts) << "the agent ended";
    }

    expect_four_paths(w);
}

} // namespace
