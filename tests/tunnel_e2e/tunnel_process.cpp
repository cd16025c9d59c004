#include "tunnel_e2e/tunnel_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "support/lab_process.h"
#include "tunnel/stream_tunnel.h"

int tunnel_start(TunnelProcess *t, int mode, uint16_t http_port, uint16_t rtsp_port) {
    t->mode = mode;
    t->dir = kivlab::make_temp_dir("tunnel");
    if (t->dir.empty())
        return -1;
    t->diag_path = t->dir + "/stderr.txt";
    uint16_t port = 0;
    int lfd = kivlab::listen_loopback(&port);
    int vfd = lfd >= 0 ? kivlab::connect_loopback(port) : -1;
    int cfd = vfd >= 0 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (lfd >= 0)
        close(lfd);
    int dfd = open(t->diag_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (cfd < 0 || dfd < 0) {
        for (int fd : {vfd, cfd, dfd})
            if (fd >= 0)
                close(fd);
        kivlab::remove_tree(t->dir);
        return -1;
    }
    int one = 1;
    setsockopt(vfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pid_t parent = getpid();
    t->pid = fork();
    if (t->pid == 0) {
        // The session process: nothing of the test runs here but the tunnel.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(3);
        signal(SIGPIPE, SIG_DFL);
        dup2(dfd, 2);
        kiv_diag_fd = -1;
        close(vfd);
        ipcamHttpPort = http_port;
        ipcamRtspPort = rtsp_port;
        // What the session driver sets on the viewer's / relay connection.
        setSockTimeout(cfd, 30, 30);
        do_nettypeD(mode == 0 ? cfd : -1, mode == 0 ? -1 : cfd, mode);
        close(cfd);
        _exit(0);
    }
    close(cfd);
    close(dfd);
    if (t->pid < 0) {
        close(vfd);
        kivlab::remove_tree(t->dir);
        return -1;
    }
    t->viewer_fd = vfd;
    return 0;
}

bool tunnel_ended(TunnelProcess *t, int wait_ms) {
    if (t->pid <= 0)
        return true;
    int st = 0;
    if (kivlab::wait_child(t->pid, wait_ms, &st) == 1) {
        t->status = st;
        t->pid = -1;
        return true;
    }
    return false;
}

std::string tunnel_diag(const TunnelProcess &t) {
    std::string s;
    kivlab::read_file(t.diag_path, &s);
    return s;
}

std::string tunnel_finish(TunnelProcess *t, int timeout_ms) {
    if (t->viewer_fd >= 0)
        close(t->viewer_fd);
    t->viewer_fd = -1;
    if (!tunnel_ended(t, timeout_ms)) {
        kill(t->pid, SIGKILL);
        kivlab::wait_child(t->pid, 5000, nullptr);
        t->pid = -1;
        t->status = -1;
    }
    std::string diag = t->dir.empty() ? std::string() : tunnel_diag(*t);
    kivlab::remove_tree(t->dir);
    t->dir.clear();
    return diag;
}
