// kiv-camera-emu: creates, shows and removes the camera platform's
// identity segments, or runs one command with them in place.
#include "camera_emu/camera_emu.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kivlab::CameraIdentity;

namespace {

pid_t g_child = -1;

// An operator stopping the wrapped command stops it, not us: the segments
// must still be removed afterwards.
void forward(int sig) {
    if (g_child > 0)
        kill(g_child, sig);
}

void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s create [options] [--replace]\n"
            "       %s run [options] -- command [args...]   (segments exist while it runs)\n"
            "       %s remove\n"
            "options: --http-port N  --login TEXT  --password TEXT  --hw-version TEXT\n"
            "         --name TEXT  --rtsp-port N  --sysinfo-size BYTES  --extra-size BYTES\n"
            "         --no-sysinfo  --no-extra\n",
            prog, prog, prog);
}

bool parse_num(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || !end || *end || end == s || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Parses options from argv[i] on; stops at "--" or the end. Returns the
// index after the options, or -1 on a bad option.
int parse_options(int argc, char **argv, int i, CameraIdentity *id, bool *replace) {
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string o = argv[i];
        if (o == "--replace") {
            *replace = true;
            continue;
        }
        if (o == "--no-sysinfo") {
            id->make_sysinfo = false;
            continue;
        }
        if (o == "--no-extra") {
            id->make_extra = false;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s needs a value\n", o.c_str());
            return -1;
        }
        const char *v = argv[++i];
        long n = 0;
        if (o == "--login")
            id->login = v;
        else if (o == "--password")
            id->password = v;
        else if (o == "--hw-version")
            id->hw_version = v;
        else if (o == "--name")
            id->name = v;
        else if ((o == "--http-port" || o == "--rtsp-port") && parse_num(v, 0, 65535, &n))
            (o == "--http-port" ? id->http_port : id->rtsp_port) = static_cast<int>(n);
        else if ((o == "--sysinfo-size" || o == "--extra-size") && parse_num(v, 1, 1 << 24, &n))
            (o == "--sysinfo-size" ? id->sysinfo_size : id->extra_size) = static_cast<size_t>(n);
        else {
            fprintf(stderr, "bad option or value: %s %s\n", o.c_str(), v);
            return -1;
        }
    }
    return i;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        usage(argv[0]);
        return 2;
    }
    std::string cmd = argv[1];
    std::string err;
    if (cmd == "remove") {
        if (kivlab::emu_remove(&err) != 0) {
            fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        printf("removed SysInfo and Extra_Info segments (if they existed)\n");
        return 0;
    }
    if (cmd != "create" && cmd != "run") {
        usage(argv[0]);
        return 2;
    }
    CameraIdentity id;
    bool replace = false;
    int i = parse_options(argc, argv, 2, &id, &replace);
    if (i < 0)
        return 2;
    if (cmd == "run" && (i >= argc || i + 1 >= argc)) {
        usage(argv[0]);
        return 2;
    }
    if (cmd == "create" && i < argc) {
        usage(argv[0]);
        return 2;
    }
    if (kivlab::emu_create(id, replace || cmd == "run", &err) != 0) {
        fprintf(stderr, "cannot create the segments: %s\n", err.c_str());
        return 1;
    }
    fputs(kivlab::emu_describe(id).c_str(), stdout);
    fflush(stdout);
    if (cmd == "create")
        return 0;
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[i + 1], argv + i + 1);
        perror(argv[i + 1]);
        _exit(127);
    }
    int status = 0;
    g_child = pid;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    kivlab::emu_remove(nullptr);
    printf("removed SysInfo and Extra_Info segments\n");
    if (pid < 0)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
