// A router forgetting its NAT state (conntrack flushed, as a reboot or a
// full table does) under each kind of session and under the idle agent.
// The viewer's router: every session goes on, since the viewer's next
// datagram makes its mapping again. The camera's router: nothing the
// viewer sends reaches the camera until the camera sends. Our TCP engine
// (an older viewer's peer-to-peer session) sends a keep-alive after 15 s
// of quiet, which opens the mapping again, so that session goes on; the
// others only answer, so each ends at its silence limit and says so. The
// idle agent is found again through its next datagram to the server.
#include "world_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace e2e;

bool wait_until(int timeout_ms, const auto &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(100000))
        if (done())
            return true;
    return false;
}

// One viewer's session running in the background of the viewer's LAN. A
// newer viewer fetches the snapshot through its proxy, says "ready", and
// fetches again once the test says go; an older one makes two requests
// fifteen seconds apart (within the camera's 30 s limit for a silent
// older viewer), time enough to start the others and flush in between.
struct Session {
    const char *version, *mode;
    std::string base;

    bool newer() const { return std::string(version) == "030000"; }
    std::string out() const { return read_text(base + ".out"); }
    bool ready() const {
        return out().find(newer() ? "ready" : "answer 1 of 2") != std::string::npos;
    }
    bool done() const { return out().find("status=") != std::string::npos; }
    void go() const { std::ofstream(base + ".go") << "go\n"; }

    bool start(const World &w, const std::string &round) {
        base = "/tmp/kivt-flush-" + w.name + "-" + round + "-" + version + "-" + mode;
        for (const char *ext : {".out", ".go", ".sh", ".proxy", ".1", ".2"})
            unlink((base + ext).c_str());
        const std::string view = "kivview --cloud " + w.env("cloud_ip") + " --camera " +
                                 w.env("camera_id") + " --timeout 10 --viewer-version " + version +
                                 " --mode " + mode;
        std::ofstream sh(base + ".sh");
        if (newer()) {
            sh << view << " proxy >" << base << ".proxy 2>&1 & pid=$!\n"
               << "for i in $(seq 300); do grep -q '^HTTP ' " << base
               << ".proxy && break; sleep 0.1; done\n"
               << "h=$(awk '$1==\"HTTP\" {print $2}' " << base << ".proxy)\n"
               << "curl -s --max-time 15 -o " << base << ".1 http://127.0.0.1:$h/snapshot.jpg\n"
               << "echo first=$?; echo ready\n"
               << "for i in $(seq 900); do [ -e " << base << ".go ] && break; sleep 0.1; done\n"
               << "curl -s --max-time 15 -o " << base << ".2 http://127.0.0.1:$h/snapshot.jpg\n"
               << "echo second=$?\n"
               << "kill -INT $pid; wait $pid; s=$?; cat " << base << ".proxy; echo status=$s\n";
        } else {
            sh << view << " get --repeat 2 --interval 15000 -o " << base << ".2 /snapshot.jpg\n"
               << "echo status=$?\n";
        }
        sh.close();
        std::string res;
        return world(w.name,
                     "exec viewer sh -c " +
                         shell_quote("sh " + base + ".sh </dev/null >" + base + ".out 2>&1 &"),
                     &res) == 0;
    }

    // The snapshot came across before and, when the session went on,
    // after the flush.
    bool served_after(const std::string &snapshot) const {
        std::string o = out();
        if (newer())
            return o.find("second=0") != std::string::npos && read_text(base + ".2") == snapshot;
        return o.find("answer 2 of 2") != std::string::npos &&
               o.find("status=0") != std::string::npos && read_text(base + ".2") == snapshot;
    }

    void remove() const {
        for (const char *ext : {".out", ".go", ".sh", ".proxy", ".1", ".2"})
            unlink((base + ext).c_str());
    }
};

// The four kinds at once, each under way (first answer in, second not
// asked) when router's table is flushed; then the rest of each session.
std::vector<Session> flush_during_sessions(const World &w, const std::string &router) {
    std::vector<Session> s = {{"020900", "p2p", ""},
                              {"020900", "relay", ""},
                              {"030000", "p2p", ""},
                              {"030000", "relay", ""}};
    for (Session &x : s)
        EXPECT_TRUE(x.start(w, router)) << x.version << " " << x.mode;
    for (const Session &x : s)
        EXPECT_TRUE(wait_until(40000, [&] { return x.ready(); }))
            << x.version << " " << x.mode << "\n"
            << x.out() << diagnostics(w);
    for (const Session &x : s)
        EXPECT_EQ(x.out().find("answer 2"), std::string::npos) << "flushed too late\n" << x.out();
    std::string res;
    EXPECT_EQ(world(w.name, "exec " + router + " conntrack -F", &res), 0) << res;
    for (const Session &x : s)
        x.go();
    return s;
}

void expect_served_now(const World &w, const char *after, int64_t *took_ms = nullptr) {
    SCOPED_TRACE(after);
    std::string body;
    const int64_t t0 = now_us();
    ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
    if (took_ms)
        *took_ms = (now_us() - t0) / 1000;
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_TRUE(body == served_snapshot(w)) << body.size() << " bytes";
}

TEST(WorldNetworkFaults, ConntrackFlushedOnEachRouter) {
    NEED_ROOT();
    World w("fn", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());
    std::string res;

    // The camera's router first: its sessions take up to a minute to end,
    // and the viewer's router's round runs meanwhile.
    const size_t offset = agent_log(w).size();
    std::vector<Session> cam = flush_during_sessions(w, "camera-router");
    {
        SCOPED_TRACE("camera router");
        // A viewer asking at once is served (the agent registers afresh
        // after each session's pass, which may well follow the flush).
        expect_served_now(w, "camera router flushed during sessions");
    }

    {
        SCOPED_TRACE("viewer router");
        std::vector<Session> s = flush_during_sessions(w, "viewer-router");
        for (const Session &x : s) {
            SCOPED_TRACE(std::string(x.version) + " " + x.mode);
            EXPECT_TRUE(wait_until(40000, [&] { return x.done(); })) << x.out();
            EXPECT_TRUE(x.served_after(snapshot)) << x.out() << diagnostics(w);
            x.remove();
        }
        // Idle: the viewer's side holds nothing a viewer to come needs.
        ASSERT_EQ(world(w.name, "exec viewer-router conntrack -F", &res), 0) << res;
        expect_served_now(w, "viewer router flushed while idle");
    }

    {
        SCOPED_TRACE("camera router");
        for (const Session &x : cam) {
            SCOPED_TRACE(std::string(x.version) + " " + x.mode);
            const bool goes_on = !x.newer() && std::string(x.mode) == "p2p";
            EXPECT_TRUE(wait_until(30000, [&] { return x.done(); })) << x.out();
            std::string o = x.out();
            if (goes_on) {
                EXPECT_TRUE(x.served_after(snapshot)) << o << diagnostics(w);
                x.remove();
                continue;
            }
            if (x.newer()) {
                EXPECT_EQ(o.find("second=0"), std::string::npos) << o;
            } else {
                EXPECT_NE(o.find("the session ended early (no answer to request 2)"),
                          std::string::npos)
                    << o;
                EXPECT_NE(o.find("status=6"), std::string::npos) << o;
            }
            // The camera's end of it: the silence limit (30 s for an older
            // viewer, 60 s for a newer one's tunnel), said in its end line.
            const std::string kind = std::string(x.newer() ? "tunnel " : "command ") + x.mode;
            const std::regex end("session end: viewer [0-9.:]+ " + kind +
                                 " [^\n]*: silence limit\n");
            EXPECT_TRUE(wait_until(80000, [&] {
                std::string log = agent_log(w).substr(offset);
                return std::regex_search(log, end);
            })) << agent_log(w).substr(offset);
            x.remove();
        }
    }

    // The camera's router flushed under the idle agent, long after its
    // registration: the server's request goes to a mapping that is gone,
    // and kivview asks again. The agent is found once its keep-alive
    // (after 20 s of the server's silence) opens a mapping again: well
    // within kivview's three requests (5 s, 5 s, then its whole timeout).
    {
        SCOPED_TRACE("camera router flushed while idle");
        ASSERT_EQ(world(w.name, "exec camera-router conntrack -F", &res), 0) << res;
        int64_t took_ms = 0;
        expect_served_now(w, "camera router flushed while idle", &took_ms);
        EXPECT_LT(took_ms, 30000);
        printf("next viewer served %lld ms after the idle camera router's flush\n",
               static_cast<long long>(took_ms));
    }

    // Afterwards the agent registers and serves every kind again.
    expect_four_paths(w);
}

} // namespace
