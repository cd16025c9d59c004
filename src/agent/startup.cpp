#include "agent/startup.h"

#include "agent/plugin.h"
#include "common/agent_status.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/settings.h"
#include "crypto/payload_cipher.h"
#include "proto/message_codes.h"
#include "proto/param.h"
#include "rendezvous/registration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
in_addr_t kiv_own_ip;
}

namespace {

constexpr char kVersion[] = "20111011171650";

// One attached identity segment, read only within its real size.
struct Segment {
    const unsigned char *base = nullptr;
    size_t size = 0;

    void detach() {
        if (base)
            shmdt(base);
        base = nullptr;
    }
    // Copies the zero-terminated text at off, cut to cap - 1 and to the segment.
    void text(size_t off, char *dst, size_t cap) const {
        memset(dst, 0, cap);
        if (off >= size)
            return;
        size_t max = size - off < cap - 1 ? size - off : cap - 1;
        memcpy(dst, base + off, strnlen(reinterpret_cast<const char *>(base + off), max));
    }
    int u16(size_t off) const {
        uint16_t v = 0;
        memcpy(&v, base + off, sizeof v);
        return v;
    }
};

// Attaches the segment under key; prints the platform's own line when it
// is missing. 0, or -1.
int attach(key_t key, const char *missing, const char *name, size_t needed, Segment *seg) {
    // Looked up without a size: shmget refuses a segment smaller than the
    // size asked for with EINVAL, which would hide the real size below.
    int id = shmget(key, 0, 0666);
    if (id < 0) {
        int e = errno;
        kiv_diag("%s", missing);
        kiv_diag("<%d>%s segment (key 0x%X): %s\n", __LINE__, name, static_cast<unsigned>(key),
                 strerror(e));
        return -1;
    }
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        kiv_diag("<%d>%s segment (key 0x%X): cannot read its size: %s\n", __LINE__, name,
                 static_cast<unsigned>(key), strerror(errno));
        return -1;
    }
    if (ds.shm_segsz < needed) {
        kiv_diag("<%d>%s segment (key 0x%X) is %zu bytes, too small: the fields read need %zu\n",
                 __LINE__, name, static_cast<unsigned>(key), static_cast<size_t>(ds.shm_segsz),
                 needed);
        return -1;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        kiv_diag("<%d>%s segment (key 0x%X): cannot attach: %s\n", __LINE__, name,
                 static_cast<unsigned>(key), strerror(errno));
        return -1;
    }
    seg->base = static_cast<const unsigned char *>(p);
    seg->size = ds.shm_segsz;
    return 0;
}

void fill_identity(const Segment &sys, const Segment &extra) {
    ipcamHttpPort = sys.u16(200);
    sys.text(3840, ipcamHttpLogin, sizeof ipcamHttpLogin);
    sys.text(3873, ipcamHttpPasswd, sizeof ipcamHttpPasswd);
    extra.text(88, ipcamHWVersion, sizeof ipcamHWVersion);
    extra.text(480, ipcamName, sizeof ipcamName);
    ipcamRtspPort = extra.u16(4970);
}

// Settings problems stop the agent before it does anything: a camera that
// silently fell back to a default key or server would be hard to diagnose.
int load_settings() {
    char err[2048];
    int rc = kiv_settings_load(err, sizeof err);
    if (kiv_settings_check_environment(err, sizeof err) != 0)
        rc = -1;
    if (rc == 0 && kiv_keys_from_settings() == 0)
        return 0;
    std::string_view rest(err);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty())
            kiv_diag("<%d>settings: %.*s\n", __LINE__, static_cast<int>(line.size()), line.data());
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    kiv_diag("<%d>not starting: correct the settings above\n", __LINE__);
    return -1;
}

int load_plugin() {
    char err[1024];
    if (kiv_plugin_load(kiv_setting("plugin_path"), err, sizeof err) != 0) {
        kiv_diag("<%d>dlopen fail: %s\n", 2198, err);
        return 255;
    }
    if (plugin_funcs.libInit) {
        int rc = plugin_funcs.libInit(nullptr);
        if (rc < 0) {
            kiv_diag("<%d>plugin libInit failed (%d)\n", __LINE__, rc);
            return 255;
        }
    }
    if (plugin_funcs.getLibInfo) {
        if (PluginArg *arg = allocArg(0, 16)) {
            plugin_funcs.getLibInfo(arg);
            const char *out = static_cast<const char *>(arg->out);
            // Each part is bounded by its 8 bytes, terminated or not.
            printf("Dynamic library Ver. %.*s.%.*s\n", static_cast<int>(strnlen(out, 8)), out,
                   static_cast<int>(strnlen(out + 8, 8)), out + 8);
            free(arg);
        }
    }
    kiv_plugin_set_status(0);
    return 0;
}

// The cloud server, then the two built-in fallbacks in order.
int resolve_cloud(const char *name, in_addr *out) {
    if (kiv_resolve_ipv4(name, out) == 0)
        return 0;
    const char *host = kiv_setting("cloud_fallback_host");
    kiv_diag("<%d>cannot resolve %s; trying the fallback host %s\n", 2329, name, host);
    if (kiv_resolve_ipv4(host, out) == 0)
        return 0;
    const char *ip = kiv_setting("cloud_fallback_ip");
    kiv_diag("<%d>cannot resolve %s either; trying the fallback address %s\n", 2331, host, ip);
    if (kiv_resolve_ipv4(ip, out) == 0)
        return 0;
    kiv_diag("<%d>gethostbyname() failed.\n", 2333);
    return -1;
}

void install_child_handler() {
    struct sigaction sa {};
    sa.sa_handler = ChildFinish;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

} // namespace

extern "C" int kiv_std_fds_valid(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so this takes fd itself.
        int n = open("/dev/null", O_RDWR);
        if (n < 0)
            return -1;
        if (n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
    return 0;
}

extern "C" int kiv_resolve_ipv4(const char *name, struct in_addr *out) {
    if (!name || !*name)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return -1;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

extern "C" in_addr_t get_myip(const struct sockaddr_in *server) {
    if (!server)
        return 0;
    sockaddr_in to = *server;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    in_addr_t ip = 0;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0)
        ip = me.sin_addr.s_addr;
    close(fd);
    return ip;
}

extern "C" void ChildFinish(int sig) {
    int saved = errno;
    kiv_diag_signal_safe("<%d>Caught signal child finish:%d\n", 260, sig);
    int status = 0;
    // The main flow may already have reaped this child by its id; never
    // block the interrupted flow waiting for another one.
    pid_t pid = waitpid(-1, &status, WNOHANG);
    kiv_diag_signal_safe("<%d>term:[%d]%d\n", 262, sig, static_cast<int>(pid));
    errno = saved;
}

namespace {

// What an operator asks for by option is answered before start-up touches
// the device: loading the plugin alone already reports a status to the
// live camera. 0 when argv asked nothing of this kind, otherwise the exit
// status plus one.
int answer_option(int argc, char **argv) {
    if (argc < 2 || !argv[1] || argv[1][0] != '-')
        return 0;
    const char *prog = argv[0] ? argv[0] : "kivagent";
    if (strcmp(argv[1], "--version") == 0) {
        printf("kivagent %s (protocol version %s)\n", KIV_AGENT_VERSION, kVersion);
        return 1;
    }
    if (strcmp(argv[1], "--help") == 0) {
        printf("Usage: %s <ID> <cloud server address> [state]\n"
               "       %s --version | --help\n"
               "Registers the camera as <ID> with the cloud server and serves its viewers.\n"
               "state: \"upg\" registers once, announcing an upgrade, and exits.\n"
               "Settings: $KIV_CONFIG or /etc/kiv.conf (see kiv.conf(5)).\n",
               prog, prog);
        return 1;
    }
    printf("Usage: %s <ID> <cloud server address> [state]\n", prog);
    return 2;
}

} // namespace

extern "C" int kiv_agent_main(int argc, char **argv) {
    if (int answered = answer_option(argc, argv); answered != 0) {
        fflush(stdout);
        return answered - 1;
    }
    kiv_std_fds_valid();
    // Lines on standard output go to the operator's log as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (load_settings() != 0)
        return 1;

    Segment sys, extra;
    if (attach(KIV_SYSINFO_KEY, "Yor-Get SysInfo Shared Memory Error!!!\n", "SysInfo", KIV_SHM_SIZE,
               &sys) != 0)
        return 1;
    if (attach(KIV_EXTRA_INFO_KEY, "Yor Get Extra_Info Shared Memory Error!!!\n", "Extra_Info",
               KIV_EXTRA_INFO_NEEDED, &extra) != 0) {
        sys.detach();
        return 1;
    }
    fill_identity(sys, extra);

    if (int rc = load_plugin(); rc != 0)
        return rc;
    sys.detach();
    extra.detach();

    const char *prog = argv && argv[0] ? argv[0] : "kivagent";
    const char *slash = strrchr(prog, '/');
    printf("%s version %s\n\n", slash ? slash + 1 : prog, kVersion);
    if (argc != 3 && argc != 4) {
        printf("Usage: %s <ID> <cloud server address> [state]\n", prog);
        return 1;
    }
    if (argc == 4) {
        if (strcmp(argv[3], "upg") != 0) {
            printf("Wrong state parameter.\n");
            return 1;
        }
        memset(ipcamState, 0, sizeof ipcamState);
        strcpy(ipcamState, "1010");
    }

    in_addr server_ip{};
    if (resolve_cloud(argv[2], &server_ip) != 0)
        return 255;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(KIV_CLOUD_UDP_PORT);
    server.sin_addr = server_ip;
    memset(kaip, 0, sizeof kaip);
    inet_ntop(AF_INET, &server_ip, kaip, sizeof kaip);
    kiv_diag("<%d>cloud server:%s\n", 2342, kaip);
    kiv_status_enable();
    kiv_status_set_state("starting");

    errno = 0;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        kiv_diag("<%d>failed to open socket...\n", 2354);
        if (errno)
            perror("error:");
        return 1;
    }
    kiv_own_ip = get_myip(&server);

    // The first send binds the socket to a port of the kernel's choice.
    char hello[8193];
    int n = mk_param(hello, sizeof hello, "<param><code value=\"%d\" /></param>", CODE_HELLO);
    sendto(sock, hello, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&server),
           sizeof server);
    socklen_t len = sizeof reg_local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&reg_local), &len) != 0)
        return 255;
    reg_local.sin_addr.s_addr = kiv_own_ip;

    memset(ID, 0, sizeof ID);
    strncpy(ID, argv[1], sizeof ID - 1);
    reg_sock = sock;
    reg_mst = server;

    do_register(ipcamState);
    reg_deadline = kiv_reg_now() + 1140;
    install_child_handler();
    if (strcmp(ipcamState, "1010") == 0)
        exit(0);
    kiv_plugin_set_status(1);
    kiv_main_loop();
    return 1;
}
