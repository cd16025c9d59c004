#include "viewer/tunnel_paths.h"

#include "netns/netns.h"
#include "platform/tun_bridge.h"
#include "tcpou/tcpou.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

sockaddr_in camera_tcp() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(65432);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return to;
}

} // namespace

int tunnel_path_tun(TunnelPath *p, int udp_fd, const sockaddr_in &camera, in_addr own,
                    int connect_ms) {
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string err;
    if (home < 0 || kivlab::netns_enter_new(&err, /*with_loopback=*/false) != 0) {
        p->why = "network namespace: " + (home < 0 ? std::string(strerror(errno)) : err);
        if (home >= 0)
            close(home);
        return -1;
    }
    auto back_home = [&] {
        bool ok = setns(home, CLONE_NEWNET) == 0;
        close(home);
        return ok;
    };
    KivTunBridgeConfig cfg = {};
    cfg.if_name = "kivview0";
    cfg.udp_fd = udp_fd;
    cfg.peer = camera;
    cfg.if_addr = own.s_addr;
    inet_pton(AF_INET, "127.0.0.1", &cfg.remote_addr);
    KivTunBridge *b = kiv_tun_bridge_create(&cfg);
    if (!b) {
        p->why = "cannot create the TUN bridge";
        back_home();
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t viewer = getpid();
    pid_t bridge = fork();
    if (bridge == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Until the viewer has gone (or stops it), and a moment longer so
        // that the connection's last segments still reach the camera.
        while (getppid() == viewer && kiv_tun_bridge_run(b, 200) >= 0) {
        }
        kiv_tun_bridge_run(b, 500);
        _exit(0);
    }
    kiv_tun_bridge_destroy(b); // the bridge process holds the interface now
    if (bridge < 0) {
        p->why = std::string("fork: ") + strerror(errno);
        back_home();
        return -1;
    }
    p->bridge_pid = bridge;
    const sockaddr_in to = camera_tcp();
    int fd = -1;
    for (int64_t end = mono_ms() + connect_ms; mono_ms() < end; usleep(100000)) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
            break;
        close(fd);
        fd = -1;
    }
    bool home_again = back_home();
    if (fd < 0 || !home_again) {
        p->why = fd < 0 ? "no connection to the camera's 127.0.0.1:65432 through the tunnel"
                        : "cannot return to the own network namespace";
        if (fd >= 0)
            close(fd);
        tunnel_path_close(p);
        return -1;
    }
    timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    p->fd = fd;
    return 0;
}

namespace {

// Copies between the engine connection and the local end of the pair
// until either side ends. The engine runs only while it is called.
void engine_main(TunnelPath *p, int udp_fd, sockaddr_in camera, in_addr own, int connect_ms) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = own;
    TcpouSocket *s = nullptr;
    if (tcpou_init(udp_fd, &local) == 0 && (s = tcpou_open(&camera)) != nullptr) {
        int limit = connect_ms;
        tcpou_ioctl(s, TCPOU_OPT_OPEN_TIMEOUT, &limit);
        sockaddr_in to = camera_tcp();
        // The camera makes its interface only after its punching window:
        // an early handshake may meet nobody.
        int64_t end = mono_ms() + connect_ms;
        while (tcpou_connect(s, &to, sizeof to) != 0) {
            tcpou_close(s);
            s = nullptr;
            if (mono_ms() >= end)
                break;
            usleep(100000);
            if ((s = tcpou_open(nullptr)) == nullptr)
                break;
            limit = int(end - mono_ms());
            tcpou_ioctl(s, TCPOU_OPT_OPEN_TIMEOUT, &limit);
        }
    }
    if (!s) {
        p->engine_state = -1;
        close(p->engine_fd);
        p->engine_fd = -1;
        tcp_shutdown();
        return;
    }
    int none = 0;
    tcpou_ioctl(s, TCPOU_OPT_READ_TIMEOUT, &none);
    int wlimit = 30000;
    tcpou_ioctl(s, TCPOU_OPT_WRITE_TIMEOUT, &wlimit);
    p->engine_state = 1;
    const int local_fd = p->engine_fd;
    char buf[16384];
    for (bool open = true; open;) {
        TcpouPollItem it{s, 1, 0};
        if (tcpou_poll(&it, 1, 10) > 0) {
            int n = tcpou_read(s, buf, sizeof buf);
            if (n <= 0)
                break;
            for (int off = 0; off < n;) {
                ssize_t w = send(local_fd, buf + off, size_t(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                off += int(w);
            }
        }
        pollfd pf{local_fd, POLLIN, 0};
        while (open && poll(&pf, 1, 0) > 0) {
            ssize_t n = recv(local_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                open = n < 0 && (errno == EAGAIN || errno == EINTR);
                break;
            }
            for (ssize_t off = 0; off < n;) {
                int w = tcpou_write(s, buf + off, int(n - off));
                if (w <= 0) {
                    open = false;
                    break;
                }
                off += w;
            }
            if (n < ssize_t(sizeof buf))
                break;
        }
    }
    tcpou_close(s);
    tcp_shutdown();
    shutdown(local_fd, SHUT_RDWR);
}

} // namespace

int tunnel_path_engine(TunnelPath *p, int udp_fd, const sockaddr_in &camera, in_addr own,
                       int connect_ms) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        p->why = std::string("socketpair: ") + strerror(errno);
        return -1;
    }
    p->fd = pair[0];
    p->engine_fd = pair[1];
    p->engine_state = 0;
    p->engine = std::thread(engine_main, p, udp_fd, camera, own, connect_ms);
    while (p->engine_state == 0)
        usleep(5000);
    if (p->engine_state < 0) {
        p->why = "no connection to the camera's 127.0.0.1:65432 over the TCP engine";
        tunnel_path_close(p);
        return -1;
    }
    return 0;
}

void tunnel_path_close(TunnelPath *p) {
    if (p->fd >= 0) {
        shutdown(p->fd, SHUT_RDWR);
        close(p->fd);
    }
    p->fd = -1;
    if (p->engine.joinable())
        p->engine.join();
    if (p->engine_fd >= 0)
        close(p->engine_fd);
    p->engine_fd = -1;
    if (p->bridge_pid > 0) {
        // Its last segments carried, the bridge has nothing more to do.
        usleep(300000);
        kill(p->bridge_pid, SIGKILL);
        waitpid(p->bridge_pid, nullptr, 0);
    }
    p->bridge_pid = -1;
}
