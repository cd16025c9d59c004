#include "netns/netns.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>

namespace kivlab {

namespace {

constexpr const char *kNetnsDir = "/run/netns";

bool fail(std::string *err, const std::string &what) {
    if (err)
        *err = what;
    return false;
}

int failed(std::string *err, const std::string &what) {
    fail(err, what);
    return -1;
}

std::string errno_text(const std::string &what) {
    return what + ": " + strerror(errno);
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int mkdirs(const std::string &dir) {
    std::string part;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || (dir[i] == '/' && i > 0)) {
            part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs argv with stdout and stderr collected; the exit status, or -1.
int run_argv(const std::vector<std::string> &argv, std::string *output) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0)
            dup2(nul, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_checked(const std::vector<std::string> &argv, std::string *err, std::string *out) {
    std::string text;
    int rc = run_argv(argv, &text);
    if (out)
        *out = text;
    if (rc == 0)
        return 0;
    std::string cmd;
    for (const auto &a : argv)
        cmd += (cmd.empty() ? "" : " ") + a;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return failed(err, cmd + (rc == 127 ? ": cannot run it" : ": " + text));
}

// Runs fn in a forked child; 0 when it returned 0. fn makes system calls
// only: the caller may have threads, so the child must not allocate.
int in_child(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(fn() == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int append_line(const std::string &ledger, const std::string &line, std::string *err) {
    int fd = open(ledger.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return failed(err, errno_text("ledger " + ledger));
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    close(fd);
    if (n != ssize_t(l.size()))
        return failed(err, errno_text("ledger " + ledger));
    return 0;
}

struct Ledger {
    std::string prefix;
    pid_t owner = 0;
    unsigned long long owner_start = 0;
    std::vector<std::string> netns; // names under kNetnsDir
    std::vector<std::string> ipc;   // bind-mounted files
    std::vector<std::string> dirs;
};

bool read_ledger(const std::string &path, Ledger *l) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        size_t sp = s.find(' ');
        if (sp == std::string::npos)
            continue;
        std::string kind = s.substr(0, sp), rest = s.substr(sp + 1);
        if (kind == "prefix")
            l->prefix = rest;
        else if (kind == "owner")
            sscanf(rest.c_str(), "%d %llu", &l->owner, &l->owner_start);
        else if (kind == "ns")
            l->netns.push_back(rest);
        else if (kind == "ipc")
            l->ipc.push_back(rest);
        else if (kind == "dir")
            l->dirs.push_back(rest);
    }
    fclose(f);
    return true;
}

// Field 22 of /proc/PID/stat: when the process started, which tells a live
// owner from a later process that got the same pid.
unsigned long long start_time(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    if (!p)
        return 0;
    // After ") " come fields 3.. ; start time is field 22.
    int field = 2;
    for (const char *q = p + 1; *q; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 22)
                return strtoull(q + 1, nullptr, 10);
        }
    }
    return 0;
}

using NsId = std::pair<dev_t, ino_t>;

dev_t nsfs_dev() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0)
        return 0;
    return st.st_dev;
}

// The namespace a file holds, when it really holds one (a bind mount of
// nsfs); a plain file left by a crash before the mount is not one.
bool ns_id(const std::string &file, NsId *id) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || st.st_dev != nsfs_dev())
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

std::vector<pid_t> pids_in(const std::set<NsId> &ids) {
    std::vector<pid_t> out;
    if (ids.empty())
        return out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self)
            continue;
        for (const char *kind : {"net", "ipc"}) {
            std::string f = std::string("/proc/") + e->d_name + "/ns/" + kind;
            struct stat st {};
            if (stat(f.c_str(), &st) == 0 && ids.count({st.st_dev, st.st_ino})) {
                out.push_back(pid_t(pid));
                break;
            }
        }
    }
    closedir(d);
    return out;
}

int remove_tree(const std::string &path) {
    if (path.empty() || path == "/")
        return -1;
    return run_argv({"rm", "-rf", "--one-file-system", "--", path}, nullptr);
}

void drop_ns_file(const std::string &file) {
    umount2(file.c_str(), MNT_DETACH);
    unlink(file.c_str());
}

int loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
    return rc;
}

bool valid_name(const std::string &s) {
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return s[0] != '.';
}

} // namespace

std::string netns_name(const NetRun &run, const std::string &host) {
    return run.prefix + host;
}

std::string netns_path(const NetRun &run, const std::string &host) {
    return std::string(kNetnsDir) + "/" + netns_name(run, host);
}

std::string ipcns_path(const NetRun &run, const std::string &host) {
    return dir_of(run.ledger) + "/" + netns_name(run, host) + ".ipc";
}

int netrun_open(NetRun *run, const std::string &prefix, const std::string &ledger, pid_t owner,
                std::string *err) {
    if (!valid_name(prefix))
        return failed(err, "bad run prefix '" + prefix + "' (letters, digits, '-', '_', '.')");
    if (ledger.empty())
        return failed(err, "no ledger path");
    if (mkdirs(dir_of(ledger)) != 0)
        return failed(err, errno_text("cannot make " + dir_of(ledger)));
    if (access(ledger.c_str(), F_OK) == 0 && netrun_remove(ledger, 2000, err) != 0)
        return -1;
    std::string head = "prefix " + prefix + "\nowner " + std::to_string(owner) + " " +
                       std::to_string(owner > 0 ? start_time(owner) : 0) + "\n";
    int fd = open(ledger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed(err, errno_text("cannot create ledger " + ledger));
    ssize_t n = write(fd, head.data(), head.size());
    close(fd);
    if (n != ssize_t(head.size()))
        return failed(err, errno_text("ledger " + ledger));
    run->prefix = prefix;
    run->ledger = ledger;
    return 0;
}

int netrun_open_private(NetRun *run, const std::string &tag, std::string *err) {
    netrun_sweep();
    std::string prefix = tag + std::to_string(getpid());
    return netrun_open(run, prefix, std::string(kNetRunDir) + "/" + prefix + ".ledger", getpid(),
                       err);
}

int netrun_attach(NetRun *run, const std::string &ledger, std::string *err) {
    Ledger l;
    if (!read_ledger(ledger, &l) || l.prefix.empty())
        return failed(err, "no run recorded in " + ledger);
    run->prefix = l.prefix;
    run->ledger = ledger;
    return 0;
}

int netrun_remove(const std::string &ledger, int grace_ms, std::string *err) {
    Ledger l;
    if (!read_ledger(ledger, &l))
        return errno == ENOENT ? 0 : failed(err, errno_text("ledger " + ledger));
    std::set<NsId> ids;
    for (const auto &n : l.netns) {
        NsId id;
        if (ns_id(std::string(kNetnsDir) + "/" + n, &id))
            ids.insert(id);
    }
    for (const auto &f : l.ipc) {
        NsId id;
        if (ns_id(f, &id))
            ids.insert(id);
    }
    // Processes first: a namespace whose file is gone lives on while a
    // process is in it, and so would its interfaces and segments.
    int64_t term_end = mono_ms() + grace_ms, kill_end = term_end + 3000;
    bool killed = false;
    for (;;) {
        std::vector<pid_t> pids = pids_in(ids);
        if (pids.empty())
            break;
        int64_t now = mono_ms();
        if (now >= kill_end)
            return failed(err, "processes still in the run's namespaces, e.g. pid " +
                                   std::to_string(pids[0]));
        int sig = now < term_end ? SIGTERM : SIGKILL;
        if (sig == SIGTERM || !killed)
            for (pid_t p : pids)
                kill(p, sig);
        killed = sig == SIGKILL;
        usleep(20000);
    }
    for (const auto &n : l.netns)
        drop_ns_file(std::string(kNetnsDir) + "/" + n);
    for (const auto &f : l.ipc)
        drop_ns_file(f);
    for (const auto &d : l.dirs)
        remove_tree(d);
    if (unlink(ledger.c_str()) != 0 && errno != ENOENT)
        return failed(err, errno_text("cannot remove ledger " + ledger));
    return 0;
}

int netrun_sweep(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    std::vector<std::string> dead;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        const std::string ext = ".ledger";
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext))
            continue;
        Ledger l;
        std::string path = dir + "/" + name;
        if (!read_ledger(path, &l) || l.owner <= 0)
            continue;
        bool alive = kill(l.owner, 0) == 0 || errno == EPERM;
        if (!alive || start_time(l.owner) != l.owner_start)
            dead.push_back(path);
    }
    closedir(d);
    int n = 0;
    for (const auto &p : dead)
        if (netrun_remove(p, 500, nullptr) == 0)
            ++n;
    return n;
}

int netns_add(NetRun *run, const std::string &host, bool ipc, std::string *err) {
    if (!valid_name(host))
        return failed(err, "bad host name '" + host + "'");
    std::string name = netns_name(*run, host);
    if (append_line(run->ledger, "ns " + name, err) != 0)
        return -1;
    if (run_checked({"ip", "netns", "add", name}, err, nullptr) != 0)
        return -1;
    // Children of a threaded caller must not allocate: paths are made first.
    const std::string path = netns_path(*run, host);
    if (in_child([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && setns(fd, CLONE_NEWNET) == 0 ? loopback_up() : -1;
        }) != 0)
        return failed(err, "cannot bring up loopback in " + name);
    if (!ipc)
        return 0;
    std::string file = ipcns_path(*run, host);
    if (append_line(run->ledger, "ipc " + file, err) != 0)
        return -1;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0)
        return failed(err, errno_text("cannot create " + file));
    close(fd);
    // The child makes the namespace and pins it with a bind mount, which
    // every process shares since the mount namespace stays the same.
    if (in_child([&] {
            return unshare(CLONE_NEWIPC) == 0 &&
                           mount("/proc/self/ns/ipc", file.c_str(), "none", MS_BIND, nullptr) == 0
                       ? 0
                       : -1;
        }) != 0)
        return failed(err, "cannot make the IPC namespace " + file);
    return 0;
}

bool netns_has_ipc(const NetRun &run, const std::string &host) {
    NsId id;
    return ns_id(ipcns_path(run, host), &id);
}

int netns_ip(const NetRun &run, const std::string &host, const std::vector<std::string> &args,
             std::string *err, std::string *out) {
    std::vector<std::string> argv = {"ip", "-n", netns_name(run, host)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_checked(argv, err, out);
}

int veth_add(const NetRun &run, const std::string &host_a, const std::string &dev_a,
             const std::string &host_b, const std::string &dev_b, std::string *err) {
    if (netns_ip(run, host_a,
                 {"link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns",
                  netns_name(run, host_b)},
                 err) != 0)
        return -1;
    if (netns_ip(run, host_a, {"link", "set", dev_a, "up"}, err) != 0)
        return -1;
    return netns_ip(run, host_b, {"link", "set", dev_b, "up"}, err);
}

int bridge_add(const NetRun &run, const std::string &host, const std::string &dev,
               std::string *err) {
    if (netns_ip(run, host, {"link", "add", dev, "type", "bridge"}, err) != 0)
        return -1;
    return netns_ip(run, host, {"link", "set", dev, "up"}, err);
}

int tap_add(const NetRun &run, const std::string &host, const std::string &dev, std::string *err) {
    if (netns_ip(run, host, {"tuntap", "add", dev, "mode", "tap"}, err) != 0)
        return -1;
    return netns_ip(run, host, {"link", "set", dev, "up"}, err);
}

int link_master(const NetRun &run, const std::string &host, const std::string &dev,
                const std::string &bridge, std::string *err) {
    if (bridge.empty())
        return netns_ip(run, host, {"link", "set", dev, "nomaster"}, err);
    return netns_ip(run, host, {"link", "set", dev, "master", bridge}, err);
}

int addr_add(const NetRun &run, const std::string &host, const std::string &dev,
             const std::string &cidr, std::string *err) {
    return netns_ip(run, host, {"addr", "add", cidr, "dev", dev}, err);
}

int route_add(const NetRun &run, const std::string &host, const std::string &dest,
              const std::string &via, std::string *err) {
    return netns_ip(run, host, {"route", "add", dest, "via", via}, err);
}

int route_add_dev(const NetRun &run, const std::string &host, const std::string &dest,
                  const std::string &dev, std::string *err) {
    return netns_ip(run, host, {"route", "add", dest, "dev", dev}, err);
}

int netns_sysctl(const NetRun &run, const std::string &host, const std::string &key,
                 const std::string &value, std::string *err) {
    if (key.find("..") != std::string::npos)
        return failed(err, "bad sysctl " + key);
    std::string file = "/proc/sys/net/" + key;
    // /proc/sys/net shows the opener's namespace, so a child enters first.
    const std::string path = netns_path(run, host);
    if (in_child([&] {
            int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                return -1;
            int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            ssize_t n = write(fd, value.data(), value.size());
            close(fd);
            return n == ssize_t(value.size()) ? 0 : -1;
        }) != 0)
        return failed(err, "cannot set " + file + " to " + value + " in " + netns_name(run, host));
    return 0;
}

int netrun_record_dir(const NetRun &run, const std::string &dir, std::string *err) {
    if (dir.empty() || dir[0] != '/' || dir == "/")
        return failed(err, "scratch directory must be an absolute path below /: '" + dir + "'");
    return append_line(run.ledger, "dir " + dir, err);
}

int netns_enter(const NetRun &run, const std::string &host, std::string *err) {
    std::string path = netns_path(run, host);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(err, errno_text(path));
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0)
        return failed(err, errno_text("setns " + path));
    if (!netns_has_ipc(run, host))
        return 0;
    std::string ipc = ipcns_path(run, host);
    fd = open(ipc.c_str(), O_RDONLY | O_CLOEXEC);
    rc = fd >= 0 ? setns(fd, CLONE_NEWIPC) : -1;
    if (fd >= 0)
        close(fd);
    if (rc != 0)
        return failed(err, errno_text("setns " + ipc));
    return 0;
}

int netns_save(NetnsHome *home) {
    home->net = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    home->ipc = open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
    return home->net >= 0 && home->ipc >= 0 ? 0 : -1;
}

int netns_restore(NetnsHome *home) {
    int rc = 0;
    if (home->net >= 0) {
        rc |= setns(home->net, CLONE_NEWNET);
        close(home->net);
    }
    if (home->ipc >= 0) {
        rc |= setns(home->ipc, CLONE_NEWIPC);
        close(home->ipc);
    }
    home->net = home->ipc = -1;
    return rc == 0 ? 0 : -1;
}

InHost::InHost(const NetRun &run, const std::string &host) {
    if (netns_save(&home_) != 0) {
        err_ = errno_text("cannot keep the current namespaces");
        return;
    }
    ok_ = netns_enter(run, host, &err_) == 0;
}

InHost::~InHost() {
    netns_restore(&home_);
}

int netns_enter_new(std::string *err, bool with_loopback) {
    if (unshare(CLONE_NEWNET) != 0)
        return failed(err, errno_text("unshare(CLONE_NEWNET)"));
    if (with_loopback && loopback_up() != 0)
        return failed(err, errno_text("loopback up"));
    return 0;
}

std::vector<pid_t> netns_pids(const NetRun &run, const std::string &host) {
    std::set<NsId> ids;
    NsId id;
    if (ns_id(netns_path(run, host), &id))
        ids.insert(id);
    if (ns_id(ipcns_path(run, host), &id))
        ids.insert(id);
    return pids_in(ids);
}

} // namespace kivlab
