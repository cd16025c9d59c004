// One stream of KIV_BENCH_MB (default 100) megabytes from a camera's
// connection to a viewer's, through kivrelay and through socat joining the
// same two TCP connections, on loopback in one run; medians of
// KIV_BENCH_ROUNDS (default 5) rounds. Prints key=value lines.
#include "support/lab_process.h"
#include "proto/param.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t g_bytes = 100u << 20;

int connect_retry(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        int fd = kivlab::connect_loopback(port);
        if (fd >= 0)
            return fd;
        usleep(10000);
    }
    return -1;
}

bool send_all(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; false when the connection ends first.
bool read_exact(int fd, size_t n) {
    char buf[256];
    while (n > 0) {
        ssize_t r = recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r <= 0)
            return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends g_bytes on from, reads them on to until the end of the stream.
// Milliseconds from the first byte sent to the end seen, or -1.
double stream(int from, int to) {
    std::vector<char> chunk(64 << 10, 'k');
    int64_t t0 = kivlab::now_ms();
    std::thread sender([&] {
        size_t left = g_bytes;
        while (left > 0) {
            size_t n = std::min(left, chunk.size());
            if (!send_all(from, chunk.data(), n))
                break;
            left -= n;
        }
        shutdown(from, SHUT_WR);
    });
    std::vector<char> buf(256 << 10);
    size_t got = 0;
    for (;;) {
        ssize_t r = recv(to, buf.data(), buf.size(), 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    int64_t t1 = kivlab::now_ms();
    sender.join();
    if (got != g_bytes) {
        fprintf(stderr, "relay-bench: %zu of %zu bytes arrived\n", got, g_bytes);
        return -1;
    }
    return static_cast<double>(t1 - t0);
}

double through_kivrelay(uint16_t port, int round) {
    int cam = connect_retry(port);
    std::string id = "bench" + std::to_string(round);
    std::string line = "<d&BENCH&" + id + "\r\n\r\n";
    rEncodeBytes(line.data(), static_cast<int>(line.size()), 3);
    int view = connect_retry(port);
    std::string vline = "VIEW " + id + "\r\n";
    if (cam < 0 || view < 0 || !send_all(cam, line.data(), line.size()) ||
        !send_all(view, vline.data(), vline.size()) || !read_exact(view, 4))
        return -1;
    double ms = stream(cam, view);
    close(cam);
    close(view);
    return ms;
}

double through_socat(int round) {
    uint16_t a = kivlab::free_loopback_port(), b = kivlab::free_loopback_port();
    std::vector<std::string> argv = {
        "socat", "TCP-LISTEN:" + std::to_string(a) + ",bind=127.0.0.1,reuseaddr",
        "TCP-LISTEN:" + std::to_string(b) + ",bind=127.0.0.1,reuseaddr"};
    pid_t pid = kivlab::spawn(argv, {});
    if (pid < 0)
        return -1;
    // socat takes its first connection before it listens for the second.
    int cam = connect_retry(a);
    int view = connect_retry(b);
    double ms = cam < 0 || view < 0 ? -1 : stream(cam, view);
    close(cam);
    close(view);
    kivlab::stop_child(pid, 3000);
    (void)round;
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    if (const char *mb = getenv("KIV_BENCH_MB"))
        g_bytes = static_cast<size_t>(atol(mb)) << 20;
    int rounds = getenv("KIV_BENCH_ROUNDS") ? atoi(getenv("KIV_BENCH_ROUNDS")) : 5;
    if (rounds < 1)
        rounds = 1;

    int p[2];
    if (pipe(p) != 0)
        return 1;
    kivlab::SpawnOptions opt;
    opt.stderr_fd = p[1];
    pid_t relay = kivlab::spawn({KIVRELAY_PATH, "--listen", "127.0.0.1:0"}, opt);
    close(p[1]);
    char first[256] = "";
    ssize_t n = read(p[0], first, sizeof first - 1);
    const char *at = n > 0 ? strstr(first, "127.0.0.1:") : nullptr;
    if (!at) {
        fprintf(stderr, "relay-bench: kivrelay did not start\n");
        return 1;
    }
    uint16_t port = static_cast<uint16_t>(atoi(at + 10));
    // The relay logs a line per pair: keep reading so it never blocks.
    std::thread drain([fd = p[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });

    std::vector<double> kiv, socat;
    for (int r = 0; r < rounds; ++r) {
        double k = through_kivrelay(port, r);
        double s = through_socat(r);
        if (k <= 0 || s <= 0) {
            fprintf(stderr, "relay-bench: round %d failed\n", r);
            return 1;
        }
        kiv.push_back(k);
        socat.push_back(s);
    }
    kivlab::stop_child(relay, 3000);
    drain.join();
    close(p[0]);
    double mb = static_cast<double>(g_bytes) / (1 << 20);
    double km = median(kiv), sm = median(socat);
    printf("megabytes=%.0f\nrounds=%d\n", mb, rounds);
    printf("kivrelay_ms=%.0f\nkivrelay_mb_s=%.0f\n", km, mb * 1000 / km);
    printf("socat_ms=%.0f\nsocat_mb_s=%.0f\n", sm, mb * 1000 / sm);
    printf("kivrelay_vs_socat=%.2f\n", sm / km);
    return 0;
}
