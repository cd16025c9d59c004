#include "agent_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace kivtest {

namespace {

// The camera's segments have fixed keys. A test program that makes them
// does so in an IPC namespace of its own, entered before any test runs, so
// another checkout's tests or a real camera platform on this host never see
// them (the agent and kiv-camera-emu it starts inherit the namespace).
// Without the privilege for that the keys are shared and ctest's lock on
// them (tests/agent/CMakeLists.txt) keeps the tests apart.
struct OwnIpcNamespace {
    OwnIpcNamespace() {
        if (unshare(CLONE_NEWIPC) != 0)
            fprintf(stderr, "note: no IPC namespace of its own (%s); sharing the host's keys\n",
                    strerror(errno));
    }
};
const OwnIpcNamespace g_own_ipc;

} // namespace

std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

std::string scratch_path(const char *what) {
    static int counter = 0;
    return "/tmp/kiv-agent-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
           "-" + what;
}

AgentProcess::AgentProcess(const AgentOptions &opts) {
    out_path_ = scratch_path("stdout");
    err_path_ = scratch_path("stderr");
    std::vector<std::string> env;
    // The test's own status file stays: the agent would otherwise write the
    // system's.
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "KIV_", 4) != 0 || strncmp(*e, "KIV_STATUS_FILE=", 16) == 0)
            env.emplace_back(*e);
    for (const auto &[k, v] : opts.env)
        env.push_back(k + "=" + v);
    std::vector<char *> envp, argv;
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = KIVAGENT_PATH;
    argv.push_back(prog.data());
    std::vector<std::string> args = opts.args;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // An agent outliving a killed test would idle for ever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (opts.close_stdin) {
            close(0);
        } else {
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
        }
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
}

AgentProcess::~AgentProcess() {
    stop();
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

std::optional<int> AgentProcess::wait(int timeout_ms) {
    if (status_ || pid_ <= 0)
        return status_;
    for (int waited = 0;; waited += 10) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (waited >= timeout_ms)
            return std::nullopt;
        timespec ts{0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

bool AgentProcess::running() {
    return !wait(0).has_value();
}

void AgentProcess::stop() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
}

} // namespace kivtest
