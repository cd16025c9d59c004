#include "world_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace e2e {

namespace {

const std::string kRoot = KIV_SOURCE_DIR, kBuild = KIV_BINARY_DIR;

} // namespace

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string regex_quote(const std::string &s) {
    std::string q;
    for (char c : s) {
        if (c && strchr("\\^$.|?*+()[]{}", c))
            q += '\\';
        q += c;
    }
    return q;
}

// name and paths are quoted, but args and wrapper go to the shell as they are, so that it splits
// them into words. A caller that passes a nested command must do its own quoting within args.
int world(const std::string &name, const std::string &args, std::string *out,
          const std::string &wrapper) {
    std::string cmd = "KIV_WORLD_NAME=" + shell_quote(name) +
                      " KIV_WORLD_BUILD=" + shell_quote(kBuild) + " " + wrapper +
                      (wrapper.empty() ? "" : " ") + shell_quote(kRoot + "/lab/world") + " " +
                      args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (out)
        *out = text;
    // -1 stands for a command that could not be started or did not exit normally, so it cannot be
    // mistaken for an exit status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> world_env(const std::string &name) {
    std::map<std::string, std::string> vars;
    std::string text;
    if (world(name, "env", &text) != 0)
        return vars;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            vars[line.substr(0, eq)] = line.substr(eq + 1);
    return vars;
}

std::string ledger_of(const std::string &name) {
    return world_env(name).at("state") + "/ledger";
}

World::World(const std::string &tag, const std::string &args) {
    name = "kivt" + std::to_string(getpid()) + tag;
    vars = world_env(name);
    up = world(name, "up " + args, &output) == 0;
    std::string err;
    if (up && kivlab::netrun_attach(&run, ledger(), &err) != 0) {
        output += err;
        up = false;
    }
}

World::~World() {
    // Whatever the test did, no log may hold a password or a cipher key.
    std::string hits;
    if (int rc = world(name, "check-secrets", &hits); rc != 0 && up)
        ADD_FAILURE() << "world " << name << ": "
                      << (rc == 1 ? "secrets in its logs:\n" : "logs not checked for secrets:\n")
                      << hits;
    world(name, "down");
    // A passing test's logs are of no further use; a failing one's stay.
    if (!::testing::Test::HasFailure())
        system(("rm -rf " + shell_quote(env("logs"))).c_str());
}

std::string World::ledger() const {
    return env("state") + "/ledger";
}

std::set<NsId> namespace_ids(const std::string &name) {
    std::set<NsId> ids;
    const std::map<std::string, std::string> vars = world_env(name);
    std::istringstream hosts(vars.at("hosts"));
    for (std::string h; hosts >> h;) {
        for (const std::string &f :
             {"/run/netns/" + name + "-" + h, vars.at("state") + "/" + name + "-" + h + ".ipc"}) {
            struct stat st {};
            struct stat nsfs {};
            if (stat(f.c_str(), &st) == 0 && stat("/proc/self/ns/net", &nsfs) == 0 &&
                st.st_dev == nsfs.st_dev)
                ids.insert({st.st_dev, st.st_ino});
        }
    }
    return ids;
}

// Finds processes by the identity of their namespaces, not by name, so ids gathered before `down`
// still work once the namespace files are gone. A process that ends during the scan fails its stat
// and is skipped.
std::vector<pid_t> processes_in(const std::set<NsId> &ids) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (d && (true)) {
        dirent *e = readdir(d);
        if (!e)
            break;
        // Entries of /proc that are not processes, such as "self", give 0 here and are passed
        // over.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        for (const char *kind : {"net", "ipc"}) {
            struct stat st {};
            std::string f = std::string("/proc/") + e->d_name + "/ns/" + kind;
            if (stat(f.c_str(), &st) == 0 && ids.count({st.st_dev, st.st_ino})) {
                out.push_back(pid);
                // One match is enough; without this a process in both a network and an IPC
                // namespace of the set would be listed twice.
                break;
            }
        }
    }
    if (d)
        closedir(d);
    return out;
}

std::vector<std::string> namespace_files(const std::string &name) {
    std::vector<std::string> out;
    DIR *d = opendir("/run/netns");
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        // The dash belongs to the prefix: without it a world "kivt12s" would also claim the files
        // of "kivt12sx".
        if (std::string(e->d_name).rfind(name + "-", 0) == 0)
            out.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    return out;
}

std::vector<pid_t> processes_mentioning(const std::string &text) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        pid_t pid = atoi(e->d_name);
        // The test's own command line is left out, as it may contain the text too.
        if (pid <= 0 || pid == getpid())
            continue;
        std::string f = std::string("/proc/") + e->d_name + "/cmdline", cmd;
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t n;
        // Arguments in cmdline are separated by NUL bytes, which appending by length keeps. A text
        // with a space therefore matches within one argument, not across two.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            cmd.append(buf, size_t(n));
        close(fd);
        if (cmd.find(text) != std::string::npos)
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

sockaddr_in ipv4(const char *addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

namespace {

int bound_in(const kivlab::NetRun &run, const std::string &host, int type, const char *addr,
             uint16_t port) {
    // A socket stays in the network namespace it was created in, so callers can use the descriptor
    // after this function has returned.
    kivlab::InHost in(run, host);
    if (!in.ok())
        return -1;
    // Close-on-exec keeps the test's sockets out of the commands that world() starts while they
    // are open.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4(addr, port);
    // A failed socket() is caught here; the setsockopt before it merely fails on the bad
    // descriptor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int udp_in(const kivlab::NetRun &run, const std::string &host, const char *addr, uint16_t port) {
    return bound_in(run, host, SOCK_DGRAM, addr, port);
}

int tcp_listen_in(const kivlab::NetRun &run, const std::string &host, const char *addr,
                  uint16_t port) {
    int fd = bound_in(run, host, SOCK_STREAM, addr, port);
    if (fd >= 0 && listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tcp_connect_in(const kivlab::NetRun &run, const std::string &host, const sockaddr_in &to,
                   int timeout_ms) {
    int fd;
    {
        // The scope ends as soon as the socket exists: connecting and waiting do not need the
        // host's namespace, as the socket is already tied to it.
        kivlab::InHost in(run, host);
        if (!in.ok())
            return -1;
        // Non-blocking, so that connect returns at once and the poll below can hold the handshake
        // to timeout_ms.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int soerr = -1;
    socklen_t len = sizeof soerr;
    // A refused connection makes the socket writable as well, so SO_ERROR has to tell it from an
    // established one.
    if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 ||
        soerr != 0) {
        close(fd);
        return -1;
    }
    // Back to blocking, which callers count on when they read in a loop under a receive timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Returns -1 on a timeout and leaves *from as it was; 0 is an empty datagram. A timeout of 0 takes
// what is already waiting, which lets one loop serve two sockets.
int recv_from(int fd, char *buf, size_t cap, sockaddr_in *from, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    socklen_t len = sizeof *from;
    return int(recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr *>(from), &len));
}

std::string addr_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int64_t now_us() {
    // The monotonic clock does not jump when the system time is set, so differences are fit for
    // round trips and deadlines.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A file that cannot be opened reads as empty, so callers for whom that matters must check for it.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string cloud_log(const World &w) {
    return read_text(w.env("logs") + "/cloud.log");
}

std::string agent_log(const World &w) {
    return read_text(w.env("logs") + "/agent.log");
}

int agent_restarts(const World &w, pid_t *pid) {
    std::istringstream in(read_text(w.env("state") + "/agent.status"));
    int restarts = -1;
    std::string last;
    long p = 0;
    in >> restarts >> last >> p;
    if (pid)
        *pid = pid_t(p);
    return restarts;
}

std::string diagnostics(const World &w) {
    std::string status;
    world(w.name, "status", &status);
    return "\n" + status + "cloud log:\n" + cloud_log(w);
}

int registrations(const World &w, const std::string &camera) {
    std::string log = cloud_log(w),
                what = "registered " + (camera.empty() ? w.env("camera_id") : camera) + " from";
    int n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// Looks at the log every 100 ms. count is what the caller had already seen, and the comparison is
// strict: after 2 registrations it takes a third to return true.
bool registered_beyond(const World &w, int count, int timeout_ms, const std::string &camera) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(100000))
        if (registrations(w, camera) > count)
            return true;
    return false;
}

std::string served_snapshot(const World &w) {
    return read_text(w.env("state") + "/cam1/web/www/snapshot.jpg");
}

std::map<std::string, std::string> summary_of(const std::string &out) {
    std::map<std::string, std::string> m;
    // The last summary in the output wins. The 9 skipped below is the length of "kivview: ", so
    // the first word parsed is path=... itself; if no newline follows, substr stops at the end of
    // the text.
    size_t at = out.rfind("kivview: path=");
    if (at == std::string::npos)
        return m;
    std::istringstream line(out.substr(at + 9, out.find('\n', at) - at - 9));
    // "path=relay punch=skipped" gives two entries. Words without '=' are dropped, and a value
    // keeps any further '=' of its own.
    for (std::string word; line >> word;)
        if (size_t eq = word.find('='); eq != std::string::npos)
            m[word.substr(0, eq)] = word.substr(eq + 1);
    return m;
}

ViewerRun fetch_snapshot(const World &w, const char *version, const char *mode, std::string *body,
                         const std::string &camera) {
    std::string file = "/tmp/kivt-snap-" + w.name + "-" + version + "-" + mode;
    unlink(file.c_str());
    ViewerRun r;
    r.status = world(w.name,
                     "exec viewer kivview --cloud " + w.env("cloud_ip") + " --camera " +
                         (camera.empty() ? w.env("camera_id") : camera) +
                         " --timeout 20 --viewer-version " + version + " --mode " + mode +
                         " get -o " + file + " /snapshot.jpg",
                     &r.output);
    r.summary = summary_of(r.output);
    *body = read_text(file);
    unlink(file.c_str());
    return r;
}

void expect_four_paths(const World &w) {
    const std::string snapshot = served_snapshot(w);
    // An empty snapshot would equal the empty body of a failed download. As a fatal assertion it
    // returns from this function alone, not from the calling test.
    ASSERT_FALSE(snapshot.empty());
    struct Case {
        const char *version, *mode, *path, *punch;
    } cases[] = {{"030000", "p2p", "p2p", "ok"},
                 {"030000", "relay", "relay", "skipped"},
                 {"020900", "p2p", "p2p", "ok"},
                 {"020900", "relay", "relay", "skipped"}};
    // The first case accepts any registration; later ones need one made after the previous viewer
    // was about to start, since the agent registers again for the next viewer.
    int seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.mode);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        std::string body;
        ViewerRun r = fetch_snapshot(w, c.version, c.mode, &body);
        EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
        EXPECT_EQ(r.summary["path"], c.path) << r.output;
        EXPECT_EQ(r.summary["punch"], c.punch) << r.output;
        EXPECT_EQ(r.summary["bytes"], std::to_string(snapshot.size())) << r.output;
        // Compared through EXPECT_TRUE so that a mismatch prints the two sizes and not the image
        // bytes.
        EXPECT_TRUE(body == snapshot) << body.size() << " of " << snapshot.size() << " bytes";
    }
}

} // namespace e2e
