// Faults the NAT world can stage under a running agent: a second agent
// behind the same router wanting the same port, a viewer whose NAT moves it
// to a new port in the middle of a session, and the cloud server
// restarting while the agent stays registered with it.
#include "world_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

std::string agent_log(const World &w, int camera) {
    return read_text(w.env("logs") + "/agent" + (camera == 1 ? "" : "2") + ".log");
}

struct Registration {
    int camera;         // 1 or 2
    int port, lan_port; // as the cloud saw it, and as the agent announced it
};

// Every registration of the world's two cameras in the cloud log from
// offset on, in order.
std::vector<Registration> registrations_from(const World &w, size_t offset) {
    const std::regex line("registered (" + regex_quote(w.env("camera_id")) + "|" +
                          regex_quote(w.env("camera2_id")) +
                          ") from [0-9.]+:([0-9]+) \\(lan [0-9.]+:([0-9]+)\\)");
    std::vector<Registration> out;
    const std::string log = cloud_log(w);
    std::string tail = log.substr(offset < log.size() ? offset : log.size());
    for (std::sregex_iterator m(tail.begin(), tail.end(), line), end; m != end; ++m)
        out.push_back({(*m)[1] == w.env("camera_id") ? 1 : 2, stoi((*m)[2]), stoi((*m)[3])});
    return out;
}

int last_lan_port(const std::vector<Registration> &regs, int camera) {
    int port = -1;
    for (const Registration &r : regs)
        if (r.camera == camera)
            port = r.lan_port;
    return port;
}

// The agents draw their port candidates from /dev/urandom. Restarted in a
// mount namespace where a file of ours stands in for it, both draw the
// same first candidate, one we choose: every search then starts on the
// port the other agent may hold, and only the announcement on the LAN
// keeps them apart.
struct SharedCandidate {
    std::string path;
    int fd = -1;
    explicit SharedCandidate(const World &w) : path(w.env("state") + "/urandom") {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~SharedCandidate() {
        if (fd >= 0)
            close(fd);
    }
    // The agents map four random bytes n to the port n % 64511 + 1024.
    bool set(unsigned port) const {
        uint32_t n = port - 1024;
        return fd >= 0 && pwrite(fd, &n, sizeof n, 0) == ssize_t(sizeof n);
    }
    std::string wrapper() const {
        return "unshare --mount --propagation private sh -c 'mount --bind \"$0\" /dev/urandom && "
               "exec \"$@\"' " +
               shell_quote(path);
    }
};

TEST(WorldFaults, TwoAgentsOnOneLanNeverShareAPort) {
    NEED_ROOT();
    World w("p", "--cameras 2");
    ASSERT_TRUE(w.up) << w.output;
    SharedCandidate shared(w);
    ASSERT_TRUE(shared.set(19990)) << shared.path; // one no round below starts on
    const size_t offset = cloud_log(w).size();
    const std::string ids[3] = {"", w.env("camera_id"), w.env("camera2_id")};
    int seen[3] = {0, registrations(w, ids[1]), registrations(w, ids[2])};
    for (const char *agent : {"agent", "agent2"}) {
        std::string out;
        ASSERT_EQ(world(w.name, std::string("restart ") + agent, &out, shared.wrapper()), 0) << out;
    }
    for (int cam : {1, 2}) {
        ASSERT_TRUE(registered_beyond(w, seen[cam], 20000, ids[cam])) << diagnostics(w);
        seen[cam] = registrations(w, ids[cam]);
    }
    // Each round the agents start their search on the same port: camera 1
    // takes it, camera 2 hears camera 1 object and moves on. A new port each
    // round: the session a pass hands over binds that pass's port afresh,
    // so an agent's next search must not start on the port it just served.
    for (unsigned port : {20000u, 20010u, 20020u}) {
        SCOPED_TRACE("first candidate " + std::to_string(port));
        ASSERT_TRUE(shared.set(port));
        for (int cam : {1, 2}) {
            std::string body;
            ViewerRun r = fetch_snapshot(w, "030000", "auto", &body, ids[cam]);
            EXPECT_EQ(r.status, 0) << "camera " << cam << "\n" << r.output << diagnostics(w);
            EXPECT_FALSE(body.empty()) << "camera " << cam;
            ASSERT_TRUE(registered_beyond(w, seen[cam], 20000, ids[cam]))
                << "camera " << cam << diagnostics(w);
            seen[cam] = registrations(w, ids[cam]);
        }
        std::vector<Registration> regs = registrations_from(w, offset);
        EXPECT_EQ(last_lan_port(regs, 1), int(port)) << diagnostics(w);
        EXPECT_NE(last_lan_port(regs, 2), int(port)) << diagnostics(w);
        EXPECT_NE(agent_log(w, 1).find("collision ip=" + w.env("camera2_ip") +
                                       " port=" + std::to_string(port)),
                  std::string::npos)
            << "camera 1 never objected to camera 2 announcing its port";
    }
    // No moment at which both were registered on one port. The first
    // registration after a start is from the port the kernel gave the
    // process, which no announcement checks, so each camera counts from
    // its second one.
    std::map<int, Registration> now;
    std::map<int, int> count;
    for (const Registration &r : registrations_from(w, offset)) {
        if (++count[r.camera] < 2)
            continue;
        now[r.camera] = r;
        if (now.size() < 2)
            continue;
        EXPECT_NE(now[1].lan_port, now[2].lan_port) << diagnostics(w);
        EXPECT_NE(now[1].port, now[2].port) << diagnostics(w);
    }
    EXPECT_EQ(now.size(), 2u) << diagnostics(w);
}

TEST(WorldFaults, OlderViewerSessionFollowsANewViewerPort) {
    NEED_ROOT();
    World w("m", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());

    // One older viewer's peer-to-peer session with four requests, three
    // seconds apart, running on in the viewer's LAN.
    const std::string out = "/tmp/kivt-remap-" + w.name, body = out + ".jpg";
    unlink(out.c_str());
    std::string started;
    ASSERT_EQ(
        world(w.name,
              "exec viewer sh -c " +
                  shell_quote(
                      "{ kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
                      " --timeout 20 --viewer-version 020900 --mode p2p get --repeat 4 --interval "
                      "3000 -o " +
                      body + " /snapshot.jpg; echo status=$?; } </dev/null >" + out + " 2>&1 &"),
              &started),
        0)
        << started;
    auto wait_for = [&](const std::string &text, int timeout_ms) {
        for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(50000))
            if (read_text(out).find(text) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_for("answer 1 of 4", 30000)) << read_text(out) << diagnostics(w);

    // Where the session runs: the viewer's public port, and the camera's
    // public and LAN endpoints.
    const std::string camera_id = w.env("camera_id"), camera_wan = w.env("camera_router_ip"),
                      viewer_wan = w.env("viewer_router_ip");
    std::smatch m;
    std::string log = cloud_log(w);
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("viewer " + regex_quote(viewer_wan) + ":([0-9]+) \\(version 020900\\) for " +
                   regex_quote(camera_id) + " at " + regex_quote(camera_wan) + ":([0-9]+):")))
        << log;
    const std::string viewer_port = m[1], camera_port = m[2];
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("registered " + regex_quote(camera_id) + " from " +
                                             regex_quote(camera_wan) + ":" + camera_port +
                                             " \\(lan ([0-9.]+:[0-9]+)\\)")))
        << log;
    const std::string camera_lan = m[1];

    // The camera's router filters by address only for the session's
    // mapping (as many home routers do): datagrams from the viewer's
    // public address reach the camera whatever their port. Without that no
    // NAT rebinding on the viewer's side could reach the camera at all.
    std::string rule = "table ip kivremap { chain pre { type nat hook prerouting priority dstnat; "
                       "iifname \"wan\" ip saddr " +
                       viewer_wan + " udp dport " + camera_port + " dnat to " + camera_lan +
                       "; }; }";
    std::string res;
    ASSERT_EQ(world(w.name, "exec camera-router nft " + shell_quote(rule), &res), 0) << res;

    // The viewer's router forgets its mappings, and an entry of ours holds
    // the viewer's old public port towards the camera, so the viewer's next
    // datagram cannot keep it and leaves from a new one.
    ASSERT_EQ(
        world(w.name,
              "exec viewer-router sh -c " +
                  shell_quote("conntrack -F && conntrack -I -p udp -s " + viewer_wan + " -d " +
                              camera_wan + " --sport " + viewer_port + " --dport " + camera_port +
                              " -r " + camera_wan + " -q " + viewer_wan + " --reply-port-src " +
                              camera_port + " --reply-port-dst " + viewer_port + " -t 120"),
              &res),
        0)
        << res;

    ASSERT_TRUE(wait_for("status=", 60000)) << read_text(out) << diagnostics(w);
    std::string ran = read_text(out);
    EXPECT_NE(ran.find("answer 4 of 4"), std::string::npos) << ran << diagnostics(w);
    EXPECT_NE(ran.find("status=0"), std::string::npos) << ran << diagnostics(w);
    EXPECT_TRUE(read_text(body) == snapshot);

    // The mapping the rest of the session went through: the viewer's
    // flow to the camera, answered, on a new public port.
    std::string table;
    ASSERT_EQ(world(w.name,
                    "exec viewer-router conntrack -L -p udp --orig-src " + w.env("viewer_ip"),
                    &table),
              0)
        << table;
    std::string flow;
    std::istringstream lines(table);
    for (std::string l; std::getline(lines, l);)
        if (l.find("dport=" + camera_port + " ") != std::string::npos)
            flow = l;
    ASSERT_TRUE(std::regex_search(
        flow, m,
        std::regex("dst=" + regex_quote(camera_wan) + " sport=[0-9]+ dport=[0-9]+ .*dst=" +
                   regex_quote(viewer_wan) + " sport=[0-9]+ dport=([0-9]+)")))
        << table;
    EXPECT_NE(std::string(m[1]), viewer_port) << table;
    EXPECT_EQ(flow.find("UNREPLIED"), std::string::npos) << table;
    unlink(out.c_str());
    unlink(body.c_str());
}

TEST(WorldFaults, CloudRestartKeepsTheRegisteredAgentReachable) {
    NEED_ROOT();
    World w("c", "");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    const size_t before = cloud_log(w).size();
    std::string out;
    ASSERT_EQ(world(w.name, "restart cloud", &out), 0) << out;
    // Where text stands in the log from offset from on (npos: nowhere).
    auto find = [&](const std::string &text, size_t from) {
        return from == std::string::npos ? from : cloud_log(w).find(text, from);
    };
    auto wait_for = [&](const std::string &text, size_t from, int timeout_ms) {
        size_t at = std::string::npos;
        for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(100000))
            if ((at = find(text, from)) != std::string::npos)
                break;
        return at;
    };
    const size_t restart = wait_for("kivcloud: listening on", before, 5000);
    ASSERT_NE(restart, std::string::npos) << diagnostics(w);
    // The agent's keep-alives, every 20 seconds of silence, reach the new
    // server, which knows from its stored state whose they are.
    const std::string camera_id = w.env("camera_id");
    ASSERT_NE(wait_for("(" + camera_id + ")", restart, 30000), std::string::npos) << diagnostics(w);

    std::string body;
    ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_EQ(r.summary["path"], "p2p") << r.output;
    EXPECT_TRUE(body == snapshot) << body.size() << " of " << snapshot.size() << " bytes";
    // Served before the agent registered with the new server: the
    // registration that follows the request comes after it.
    const size_t asked = find("for " + camera_id + " at", restart);
    EXPECT_NE(asked, std::string::npos) << diagnostics(w);
    const size_t registered = wait_for("registered " + camera_id, restart, 20000);
    EXPECT_NE(registered, std::string::npos) << diagnostics(w);
    EXPECT_LT(asked, registered) << diagnostics(w);
    // The same agent process throughout.
    std::string status = read_text(w.env("state") + "/agent.status");
    EXPECT_EQ(status.rfind("0 - ", 0), 0u) << status;
}

} // namespace
