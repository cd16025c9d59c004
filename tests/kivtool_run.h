// Runs the built kivtool through the shell, for tests of its sub-commands.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct ToolRun {
    int status;      // exit status, -1 when killed by a signal
    std::string out; // standard output and error together
};

// env is a prefix of variable assignments; input goes to standard input.
inline ToolRun run_kivtool(const std::string &env, const std::string &args,
                           const std::string &input) {
    std::string in = "/tmp/kivtool-in-" + std::to_string(getpid());
    FILE *f = fopen(in.c_str(), "wb");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string cmd =
        "env KIV_CONFIG=/dev/null " + env + " " + KIVTOOL_PATH + " " + args + " < " + in + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ToolRun r{};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    remove(in.c_str());
    return r;
}
