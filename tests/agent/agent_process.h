// Runs kivagent as a child process with a controlled environment and
// collects its exit status, standard output and standard error.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivtest {

std::string read_file(const std::string &path);

struct AgentOptions {
    std::vector<std::string> args;          // after the program name
    std::map<std::string, std::string> env; // added to a KIV_-free environment
    bool close_stdin = false;
};

class AgentProcess {
  public:
    explicit AgentProcess(const AgentOptions &opts);
    ~AgentProcess(); // kills a process still running
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or 128 + signal; nullopt when still running after timeout_ms.
    std::optional<int> wait(int timeout_ms);
    bool running();
    void stop(); // SIGKILL and reap
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// A scratch file name unique to this process and call.
std::string scratch_path(const char *what);

} // namespace kivtest
