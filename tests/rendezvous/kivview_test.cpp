// kivview against the running agent under kivcloud and kivrelay, with the
// camera's web server behind the agent: every session kind one after
// another, two viewers' sessions at once, and kivview's failure statuses.
// Everything runs in network and IPC namespaces of the test's own.
#include "camera_emu/camera_emu.h"
#include "camera_web/camera_web.h"
#include "lab_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using kivtest::LabServer;

namespace {

void in_namespaces(const std::function<void()> &fn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network and IPC namespaces";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0 ||
            system("ip link set lo up && ip route add default dev lo") != 0) {
            ADD_FAILURE() << "cannot set up the namespaces";
            _exit(1);
        }
        fn();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "see the failures above";
}

std::string read_text(const std::string &path) {
    std::string s;
    kivlab::read_file(path, &s);
    return s;
}

std::vector<int> registration_ports(const std::string &log) {
    std::vector<int> ports;
    const std::string key = "registered CAM1 from 127.0.0.1:";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        ports.push_back(atoi(log.c_str() + at + key.size()));
    return ports;
}

// The agent with the camera's identity and web server, under kivcloud
// (with the given extra options) and kivrelay.
struct Lab {
    CameraWebServer web;
    std::unique_ptr<LabServer> relay, cloud, agent;
    std::unique_ptr<kivlab::EmulatedCamera> camera;
    uint16_t relay_port = 0;

    explicit Lab(const std::vector<std::string> &cloud_opts = {}, std::string relay_at = "") {
        if (!web.ok)
            return;
        relay = std::make_unique<LabServer>(
            std::vector<std::string>{KIVRELAY_PATH, "--listen", "127.0.0.1:0"});
        if (!relay->wait_for("listening on 127.0.0.1:", 5000))
            return;
        std::string l = relay->log();
        relay_port = static_cast<uint16_t>(atoi(l.c_str() + l.find("127.0.0.1:") + 10));
        if (relay_at.empty())
            relay_at = "127.0.0.1:" + std::to_string(relay_port);
        std::vector<std::string> argv = {KIVCLOUD_PATH, "--listen", "127.77.0.1", "--relay",
                                         relay_at};
        argv.insert(argv.end(), cloud_opts.begin(), cloud_opts.end());
        cloud = std::make_unique<LabServer>(argv);
        if (!cloud->wait_for("kivcloud: listening", 5000))
            return;
        kivlab::CameraIdentity id;
        id.http_port = web.web.port;
        camera = std::make_unique<kivlab::EmulatedCamera>(id);
        agent = std::make_unique<LabServer>(
            std::vector<std::string>{KIVAGENT_PATH, "CAM1", "127.77.0.1"},
            std::vector<std::string>{"KIV_CONFIG=/dev/null", "KIV_PLUGIN_PATH=" SAMPLE_PLUGIN_DIR,
                                     "KIV_SAMPLE_PLUGIN_LOG=/dev/null"});
    }
    ~Lab() {
        if (agent)
            agent->stop();
    }
    bool up() const { return agent && camera && camera->ok(); }
    bool registered(int n, int timeout_ms = 10000) const {
        return cloud->wait_for("registered CAM1 from", timeout_ms, n);
    }
    std::string diagnostics() const {
        return "agent:\n" + (agent ? agent->log() : "") + "\ncloud:\n" +
               (cloud ? cloud->log() : "") + "\nrelay:\n" + (relay ? relay->log() : "");
    }
};

struct ViewerRun {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> summary; // the words of the summary line
};

std::map<std::string, std::string> summary_words(const std::string &err) {
    std::map<std::string, std::string> m;
    size_t at = err.rfind("kivview: path=");
    if (at == std::string::npos)
        return m;
    std::string line = err.substr(at + 9, err.find('\n', at) - at - 9);
    for (size_t i = 0; i < line.size();) {
        size_t sp = line.find(' ', i);
        std::string w = line.substr(i, sp == std::string::npos ? sp : sp - i);
        size_t eq = w.find('=');
        if (eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
        i = sp == std::string::npos ? line.size() : sp + 1;
    }
    return m;
}

struct Viewer {
    pid_t pid = -1;
    std::string out_path, err_path;
};

Viewer start_viewer(const std::vector<std::string> &args) {
    static int n = 0;
    Viewer v;
    std::string base = "/tmp/kivview-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    v.out_path = base + ".out";
    v.err_path = base + ".err";
    int out = open(v.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(v.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {KIVVIEW_PATH, "--cloud", "127.77.0.1", "--camera"};
    argv.insert(argv.end(), args.begin(), args.end());
    kivlab::SpawnOptions opt;
    opt.stdout_fd = out;
    opt.stderr_fd = err;
    opt.env = {"KIVVIEW_TEST_PASSWORD=lab-secret"};
    v.pid = kivlab::spawn(argv, opt);
    close(out);
    close(err);
    return v;
}

ViewerRun finish_viewer(Viewer &v, int timeout_ms) {
    ViewerRun r;
    int st = 0;
    if (kivlab::wait_child(v.pid, timeout_ms, &st) == 1)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else
        kivlab::stop_child(v.pid, 3000);
    r.out = read_text(v.out_path);
    r.err = read_text(v.err_path);
    r.summary = summary_words(r.err);
    unlink(v.out_path.c_str());
    unlink(v.err_path.c_str());
    return r;
}

ViewerRun kivview(const std::vector<std::string> &args, int timeout_ms = 40000) {
    Viewer v = start_viewer(args);
    return finish_viewer(v, timeout_ms);
}

// The proxy's local HTTP port once it printed it; 0 otherwise.
uint16_t proxy_port(const Viewer &v, int timeout_ms) {
    for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end; usleep(20000)) {
        std::string out = read_text(v.out_path);
        unsigned http = 0, rtsp = 0;
        if (sscanf(out.c_str(), "HTTP %u\nRTSP %u", &http, &rtsp) == 2)
            return static_cast<uint16_t>(http);
    }
    return 0;
}

TEST(Kivview, EverySessionKindOneAfterAnotherEachFromANewPort) {
    in_namespaces([] {
        Lab lab;
        ASSERT_TRUE(lab.up()) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();
        struct Case {
            const char *version, *mode, *path;
            bool engine; // our TCP engine instead of the kernel's over a TUN bridge
        } cases[] = {
            {"030000", "p2p", "p2p", false}, {"030000", "relay", "relay", false},
            {"020900", "p2p", "p2p", false}, {"020900", "relay", "relay", false},
            {"030000", "p2p", "p2p", true},
        };
        int n = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.version) + " " + c.mode + (c.engine ? " engine" : ""));
            ++n;
            std::string query = "kind=" + std::to_string(n);
            std::vector<std::string> args = {"CAM1",   "--version",      c.version,
                                             "--mode", c.mode,           "--user",
                                             "admin",  "--password-env", "KIVVIEW_TEST_PASSWORD"};
            if (c.engine)
                args.push_back("--engine");
            args.insert(args.end(), {"get", "/cgi-bin/get_status.cgi?" + query});
            ViewerRun r = kivview(args);
            EXPECT_EQ(r.status, 0) << r.err << lab.diagnostics();
            EXPECT_NE(r.out.find("var query=\"" + query + "\""), std::string::npos) << r.out;
            EXPECT_EQ(r.summary["path"], c.path) << r.err;
            EXPECT_EQ(r.summary["version"], c.version);
            EXPECT_EQ(r.summary["punch"], std::string(c.mode) == "p2p" ? "ok" : "skipped");
            EXPECT_EQ(r.summary["bytes"], std::to_string(r.out.size())) << r.out;
            EXPECT_EQ(r.err.find("lab-secret"), std::string::npos) << "password shown";
            // The agent registers again, from another port, before the next.
            ASSERT_TRUE(lab.registered(n + 1, 15000)) << lab.diagnostics();
        }
        std::vector<int> ports = registration_ports(lab.cloud->log());
        EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size())
            << lab.cloud->log();
    });
}

TEST(Kivview, TwoViewersSessionsAtOnce) {
    in_namespaces([] {
        Lab lab;
        ASSERT_TRUE(lab.up()) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();
        // A first viewer keeps its peer-to-peer session open as a proxy...
        Viewer proxy = start_viewer({"CAM1", "--mode", "p2p", "proxy"});
        uint16_t port = proxy_port(proxy, 20000);
        ASSERT_NE(port, 0) << read_text(proxy.err_path) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(2, 15000)) << lab.diagnostics();
        // ...while a second one is served over the relay.
        ViewerRun second = kivview({"CAM1", "--mode", "relay", "get", "/snapshot.jpg"});
        std::string picture;
        ASSERT_TRUE(camera_web_media("snapshot.jpg", &picture));
        EXPECT_EQ(second.status, 0) << second.err << lab.diagnostics();
        EXPECT_TRUE(second.out == picture) << second.out.size() << " bytes";
        // The first session still serves.
        std::string resp;
        ASSERT_EQ(camera_web_fetch(port,
                                   "GET /cgi-bin/get_status.cgi?still=1 HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n",
                                   &resp, 10000),
                  0);
        EXPECT_NE(resp.find("var query=\"still=1\""), std::string::npos) << resp;
        kill(proxy.pid, SIGTERM);
        ViewerRun first = finish_viewer(proxy, 10000);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.summary["path"], "p2p") << first.err;
        EXPECT_GE(atol(first.summary["bytes"].c_str()), long(resp.size()) - 200) << first.err;
    });
}

TEST(Kivview, FailureStatuses) {
    struct Case {
        const char *name;
        std::vector<std::string> cloud_opts;
        bool dead_relay;
        bool block_punch; // UDP between camera and viewer dropped
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {"unknown camera", {}, false, false, {"NOSUCH", "get", "/snapshot.jpg"}, 3, "unknown"},
        {"relay unreachable",
         {"--natweight", "7"},
         true,
         false,
         {"CAM1", "get", "/snapshot.jpg"},
         5,
         "relay"},
        {"relay forbidden",
         {"--natweight", "7", "--relaytype", "0"},
         false,
         false,
         {"CAM1", "get", "/snapshot.jpg"},
         4,
         "forbids the relay"},
        {"punch failed, relay forbidden",
         {"--relaytype", "0", "--punchingtime", "500"},
         false,
         true,
         {"CAM1", "get", "/snapshot.jpg"},
         4,
         "punching failed and the request forbids the relay"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_namespaces([&] {
            std::string relay_at;
            if (c.dead_relay)
                relay_at = "127.0.0.1:" + std::to_string(kivlab::free_loopback_port());
            // Only the cloud server's ports pass: the punch datagrams are lost.
            if (c.block_punch) {
                ASSERT_EQ(system("nft add table ip kvt && nft add chain ip kvt out '{ type filter "
                                 "hook output priority 0; }' && nft add rule ip kvt out udp sport "
                                 "!= { 8765, 8766, 8767 } udp dport != { 8765, 8766, 8767 } drop"),
                          0);
            }
            Lab lab(c.cloud_opts, relay_at);
            ASSERT_TRUE(lab.up()) << lab.diagnostics();
            ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();
            ViewerRun r = kivview(c.args);
            EXPECT_EQ(r.status, c.status) << r.err << lab.diagnostics();
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_FALSE(r.summary.empty()) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        });
    }
}

} // namespace
