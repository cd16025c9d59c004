// tunnel-bench: throughput, CPU and latency of the stream tunnel against a
// direct connection and a socat TCP relay, on loopback, in one run.
//
//   tunnel-bench http [--seconds S] [--rounds R]
//       100 KB HTTP responses per second: straight to lighttpd, through a
//       socat relay, and through the tunnel in relay mode.
//   tunnel-bench rtp [--seconds S] [--rounds R] [--mbit M]
//       an interleaved RTP stream of M Mbit/s (default 20) from a fake RTSP
//       server: CPU seconds per minute of the forwarding process (tunnel vs
//       socat) and the latency each path adds over a direct connection.
//
// Prints "key=value" lines; the bench scripts turn them into the figure.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "camera_web/camera_web.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "support/lab_process.h"
#include "tunnel/stream_tunnel.h"
#include "viewer/viewer.h"

namespace {

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Relay {
    pid_t pid = -1;
    int fd = -1;            // the viewer's end (tunnel) or -1 (socat)
    uint16_t port = 0;      // socat's listening port
    double cpu_seconds = 0; // user + system, once reaped
};

// The tunnel in its own process, as the session process runs it, on one
// end of a connected loopback pair.
int start_tunnel(Relay *r, int mode, uint16_t http_port, uint16_t rtsp_port) {
    uint16_t port = 0;
    int l = kivlab::listen_loopback(&port);
    int v = kivlab::connect_loopback(port);
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    if (v < 0 || c < 0)
        return -1;
    int one = 1;
    setsockopt(v, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r->pid = fork();
    if (r->pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(v);
        ipcamHttpPort = http_port;
        ipcamRtspPort = rtsp_port;
        setSockTimeout(c, 30, 30);
        // The tunnel's per-frame lines are not part of what is measured.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        do_nettypeD(mode == 0 ? c : -1, mode == 0 ? -1 : c, mode);
        _exit(0);
    }
    close(c);
    r->fd = v;
    return r->pid > 0 ? 0 : -1;
}

int connect_retry(uint16_t port, int timeout_ms) {
    int64_t end = kivlab::now_ms() + timeout_ms;
    for (;;) {
        int fd = kivlab::connect_loopback(port);
        if (fd >= 0 || kivlab::now_ms() > end)
            return fd;
        usleep(10000);
    }
}

// socat as the relay. With fork_per_connection it serves every connection
// in a child of its own (readiness is probed); without, the first
// connection is the one it relays, so the caller connects with
// connect_retry and no probe may take it.
int start_socat(Relay *r, uint16_t target, bool fork_per_connection) {
    r->port = kivlab::free_loopback_port();
    std::string listen =
        "TCP-LISTEN:" + std::to_string(r->port) + ",bind=127.0.0.1,reuseaddr,nodelay";
    if (fork_per_connection)
        listen += ",fork";
    kivlab::SpawnOptions opt;
    // socat reports the far end closing first as an error; that is how
    // every measurement ends.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    opt.stderr_fd = devnull;
    r->pid = kivlab::spawn(
        {"socat", listen, "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay"}, opt);
    close(devnull);
    if (r->pid < 0)
        return -1;
    if (fork_per_connection && !kivlab::wait_listening(r->port, 3000)) {
        kivlab::stop_child(r->pid, 1000);
        return -1;
    }
    return 0;
}

// Reaps a relay process and records its CPU time.
void reap(Relay *r, bool terminate) {
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
    if (r->pid <= 0)
        return;
    if (terminate)
        kill(r->pid, SIGTERM);
    int st = 0;
    rusage ru{};
    int64_t end = kivlab::now_ms() + 10000;
    while (wait4(r->pid, &st, WNOHANG, &ru) == 0) {
        if (kivlab::now_ms() > end) {
            kill(r->pid, SIGKILL);
            wait4(r->pid, &st, 0, &ru);
            break;
        }
        usleep(2000);
    }
    r->cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r->pid = -1;
}

// ---------------------------------------------------------------------------
// HTTP

int bench_http(int seconds, int rounds) {
    CameraWebServer web;
    if (!web.ok)
        return 1;
    const std::string body(100 * 1024, 'b');
    camera_web_put(web.web, "blob/100k.bin", body);
    const std::string req =
        "GET /blob/100k.bin HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
    std::string resp;
    if (camera_web_fetch(web.web.port, req, &resp, 5000) != 0) {
        fprintf(stderr, "tunnel-bench: lighttpd does not answer\n");
        return 1;
    }
    const size_t expect = resp.size();

    auto run_fetch = [&](uint16_t port) {
        int64_t end = kivlab::now_ms() + seconds * 1000;
        long n = 0;
        int64_t t0 = mono_ns();
        while (kivlab::now_ms() < end) {
            if (camera_web_fetch(port, req, &resp, 10000) != 0 || resp.size() != expect) {
                fprintf(stderr, "tunnel-bench: bad response (%zu bytes)\n", resp.size());
                return -1.0;
            }
            ++n;
        }
        return double(n) / (double(mono_ns() - t0) / 1e9);
    };
    std::vector<double> direct, socat, tunnel;
    for (int r = 0; r < rounds; ++r) {
        direct.push_back(run_fetch(web.web.port));

        Relay s;
        if (start_socat(&s, web.web.port, true) != 0) {
            fprintf(stderr, "tunnel-bench: socat did not start\n");
            return 1;
        }
        socat.push_back(run_fetch(s.port));
        reap(&s, true);

        Relay t;
        if (start_tunnel(&t, 1, web.web.port, 1) != 0)
            return 1;
        int64_t end = kivlab::now_ms() + seconds * 1000;
        long n = 0;
        int64_t t0 = mono_ns();
        std::string err;
        while (kivlab::now_ms() < end) {
            if (viewer_http(t.fd, req, "b", &resp, 10000, &err) != 0 || resp.size() != expect) {
                fprintf(stderr, "tunnel-bench: tunnel answer: %s (%zu bytes)\n", err.c_str(),
                        resp.size());
                reap(&t, true);
                return 1;
            }
            ++n;
        }
        tunnel.push_back(double(n) / (double(mono_ns() - t0) / 1e9));
        reap(&t, false);
        fprintf(stderr, "round %d: direct %.0f/s socat %.0f/s tunnel %.0f/s\n", r + 1,
                direct.back(), socat.back(), tunnel.back());
    }
    for (double v : direct)
        if (v < 0)
            return 1;
    printf("response_bytes=%zu\n", expect);
    printf("direct_rps=%.1f\nsocat_rps=%.1f\ntunnel_rps=%.1f\n", median(direct), median(socat),
           median(tunnel));
    printf("tunnel_vs_socat=%.2f\ntunnel_vs_direct=%.2f\n", median(tunnel) / median(socat),
           median(tunnel) / median(direct));
    return 0;
}

// ---------------------------------------------------------------------------
// RTP

constexpr size_t kRtpData = 1400; // bytes after the 4-byte interleave prefix

// A camera RTSP server reduced to what is measured: it answers the first
// request and then sends interleaved blocks at a fixed rate, each stamped
// with the time it was sent.
struct FakeRtsp {
    int listen_fd = -1;
    uint16_t port = 0;
    double mbit = 20;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread th;

    void serve_one() {
        pollfd p{listen_fd, POLLIN, 0};
        while (!stop && poll(&p, 1, 100) == 0) {
        }
        if (stop)
            return;
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in;
        char buf[2048];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                close(c);
                return;
            }
            in.append(buf, size_t(n));
        }
        const char resp[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 12345678\r\n\r\n";
        send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
        const int64_t interval = int64_t((4 + kRtpData) * 8 * 1e9 / (mbit * 1e6));
        std::vector<char> block(4 + kRtpData, 'r');
        block[0] = '$';
        block[1] = 0;
        block[2] = char(kRtpData >> 8);
        block[3] = char(kRtpData & 0xff);
        int64_t next = mono_ns();
        for (uint32_t seq = 0; !stop; ++seq) {
            next += interval;
            timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            int64_t now = mono_ns();
            memcpy(&block[4], &now, 8);
            memcpy(&block[12], &seq, 4);
            if (send(c, block.data(), block.size(), MSG_NOSIGNAL) != ssize_t(block.size()))
                break;
            ++sent;
        }
        close(c);
    }
    int start() {
        listen_fd = kivlab::listen_loopback(&port);
        if (listen_fd < 0)
            return -1;
        th = std::thread([this] { serve_one(); });
        return 0;
    }
    void finish() {
        stop = true;
        if (th.joinable())
            th.join();
        close(listen_fd);
    }
};

// Blocks sent in the first second are counted but not timed: the session
// pauses 50 ms after forwarding the RTSP response that starts the stream,
// which is no part of the forwarding latency and would otherwise decide
// the p99 of a short window.
struct Latency {
    std::vector<double> us;
    long blocks = 0;
    int64_t timed_from = mono_ns() + 1000000000;
    void add(const char *data) {
        int64_t then;
        memcpy(&then, data, 8);
        ++blocks;
        if (then >= timed_from)
            us.push_back(double(mono_ns() - then) / 1000.0);
    }
    double pct(double p) {
        if (us.empty())
            return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1, size_t(p * double(us.size())))];
    }
};

// Receives the raw RTSP byte stream: one response, then '$' blocks.
bool receive_raw(int fd, int seconds, Latency *lat) {
    const char req[] = "PLAY rtsp://camera/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != ssize_t(sizeof req - 1))
        return false;
    std::string buf;
    bool head = true;
    int64_t end = kivlab::now_ms() + seconds * 1000;
    char chunk[65536];
    while (kivlab::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, size_t(n));
        size_t off = 0;
        if (head) {
            size_t e = buf.find("\r\n\r\n");
            if (e == std::string::npos)
                continue;
            off = e + 4;
            head = false;
        }
        while (buf.size() - off >= 4 + kRtpData) {
            if (buf[off] != '$')
                return false;
            lat->add(&buf[off + 4]);
            off += 4 + kRtpData;
        }
        buf.erase(0, off);
    }
    return true;
}

// Receives frames from the tunnel: one RTSP response frame, then one frame
// per block.
bool receive_frames(int fd, int seconds, Latency *lat) {
    const std::string req = "PLAY rtsp://camera/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (viewer_send_frame(fd, VIEWER_RTSP, VIEWER_NA, "bench", req) != 0)
        return false;
    std::string buf;
    int64_t end = kivlab::now_ms() + seconds * 1000;
    char chunk[65536];
    while (kivlab::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf.append(chunk, size_t(n));
        size_t off = 0;
        for (;;) {
            size_t e = buf.find("\r\n\r\n", off);
            if (e == std::string::npos)
                break;
            ViewerFrame f;
            size_t len = 0;
            std::string err;
            if (viewer_parse_header(std::string_view(buf).substr(off, e + 4 - off), &f, &len,
                                    &err) != 0) {
                fprintf(stderr, "tunnel-bench: %s\n", err.c_str());
                return false;
            }
            if (buf.size() < e + 4 + len)
                break;
            if (f.type == VIEWER_RTSP_RTP && len == 4 + kRtpData)
                lat->add(&buf[e + 4 + 4]);
            off = e + 4 + len;
        }
        buf.erase(0, off);
    }
    return true;
}

struct RtpResult {
    double cpu_per_min = 0;
    double p50 = 0, p99 = 0;
    long blocks = 0;
};

int bench_rtp(int seconds, int rounds, double mbit) {
    std::vector<double> d50, d99, s50, s99, t50, t99, scpu, tcpu, p50v, p99v, pcpu;
    for (int r = 0; r < rounds; ++r) {
        // Straight from the server: the baseline latency.
        {
            FakeRtsp cam;
            cam.mbit = mbit;
            if (cam.start() != 0)
                return 1;
            int fd = kivlab::connect_loopback(cam.port);
            Latency lat;
            bool ok = fd >= 0 && receive_raw(fd, seconds, &lat);
            close(fd);
            cam.finish();
            if (!ok || lat.blocks == 0) {
                fprintf(stderr, "tunnel-bench: direct stream failed\n");
                return 1;
            }
            d50.push_back(lat.pct(0.5));
            d99.push_back(lat.pct(0.99));
        }
        // socat forwarding the same bytes.
        {
            FakeRtsp cam;
            cam.mbit = mbit;
            Relay s;
            if (cam.start() != 0 || start_socat(&s, cam.port, false) != 0) {
                fprintf(stderr, "tunnel-bench: socat did not start\n");
                return 1;
            }
            int fd = connect_retry(s.port, 3000);
            Latency lat;
            bool ok = fd >= 0 && receive_raw(fd, seconds, &lat);
            close(fd);
            cam.finish();
            reap(&s, true);
            if (!ok || lat.blocks == 0) {
                fprintf(stderr, "tunnel-bench: socat stream failed\n");
                return 1;
            }
            s50.push_back(lat.pct(0.5));
            s99.push_back(lat.pct(0.99));
            scpu.push_back(s.cpu_seconds * 60.0 / seconds);
        }
        // The tunnel, relay mode and peer-to-peer mode.
        for (int mode : {1, 0}) {
            FakeRtsp cam;
            cam.mbit = mbit;
            Relay t;
            if (cam.start() != 0 || start_tunnel(&t, mode, 1, cam.port) != 0)
                return 1;
            Latency lat;
            bool ok = receive_frames(t.fd, seconds, &lat);
            reap(&t, false); // the tunnel ends when its viewer goes
            cam.finish();
            if (!ok || lat.blocks == 0) {
                fprintf(stderr, "tunnel-bench: tunnel stream failed (mode %d)\n", mode);
                return 1;
            }
            (mode ? t50 : p50v).push_back(lat.pct(0.5));
            (mode ? t99 : p99v).push_back(lat.pct(0.99));
            (mode ? tcpu : pcpu).push_back(t.cpu_seconds * 60.0 / seconds);
        }
        fprintf(stderr,
                "round %d: p50/p99 us direct %.0f/%.0f socat %.0f/%.0f relay tunnel %.0f/%.0f "
                "p2p tunnel %.0f/%.0f; cpu s/min socat %.2f relay %.2f p2p %.2f\n",
                r + 1, d50.back(), d99.back(), s50.back(), s99.back(), t50.back(), t99.back(),
                p50v.back(), p99v.back(), scpu.back(), tcpu.back(), pcpu.back());
    }
    printf("mbit=%.1f\n", mbit);
    printf("direct_p50_us=%.0f\ndirect_p99_us=%.0f\n", median(d50), median(d99));
    printf("socat_added_p50_us=%.0f\nsocat_added_p99_us=%.0f\n", median(s50) - median(d50),
           median(s99) - median(d99));
    printf("tunnel_added_p50_us=%.0f\ntunnel_added_p99_us=%.0f\n", median(t50) - median(d50),
           median(t99) - median(d99));
    printf("p2p_added_p50_us=%.0f\np2p_added_p99_us=%.0f\n", median(p50v) - median(d50),
           median(p99v) - median(d99));
    printf("socat_cpu_s_per_min=%.3f\ntunnel_cpu_s_per_min=%.3f\np2p_cpu_s_per_min=%.3f\n",
           median(scpu), median(tcpu), median(pcpu));
    printf("tunnel_cpu_vs_socat=%.2f\n", median(tcpu) / std::max(1e-6, median(scpu)));
    return 0;
}

int usage() {
    fprintf(stderr, "usage: tunnel-bench (http|rtp) [--seconds S] [--rounds R] [--mbit M]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string what = argv[1];
    int seconds = 5, rounds = 3;
    double mbit = 20;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds")
            seconds = atoi(argv[i + 1]);
        else if (a == "--rounds")
            rounds = atoi(argv[i + 1]);
        else if (a == "--mbit")
            mbit = atof(argv[i + 1]);
        else
            return usage();
    }
    if (seconds <= 0 || rounds <= 0 || mbit <= 0)
        return usage();
    signal(SIGPIPE, SIG_IGN);
    if (what == "http")
        return bench_http(seconds, rounds);
    if (what == "rtp")
        return bench_rtp(seconds, rounds, mbit);
    return usage();
}
