// Process titles as the kernel reports them to ps, read from a child that
// titled itself over this test program's real argument and environment
// strings.
#include "common/proctitle.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The kernel pads a title shorter than the old arguments with zeros.
std::string cmdline_of(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// This process's own argv, rebuilt from the strings the kernel placed
// (program_invocation_name is argv[0] itself, not a copy).
std::vector<char *> real_argv() {
    std::string cmd = slurp("/proc/self/cmdline");
    std::vector<char *> argv;
    char *p = program_invocation_name;
    for (size_t off = 0; off < cmd.size(); off += strlen(p) + 1, p += strlen(p) + 1)
        argv.push_back(p);
    argv.push_back(nullptr);
    return argv;
}

// Every variable, one a line, as getenv would find them.
std::string environment() {
    std::string all;
    for (char **e = environ; e && *e; ++e)
        all += std::string(*e) + "\n";
    return all;
}

struct Titled {
    std::string cmdline, comm, env; // env: the child's environment after the title
};

// A child titles itself (after claiming the strings when init), then
// reports what getenv sees and waits while the parent reads /proc.
Titled titled_child(bool init, const std::string &text) {
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(done[1]);
        std::vector<char *> argv = real_argv();
        if (init)
            kiv_proctitle_init(static_cast<int>(argv.size() - 1), argv.data());
        kiv_proctitle_set("kiv-session", "%s", text.c_str());
        std::string seen = environment();
        (void)!write(ready[1], seen.data(), seen.size());
        close(ready[1]);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    Titled t;
    char buf[4096];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) > 0)
        t.env.append(buf, static_cast<size_t>(n));
    t.cmdline = cmdline_of(pid);
    t.comm = slurp("/proc/" + std::to_string(pid) + "/comm");
    close(ready[0]);
    close(done[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return t;
}

std::string prog() {
    const char *slash = strrchr(program_invocation_name, '/');
    return slash ? slash + 1 : program_invocation_name;
}

TEST(ProcTitle, TitleReplacesTheCommandLineAndTheEnvironmentStaysReadable) {
    // Longer than any argument list ctest gives this program: the title
    // must run on into the environment's space.
    const std::string long_text = "session 192.0.2.7:40111 p2p 030000 " + std::string(300, 'x');
    struct Case {
        const char *label;
        std::string text;
    } cases[] = {
        {"short", "session 192.0.2.7:40111 p2p 030000"},
        {"beyond_the_arguments", long_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Titled t = titled_child(true, c.text);
        EXPECT_EQ(t.cmdline, prog() + ": " + c.text);
        EXPECT_EQ(t.comm, "kiv-session\n");
        EXPECT_EQ(t.env, environment());
    }
}

TEST(ProcTitle, WithoutInitOnlyTheNameChanges) {
    std::string before = cmdline_of(getpid());
    Titled t = titled_child(false, "session 192.0.2.7:40111 relay 020000");
    EXPECT_EQ(t.cmdline, before);
    EXPECT_EQ(t.comm, "kiv-session\n");
    EXPECT_EQ(t.env, environment());
}

} // namespace
