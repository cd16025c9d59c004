// One 460800-byte CGI answer (the largest the command loop collects),
// fetched back to back by an older viewer over our TCP engine on loopback
// UDP, encryption off and on, against the same answer fetched by curl
// straight from the web server in the same run. Prints fetches per second
// and the two ratios session/curl.
#include "camera_web/camera_web.h"
#include "common/diag.h"
#include "common/globals.h"
#include "session/command_loop.h"
#include "session/old_viewer.h"
#include "support/lab_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kivlab::loopback_udp;
using namespace old_viewer;

constexpr size_t kAnswer = KIV_CTRL_WORK_CAP;
const char kPath[] = "/blob/answer.bin";

// The camera's side as the session driver starts it for an older viewer.
int camera(int udp_fd, sockaddr_in viewer) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcpou_init(udp_fd, &local) != 0)
        return 2;
    TcpouSocket *ctrl = tcpou_open(&viewer);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kCtrlPort);
    tcpou_bind(ctrl, &b);
    int open_to = 25000, none = 0;
    tcpou_ioctl(ctrl, TCPOU_OPT_OPEN_TIMEOUT, &open_to);
    tcpou_listen(ctrl, 5);
    sockaddr_in from{};
    socklen_t len = 0;
    if (tcpou_accept(ctrl, &from, &len) != 0)
        return 3;
    tcpou_ioctl(ctrl, TCPOU_OPT_OPEN_TIMEOUT, &none);
    P2pConn s;
    p2p_conn_init(&s);
    int r = communication2client(&s, ctrl, &viewer);
    tcpou_close(ctrl);
    tcp_shutdown();
    return r == 0 ? 0 : 4;
}

// Fetches per second through a session for about `seconds`; -1 on error.
double session_rate(uint16_t http_port, bool encrypted, int seconds, const std::string &want) {
    int cam_udp = -1, view_udp = -1;
    sockaddr_in caddr = loopback_udp(&cam_udp);
    sockaddr_in vaddr = loopback_udp(&view_udp);
    pid_t pid = fork();
    if (pid == 0) {
        kiv_globals_reset();
        // KIV_BENCH_DIAG names a file for the camera's diagnostics.
        const char *path = getenv("KIV_BENCH_DIAG");
        kiv_diag_fd = open(path && *path ? path : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
        ipcamHttpPort = http_port;
        enc = encrypted ? 1 : 0;
        _exit(camera(cam_udp, vaddr));
    }
    close(cam_udp);
    P2pViewer v;
    double rate = -1;
    if (v.start(view_udp, caddr) == 0 && v.accept_data() == 0) {
        std::string msg = encode(cgi_msg(kPath), 3);
        if (encrypted)
            msg = seal(msg);
        int64_t start = kivlab::now_ms(), end = start + seconds * 1000;
        int n = 0;
        bool ok = true;
        while (ok && kivlab::now_ms() < end) {
            Answer a;
            std::string body;
            ok = v.send_ctrl(msg) && v.read_answer(&a);
            if (ok && encrypted)
                ok = open_frame(a.payload, &body);
            else
                body.swap(a.payload);
            // Whole, and the body intact (the Date line may differ).
            ok = ok && body.size() == kAnswer &&
                 body.compare(kAnswer - want.size(), want.size(), want) == 0;
            n += ok;
        }
        if (ok)
            rate = n * 1000.0 / static_cast<double>(kivlab::now_ms() - start);
        v.send_ctrl(encode("<param><end value=\"1\" /></param>", 2));
    }
    int status = 0;
    if (kivlab::wait_child(pid, 40000, &status) != 1) {
        kivlab::stop_child(pid, 1000);
        rate = -1;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        rate = -1;
    }
    v.finish();
    close(view_udp);
    return rate;
}

// Fetches per second by one curl process asked for the URL `count` times.
double curl_rate(uint16_t port, int count) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + kPath;
    std::string cmd = "curl -s";
    for (int i = 0; i < count; ++i)
        cmd += " " + url;
    int64_t t0 = kivlab::now_ms();
    cmd += " >/dev/null";
    int rc = system(cmd.c_str());
    int64_t took = kivlab::now_ms() - t0;
    if (rc != 0 || took <= 0)
        return -1;
    return count * 1000.0 / static_cast<double>(took);
}

} // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    CameraWebServer web;
    if (!web.ok) {
        fprintf(stderr, "session-cgi: web server did not start\n");
        return 1;
    }
    // A body sized so that the whole response, headers included, is
    // exactly the largest answer the command loop collects.
    std::string resp;
    std::string body(1000, 'x');
    camera_web_put(web.web, "blob/answer.bin", body);
    std::string req =
        std::string("GET ") + kPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (camera_web_fetch(web.web.port, req, &resp, 5000) != 0)
        return 1;
    size_t head = resp.size() - body.size() + 2; // Content-Length grows from 4 to 6 digits
    body.assign(kAnswer - head, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 131 + i / 4096);
    camera_web_put(web.web, "blob/answer.bin", body);
    if (camera_web_fetch(web.web.port, req, &resp, 5000) != 0 || resp.size() != kAnswer) {
        fprintf(stderr, "session-cgi: answer is %zu bytes, not %zu\n", resp.size(), kAnswer);
        return 1;
    }

    std::vector<double> curl, off, on;
    for (int round = 0; round < 3; ++round) {
        curl.push_back(curl_rate(web.web.port, 200));
        off.push_back(session_rate(web.web.port, false, seconds, body));
        on.push_back(session_rate(web.web.port, true, seconds, body));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double c = median(curl), a = median(off), b = median(on);
    if (c <= 0 || a <= 0 || b <= 0) {
        fprintf(stderr, "session-cgi: a run failed (curl %.1f, off %.1f, on %.1f)\n", c, a, b);
        return 1;
    }
    printf("fetches per second of a %zu-byte answer: curl %.1f, session %.1f (encryption off), "
           "%.1f (encryption on)\n",
           kAnswer, c, a, b);
    printf("session-cgi encryption on: %.3fx curl\n", b / c);
    printf("session-cgi: %.3fx curl (goal 0.05)\n", a / c);
    return 0;
}
