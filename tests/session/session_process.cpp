#include "session_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "common/diag.h"
#include "isolation/child.h"
#include "support/lab_process.h"

int session_start(SessionProcess *s, const std::function<int()> &fn) {
    static int serial = 0;
    s->diag_path =
        "/tmp/kiv-session-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
    int fd = open(s->diag_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    s->pid = kivtest::spawn([&] {
        dup2(fd, 2);
        kiv_diag_fd = -1;
        return fn();
    });
    close(fd);
    return s->pid > 0 ? 0 : -1;
}

SessionProcess::~SessionProcess() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!diag_path.empty())
        unlink(diag_path.c_str());
}

std::string session_diag(const SessionProcess &s) {
    std::string out;
    kivlab::read_file(s.diag_path, &out);
    return out;
}

bool session_wait_diag(const SessionProcess &s, const std::string &needle, int timeout_ms) {
    int64_t end = kivlab::now_ms() + timeout_ms;
    for (;;) {
        if (session_diag(s).find(needle) != std::string::npos)
            return true;
        if (kivlab::now_ms() >= end)
            return false;
        usleep(20000);
    }
}

int session_wait(SessionProcess *s, int timeout_ms) {
    if (s->pid <= 0)
        return -1;
    int st = 0;
    int r = kivlab::wait_child(s->pid, timeout_ms, &st);
    if (r != 1) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, &st, 0);
        s->pid = -1;
        s->status = st;
        return -1;
    }
    s->pid = -1;
    s->status = st;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool process_over(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return true;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string stat(buf, n);
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

std::string diag_value(const std::string &diag, const std::string &needle) {
    size_t p = diag.find(needle);
    if (p == std::string::npos)
        return "";
    p += needle.size();
    return diag.substr(p, diag.find('\n', p) - p);
}

pid_t start_kivview_proxy(const std::vector<std::string> &args, uint16_t *http_port,
                          uint16_t *rtsp_port) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> argv = {std::string(KIV_BINARY_DIR) + "/lab/viewer/kivview"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("proxy");
    kivlab::SpawnOptions opt;
    opt.stdout_fd = p[1];
    pid_t pid = kivlab::spawn(argv, opt);
    close(p[1]);
    std::string text;
    int64_t end = kivlab::now_ms() + 10000;
    while (pid > 0 && (text.find("RTSP ") == std::string::npos || text.back() != '\n')) {
        int left = int(end - kivlab::now_ms());
        pollfd pf{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            break;
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(p[0]);
    unsigned h = 0, r = 0;
    if (pid <= 0 || sscanf(text.c_str(), "HTTP %u\nRTSP %u", &h, &r) != 2) {
        kivlab::stop_child(pid, 2000);
        return -1;
    }
    *http_port = uint16_t(h);
    *rtsp_port = uint16_t(r);
    return pid;
}

std::string curl_get(uint16_t port, const std::string &path) {
    std::string out;
    int rc = run_command(
        {"curl", "-s", "-f", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + path},
        25000, &out);
    return rc == 0 ? out : "";
}

std::string ffprobe_codec_types(uint16_t port) {
    std::string out;
    int rc = run_command({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout",
                          "15000000", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                          "rtsp://127.0.0.1:" + std::to_string(port) + "/stream1"},
                         30000, &out);
    return rc == 0 ? out : "";
}
