// A lab command (kivcloud, kivrelay, the agent) run by a test: its
// standard error goes to a scratch file the test reads while it runs.
#pragma once

#include "support/lab_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivtest {

class LabServer {
  public:
    LabServer(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        static int counter = 0;
        log_path_ = "/tmp/kiv-lab-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        kivlab::SpawnOptions opt;
        opt.env = std::move(env);
        opt.stderr_fd = fd;
        opt.stdout_fd = fd;
        pid_ = kivlab::spawn(argv, opt);
        close(fd);
    }
    ~LabServer() {
        stop();
        unlink(log_path_.c_str());
    }
    LabServer(const LabServer &) = delete;
    LabServer &operator=(const LabServer &) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const {
        std::string s;
        kivlab::read_file(log_path_, &s);
        return s;
    }
    int count(const std::string &needle) const {
        std::string s = log();
        int n = 0;
        for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
            ++n;
        return n;
    }
    // Waits until the log holds needle at least n times.
    bool wait_for(const std::string &needle, int timeout_ms, int n = 1) const {
        for (int64_t end = kivlab::now_ms() + timeout_ms; kivlab::now_ms() < end;) {
            if (count(needle) >= n)
                return true;
            usleep(10000);
        }
        return count(needle) >= n;
    }
    // The exit status once it ended by itself within timeout_ms, else -1.
    int wait_exit(int timeout_ms) {
        int st = 0;
        if (pid_ > 0 && kivlab::wait_child(pid_, timeout_ms, &st) == 1) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return -1;
    }
    void stop() {
        if (pid_ > 0)
            kivlab::stop_child(pid_, 3000);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string log_path_;
};

} // namespace kivtest
