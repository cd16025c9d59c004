#include "fault_support.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace e2e {

bool wait_until(int timeout_ms, const std::function<bool()> &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000;; usleep(100000)) {
        if (done())
            return true;
        if (now_us() >= end)
            return false;
    }
}

BackgroundViewer::BackgroundViewer(const World &world_, const std::string &tag,
                                   const std::string &args)
    : w(&world_), base("/tmp/kivt-fault-" + world_.name + "-" + tag) {
    const std::string out = base + ".out", pidfile = base + ".pid", script = base + ".sh";
    unlink(out.c_str());
    unlink(pidfile.c_str());
    std::ofstream(script) << "kivview " << args << " & echo $! >" << pidfile
                          << "\nwait $!; echo status=$?\n";
    world(w->name,
          "exec viewer sh -c " + shell_quote("sh " + script + " </dev/null >" + out + " 2>&1 &"));
    wait_until(5000, [&] { return !read_text(pidfile).empty(); });
    pid = atoi(read_text(pidfile).c_str());
    if (pid <= 0)
        pid = -1;
}

BackgroundViewer::~BackgroundViewer() {
    if (pid > 0 && status() < 0)
        kill(pid, SIGKILL);
    for (const char *ext : {".out", ".pid", ".sh"})
        unlink((base + ext).c_str());
}

std::string BackgroundViewer::output() const {
    return read_text(base + ".out");
}

bool BackgroundViewer::shows(const std::string &text, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return output().find(text) != std::string::npos; });
}

int BackgroundViewer::status() const {
    const std::string out = output();
    size_t at = out.rfind("status=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 7);
}

std::string viewer_args(const World &w, const char *version, const char *mode, int timeout_s) {
    return "--cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") + " --timeout " +
           std::to_string(timeout_s) + " --viewer-version " + version + " --mode " + mode;
}

std::map<std::string, int> session_titles(const World &w) {
    std::map<std::string, int> titles;
    struct stat cam {};
    if (stat(("/run/netns/" + w.name + "-cam1").c_str(), &cam) != 0)
        return titles;
    DIR *d = opendir("/proc");
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        if (atoi(e->d_name) <= 0)
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        struct stat ns {};
        if (stat((dir + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != cam.st_ino ||
            ns.st_dev != cam.st_dev)
            continue;
        std::string comm = read_text(dir + "/comm");
        if (comm != "kiv-session\n")
            continue;
        std::string cmd = read_text(dir + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        while (!cmd.empty() && cmd.back() == ' ')
            cmd.pop_back();
        ++titles[cmd];
    }
    if (d)
        closedir(d);
    return titles;
}

std::string tunnel_interfaces(const World &w) {
    std::string out, names;
    world(w.name, "exec camera ip -o link show", &out);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        size_t at = l.find(" kivtun");
        if (at == std::string::npos)
            continue;
        std::string name = l.substr(at + 1, l.find_first_of(":@", at) - at - 1);
        names += (names.empty() ? "" : " ") + name;
    }
    return names;
}

pid_t party_pid(const World &w, const std::string &party) {
    int pid = atoi(read_text(w.env("state") + "/" + party + ".pid").c_str());
    return pid > 0 ? pid_t(pid) : -1;
}

std::string session_ends_from(const World &w, size_t offset) {
    const std::string log = agent_log(w);
    std::istringstream lines(offset < log.size() ? log.substr(offset) : std::string());
    std::string ends;
    for (std::string l; std::getline(lines, l);)
        if (l.find("session end: ") != std::string::npos)
            ends += l + "\n";
    return ends;
}

} // namespace e2e
