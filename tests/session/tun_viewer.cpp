#include "tun_viewer.h"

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
#include <unistd.h>

#include "netns/netns.h"
#include "platform/tun_bridge.h"
#include "support/lab_process.h"

namespace {

[[noreturn]] void viewer_child(int udp_fd, sockaddr_in camera, int connect_ms, int out_fd,
                               int err_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string err;
    if (home < 0 || kivlab::netns_enter_new(&err, /*with_loopback=*/false) != 0) {
        fprintf(stderr, "viewer: own network namespace: %s\n",
                home < 0 ? strerror(errno) : err.c_str());
        _exit(1);
    }
    KivTunBridgeConfig cfg = {};
    cfg.if_name = "kivview0";
    cfg.udp_fd = udp_fd;
    cfg.peer = camera;
    inet_pton(AF_INET, kTunViewerAddr, &cfg.if_addr);
    inet_pton(AF_INET, "127.0.0.1", &cfg.remote_addr);
    KivTunBridge *b = kiv_tun_bridge_create(&cfg);
    if (!b)
        _exit(1);
    pid_t viewer = getpid();
    pid_t bridge = fork();
    if (bridge == 0) {
        // Outlives kivview by a moment, so that the FIN (or reset) of
        // its connection still reaches the camera.
        while (getppid() == viewer && kiv_tun_bridge_run(b, 200) >= 0) {
        }
        kiv_tun_bridge_run(b, 1000);
        _exit(0);
    }
    kiv_tun_bridge_destroy(b); // the bridge process holds the interface now
    close(udp_fd);
    int fd = -1;
    int64_t end = kivlab::now_ms() + connect_ms;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(65432);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    while (kivlab::now_ms() < end) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            break;
        close(fd);
        fd = -1;
        usleep(100000);
    }
    if (fd < 0) {
        fprintf(stderr, "viewer: no connection to 127.0.0.1:65432 through the tunnel\n");
        _exit(1);
    }
    if (setns(home, CLONE_NEWNET) != 0) {
        perror("viewer: setns");
        _exit(1);
    }
    std::string path = std::string(KIV_BINARY_DIR) + "/lab/viewer/kivview";
    std::string fdtext = std::to_string(fd);
    execl(path.c_str(), path.c_str(), "--tunnel-fd", fdtext.c_str(), "proxy",
          static_cast<char *>(nullptr));
    perror("viewer: exec kivview");
    _exit(1);
}

} // namespace

int tun_viewer_start(TunViewer *v, int udp_fd, const sockaddr_in &camera, int connect_ms) {
    v->addr = kTunViewerAddr;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    std::string errpath = "/tmp/kiv-tunviewer-" + std::to_string(getpid()) + ".log";
    int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(stdout);
    fflush(stderr);
    v->pid = fork();
    if (v->pid == 0)
        viewer_child(udp_fd, camera, connect_ms, out[1], err);
    close(out[1]);
    close(err);
    std::string text;
    int64_t end = kivlab::now_ms() + connect_ms + 5000;
    while (text.find("RTSP ") == std::string::npos || text.back() != '\n') {
        int left = int(end - kivlab::now_ms());
        pollfd pf = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(out[0]);
    kivlab::read_file(errpath, &v->log);
    unlink(errpath.c_str());
    unsigned http = 0, rtsp = 0;
    if (sscanf(text.c_str(), "HTTP %u\nRTSP %u", &http, &rtsp) != 2) {
        tun_viewer_stop(v);
        return -1;
    }
    v->http_port = uint16_t(http);
    v->rtsp_port = uint16_t(rtsp);
    return 0;
}

void tun_viewer_stop(TunViewer *v) {
    if (v->pid > 0)
        kivlab::stop_child(v->pid, 3000);
    v->pid = -1;
}
