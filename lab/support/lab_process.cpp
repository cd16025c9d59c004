#include "support/lab_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace kivlab {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t spawn(const std::vector<std::string> &argv, const SpawnOptions &opt) {
    if (argv.empty())
        return -1;
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are made (tests may have threads).
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        for (const auto &add : opt.env) {
            auto eq = add.find('=');
            if (kv.substr(0, kv.find('=') + 1) == std::string_view(add).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced)
            envs.emplace_back(kv);
    }
    for (const auto &add : opt.env)
        envs.push_back(add);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "lab: fork failed: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        signal(SIGPIPE, SIG_DFL);
        std::vector<int> moved;
        for (const auto &[src, dst] : opt.fds)
            moved.push_back(fcntl(src, F_DUPFD, 200));
        for (size_t i = 0; i < moved.size(); ++i)
            dup2(moved[i], opt.fds[i].second); // dup2 clears close-on-exec
        for (int fd : moved)
            close(fd);
        if (opt.stdout_fd >= 0)
            dup2(opt.stdout_fd, 1);
        if (opt.stderr_fd >= 0)
            dup2(opt.stderr_fd, 2);
        execvpe(args[0], args.data(), envp.data());
        static const char msg[] = "lab: exec failed\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    return pid;
}

int wait_child(pid_t pid, int timeout_ms, int *status) {
    if (pid <= 0)
        return -1;
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status)
                *status = st;
            return 1;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() >= end)
            return 0;
        usleep(5000);
    }
}

int stop_child(pid_t pid, int timeout_ms) {
    if (pid <= 0)
        return -1;
    int st = 0;
    if (kill(pid, SIGTERM) != 0 && errno == ESRCH) {
        // Already gone but perhaps not reaped.
        return wait_child(pid, timeout_ms, &st) == 1 ? st : -1;
    }
    int r = wait_child(pid, timeout_ms, &st);
    if (r == 1)
        return st;
    if (r < 0)
        return -1;
    kill(pid, SIGKILL);
    return wait_child(pid, 5000, &st) == 1 ? st : -1;
}

std::string make_temp_dir(const char *tag) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kiv-" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        fprintf(stderr, "lab: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
        return {};
    }
    return buf.data();
}

static int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_tree(const std::string &path) {
    if (path.empty() || path == "/")
        return;
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t free_loopback_port() {
    uint16_t port = 0;
    int fd = listen_loopback(&port);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}

sockaddr_in loopback_udp(int *fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof a;
    if (bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        *fd = -1;
    return a;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_listening(uint16_t port, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    do {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(10000);
    } while (now_ms() < end);
    return false;
}

bool write_file(const std::string &path, const std::string &data, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += size_t(n);
    }
    fchmod(fd, mode);
    return close(fd) == 0;
}

bool read_file(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

int run_command(const std::vector<std::string> &argv, int timeout_ms, std::string *out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    SpawnOptions opt;
    opt.stdout_fd = p[1];
    pid_t pid = spawn(argv, opt);
    close(p[1]);
    int64_t end = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        int left = int(end - now_ms());
        pollfd pf{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out->append(buf, size_t(n));
    }
    close(p[0]);
    int st = stop_child(pid, 2000);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace kivlab
