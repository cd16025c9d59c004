// The running agent under kivcloud and kivrelay: one viewer request per
// rendezvous pass, each pass registered from a new local port. Everything
// runs in network and IPC namespaces of the test's own, so the agent's LAN
// port announcements stay on that loopback and its identity segments
// collide with nobody's. The session process is the recording stand-in
// (session_double.cpp), which in relay mode joins the relay and echoes.
#include "camera_emu/camera_emu.h"
#include "cloud/scripted_cloud.h"
#include "lab_namespaces.h"
#include "lab_server.h"
#include "lab_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

using kivlab::UdpPeer;
using kivtest::in_namespaces;
using kivtest::LabServer;
using kivtest::read_text;
using kivtest::registration_ports;
using kivtest::words;

namespace {

// Plays the viewer against relay, cloud server and agent processes started on loopback. A WANT
// line sent to the cloud server brings back a GO line, and the relayid in it links the rest: it
// finds the session's entry in the session log and names the session to join at the relay over
// TCP. Progress is read from the processes' logs, so a test waits for the agent's next
// registration before it asks again. A wait that runs out shows up as false or an empty string,
// which the assertions then catch.
bool wait_text(const std::string &path, const std::string &needle, int timeout_ms) {
    for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end; usleep(20000))
        if (read_text(path).find(needle) != std::string::npos)
            return true;
    return false;
}

// The lab around one agent.
struct Lab {
    std::string session_log = "/tmp/kiv-rdv-sessions-" + std::to_string(getpid());
    // Filled in start order, with the agent last. The constructor returns early when a server does
    // not come up, so a non-null agent tells a test that the whole lab was started.
    std::unique_ptr<LabServer> relay, cloud, agent;
    std::unique_ptr<kivlab::EmulatedCamera> camera;
    uint16_t relay_port = 0;

    explicit Lab(const std::map<std::string, std::string> &agent_env = {}) {
        unlink(session_log.c_str());
        // Port 0 lets the kernel pick a free port; the relay's log line is the only place to learn
        // which.
        relay = std::make_unique<LabServer>(
            std::vector<std::string>{KIVRELAY_PATH, "--listen", "127.0.0.1:0"});
        if (!relay->wait_for("listening on 127.0.0.1:", 5000))
            return;
        std::string l = relay->log();
        relay_port = static_cast<uint16_t>(atoi(l.c_str() + l.find("127.0.0.1:") + 10));
        cloud = std::make_unique<LabServer>(std::vector<std::string>{
            KIVCLOUD_PATH, "--listen", "127.77.0.1", "--relay",
            "127.0.0.1:" + std::to_string(relay_port), "--natweight", "7"});
        if (!cloud->wait_for("kivcloud: listening", 5000))
            return;
        camera = std::make_unique<kivlab::EmulatedCamera>();
        std::vector<std::string> env = {
            "KIV_CONFIG=/dev/null", "KIV_PLUGIN_PATH=" SAMPLE_PLUGIN_DIR,
            "KIV_SAMPLE_PLUGIN_LOG=/dev/null", "KIV_TEST_SESSION_LOG=" + session_log};
        for (const auto &[k, v] : agent_env)
            env.push_back(k + "=" + v);
        agent = std::make_unique<LabServer>(
            std::vector<std::string>{TEST_AGENT_PATH, "CAM1", "127.77.0.1"}, env);
    }
    // The agent is stopped in the body, before the members are destroyed, so it never runs on
    // without its camera or its servers. It is null when the constructor gave up early.
    ~Lab() {
        if (agent)
            agent->stop();
        unlink(session_log.c_str());
    }
    // n counts registrations since the cloud server started, not since the last call: after one
    // served request the next pass is registered(2).
    bool registered(int n, int timeout_ms = 10000) const {
        return cloud->wait_for("registered CAM1 from", timeout_ms, n);
    }
    // Reads all three server logs unchecked, so it may be used only once agent is known to be set.
    std::string diagnostics() const {
        return "agent:\n" + agent->log() + "\ncloud:\n" + cloud->log() + "\nrelay:\n" +
               relay->log() + "\nsessions:\n" + read_text(session_log);
    }
};

// The next line of the viewer protocol, passing over the camera's punch
// datagrams that reach the same socket.
std::string next_line(UdpPeer &viewer) {
    // The deadline is fixed once, so a stream of punch datagrams cannot stretch the wait past 5
    // seconds.
    for (int64_t end = kivlab::now_ms() + 5000; kivlab::now_ms() < end;) {
        auto d = viewer.receive(static_cast<int>(end - kivlab::now_ms()));
        if (!d)
            break;
        for (const char *verb : {"GO ", "PEER ", "ERR ", "UNKNOWN ", "OFFLINE "})
            if (d->raw.rfind(verb, 0) == 0)
                return d->raw;
    }
    return "";
}

// The result holds the line's first word under the empty key and the others by name, as in
// ask(...)["gen"]. The viewer gives its own socket address as lan, there being no router between.
std::map<std::string, std::string> ask(UdpPeer &viewer, const std::string &version) {
    viewer.send(kivlab::make_addr("127.77.0.1", 8766),
                "WANT CAM1 version=" + version + " lan=" + viewer.ip() + ":" +
                    std::to_string(ntohs(viewer.addr().sin_port)),
                /*encode=*/false);
    return words(next_line(viewer));
}

// The viewer's side of a relay session: its line, the relay's OK, and the
// echo of what it sends.
int join_relay(uint16_t port, const std::string &relayid) {
    // The relay's OK is left unread on the socket; the first echo() on it has to count those bytes
    // in. The caller closes the descriptor.
    int fd = kivlab::connect_loopback(port);
    std::string line = "VIEW " + relayid + "\r\n";
    if (fd < 0 || send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0)
        return -1;
    return fd;
}
// want is the number of bytes to collect, including earlier ones still unread: "OK\r\nping" is 4 +
// 4 = 8. TCP may deliver them in pieces, hence the loop. Silence for 5 seconds or a closed
// connection returns what has come so far, and so does a descriptor of -1, which poll ignores.
std::string echo(int fd, const std::string &text, size_t want) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(AgentRendezvous, OneRequestPerPassEachFromANewPort) {
    in_namespaces([] {
        Lab lab;
        // diagnostics() would follow null pointers here, so the message uses just the cloud
        // server's log, if there is one.
        ASSERT_TRUE(lab.agent) << (lab.cloud ? lab.cloud->log() : "no cloud");
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();

        // Another agent on the LAN announcing the port we registered from.
        int own = registration_ports(lab.cloud->log()).at(0);
        UdpPeer lan_agent;
        lan_agent.send(kivlab::make_addr("127.0.0.1", static_cast<uint16_t>(own)),
                       "<param><code value=\"1300\" /><port value=\"" + std::to_string(own) +
                           "\" /></param>",
                       /*encode=*/false);
        auto collision = lan_agent.receive(3000);
        ASSERT_TRUE(collision) << lab.diagnostics();
        EXPECT_EQ(collision->raw, "<param><code value=\"1400\" /></param>");

        // A newer viewer; the forced natweight sends it through the relay.
        UdpPeer first;
        auto go1 = ask(first, "030000");
        ASSERT_EQ(go1[""], "GO") << lab.diagnostics();
        EXPECT_EQ(go1["gen"], "2");
        // The newline in the searched text ends the id, so that an id of 12 cannot pass for 1.
        ASSERT_TRUE(wait_text(lab.session_log, "relayid=" + go1["relayid"] + "\n", 5000))
            << lab.diagnostics();
        int relay1 = join_relay(lab.relay_port, go1["relayid"]);
        EXPECT_EQ(echo(relay1, "ping", 8), "OK\r\nping") << lab.diagnostics();

        // The next pass registers from another port, then serves an older
        // viewer while the first session still runs.
        ASSERT_TRUE(lab.registered(2)) << lab.diagnostics();
        UdpPeer second;
        auto go2 = ask(second, "020000");
        ASSERT_EQ(go2[""], "GO") << lab.diagnostics();
        EXPECT_EQ(go2["gen"], "1");
        auto ack = words(next_line(second));
        ASSERT_EQ(ack[""], "PEER") << "the camera's CODE_TRG_ACK, passed on\n" << lab.diagnostics();
        EXPECT_EQ(ack["relayid"], go2["relayid"]);
        EXPECT_EQ(ack["connip"], "127.0.0.1");
        ASSERT_TRUE(wait_text(lab.session_log, "relayid=" + go2["relayid"] + "\n", 5000))
            << lab.diagnostics();
        int relay2 = join_relay(lab.relay_port, go2["relayid"]);
        EXPECT_EQ(echo(relay2, "two", 7), "OK\r\ntwo");
        // The first session's OK was consumed by the earlier echo, so only the 5 bytes of "still"
        // are due.
        EXPECT_EQ(echo(relay1, "still", 5), "still") << "two sessions at once";

        // One registration at the start and one after each of the two requests make three; the set
        // below keeps its size only if no port came twice.
        ASSERT_TRUE(lab.registered(3)) << lab.diagnostics();
        std::vector<int> ports = registration_ports(lab.cloud->log());
        ASSERT_EQ(ports.size(), 3u);
        EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u) << lab.diagnostics();
        std::string sessions = read_text(lab.session_log);
        // Version and relay mode are searched as adjacent lines, so each viewer's own session must
        // have used the relay; one session cannot vouch for the other.
        EXPECT_NE(sessions.find("reqfwver=030000\nrelayMode=1\n"), std::string::npos) << sessions;
        EXPECT_NE(sessions.find("reqfwver=020000\nrelayMode=1\n"), std::string::npos) << sessions;
        EXPECT_NE(sessions.find("relay=127.0.0.1:" + std::to_string(lab.relay_port) + "\n"),
                  std::string::npos);
        EXPECT_EQ(lab.agent->count("<2400>After stage2()...\n<2411>Skipped enter stage 3!\n"), 2)
            << lab.agent->log();
        EXPECT_EQ(lab.relay->count("paired relayid"), 2);
        close(relay1);
        close(relay2);
    });
}

TEST(AgentRendezvous, FailedForkDropsOneRequestAndTheAgentGoesOn) {
    in_namespaces([] {
        // A value of 1 makes the first hand-over fork fail and lets the second through.
        Lab lab(std::map<std::string, std::string>{{"KIV_TEST_FAIL_FORKS", "1"}});
        ASSERT_TRUE(lab.agent);
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();
        UdpPeer viewer;
        auto lost = ask(viewer, "030000");
        // The cloud server answers GO by itself, so the viewer gets its relayid even though no
        // session will follow.
        ASSERT_EQ(lost[""], "GO");
        EXPECT_TRUE(lab.agent->wait_for("fork for the session failed", 5000)) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(2)) << lab.diagnostics();
        // With no time to wait, -1 means that no exit status is available yet.
        EXPECT_EQ(lab.agent->wait_exit(0), -1) << "the agent still runs";
        auto served = ask(viewer, "030000");
        ASSERT_EQ(served[""], "GO");
        EXPECT_TRUE(wait_text(lab.session_log, "relayid=" + served["relayid"] + "\n", 5000))
            << lab.diagnostics();
        // Checked after the second session has been logged, so a late entry from the first request
        // would have had time to appear.
        EXPECT_EQ(read_text(lab.session_log).find(lost["relayid"]), std::string::npos);
    });
}

} // namespace
