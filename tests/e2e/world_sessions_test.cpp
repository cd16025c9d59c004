// A viewer behind one NAT router reaches the camera behind another, through
// the running agent, kivcloud and kivrelay in lab/world: every session kind
// where both routers keep a host's port, the relay where one does not, and
// no session at all when the relay is forbidden.
#include "world_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

// The live stream through a newer viewer's proxy: the frames ffprobe read
// in two seconds, the status and type of the camera's start page as a
// browser gets it, and kivview's summary once it was stopped.
ViewerRun read_stream(const World &w, const char *mode, int *frames, std::string *page_type) {
    const std::string out = "/tmp/kivt-proxy-" + w.name, script = out + ".sh";
    std::ofstream(script)
        << "kivview --cloud " << w.env("cloud_ip") << " --camera " << w.env("camera_id")
        << " --timeout 20 --mode " << mode << " proxy >" << out << " 2>&1 & pid=$!\n"
        << "for i in $(seq 300); do grep -q '^RTSP ' " << out << " && break; sleep 0.1; done\n"
        << "r=$(awk '$1==\"RTSP\" {print $2}' " << out << ")\n"
        << "h=$(awk '$1==\"HTTP\" {print $2}' " << out << ")\n"
        << "echo page_type=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "
           "http://127.0.0.1:$h/)\n"
        << "echo frames=$(ffprobe -v error -rtsp_transport tcp -count_frames -select_streams v:0 "
           "-read_intervals %+2 -show_entries stream=nb_read_frames -of csv=p=0 "
           "rtsp://127.0.0.1:$r/stream1)\n"
        << "kill -INT $pid; wait $pid; echo status=$?; cat " << out << "\n";
    ViewerRun r;
    world(w.name, "exec viewer sh " + script, &r.output);
    unlink(script.c_str());
    unlink(out.c_str());
    r.summary = summary_of(r.output);
    size_t f = r.output.find("frames="), st = r.output.find("status=");
    *frames = f == std::string::npos ? 0 : atoi(r.output.c_str() + f + 7);
    size_t t = r.output.find("page_type=");
    *page_type =
        t == std::string::npos ? "" : r.output.substr(t + 10, r.output.find('\n', t) - t - 10);
    r.status = st == std::string::npos ? -1 : atoi(r.output.c_str() + st + 7);
    return r;
}

TEST(WorldSessions, FourPathsThroughPortKeepingNats) {
    NEED_ROOT();
    World w("s", "");
    ASSERT_TRUE(w.up) << w.output;
    expect_four_paths(w);
}

// args go to `up`; the tag ends the world's name, and its first letter picks the test's name
// below.
struct EdmCase {
    const char *args, *tag;
};

class EdmFallback : public ::testing::TestWithParam<EdmCase> {};

TEST_P(EdmFallback, SessionGoesThroughTheRelayAndServes) {
    NEED_ROOT();
    World w(GetParam().tag, GetParam().args);
    ASSERT_TRUE(w.up) << w.output;
    const std::string snapshot = served_snapshot(w);
    int seen = 0;
    for (const char *version : {"030000", "020900"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        std::string body;
        ViewerRun r = fetch_snapshot(w, version, "auto", &body);
        EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
        EXPECT_EQ(r.summary["path"], "relay") << r.output;
        EXPECT_TRUE(body == snapshot) << body.size() << " of " << snapshot.size() << " bytes";
    }
    ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    int frames = 0;
    std::string page_type;
    ViewerRun s = read_stream(w, "auto", &frames, &page_type);
    EXPECT_EQ(s.status, 0) << s.output << diagnostics(w);
    EXPECT_EQ(s.summary["path"], "relay") << s.output;
    EXPECT_GT(frames, 5) << s.output;
    EXPECT_EQ(page_type, "200 text/html; charset=utf-8") << s.output;
    EXPECT_GT(atol(s.summary["first_byte_ms"].c_str()), 0) << s.output;
}

INSTANTIATE_TEST_SUITE_P(World, EdmFallback,
                         ::testing::Values(EdmCase{"--camera-nat edm", "c"},
                                           EdmCase{"--viewer-nat edm", "v"}),
                         [](const auto &i) {
                             return std::string(i.param.tag[0] == 'c' ? "camera" : "viewer") +
                                    "_behind_edm";
                         });

TEST(WorldSessions, NoRelayAllowedNoSessionAndTheAgentCarriesOn) {
    NEED_ROOT();
    setenv("KIV_WORLD_CLOUD_OPTS", "--relaytype 0", 1);
    World w("r", "--camera-nat edm");
    unsetenv("KIV_WORLD_CLOUD_OPTS");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const int seen = registrations(w);
    std::string body;
    ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
    EXPECT_EQ(r.status, 4) << r.output << diagnostics(w);
    EXPECT_EQ(r.summary["punch"], "failed") << r.output;
    EXPECT_TRUE(body.empty());
    // Still the agent's first run, registering again for the next viewer.
    EXPECT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    std::string status = read_text(w.env("state") + "/agent.status");
    EXPECT_EQ(status.rfind("0 - ", 0), 0u) << status << diagnostics(w);
    std::string world_status;
    world(w.name, "status", &world_status);
    EXPECT_NE(world_status.find("supervising pid"), std::string::npos) << world_status;
}

} // namespace
