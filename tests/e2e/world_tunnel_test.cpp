// The address a newer viewer's TCP uses inside the peer-to-peer tunnel is
// the viewer's to choose. One that picks the cloud server's address must
// not draw the camera's own traffic to the cloud into its tunnel: the agent
// stays registered and serves the next viewer while that session is up.
#include "world_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace e2e;

std::string first_line(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

std::string camera_route_to_cloud(const World &w) {
    std::string out;
    world(w.name, "exec camera ip route get " + w.env("cloud_ip"), &out);
    return first_line(out);
}

TEST(WorldTunnel, ViewerWithTheCloudsAddressLeavesTheCameraRegistered) {
    NEED_ROOT();
    World w("t", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    const std::string route = camera_route_to_cloud(w);
    ASSERT_NE(route.find(" via "), std::string::npos) << route;
    const int seen = registrations(w);

    // The first viewer holds its session open (kivview's proxy) until the
    // test has looked at the camera and served the next viewer.
    const std::string base = "/tmp/kivt-tunaddr-" + w.name;
    const std::string script = base + ".sh", log = base + ".log", body = base + ".jpg",
                      ready = base + ".ready", done = base + ".done";
    for (const std::string &f : {log, body, ready, done})
        unlink(f.c_str());
    std::ofstream(script) << "kivview --cloud " << w.env("cloud_ip") << " --camera "
                          << w.env("camera_id") << " --timeout 20 --mode p2p --tunnel-addr "
                          << w.env("cloud_ip") << " proxy >" << log << " 2>&1 & pid=$!\n"
                          << "for i in $(seq 300); do grep -q '^HTTP ' " << log
                          << " && break; sleep 0.1; done\n"
                          << "h=$(awk '$1==\"HTTP\" {print $2}' " << log << ")\n"
                          << "curl -s -o " << body << " http://127.0.0.1:$h/snapshot.jpg; touch "
                          << ready << "\n"
                          << "for i in $(seq 600); do [ -e " << done
                          << " ] && break; sleep 0.1; done\n"
                          << "kill -INT $pid; wait $pid; echo status=$?; cat " << log << "\n";
    std::string first_out;
    std::thread first([&] { world(w.name, "exec viewer sh " + script, &first_out); });
    for (int i = 0; i < 400 && access(ready.c_str(), F_OK) != 0; ++i)
        usleep(100000);
    EXPECT_EQ(access(ready.c_str(), F_OK), 0) << "the first viewer's proxy never served";
    EXPECT_TRUE(read_text(body) == snapshot) << "first viewer's snapshot differs";

    EXPECT_EQ(camera_route_to_cloud(w), route) << "while the first session is up";
    EXPECT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    std::string next_body;
    ViewerRun next = fetch_snapshot(w, "030000", "p2p", &next_body);
    EXPECT_EQ(next.status, 0) << next.output << diagnostics(w);
    EXPECT_TRUE(next_body == snapshot) << next_body.size() << " of " << snapshot.size();

    std::ofstream(done) << "";
    first.join();
    EXPECT_NE(first_out.find("status=0"), std::string::npos) << first_out;
    EXPECT_EQ(summary_of(first_out)["path"], "p2p") << first_out;
    // Still the agent's first run: it never gave up on the cloud.
    const std::string status = read_text(w.env("state") + "/agent.status");
    EXPECT_EQ(status.rfind("0 - ", 0), 0u) << status << diagnostics(w);
    for (const std::string &f : {script, log, body, ready, done})
        unlink(f.c_str());
}

} // namespace
