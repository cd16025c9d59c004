// The viewer's local HTTP proxy: many clients at once, what it forwards,
// what it answers itself. The camera's side of the tunnel is played by the
// test, or is the real stream tunnel in front of a keep-alive web server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/lab_process.h"
#include "tunnel_e2e/tunnel_process.h"
#include "viewer/viewer.h"

namespace {

// Runs a proxy on tunnel_fd in a thread of its own for the scope.
struct RunningProxy {
    ViewerProxy proxy;
    int result = 0;
    std::thread runner;
    explicit RunningProxy(int tunnel_fd) {
        proxy.keepalive_ms = 0;
        ok = viewer_proxy_open(&proxy, tunnel_fd, 0, 0) == 0;
        if (ok)
            runner = std::thread([this] { result = viewer_proxy_run(&proxy); });
    }
    ~RunningProxy() {
        proxy.stop = true;
        if (runner.joinable())
            runner.join();
        viewer_proxy_close(&proxy);
    }
    bool ok = false;
};

// The camera's end of the tunnel: answers every HTTP frame with a response
// whose body is the request line, the newest queued frame first, so that
// answers arrive in another order than the requests. Keeps what it got.
struct FakeCamera {
    int fd;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> requests;
    std::string error;
    std::thread th;

    explicit FakeCamera(int camera_fd) : fd(camera_fd) {
        th = std::thread([this] { run(); });
    }
    ~FakeCamera() {
        stop = true;
        th.join();
    }
    void run() {
        while (!stop) {
            std::vector<ViewerFrame> batch;
            for (;;) {
                ViewerFrame f;
                std::string err;
                int r = viewer_read_frame(fd, &f, batch.empty() ? 100 : 0, &err);
                if (r < 0) {
                    std::lock_guard<std::mutex> l(mu);
                    error = err;
                    return;
                }
                if (r == 0)
                    break;
                batch.push_back(std::move(f));
            }
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
                const std::string line = it->payload.substr(0, it->payload.find("\r\n"));
                {
                    std::lock_guard<std::mutex> l(mu);
                    requests.push_back(it->payload);
                }
                const std::string resp =
                    "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                    "\r\n\r\n" + line;
                if (viewer_send_frame(fd, VIEWER_HTTP, VIEWER_NA, it->session_id, resp) != 0)
                    return;
            }
        }
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> l(mu);
        return requests;
    }
};

// One request on a fresh connection; everything the proxy answered.
std::string http_exchange(uint16_t port, const std::string &request, int timeout_ms = 10000) {
    int fd = kivlab::connect_loopback(port);
    if (fd < 0)
        return "(connect failed)";
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, size_t(n));
    if (n < 0)
        out += "(timed out)";
    close(fd);
    return out;
}

std::string body_of(const std::string &resp) {
    size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "(no header end)" : resp.substr(p + 4);
}

struct Pair {
    int proxy_end = -1, camera_end = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            proxy_end = sv[0];
            camera_end = sv[1];
        }
    }
    ~Pair() {
        close(proxy_end);
        close(camera_end);
    }
};

// Answers arriving while other clients are still being read used to make
// the proxy index its client list past the end (heap corruption, or an
// abort with checked containers) and hand requests to the wrong clients.
TEST(ViewerProxy, ManyParallelClientsEachGetTheirOwnAnswer) {
    Pair pair;
    FakeCamera camera(pair.camera_end);
    RunningProxy p(pair.proxy_end);
    ASSERT_TRUE(p.ok);
    constexpr int kClients = 80, kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> got(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                const std::string path = "/r" + std::to_string(round) + "/c" + std::to_string(i);
                got[size_t(i)] = http_exchange(p.proxy.http_port,
                                               "GET " + path + " HTTP/1.1\r\nHost: camera\r\n\r\n");
            });
        for (auto &t : clients)
            t.join();
        for (int i = 0; i < kClients; ++i) {
            const std::string path = "/r" + std::to_string(round) + "/c" + std::to_string(i);
            ASSERT_EQ(body_of(got[size_t(i)]), "GET " + path + " HTTP/1.1")
                << "round " << round << " client " << i;
        }
    }
    EXPECT_EQ(p.proxy.http_requests.load(), kClients * kRounds);
    EXPECT_EQ(p.proxy.unexpected_frames.load(), 0);
    std::lock_guard<std::mutex> l(camera.mu);
    EXPECT_EQ(camera.error, "");
}

TEST(ViewerProxy, RequestsAreFramedWholeAskingTheServerToClose) {
    const std::string big(kViewerMaxRequest, 'b');
    const std::string chunked_head =
        "POST /up HTTP/1.1\r\nHost: camera\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked_body = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n";
    const struct {
        const char *label;
        std::string in;
        int result;
        std::string forward; // when complete
        int refuse;          // when refused
    } cases[] = {
        {"keep_alive_replaced",
         "GET /a HTTP/1.1\r\nHost: camera\r\nconnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n"
         "Accept: */*\r\n\r\n",
         1, "GET /a HTTP/1.1\r\nHost: camera\r\nAccept: */*\r\nConnection: close\r\n\r\n", 0},
        {"http10_gets_close_too", "GET / HTTP/1.0\r\n\r\n", 1,
         "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", 0},
        {"content_length_body", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcEXTRA", 1,
         "POST /p HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 0},
        {"body_not_all_in", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 0, "", 0},
        {"chunked_whole", chunked_head + chunked_body, 1,
         "POST /up HTTP/1.1\r\nHost: camera\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n" +
             chunked_body,
         0},
        // The header alone, or all chunks but the last, must wait.
        {"chunked_header_only", chunked_head, 0, "", 0},
        {"chunked_without_last", chunked_head + "5\r\nhello\r\n", 0, "", 0},
        {"chunked_without_trailer_end", chunked_head + "0\r\nX-Sum: 1\r\n", 0, "", 0},
        {"too_large_by_length",
         "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(kViewerMaxRequest) + "\r\n\r\n",
         -1, "", 413},
        {"too_large_by_chunk", chunked_head + "20000\r\n", -1, "", 413},
        {"too_large_chunked_so_far",
         chunked_head + "ffff\r\n" + std::string(0xffff, 'x') + "\r\nffff\r\n" +
             std::string(0xffff, 'y') + "\r\n",
         -1, "", 413},
        {"header_without_end", "GET /" + big, -1, "", 431},
        {"coding_not_chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", -1, "", 400},
        {"coding_and_length",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", -1, "",
         400},
        {"two_lengths", "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", -1,
         "", 400},
        {"bad_length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, "", 400},
        {"bad_chunk_size", chunked_head + "zz\r\n", -1, "", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ViewerHttpRequest r;
        ASSERT_EQ(viewer_http_request(c.in, &r), c.result) << r.why;
        if (c.result == 1) {
            EXPECT_EQ(r.forward, c.forward);
            EXPECT_EQ(r.length,
                      c.in.find("EXTRA") == std::string::npos ? c.in.size() : c.in.find("EXTRA"));
        }
        EXPECT_EQ(r.refuse, c.refuse);
    }
}

// A request the camera could not take in one frame would end the whole
// session there; the proxy answers it and goes on serving.
TEST(ViewerProxy, OversizeAndChunkedBodiesThroughCurl) {
    Pair pair;
    FakeCamera camera(pair.camera_end);
    RunningProxy p(pair.proxy_end);
    ASSERT_TRUE(p.ok);
    const std::string dir = kivlab::make_temp_dir("viewer-proxy");
    ASSERT_FALSE(dir.empty());
    const std::string big = dir + "/big", small = dir + "/small";
    ASSERT_TRUE(kivlab::write_file(big, std::string(200000, 'B')));
    ASSERT_TRUE(kivlab::write_file(small, "chunk me"));
    const std::string url = "http://127.0.0.1:" + std::to_string(p.proxy.http_port);
    auto curl = [&](std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        kivlab::SpawnOptions opt;
        opt.stdout_fd = out[1];
        args.insert(args.begin(),
                    {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"});
        pid_t pid = kivlab::spawn(args, opt);
        close(out[1]);
        std::string code;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            code.append(buf, size_t(n));
        close(out[0]);
        kivlab::stop_child(pid, 30000);
        return code;
    };
    // With and without waiting for a 100 Continue: both get the answer.
    EXPECT_EQ(curl({"--data-binary", "@" + big, url + "/big"}), "413");
    EXPECT_EQ(curl({"-H", "Expect:", "--data-binary", "@" + big, url + "/big"}), "413");
    EXPECT_EQ(
        curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + small, url + "/chunked"}),
        "200");
    EXPECT_EQ(curl({url + "/after"}), "200");
    EXPECT_EQ(p.proxy.http_refused.load(), 2);
    const auto seen = camera.seen();
    ASSERT_EQ(seen.size(), 2u);
    const std::string &chunked = seen[0];
    EXPECT_EQ(chunked.rfind("POST /chunked HTTP/1.1\r\n", 0), 0u) << chunked;
    EXPECT_NE(chunked.find("\r\n\r\n8\r\nchunk me\r\n0\r\n\r\n"), std::string::npos) << chunked;
    EXPECT_EQ(seen[1].rfind("GET /after HTTP/1.1\r\n", 0), 0u) << seen[1];
    kivlab::remove_tree(dir);
    std::lock_guard<std::mutex> l(camera.mu);
    EXPECT_EQ(camera.error, "");
}

// A web server that keeps connections open unless asked to close, as
// lighttpd does by default: it answers each request at once by its
// Content-Length and then waits for the next one on the same connection.
struct KeepAliveServer {
    int lfd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> requests;
    std::thread th;

    KeepAliveServer() {
        lfd = kivlab::listen_loopback(&port);
        th = std::thread([this] { run(); });
    }
    ~KeepAliveServer() {
        stop = true;
        th.join();
        close(lfd);
    }
    void run() {
        std::vector<std::pair<int, std::string>> conns;
        while (!stop) {
            std::vector<pollfd> fds{{lfd, POLLIN, 0}};
            for (auto &c : conns)
                fds.push_back({c.first, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    conns.push_back({c, ""});
            }
            for (size_t i = 0; i < conns.size() && i + 1 < fds.size(); ++i) {
                if (!fds[i + 1].revents)
                    continue;
                auto &[fd, in] = conns[i];
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                    continue;
                }
                in.append(buf, size_t(n));
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                std::string head = in.substr(0, end + 4);
                in.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> l(mu);
                    requests.push_back(head);
                }
                const std::string body = "kept alive\n";
                std::string resp =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
                send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
                if (head.find("\r\nConnection: close\r\n") != std::string::npos) {
                    close(fd);
                    fd = -1;
                }
            }
            std::erase_if(conns, [](const auto &c) { return c.first < 0; });
        }
        for (auto &c : conns)
            close(c.first);
    }
};

// Through the real tunnel: the camera's server closes after each answer
// only when the proxy asks it to, otherwise the answer waits for the
// server's idle time-out.
TEST(ViewerProxy, KeepAliveServerIsAskedToCloseAfterEachAnswer) {
    KeepAliveServer web;
    ASSERT_GE(web.lfd, 0);
    TunnelProcess tun;
    ASSERT_EQ(tunnel_start(&tun, 0, web.port, kivlab::free_loopback_port()), 0);
    {
        RunningProxy p(tun.viewer_fd);
        ASSERT_TRUE(p.ok);
        for (const char *conn : {"keep-alive", "close"}) {
            SCOPED_TRACE(conn);
            std::string resp = http_exchange(
                p.proxy.http_port,
                "GET /x HTTP/1.1\r\nHost: camera\r\nConnection: " + std::string(conn) + "\r\n\r\n",
                10000);
            EXPECT_EQ(body_of(resp), "kept alive\n") << resp << tunnel_diag(tun);
        }
    }
    tunnel_finish(&tun, 5000);
    std::lock_guard<std::mutex> l(web.mu);
    ASSERT_EQ(web.requests.size(), 2u);
    for (const auto &r : web.requests) {
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.find("keep-alive"), std::string::npos) << r;
    }
}

} // namespace
