// A viewer's session outlives the agent that forked it: the agent ends
// every 19 minutes by design (or is restarted), and a viewer watching the
// live stream across that end must keep it. The world's agent runs under
// the shipped supervisor, as on a camera.
#include "world_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

struct EndCase {
    const char *tag, *name;
    bool whole_supervisor; // `lab/world restart agent`, else the agent alone ends
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class AgentEnd : public ::testing::TestWithParam<EndCase> {};

bool wait_until(int timeout_ms, const auto &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(50000))
        if (done())
            return true;
    return false;
}

TEST_P(AgentEnd, SessionKeepsStreaming) {
    NEED_ROOT();
    World w(GetParam().tag, "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());

    // A newer viewer's peer-to-peer session: a snapshot, six seconds of the
    // live stream, a snapshot again, all through one proxy, running on in
    // the viewer's LAN while the agent ends.
    const std::string base = "/tmp/kivt-end-" + w.name, out = base + ".out",
                      proxy = base + ".proxy", script = base + ".sh";
    std::ofstream(script) << "kivview --cloud " << w.env("cloud_ip") << " --camera "
                          << w.env("camera_id") << " --timeout 20 --mode p2p proxy >" << proxy
                          << " 2>&1 & pid=$!\n"
                          << "for i in $(seq 300); do grep -q '^RTSP ' " << proxy
                          << " && break; sleep 0.1; done\n"
                          << "h=$(awk '$1==\"HTTP\" {print $2}' " << proxy << ")\n"
                          << "r=$(awk '$1==\"RTSP\" {print $2}' " << proxy << ")\n"
                          << "curl -s --max-time 20 -o " << base
                          << ".1.jpg http://127.0.0.1:$h/snapshot.jpg\n"
                          << "echo first=$?\n"
                          << "echo frames=$(timeout 15 ffprobe -v error -rtsp_transport tcp "
                             "-count_frames -select_streams v:0 "
                             "-read_intervals %+6 -show_entries stream=nb_read_frames -of csv=p=0 "
                             "rtsp://127.0.0.1:$r/stream1)\n"
                          << "curl -s --max-time 10 -o " << base
                          << ".2.jpg http://127.0.0.1:$h/snapshot.jpg\n"
                          << "echo second=$?\n"
                          // status= comes last: the test reads the file as soon as it shows.
                          << "kill -INT $pid; wait $pid; s=$?; cat " << proxy
                          << "; echo status=$s\n";
    std::string res;
    ASSERT_EQ(world(w.name,
                    "exec viewer sh -c " +
                        shell_quote("sh " + script + " </dev/null >" + out + " 2>&1 &"),
                    &res),
              0)
        << res;

    // The stream flows: the session process holds a connection to the
    // camera's RTSP server.
    std::string ss;
    ASSERT_TRUE(wait_until(
        30000,
        [&] {
            world(w.name, "exec camera ss -Htn state established '( dport = :554 )'", &ss);
            return !ss.empty();
        }))
        << read_text(out) << diagnostics(w);

    const int seen = registrations(w);
    pid_t first = 0;
    ASSERT_EQ(agent_restarts(w, &first), 0);
    if (GetParam().whole_supervisor) {
        ASSERT_EQ(world(w.name, "restart agent", &res), 0) << res;
    } else {
        ASSERT_EQ(kill(first, SIGKILL), 0);
        pid_t next = 0;
        EXPECT_TRUE(wait_until(10000, [&] { return agent_restarts(w, &next) == 1; }))
            << diagnostics(w);
        EXPECT_NE(next, first);
    }

    ASSERT_TRUE(
        wait_until(60000, [&] { return read_text(out).find("status=") != std::string::npos; }))
        << read_text(out) << diagnostics(w);
    std::string ran = read_text(out);
    EXPECT_NE(ran.find("first=0"), std::string::npos) << ran;
    EXPECT_NE(ran.find("second=0"), std::string::npos) << ran << diagnostics(w);
    EXPECT_NE(ran.find("status=0"), std::string::npos) << ran;
    size_t fr = ran.find("frames=");
    // 15 frames a second: a stream cut at the agent's end has about one
    // second's worth.
    EXPECT_GT(fr == std::string::npos ? 0 : atoi(ran.c_str() + fr + 7), 60) << ran;
    EXPECT_TRUE(read_text(base + ".2.jpg") == snapshot) << "the snapshot after the agent's end";
    EXPECT_EQ(summary_of(ran)["path"], "p2p") << ran;

    // The new agent registers and serves the next viewer.
    EXPECT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    std::string body;
    ViewerRun r = fetch_snapshot(w, "020900", "p2p", &body);
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_TRUE(body == snapshot);
    for (const std::string &f : {out, proxy, script, base + ".1.jpg", base + ".2.jpg"})
        unlink(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(World, AgentEnd,
                         ::testing::Values(EndCase{"e", "agent_ends", false},
                                           EndCase{"u", "supervisor_restarted", true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
