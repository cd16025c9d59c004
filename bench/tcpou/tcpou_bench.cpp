// tcpou_bench bulk | idle | retx | to-kernel
//
//   bulk: throughput engine-to-engine over loopback UDP, through 1% and 5%
//         loss and through 20 ms and 50 ms of round-trip delay, against
//         kernel TCP with its window clamped to the engine's 4096 bytes
//         between two namespaces carried by two TUN bridges over the same
//         paths (needs root); medians of several runs. Each kernel run is
//         held to 4096 bytes per round trip of its own path, timed in the
//         same run; a faster one ends the benchmark as refused.
//   idle: CPU seconds of a tcpou_read that waits 15 s for nothing.
//   retx: intervals between repetitions of a lost SYN and of a lost data
//         segment under the classic schedule.
//   to-kernel: throughput from an engine to a kernel listener through one
//         bridge.
//
// Every engine runs in a process of its own (the engine is process-wide);
// children report one line of text through a pipe.
#include "common/settings.h"
#include "lossy_relay/lossy_relay.h"
#include "netns/netns.h"
#include "platform/tun_bridge.h"
#include "tcpou/engine.h"
#include "tcpou/tcpou.h"
#include "window_watch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// <netinet/tcp.h> would clash with the engine's state names.
constexpr int kTcpMaxSeg = 2;       // TCP_MAXSEG
constexpr int kTcpWindowClamp = 10; // TCP_WINDOW_CLAMP

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_s() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

sockaddr_in ipv4(const char *addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

int udp_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("udp socket");
        exit(1);
    }
    *addr = a;
    return fd;
}

// A child process that reports one line through a pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

Child spawn(const std::function<std::string()> &fn) {
    int p[2];
    if (pipe(p) != 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string line = fn() + "\n";
        if (write(p[1], line.data(), line.size()) < 0)
            _exit(1);
        _exit(0);
    }
    close(p[1]);
    return Child{pid, p[0]};
}

// The child's line ("" when it failed), after it ended or timeout_s passed.
std::string finish(Child c, int timeout_s) {
    std::string out;
    double end = now_s() + timeout_s;
    char buf[256];
    for (;;) {
        pollfd p = {c.fd, POLLIN, 0};
        int left = static_cast<int>((end - now_s()) * 1000);
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            kill(c.pid, SIGKILL);
            break;
        }
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(c.fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void quiet_diagnostics() {
    // The engine's per-connection lines would swamp the figures.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

void set_timeouts(TcpouSocket *s, int ms) {
    for (int opt : {TCPOU_OPT_READ_TIMEOUT, TCPOU_OPT_OPEN_TIMEOUT, TCPOU_OPT_WRITE_TIMEOUT})
        tcpou_ioctl(s, opt, &ms);
}

// Relays in a thread of the calling process until stopped.
struct RelayThread {
    LossyRelay *relay = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            while (!stop)
                lossy_relay_run(relay, 50);
        });
    }
    ~RelayThread() {
        stop = true;
        if (thread.joinable())
            thread.join();
        lossy_relay_destroy(relay);
    }
};

LossyRelay *make_relay(const sockaddr_in &a, const sockaddr_in &b, double loss, uint64_t seed,
                       int delay_ms = 0) {
    LossyRelayConfig cfg = {};
    cfg.delay_ms[0] = cfg.delay_ms[1] = delay_ms;
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.a_peer = a;
    cfg.b_peer = b;
    cfg.rates[0].loss = cfg.rates[1].loss = loss;
    cfg.seed = seed;
    LossyRelay *r = lossy_relay_create(&cfg);
    if (!r)
        exit(1);
    return r;
}

// ---- (a) bulk throughput ----

// Engine receiver: listens on 65432, reads `bytes`, reports MB/s from the
// first byte to the last.
std::string engine_receiver(int fd, const sockaddr_in &link_peer, size_t bytes) {
    quiet_diagnostics();
    sockaddr_in self = ipv4("10.0.0.1", 0);
    tcpou_init(fd, &self);
    TcpouSocket *s = tcpou_open(&link_peer);
    set_timeouts(s, 60000);
    sockaddr_in any = ipv4("0.0.0.0", 65432);
    tcpou_bind(s, &any);
    tcpou_listen(s, 1);
    sockaddr_in peer;
    socklen_t len;
    if (tcpou_accept(s, &peer, &len) != 0)
        return "accept failed";
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    double t0 = 0;
    while (got < bytes) {
        int n = tcpou_read(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0)
            return "read failed";
        if (got == 0)
            t0 = now_s();
        got += static_cast<size_t>(n);
    }
    double dt = now_s() - t0;
    tcpou_close(s);
    char out[64];
    snprintf(out, sizeof out, "%.3f", static_cast<double>(bytes) / dt / 1e6);
    return out;
}

std::string engine_sender(int fd, const sockaddr_in &link_peer, size_t bytes) {
    quiet_diagnostics();
    sockaddr_in self = ipv4("10.0.0.2", 0);
    tcpou_init(fd, &self);
    TcpouSocket *s = tcpou_open(&link_peer);
    set_timeouts(s, 60000);
    sockaddr_in peer = ipv4("10.0.0.1", 65432);
    if (tcpou_connect(s, &peer, sizeof peer) != 0)
        return "connect failed";
    std::vector<uint8_t> buf(8192, 0x5A);
    for (size_t sent = 0; sent < bytes;) {
        int n = tcpou_write(s, buf.data(), static_cast<int>(std::min(buf.size(), bytes - sent)));
        if (n <= 0)
            return "write failed";
        sent += static_cast<size_t>(n);
    }
    // Keep the engine running until the receiver has it all and closes.
    uint8_t b;
    while (tcpou_read(s, &b, 1) > 0) {
    }
    tcpou_close(s);
    return "ok";
}

// MB/s engine to engine, directly (loss < 0) or through the relay with a
// one-way delay each way.
double engine_bulk(size_t bytes, double loss, int delay_ms) {
    sockaddr_in ra, sa;
    int rfd = udp_socket(&ra), sfd = udp_socket(&sa);
    RelayThread relay;
    sockaddr_in r_peer = sa, s_peer = ra;
    if (loss >= 0) {
        relay.relay = make_relay(ra, sa, loss, 4242, delay_ms);
        r_peer = lossy_relay_address(relay.relay, 0);
        s_peer = lossy_relay_address(relay.relay, 1);
    }
    Child rc = spawn([&] { return engine_receiver(rfd, r_peer, bytes); });
    Child sc = spawn([&] { return engine_sender(sfd, s_peer, bytes); });
    close(rfd);
    close(sfd);
    if (relay.relay)
        relay.start();
    std::string r = finish(rc, 300);
    finish(sc, 30);
    return atof(r.c_str());
}

// A namespace of the child's own: it goes when the child does, so a crashed
// run leaves nothing behind.
int enter_new_netns() {
    std::string err;
    if (kivlab::netns_enter_new(&err) != 0) {
        fprintf(stderr, "network namespace: %s\n", err.c_str());
        return -1;
    }
    return 0;
}

// Receives bytes on a connected kernel socket; MB/s from the first byte
// to the last, or empty when the stream ended short.
std::string kernel_receive_rate(int c, size_t bytes) {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    double t0 = 0;
    while (got < bytes) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        if (got == 0)
            t0 = now_s();
        got += static_cast<size_t>(n);
    }
    if (got != bytes)
        return "";
    char out[64];
    snprintf(out, sizeof out, "%.3f", static_cast<double>(bytes) / (now_s() - t0) / 1e6);
    return out;
}

constexpr int kWindow = 4096; // the engine's buffers, so both carry as much per round trip
constexpr int kPings = 20;    // one-byte exchanges that time the round trip

// A kernel TCP socket on the bridge's interface whose window is clamped to
// the engine's buffers.
int kernel_stream(const char *ifname) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname, strlen(ifname));
    int clamp = kWindow;
    setsockopt(s, IPPROTO_TCP, kTcpWindowClamp, &clamp, sizeof clamp);
    // The kernel advertises whole segments only: with the bridge's MTU a
    // 4096-byte clamp opens two segments of 1406 bytes, 2812 in all. A
    // quarter of the window per segment (beside the 12-byte timestamp
    // option) opens all of it, in the four segments a round trip that the
    // engine's 1200-byte ones also take.
    int mss = kWindow / 4 + 12;
    setsockopt(s, IPPROTO_TCP, kTcpMaxSeg, &mss, sizeof mss);
    // A buffer size of one's own stops receive-buffer autotuning, which
    // would otherwise raise the clamp in the middle of a transfer.
    int rcvbuf = 65536;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return s;
}

// The receiving kernel: answers the pings, then reads `bytes` and reports
// "MB/s measured_bytes widest_window" over the part sent under the clamp,
// or a reason. Linux re-derives the clamp from the receive buffer whenever
// the payload-to-memory ratio of arriving packets changes (the first full
// segment, a bridge that merges a different number of them), so the clamp
// is set again after every read and the watch finds where it held.
std::string kernel_receive_clamped(int c, size_t bytes, const WindowWatch &watch) {
    uint8_t b;
    for (int i = 0; i < kPings; i++)
        if (recv(c, &b, 1, MSG_WAITALL) != 1 || send(c, &b, 1, MSG_NOSIGNAL) != 1)
            return "ping failed";
    std::vector<uint8_t> buf(65536);
    int64_t read_to = kPings;
    MeasuredPart part;
    for (size_t got = 0; got < bytes;) {
        ssize_t n = recv(c, buf.data(), std::min(buf.size(), bytes - got), 0);
        if (n <= 0)
            return "stream ended short";
        got += static_cast<size_t>(n);
        read_to += n;
        int clamp = kWindow;
        setsockopt(c, IPPROTO_TCP, kTcpWindowClamp, &clamp, sizeof clamp);
        measured_part_note(&part, watch, read_to, now_s());
    }
    double rate = measured_part_rate(part, watch);
    char out[96];
    snprintf(out, sizeof out, "%.3f %lld %u", rate,
             static_cast<long long>(part.end_offset - part.start_offset), watch.widest.load());
    return rate < 0 ? "window above the clamp to the end" : out;
}

// The sending kernel: the least of kPings round trips of one byte, in
// seconds, or 0.
double kernel_ping(int s) {
    double best = 0;
    uint8_t b = 0x5A;
    for (int i = 0; i < kPings; i++) {
        double t0 = now_s();
        if (send(s, &b, 1, MSG_NOSIGNAL) != 1 || recv(s, &b, 1, MSG_WAITALL) != 1)
            return 0;
        double rtt = now_s() - t0;
        if (best == 0 || rtt < best)
            best = rtt;
    }
    return best;
}

int watch_filter(void *ctx, const uint8_t *packet, size_t len, int from_peer) {
    window_watch_packet(static_cast<WindowWatch *>(ctx), packet, len, from_peer);
    return 1;
}

// One kernel side: its own namespace, a bridge on the inherited UDP socket,
// kernel TCP bound to the interface. The receiver's line is
// kernel_receive_clamped's; the sender's gives two round trips in seconds,
// the pings' least and the least the kernel timed on its own segments.
std::string kernel_side(bool receiver, int fd, const sockaddr_in &udp_peer, size_t bytes) {
    if (enter_new_netns() != 0)
        return "netns failed";
    const char *me = receiver ? "10.77.0.1" : "10.77.0.2";
    const char *other = receiver ? "10.77.0.2" : "10.77.0.1";
    WindowWatch watch;
    watch.limit = kWindow;
    KivTunBridgeConfig cfg = {};
    cfg.if_name = "kivbench0";
    cfg.udp_fd = fd;
    cfg.peer = udp_peer;
    cfg.if_addr = ipv4(me, 0).sin_addr.s_addr;
    cfg.remote_addr = ipv4(other, 0).sin_addr.s_addr;
    if (receiver) {
        cfg.filter = watch_filter;
        cfg.filter_ctx = &watch;
    }
    KivTunBridge *b = kiv_tun_bridge_create(&cfg);
    if (!b)
        return "bridge failed";
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop)
            kiv_tun_bridge_run(b, 50);
    });
    std::string result = "failed";
    int s = kernel_stream(cfg.if_name);
    timeval tv = {60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(65536, 0x5A);
    if (receiver) {
        sockaddr_in a = ipv4(me, 5001);
        int c = -1;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 1) == 0)
            c = accept(s, nullptr, nullptr);
        if (c >= 0) {
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            result = kernel_receive_clamped(c, bytes, watch);
            close(c);
        }
    } else {
        sockaddr_in to = ipv4(other, 5001);
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            up = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
            if (!up) { // the other side may not be listening yet
                close(s);
                usleep(50000);
                s = kernel_stream(cfg.if_name);
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            }
        }
        double rtt = up ? kernel_ping(s) : 0;
        size_t sent = 0;
        while (rtt > 0 && sent < bytes) {
            ssize_t n = send(s, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        // Wait for the receiver's close so that the tail is not cut off.
        while (sent == bytes && recv(s, buf.data(), buf.size(), 0) > 0) {
        }
        char out[64];
        snprintf(out, sizeof out, "%.9f %.9f", rtt, kernel_min_rtt_s(s));
        result = sent == bytes ? out : "send failed";
    }
    close(s);
    stop = true;
    t.join();
    kiv_tun_bridge_destroy(b);
    return result;
}

// One kernel run through two bridges: the rate over the part of the
// transfer sent under the clamp, and the round trip timed on the same
// connection just before it.
struct KernelRun {
    double mb_s = 0;
    double rtt_s = 0;       // the least of the two below
    double ping_rtt_s = 0;  // the least one-byte exchange before the transfer
    double flow_rtt_s = 0;  // the least the sending kernel measured itself
    long long measured = 0; // bytes the rate was taken over
    unsigned widest = 0;    // widest window the receiver advertised
    std::string failure;    // why there is no rate
};

KernelRun kernel_bulk(size_t bytes, double loss, int delay_ms) {
    Child lab = spawn([&]() -> std::string {
        quiet_diagnostics();
        if (enter_new_netns() != 0)
            return "netns failed";
        sockaddr_in ra, sa;
        int rfd = udp_socket(&ra), sfd = udp_socket(&sa);
        RelayThread relay;
        sockaddr_in r_peer = sa, s_peer = ra;
        if (loss >= 0) {
            relay.relay = make_relay(ra, sa, loss, 4242, delay_ms);
            r_peer = lossy_relay_address(relay.relay, 0);
            s_peer = lossy_relay_address(relay.relay, 1);
        }
        Child rc = spawn([&] { return kernel_side(true, rfd, r_peer, bytes); });
        Child sc = spawn([&] { return kernel_side(false, sfd, s_peer, bytes); });
        close(rfd);
        close(sfd);
        if (relay.relay)
            relay.start();
        std::string r = finish(rc, 300);
        std::string s = finish(sc, 30);
        return s + " " + (r.empty() ? "receiver failed" : r);
    });
    std::string line = finish(lab, 320);
    KernelRun run;
    int used = 0;
    if (sscanf(line.c_str(), "%lf %lf %lf %lld %u%n", &run.ping_rtt_s, &run.flow_rtt_s, &run.mb_s,
               &run.measured, &run.widest, &used) != 5 ||
        used != static_cast<int>(line.size()))
        run.failure = line.empty() ? "no result" : line;
    run.rtt_s = run.ping_rtt_s;
    if (run.flow_rtt_s > 0 && run.flow_rtt_s < run.rtt_s)
        run.rtt_s = run.flow_rtt_s;
    return run;
}

// MB/s from an engine to a kernel listener through one bridge (the engine
// in a child, bridge and kernel in a fresh namespace), directly or through
// the relay.
double engine_to_kernel_bulk(size_t bytes, double loss) {
    Child lab = spawn([&]() -> std::string {
        quiet_diagnostics();
        if (enter_new_netns() != 0)
            return "";
        sockaddr_in ea, ba;
        int efd = udp_socket(&ea), bfd = udp_socket(&ba);
        RelayThread relay;
        sockaddr_in e_peer = ba, b_peer = ea;
        if (loss >= 0) {
            relay.relay = make_relay(ea, ba, loss, 4242);
            e_peer = lossy_relay_address(relay.relay, 0);
            b_peer = lossy_relay_address(relay.relay, 1);
        }
        Child sender = spawn([&]() -> std::string {
            close(bfd);
            sockaddr_in self = ipv4("10.77.0.2", 0);
            tcpou_init(efd, &self);
            TcpouSocket *s = tcpou_open(&e_peer);
            set_timeouts(s, 60000);
            sockaddr_in peer = ipv4("127.0.0.1", 5001);
            bool up = false;
            for (int i = 0; i < 50 && !up; i++) { // until the listener is there
                up = tcpou_connect(s, &peer, sizeof peer) == 0;
                if (!up) {
                    tcpou_close(s);
                    usleep(50000);
                    s = tcpou_open(nullptr);
                    set_timeouts(s, 60000);
                }
            }
            std::vector<uint8_t> buf(8192, 0x5A);
            for (size_t sent = 0; up && sent < bytes;) {
                int n = tcpou_write(s, buf.data(),
                                    static_cast<int>(std::min(buf.size(), bytes - sent)));
                if (n <= 0)
                    return "write failed";
                sent += static_cast<size_t>(n);
            }
            uint8_t b;
            while (tcpou_read(s, &b, 1) > 0) {
            }
            tcpou_close(s);
            return up ? "ok" : "connect failed";
        });
        close(efd);
        KivTunBridgeConfig cfg = {};
        cfg.if_name = "kivbench0";
        cfg.udp_fd = bfd;
        cfg.peer = b_peer;
        cfg.remote_addr = ipv4("10.77.0.2", 0).sin_addr.s_addr;
        KivTunBridge *b = kiv_tun_bridge_create(&cfg);
        if (!b)
            return "";
        if (relay.relay)
            relay.start();
        std::atomic<bool> stop{false};
        std::thread t([&] {
            while (!stop)
                kiv_tun_bridge_run(b, 50);
        });
        std::string result;
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(ls, SOL_SOCKET, SO_BINDTODEVICE, cfg.if_name, strlen(cfg.if_name));
        sockaddr_in a = ipv4("0.0.0.0", 5001);
        timeval tv = {60, 0};
        int c = -1;
        if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(ls, 1) == 0)
            c = accept(ls, nullptr, nullptr);
        if (c >= 0) {
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            result = kernel_receive_rate(c, bytes);
            close(c);
        }
        close(ls);
        finish(sender, 30);
        stop = true;
        t.join();
        kiv_tun_bridge_destroy(b);
        return result;
    });
    return atof(finish(lab, 320).c_str());
}

// ---- (c) retransmission timing ----

// Times at which the engine's SYNs reach a peer that never answers.
std::vector<double> syn_times() {
    sockaddr_in sink_addr, eng_addr;
    int sink = udp_socket(&sink_addr), efd = udp_socket(&eng_addr);
    Child c = spawn([&] {
        quiet_diagnostics();
        close(sink);
        sockaddr_in self = ipv4("10.0.0.2", 0);
        tcpou_init(efd, &self);
        TcpouSocket *s = tcpou_open(&sink_addr);
        set_timeouts(s, 5600);
        sockaddr_in peer = ipv4("10.0.0.1", 65432);
        tcpou_connect(s, &peer, sizeof peer);
        return std::string("ok");
    });
    close(efd);
    std::vector<double> times;
    double end = now_s() + 6.5;
    uint8_t buf[2048];
    while (now_s() < end) {
        pollfd p = {sink, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && recv(sink, buf, sizeof buf, 0) >= 40 && (buf[33] & 0x02))
            times.push_back(now_s());
    }
    finish(c, 10);
    close(sink);
    return times;
}

struct DropFirstData {
    int copies_to_drop = 4;
    uint32_t seq = 0;
    bool seen = false;
    std::vector<double> times;
};

int drop_first_data(void *ctx, int direction, const uint8_t *d, size_t len, int64_t now_us) {
    auto *f = static_cast<DropFirstData *>(ctx);
    if (direction != LOSSY_A_TO_B || len < 40)
        return LOSSY_PASS;
    size_t ihl = (d[0] & 0x0F) * 4u, total = static_cast<size_t>(d[2] << 8 | d[3]);
    size_t doff = (d[ihl + 12] >> 4) * 4u;
    if (total <= ihl + doff)
        return LOSSY_PASS; // no payload
    uint32_t seq =
        static_cast<uint32_t>(d[ihl + 4] << 24 | d[ihl + 5] << 16 | d[ihl + 6] << 8 | d[ihl + 7]);
    if (!f->seen) {
        f->seen = true;
        f->seq = seq;
    }
    if (seq != f->seq)
        return LOSSY_PASS;
    f->times.push_back(static_cast<double>(now_us) / 1e6);
    return f->copies_to_drop-- > 0 ? LOSSY_DROP : LOSSY_PASS;
}

// Times at which copies of the first data segment reach the relay (the
// first four are dropped), and the engine's rto when it was first sent.
std::vector<double> data_times(int *rto_ms) {
    sockaddr_in ra, sa;
    int rfd = udp_socket(&ra), sfd = udp_socket(&sa);
    DropFirstData filter;
    LossyRelayConfig cfg = {};
    cfg.a_local = ipv4("127.0.0.1", 0);
    cfg.b_local = ipv4("127.0.0.1", 0);
    cfg.a_peer = sa; // side A: the sender
    cfg.b_peer = ra;
    cfg.filter = drop_first_data;
    cfg.filter_ctx = &filter;
    RelayThread relay;
    relay.relay = lossy_relay_create(&cfg);
    sockaddr_in s_peer = lossy_relay_address(relay.relay, 0);
    sockaddr_in r_peer = lossy_relay_address(relay.relay, 1);
    Child rc = spawn([&] { return engine_receiver(rfd, r_peer, 1000); });
    Child sc = spawn([&]() -> std::string {
        quiet_diagnostics();
        sockaddr_in self = ipv4("10.0.0.2", 0);
        tcpou_init(sfd, &self);
        TcpouSocket *s = tcpou_open(&s_peer);
        set_timeouts(s, 20000);
        sockaddr_in peer = ipv4("10.0.0.1", 65432);
        if (tcpou_connect(s, &peer, sizeof peer) != 0)
            return "";
        int rto = s->conn->rto;
        std::vector<uint8_t> buf(1000, 0x5A);
        tcpou_write(s, buf.data(), 1000);
        uint8_t b;
        while (tcpou_read(s, &b, 1) > 0) {
        }
        tcpou_close(s);
        return std::to_string(rto);
    });
    close(rfd);
    close(sfd);
    relay.start();
    finish(rc, 30);
    *rto_ms = atoi(finish(sc, 10).c_str());
    relay.stop = true;
    relay.thread.join();
    return filter.times;
}

std::string intervals(const std::vector<double> &t) {
    std::string out;
    for (size_t i = 1; i < t.size(); i++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s%.0f", i > 1 ? "/" : "", (t[i] - t[i - 1]) * 1000);
        out += buf;
    }
    return out.empty() ? "none" : out;
}

int retx() {
    // The intervals printed below are those of the original timings.
    kiv_setting_set("transport_schedule", "classic", nullptr, 0);
    std::vector<double> syn = syn_times();
    printf("retransmission of a lost SYN, ms between copies: %s\n", intervals(syn).c_str());
    printf("  schedule: 1000 (first repetition) then 600/800/1100/1550, each up to +100 (timer "
           "pass)\n");
    int rto = 0;
    std::vector<double> data = data_times(&rto);
    printf("retransmission of a lost data segment, ms between copies: %s\n",
           intervals(data).c_str());
    printf(
        "  rto %d ms after the handshake; every segment the peer sends meanwhile re-times the\n"
        "  next copy to at least rto + 200 ms after it and updates rto from the running sample\n",
        rto);
    return syn.size() >= 6 && data.size() >= 5 ? 0 : 1;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int bulk() {
    struct Row {
        const char *path;
        double loss;  // < 0: no relay
        int delay_ms; // one way, each direction
        size_t bytes; // the same for engine and kernel
        double goal;  // engine/kernel, or engine/bound where a delay gives a bound
    };
    const Row rows[] = {
        {"loopback", -1, 0, 8u << 20, 1.0},    {"1% loss", 0.01, 0, 2u << 20, 1.0},
        {"5% loss", 0.05, 0, 1u << 20, 0.8},   {"20 ms RTT", 0, 10, 1u << 20, 0.9},
        {"50 ms RTT", 0, 25, 512u << 10, 0.9}, {"20 ms RTT 1% loss", 0.01, 10, 512u << 10, 0.7},
    };
    const int runs = 3;
    if (geteuid() != 0) {
        printf("tcpou-bulk: needs root for the kernel baseline (goal 1.0)\n");
        return 1;
    }
    printf("medians of %d runs; kernel TCP with TCP_WINDOW_CLAMP %d and %d-byte segments through\n"
           "two TUN bridges, its rate over the part sent under the clamp; bound: %d bytes per\n"
           "round trip of the kernel's path, the least of %d one-byte exchanges and of the\n"
           "kernel's own timings on the same connection (the engine's path has no bridges)\n",
           runs, kWindow, kWindow / 4, kWindow, kPings);
    double ratio_1pct = 0;
    int rc = 0;
    for (const Row &r : rows) {
        std::vector<double> e, k, bounds;
        for (int i = 0; i < runs; i++) {
            e.push_back(engine_bulk(r.bytes, r.loss, r.delay_ms));
            KernelRun kr = kernel_bulk(r.bytes, r.loss, r.delay_ms);
            double bound = window_bound_mb_s(kWindow, kr.rtt_s);
            // A window-limited transfer cannot beat its window per round
            // trip: a faster kernel is not the baseline this claims to be.
            if (!kr.failure.empty() || kr.mb_s > bound) {
                if (kr.failure.empty())
                    printf("tcpou-bulk: refused: %s, run %d: kernel %.3f MB/s is above its bound "
                           "%.3f MB/s (%d bytes per round trip of %.1f us; widest window %u)\n",
                           r.path, i + 1, kr.mb_s, bound, kWindow, kr.rtt_s * 1e6, kr.widest);
                else
                    printf("tcpou-bulk: refused: %s, run %d: no kernel baseline (%s)\n", r.path,
                           i + 1, kr.failure.c_str());
                return 1;
            }
            k.push_back(kr.mb_s);
            bounds.push_back(bound);
        }
        double em = median(e), km = median(k), bound = median(bounds);
        if (em <= 0)
            rc = 1;
        if (r.delay_ms > 0) {
            printf("%-18s engine %8.3f MB/s  kernel %8.3f MB/s  bound %8.3f MB/s  "
                   "engine %.2f of it (goal %.1f), kernel %.2f\n",
                   r.path, em, km, bound, em / bound, r.goal, km / bound);
        } else {
            printf("%-18s engine %8.3f MB/s  kernel %8.3f MB/s  bound %8.3f MB/s  "
                   "%.2fx clamped kernel (goal %.1f)\n",
                   r.path, em, km, bound, em / km, r.goal);
            if (r.loss == 0.01)
                ratio_1pct = em / km;
        }
        fflush(stdout);
    }
    printf("tcpou-bulk: %.2fx clamped kernel (goal 1.0)\n", ratio_1pct);
    return rc;
}

// ---- (b) idle CPU ----

// Times (s, CLOCK_MONOTONIC) of the datagrams the idle run's relay passes.
int note_time(void *ctx, int, const uint8_t *, size_t, int64_t now_us) {
    static_cast<std::vector<double> *>(ctx)->push_back(static_cast<double>(now_us) / 1e6);
    return -1; // fate from the rates (none: everything passes)
}

int idle() {
    sockaddr_in aa, ba;
    int afd = udp_socket(&aa), bfd = udp_socket(&ba);
    // A relay without loss between the two counts the datagrams.
    std::vector<double> times;
    LossyRelayConfig rcfg = {};
    rcfg.a_local = ipv4("127.0.0.1", 0);
    rcfg.b_local = ipv4("127.0.0.1", 0);
    rcfg.a_peer = aa;
    rcfg.b_peer = ba;
    rcfg.filter = note_time;
    rcfg.filter_ctx = &times;
    RelayThread relay;
    relay.relay = lossy_relay_create(&rcfg);
    if (!relay.relay)
        return 1;
    sockaddr_in a_peer = lossy_relay_address(relay.relay, 0);
    sockaddr_in b_peer = lossy_relay_address(relay.relay, 1);
    // The waiting side: established, then a read that gets nothing for 15 s.
    Child a = spawn([&]() -> std::string {
        quiet_diagnostics();
        sockaddr_in self = ipv4("10.0.0.1", 0);
        tcpou_init(afd, &self);
        TcpouSocket *s = tcpou_open(&a_peer);
        set_timeouts(s, 15000);
        sockaddr_in any = ipv4("0.0.0.0", 65432);
        tcpou_bind(s, &any);
        tcpou_listen(s, 1);
        sockaddr_in peer;
        socklen_t len;
        if (tcpou_accept(s, &peer, &len) != 0)
            return "";
        double c0 = cpu_s(), t0 = now_s();
        uint8_t buf[64];
        int n = tcpou_read(s, buf, sizeof buf);
        double t1 = now_s();
        char out[128];
        snprintf(out, sizeof out, "%.4f %.6f %.6f %d", cpu_s() - c0, t0, t1, n);
        tcpou_close(s);
        return out;
    });
    // The peer sits in a long read of its own, so both ends keep ticking.
    Child b = spawn([&]() -> std::string {
        quiet_diagnostics();
        sockaddr_in self = ipv4("10.0.0.2", 0);
        tcpou_init(bfd, &self);
        TcpouSocket *s = tcpou_open(&b_peer);
        set_timeouts(s, 20000);
        sockaddr_in peer = ipv4("10.0.0.1", 65432);
        if (tcpou_connect(s, &peer, sizeof peer) != 0)
            return "";
        double c0 = cpu_s();
        uint8_t buf[64];
        tcpou_read(s, buf, sizeof buf);
        char out[32];
        snprintf(out, sizeof out, "%.4f", cpu_s() - c0);
        return std::string(out);
    });
    close(afd);
    close(bfd);
    relay.start();
    std::string ra = finish(a, 40), rb = finish(b, 40);
    relay.stop = true;
    relay.thread.join();
    double cpu = 0, t0 = 0, t1 = 0;
    int n = 0;
    if (sscanf(ra.c_str(), "%lf %lf %lf %d", &cpu, &t0, &t1, &n) != 4) {
        printf("tcpou-idle: failed (goal 0.1)\n");
        return 1;
    }
    size_t during = 0;
    for (double t : times)
        during += t >= t0 && t < t1;
    double rate = static_cast<double>(during) / (t1 - t0);
    printf("tcpou_read waited %.2f s and returned %d; its process used %.4f s of CPU\n", t1 - t0, n,
           cpu);
    printf("the peer, also waiting in tcpou_read, used %s s of CPU\n", rb.c_str());
    printf("datagrams on the idle connection: %zu in %.2f s, %.3f per second (goal 0.2)\n", during,
           t1 - t0, rate);
    printf("tcpou-idle: %.4f s (goal 0.1)\n", cpu);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bulk")
        return bulk();
    if (mode == "kernel" && argc == 5) { // one kernel run: LOSS DELAY_MS BYTES
        KernelRun kr = kernel_bulk(strtoul(argv[4], nullptr, 0), atof(argv[2]), atoi(argv[3]));
        if (!kr.failure.empty()) {
            printf("no kernel baseline: %s\n", kr.failure.c_str());
            return 1;
        }
        printf("%.3f MB/s over the last %lld bytes (widest window before them %u); round trip "
               "%.1f us (pings %.1f, the sender's own %.1f), bound %.3f MB/s\n",
               kr.mb_s, kr.measured, kr.widest, kr.rtt_s * 1e6, kr.ping_rtt_s * 1e6,
               kr.flow_rtt_s * 1e6, window_bound_mb_s(kWindow, kr.rtt_s));
        return kr.mb_s > window_bound_mb_s(kWindow, kr.rtt_s);
    }
    if (mode == "engine" && argc == 5) { // one engine run: LOSS DELAY_MS BYTES
        printf("%.3f MB/s\n",
               engine_bulk(strtoul(argv[4], nullptr, 0), atof(argv[2]), atoi(argv[3])));
        return 0;
    }
    if (mode == "idle")
        return idle();
    if (mode == "retx")
        return retx();
    if (mode == "to-kernel") {
        for (double loss : {-1.0, 0.01, 0.05})
            printf("engine to kernel listener, loss %.2f: %.3f MB/s\n", loss < 0 ? 0 : loss,
                   engine_to_kernel_bulk(1u << 20, loss));
        return 0;
    }
    fprintf(stderr, "usage: tcpou_bench bulk|idle|retx|to-kernel\n");
    return 2;
}
