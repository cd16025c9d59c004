#include "session/tunnel_iface.h"

#include "common/clock.h"
#include "common/diag.h"
#include "common/settings.h"
#include "platform/tun_bridge.h"
#include "session/inherited_fds.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr short kUpRunning = IFF_UP | IFF_RUNNING; // 0x41
constexpr int kForwarderStartMs = 5000;
constexpr int kForwarderStopMs = 2000;
constexpr int kIfGoneMs = 2000;

// The running forwarder of the tun driver (one interface per process).
pid_t g_fwd_pid = -1;
char g_fwd_name[IFNAMSIZ];

void set_name(ifreq *ifr, const char *name) {
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name);
}

void copy_name(char *out, int cap, const char *name) {
    if (!out || cap <= 0)
        return;
    snprintf(out, static_cast<size_t>(cap), "%s", name);
}

// ---------------------------------------------------------------------------
// The platform driver

// Deletes a tunnel the driver created. The request names the control
// device and carries the tunnel's name in the union.
int mtou_delete(int sock, const char *name) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    set_name(&ifr, "mtou");
    snprintf(ifr.ifr_newname, IFNAMSIZ, "%s", name);
    if (ioctl(sock, KIV_MTOU_DELETE, &ifr) < 0) {
        perror("ioctl");
        return -1;
    }
    return 0;
}

int mtou_add(const sockaddr_in *local, const sockaddr_in *peer, char *name, int cap) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("socket");
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    set_name(&ifr, "mtou");
    if (ioctl(sock, KIV_MTOU_CREATE, &ifr) < 0) {
        perror("ioctl");
        close(sock);
        return -1;
    }
    char created[IFNAMSIZ];
    memcpy(created, ifr.ifr_name, IFNAMSIZ);
    created[IFNAMSIZ - 1] = '\0';
    copy_name(name, cap, created);

    int rc = -1;
    do {
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
            perror("ioctl");
            break;
        }
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | kUpRunning);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
            perror("ioctl");
            break;
        }
        sockaddr_in lo = {};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memcpy(&ifr.ifr_addr, &lo, sizeof lo);
        if (ioctl(sock, SIOCSIFADDR, &ifr) < 0) {
            perror("ioctl:SIOCSIFADDR");
            break;
        }
        sockaddr_in pair[2] = {*local, *peer};
        memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
        ifr.ifr_data = reinterpret_cast<char *>(pair);
        if (ioctl(sock, KIV_MTOU_SET_ENDPOINTS, &ifr) < 0) {
            perror("ioctl");
            break;
        }
        rc = 0;
    } while (false);
    if (rc != 0) {
        // A half-made tunnel would outlive the session: nobody else knows
        // its name.
        kiv_diag("<%d>removing tunnel %s after a failed set-up step\n", __LINE__, created);
        mtou_delete(sock, created);
        copy_name(name, cap, "");
    }
    close(sock);
    return rc;
}

int mtou_del(const char *name) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("socket");
        return -1;
    }
    int rc = 0;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    set_name(&ifr, name);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        perror("ioctl");
        rc = -1;
    } else {
        kiv_diag("%s:%d\n", "tun_del", 156);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & 0xFFBE);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
            perror("ioctl");
            rc = -1;
        }
    }
    // Whatever failed above, the tunnel must not outlive the session.
    if (mtou_delete(sock, name) < 0)
        rc = -1;
    close(sock);
    return rc;
}

// ---------------------------------------------------------------------------
// The tun driver

// Only the viewer's connection to the session port of the interface's own
// address passes, both ways: with forwarding on, any other destination
// would be a LAN host's (or another local address's) port.
int admit_session_port(void *, const uint8_t *pkt, size_t len, int from_peer) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (len < ihl + 4)
        return 0;
    const uint32_t own = htonl(INADDR_LOOPBACK);
    uint32_t addr;
    memcpy(&addr, pkt + (from_peer ? 16 : 12), 4);
    const uint8_t *tcp = pkt + ihl;
    unsigned port = from_peer ? (tcp[2] << 8 | tcp[3]) : (tcp[0] << 8 | tcp[1]);
    return addr == own && port == KIV_TUN_SESSION_PORT;
}

[[noreturn]] void forwarder_main(pid_t parent, int report_fd, const sockaddr_in *local,
                                 const sockaddr_in *peer) {
    // The forwarder must never outlive the session: killed with it, and a
    // parent that died before this line is caught by the getppid check.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    kiv_close_inherited_fds(&report_fd, 1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);

    char name[IFNAMSIZ] = {};
    KivTunBridge *bridge = nullptr;
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0 || bind(udp, reinterpret_cast<const sockaddr *>(local), sizeof *local) < 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &local->sin_addr, text, sizeof text);
        kiv_diag("<%d>tunnel forwarder: cannot bind UDP %s:%d: %s\n", __LINE__, text,
                 ntohs(local->sin_port), strerror(errno));
    } else {
        KivTunBridgeConfig cfg = {};
        cfg.if_name = "kivtun%d";
        cfg.udp_fd = udp;
        cfg.local = *local;
        cfg.peer = *peer;
        cfg.filter = admit_session_port;
        bridge = kiv_tun_bridge_create(&cfg);
        if (bridge)
            snprintf(name, sizeof name, "%s", kiv_tun_bridge_name(bridge));
    }
    // The name (or an empty one for a failure) tells the session the outcome.
    ssize_t w = write(report_fd, name, sizeof name);
    close(report_fd);
    if (!bridge || w != static_cast<ssize_t>(sizeof name))
        _exit(1);
    while (getppid() == parent)
        if (kiv_tun_bridge_run(bridge, 1000) < 0)
            break;
    _exit(0);
}

// Ends the forwarder and waits for it. A session process may have a
// SIGCHLD handler of its own that reaps the forwarder first: then the pid
// is simply gone.
void stop_forwarder(pid_t pid) {
    kill(pid, SIGTERM);
    const int64_t end = kiv_deadline_after_ms(kForwarderStopMs);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        if (r < 0 && errno != EINTR)
            return;
        if (kiv_now_us() >= end) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        kiv_sleep_ms(5);
    }
}

bool if_gone_within(const char *name, int ms) {
    const int64_t end = kiv_deadline_after_ms(ms);
    while (if_nametoindex(name) != 0) {
        if (kiv_now_us() >= end)
            return false;
        kiv_sleep_ms(5);
    }
    return true;
}

int tun_driver_add(const sockaddr_in *local, const sockaddr_in *peer, char *name, int cap) {
    if (g_fwd_pid > 0) {
        kiv_diag("<%d>a tunnel interface (%s) already exists in this session\n", __LINE__,
                 g_fwd_name);
        return -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        perror("pipe");
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        close(p[0]);
        forwarder_main(parent, p[1], local, peer);
    }
    close(p[1]);
    char got[IFNAMSIZ] = {};
    size_t have = 0;
    const int64_t end = kiv_deadline_after_ms(kForwarderStartMs);
    while (have < sizeof got) {
        if (kiv_now_us() >= end || kiv_wait_fd(p[0], POLLIN, end) <= 0)
            break;
        ssize_t n = read(p[0], got + have, sizeof got - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(p[0]);
    got[IFNAMSIZ - 1] = '\0';
    if (have != sizeof got || !got[0]) {
        kiv_diag("<%d>tunnel forwarder did not start\n", __LINE__);
        stop_forwarder(pid);
        copy_name(name, cap, "");
        return -1;
    }
    if (cap > 0 && strlen(got) >= static_cast<size_t>(cap)) {
        // A cut name would name another interface or none.
        kiv_diag("<%d>tunnel name %s does not fit %d bytes\n", __LINE__, got, cap);
        stop_forwarder(pid);
        if_gone_within(got, kIfGoneMs);
        copy_name(name, cap, "");
        return -1;
    }
    g_fwd_pid = pid;
    memcpy(g_fwd_name, got, sizeof got);
    kiv_diag("<%d>tunnel %s forwarded by process %d\n", __LINE__, got, static_cast<int>(pid));
    copy_name(name, cap, got);
    return 0;
}

int tun_driver_del() {
    pid_t pid = g_fwd_pid;
    g_fwd_pid = -1;
    stop_forwarder(pid);
    // The interface goes with the forwarder's last descriptor.
    if (!if_gone_within(g_fwd_name, kIfGoneMs)) {
        kiv_diag("<%d>tunnel interface %s still exists after its forwarder ended\n", __LINE__,
                 g_fwd_name);
        return -1;
    }
    return 0;
}

bool use_mtou() {
    const char *driver = kiv_setting("tunnel_driver");
    if (!driver || !strcmp(driver, "auto"))
        return if_nametoindex("mtou") != 0;
    return !strcmp(driver, "mtou");
}

} // namespace

extern "C" int tun_add(const struct sockaddr_in *local, const struct sockaddr_in *peer, char *name,
                       int cap) {
    copy_name(name, cap, "");
    if (!local || !peer) {
        kiv_diag("<%d>tun_add: no endpoints\n", __LINE__);
        return -1;
    }
    if (use_mtou())
        return mtou_add(local, peer, name, cap);
    return tun_driver_add(local, peer, name, cap);
}

extern "C" int tun_del(const char *name) {
    if (!name || !name[0]) {
        kiv_diag("<%d>tun_del: no interface name\n", __LINE__);
        return -1;
    }
    if (g_fwd_pid > 0 && !strcmp(name, g_fwd_name))
        return tun_driver_del();
    return mtou_del(name);
}

extern "C" pid_t tun_forwarder_pid(void) {
    return g_fwd_pid;
}
