// kivtool status through the agent's life: registered, a viewer's session
// running, its end, and stale once the agent is killed. The real agent
// under kivcloud and kivrelay, in namespaces of the test's own.
#include "kivtool_run.h"
#include "kivview_lab.h"
#include "lab_namespaces.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kivview_lab;
using kivtest::in_namespaces;

// The value of "key: " in kivtool's text output ("" when absent).
std::string value(const std::string &out, const std::string &key) {
    size_t at = out.find("\n" + key + ": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    return out.substr(at, out.find('\n', at) - at);
}

// Runs kivtool status until done says its run is the one awaited.
ToolRun status_until(const std::string &args, const std::function<bool(const ToolRun &)> &done,
                     int timeout_ms) {
    ToolRun r{};
    for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end; usleep(50000)) {
        r = run_kivtool("", "status " + args, "");
        if (done(r))
            break;
    }
    return r;
}

TEST(AgentStatus, ThroughTheAgentsLife) {
    const char *file = getenv("KIV_STATUS_FILE");
    ASSERT_NE(file, nullptr) << "the tests' environment names the status file";
    in_namespaces([file] {
        unlink(file);
        Lab lab;
        ASSERT_TRUE(lab.up()) << lab.diagnostics();
        ASSERT_TRUE(lab.registered(1)) << lab.diagnostics();

        // Registered: the configured file (no FILE operand) says so.
        ToolRun r = status_until(
            "", [](const ToolRun &t) { return t.status == 0; }, 5000);
        ASSERT_EQ(r.status, 0) << r.out << lab.diagnostics();
        EXPECT_NE(r.out.find("(fresh)"), std::string::npos) << r.out;
        EXPECT_EQ(value(r.out, "state"), "registered") << r.out;
        EXPECT_EQ(value(r.out, "server"), "127.77.0.1") << r.out;
        EXPECT_EQ(value(r.out, "last_answer"), "000") << r.out;
        EXPECT_NE(lab.cloud->log().find(":" + value(r.out, "local_port")), std::string::npos)
            << r.out << lab.cloud->log();
        EXPECT_EQ(value(r.out, "sessions_started"), "0") << r.out;
        EXPECT_EQ(value(r.out, "last_from_server").find("UTC"), 20u) << r.out;

        // A viewer's session running, as JSON.
        Viewer proxy = start_viewer({"CAM1", "--mode", "p2p", "proxy"});
        const uint16_t port = proxy_port(proxy, 20000);
        ASSERT_NE(port, 0) << read_text(proxy.err_path) << lab.diagnostics();
        std::string resp;
        ASSERT_EQ(camera_web_fetch(port,
                                   "GET /cgi-bin/get_status.cgi?x=1 HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n",
                                   &resp, 10000),
                  0);
        r = status_until(
            std::string("--json ") + file,
            [](const ToolRun &t) {
                return t.out.find("\"generation\": \"tunnel\"") != std::string::npos;
            },
            10000);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\"fresh\": true"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"sessions_started\": 1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"sessions_running\": 1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"path\": \"p2p\""), std::string::npos) << r.out;
        // The answer "000" as a bare number would not be JSON at all.
        EXPECT_NE(r.out.find("\"last_answer\": \"000\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"viewer\": \"127."), std::string::npos) << r.out;

        // Its end: the viewer left.
        kill(proxy.pid, SIGTERM);
        ViewerRun first = finish_viewer(proxy, 10000);
        EXPECT_EQ(first.status, 0) << first.err;
        r = status_until(
            file, [](const ToolRun &t) { return !value(t.out, "last_end_reason").empty(); }, 10000);
        EXPECT_EQ(value(r.out, "last_end_reason"), "viewer closed") << r.out << lab.diagnostics();
        EXPECT_EQ(value(r.out, "sessions_running"), "0") << r.out;
        EXPECT_EQ(value(r.out, "last_end_generation"), "tunnel") << r.out;
        EXPECT_GT(atol(value(r.out, "last_end_bytes_in").c_str()), 0) << r.out;
        EXPECT_GT(atol(value(r.out, "last_end_bytes_out").c_str()), long(resp.size())) << r.out;
        EXPECT_NE(value(r.out, "last_end_duration_ms"), "") << r.out;

        // Killed: the file stays, but says nothing about a live agent.
        kill(lab.agent->pid(), SIGKILL);
        lab.agent->wait_exit(5000);
        r = run_kivtool("", std::string("status ") + file, "");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("(stale)"), std::string::npos) << r.out;
        EXPECT_EQ(value(r.out, "state"), "registered") << r.out;

        r = run_kivtool("", std::string("status ") + file + ".absent", "");
        EXPECT_EQ(r.status, 3) << r.out;
        unlink(file);
    });
}

// Under a service manager that asks for readiness (NOTIFY_SOCKET, here an
// abstract name), the agent says it is starting, and ready only once the
// cloud server has accepted its registration.
TEST(AgentNotify, ReadyOnlyAfterTheFirstRegistration) {
    in_namespaces([] {
        const std::string name = "kivtest-notify-" + std::to_string(getpid());
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        memcpy(at.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
        Lab lab;
        unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(lab.up()) << lab.diagnostics();
        std::vector<std::string> notes;
        bool ready = false;
        for (int64_t end = kivlab::now_ms() + 10000; !ready && kivlab::now_ms() < end;) {
            pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 200) != 1)
                continue;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            notes.emplace_back(buf, static_cast<size_t>(n));
            ready = notes.back().find("READY=1") != std::string::npos;
        }
        close(fd);
        std::string all;
        for (const std::string &n : notes)
            all += "[" + n + "]";
        ASSERT_TRUE(ready) << all << lab.diagnostics();
        EXPECT_EQ(notes.front(), "STATUS=starting") << all;
        EXPECT_TRUE(lab.registered(1, 0)) << "ready before the cloud server had it\n"
                                          << lab.diagnostics();
        EXPECT_EQ(notes.back().rfind("READY=1\nSTATUS=registered with 127.77.0.1 from port ", 0),
                  0u)
            << all;
    });
}

} // namespace
