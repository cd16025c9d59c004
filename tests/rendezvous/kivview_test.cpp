// kivview against the running agent under kivcloud and kivrelay, with the
// camera's web server behind the agent: every session kind one after
// another, two viewers' sessions at once, and kivview's failure statuses.
// Everything runs in network and IPC namespaces of the test's own.
#include "kivview_lab.h"
#include "lab_namespaces.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kivtest::LabServer;

namespace {

using namespace kivview_lab;
using kivtest::in_namespaces;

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
            std::vector<std::string> args = {"CAM1",
                                             "--viewer-version",
                                             c.version,
                                             "--mode",
                                             c.mode,
                                             "--user",
                                             "admin",
                                             "--password-env",
                                             "KIVVIEW_TEST_PASSWORD"};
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
        // (A picture larger than one frame of the tunnel.)
        ViewerRun second = kivview({"CAM1", "--mode", "relay", "get", "/cgi-bin/getEventJPEG.cgi"});
        std::string picture;
        ASSERT_TRUE(camera_web_media("event.jpg", &picture));
        EXPECT_EQ(second.status, 0) << second.err << lab.diagnostics();
        EXPECT_TRUE(second.out == picture) << second.out.size() << " bytes";
        // And a third talks to the camera meanwhile.
        ASSERT_TRUE(lab.registered(3, 15000)) << lab.diagnostics();
        std::string audio;
        for (int i = 0; i < 9000; ++i)
            audio += char('a' + i % 23);
        std::string audio_path = "/tmp/kivview-talk-" + std::to_string(getpid());
        ASSERT_TRUE(kivlab::write_file(audio_path, audio));
        ViewerRun third = kivview({"CAM1", "--mode", "relay", "talk", audio_path});
        unlink(audio_path.c_str());
        EXPECT_EQ(third.status, 0) << third.err << lab.diagnostics();
        EXPECT_EQ(third.summary["bytes"], std::to_string(audio.size())) << third.err;
        std::string heard;
        for (int64_t end = kivlab::now_ms() + 5000;
             kivlab::now_ms() < end && (heard = read_text(lab.web.web.audio_file)) != audio;)
            usleep(50000);
        EXPECT_TRUE(heard == audio) << heard.size() << " of " << audio.size() << " bytes heard";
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

// Without -v kivview prints its own lines only (the codec's and the
// transport's go with -v), and an error answer leaves -o's file alone, as
// curl -f does.
TEST(Kivview, QuietUnlessVerboseAndNoFileForAnErrorAnswer) {
    in_namespaces([] {
        Lab lab;
        ASSERT_TRUE(lab.up()) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();
        const std::string file = "/tmp/kivview-quiet-" + std::to_string(getpid());
        struct Case {
            const char *version, *mode;
            bool verbose;
        } cases[] = {
            {"030000", "p2p", false},
            {"020900", "p2p", false},
            {"020900", "relay", false},
            {"030000", "p2p", true},
        };
        int n = 1;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.version) + " " + c.mode + (c.verbose ? " -v" : ""));
            unlink(file.c_str());
            std::vector<std::string> args = {"CAM1", "--viewer-version", c.version, "--mode",
                                             c.mode};
            if (c.verbose)
                args.push_back("-v");
            args.insert(args.end(), {"get", "/no/such/page.html", "-o", file});
            ViewerRun r = kivview(args);
            EXPECT_EQ(r.status, 6) << r.err << lab.diagnostics();
            EXPECT_NE(r.err.find(" 404 "), std::string::npos) << r.err;
            EXPECT_EQ(r.summary["path"], c.mode) << r.err;
            EXPECT_NE(access(file.c_str(), F_OK), 0) << "an error answer written to " << file;
            int own = 0, other = 0;
            for (size_t at = 0; at < r.err.size();) {
                size_t nl = r.err.find('\n', at);
                std::string line = r.err.substr(at, nl - at);
                (line.rfind("kivview: ", 0) == 0 ? own : other) += 1;
                at = nl == std::string::npos ? r.err.size() : nl + 1;
            }
            EXPECT_GE(own, 2) << r.err; // the answer and the summary
            if (c.verbose)
                EXPECT_GT(other, 0) << r.err;
            else
                EXPECT_EQ(other, 0) << r.err;
            ASSERT_TRUE(lab.registered(++n, 15000)) << lab.diagnostics();
        }
        unlink(file.c_str());
    });
}

// A relay that answers every line with a refusal.
struct RefusingRelay {
    uint16_t port = 0;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread t;
    RefusingRelay() {
        fd = kivlab::listen_loopback(&port);
        t = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[512];
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0)
                    send(c, "ERR no camera for you\r\n", 23, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~RefusingRelay() {
        stop = true;
        t.join();
        close(fd);
    }
};

enum RelayKind { RELAY_REAL, RELAY_DEAD, RELAY_REFUSING };

TEST(Kivview, FailureStatuses) {
    struct Case {
        const char *name;
        std::vector<std::string> cloud_opts;
        RelayKind relay;
        bool block_punch; // UDP between camera and viewer dropped
        std::vector<std::string> args;
        int status;
        const char *says;
        const char *path; // in the summary: the path tried, or none
    } cases[] = {
        {"unknown camera",
         {},
         RELAY_REAL,
         false,
         {"NOSUCH", "get", "/snapshot.jpg"},
         3,
         "unknown",
         "none"},
        {"relay unreachable",
         {"--natweight", "7"},
         RELAY_DEAD,
         false,
         {"CAM1", "get", "/snapshot.jpg"},
         5,
         "Connection refused",
         "relay"},
        {"relay refuses",
         {"--natweight", "7"},
         RELAY_REFUSING,
         false,
         {"CAM1", "get", "/snapshot.jpg"},
         5,
         "refused: ERR no camera for you",
         "relay"},
        {"relay forbidden",
         {"--natweight", "7", "--relaytype", "0"},
         RELAY_REAL,
         false,
         {"CAM1", "get", "/snapshot.jpg"},
         4,
         "forbids the relay",
         "none"},
        {"punch failed, relay forbidden",
         {"--relaytype", "0", "--punchingtime", "500"},
         RELAY_REAL,
         true,
         {"CAM1", "get", "/snapshot.jpg"},
         4,
         "punching failed and the request forbids the relay",
         "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_namespaces([&] {
            std::string relay_at;
            std::unique_ptr<RefusingRelay> refusing;
            if (c.relay == RELAY_DEAD)
                relay_at = "127.0.0.1:" + std::to_string(kivlab::free_loopback_port());
            if (c.relay == RELAY_REFUSING) {
                refusing = std::make_unique<RefusingRelay>();
                relay_at = "127.0.0.1:" + std::to_string(refusing->port);
            }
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
            EXPECT_EQ(r.summary["path"], c.path) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        });
    }
}

} // namespace
