// kiv-camera-emu: creates, shows and removes the camera platform's
// identity segments, or runs one command with them in place.
#include "camera_emu/camera_emu.h"
#include "support/command_line.h"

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

const char *const kProg = "kiv-camera-emu";
pid_t g_child = -1;

// An operator stopping the wrapped command stops it, not us: the segments
// must still be removed afterwards.
void forward(int sig) {
    if (g_child > 0)
        kill(g_child, sig);
}

void usage(FILE *to) {
    fprintf(to,
            "usage: %s create [options]\n"
            "       %s run [options] -- command [args...]   (segments exist while it runs)\n"
            "       %s remove\n"
            "Emulates the camera platform's identity segments (SysInfo key 0x%X, Extra_Info\n"
            "key 0x%X). Segments that exist already are the platform's on a camera: create\n"
            "and run refuse to replace them unless --replace is given.\n"
            "options:\n"
            "      --http-port N       SysInfo's HTTP port (default 80)\n"
            "      --login TEXT        SysInfo's login (default admin)\n"
            "      --password TEXT     SysInfo's password (default secret)\n"
            "      --hw-version TEXT   Extra_Info's hardware version\n"
            "      --name TEXT         Extra_Info's camera name\n"
            "      --rtsp-port N       Extra_Info's RTSP port (default 554)\n"
            "      --sysinfo-size B    SysInfo's size (default %zu)\n"
            "      --extra-size B      Extra_Info's size (default %zu)\n"
            "      --no-sysinfo        do not make SysInfo\n"
            "      --no-extra          do not make Extra_Info\n"
            "      --replace           remove existing segments first\n"
            "  -h, --help              this text\n"
            "      --version           the version\n",
            kProg, kProg, kProg, static_cast<unsigned>(kivlab::kSysInfoKey),
            static_cast<unsigned>(kivlab::kExtraInfoKey), kivlab::kSysInfoSize,
            kivlab::kExtraInfoSize);
}

// Removes what this run made; says so only when that worked.
int remove_made(const CameraIdentity &id) {
    std::string err;
    int removed = 0;
    if (kivlab::emu_remove_segments(id.make_sysinfo, id.make_extra, &removed, &err) != 0) {
        fprintf(stderr, "%s: cannot remove the segments: %s\n", kProg, err.c_str());
        return -1;
    }
    printf("removed %d segment%s\n", removed, removed == 1 ? "" : "s");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    enum {
        kHttpPort = 0x200,
        kLogin,
        kPassword,
        kHwVersion,
        kName,
        kRtspPort,
        kSysinfoSize,
        kExtraSize,
        kNoSysinfo,
        kNoExtra,
        kReplace
    };
    static const option longs[] = {{"http-port", required_argument, nullptr, kHttpPort},
                                   {"login", required_argument, nullptr, kLogin},
                                   {"password", required_argument, nullptr, kPassword},
                                   {"hw-version", required_argument, nullptr, kHwVersion},
                                   {"name", required_argument, nullptr, kName},
                                   {"rtsp-port", required_argument, nullptr, kRtspPort},
                                   {"sysinfo-size", required_argument, nullptr, kSysinfoSize},
                                   {"extra-size", required_argument, nullptr, kExtraSize},
                                   {"no-sysinfo", no_argument, nullptr, kNoSysinfo},
                                   {"no-extra", no_argument, nullptr, kNoExtra},
                                   {"replace", no_argument, nullptr, kReplace},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    // The sub-command comes first; options may also stand before it.
    CameraIdentity id;
    bool replace = false;
    std::string cmd;
    // "+": stop at the first word that is not an option, so neither the
    // sub-command nor the wrapped command's own options are taken as ours.
    for (;;) {
        int c = getopt_long(argc, argv, "+h", longs, nullptr);
        if (c == -1) {
            if (!cmd.empty() || optind >= argc || strcmp(argv[optind - 1], "--") == 0)
                break;
            cmd = argv[optind++];
            continue;
        }
        long v = 0;
        switch (c) {
        case kLogin:
            id.login = optarg;
            break;
        case kPassword:
            id.password = optarg;
            break;
        case kHwVersion:
            id.hw_version = optarg;
            break;
        case kName:
            id.name = optarg;
            break;
        case kHttpPort:
        case kRtspPort:
            if (kiv_cli_parse_long(optarg, 0, 65535, &v) != 0)
                return kiv_cli_bad_value(kProg, c == kHttpPort ? "--http-port" : "--rtsp-port",
                                         optarg, "a port 0 to 65535");
            (c == kHttpPort ? id.http_port : id.rtsp_port) = static_cast<int>(v);
            break;
        case kSysinfoSize:
        case kExtraSize:
            if (kiv_cli_parse_long(optarg, 1, 1 << 24, &v) != 0)
                return kiv_cli_bad_value(kProg,
                                         c == kSysinfoSize ? "--sysinfo-size" : "--extra-size",
                                         optarg, "1 to 16777216 bytes");
            (c == kSysinfoSize ? id.sysinfo_size : id.extra_size) = static_cast<size_t>(v);
            break;
        case kNoSysinfo:
            id.make_sysinfo = false;
            break;
        case kNoExtra:
            id.make_extra = false;
            break;
        case kReplace:
            replace = true;
            break;
            KIV_CLI_HELP_CASES(kProg, usage);
        }
    }
    bool dashdash = optind > 0 && optind <= argc && strcmp(argv[optind - 1], "--") == 0;
    if (cmd.empty()) {
        fprintf(stderr, "%s: a command is needed: create, run or remove\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    if (cmd != "create" && cmd != "run" && cmd != "remove") {
        fprintf(stderr, "%s: unknown command '%s'\n", kProg, cmd.c_str());
        return kiv_cli_usage_error(kProg);
    }
    if (cmd == "run" && (!dashdash || optind >= argc)) {
        fprintf(stderr, "%s run: the command to run follows '--'\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    if (cmd != "run" && optind < argc) {
        fprintf(stderr, "%s %s: unexpected argument '%s'\n", kProg, cmd.c_str(), argv[optind]);
        return kiv_cli_usage_error(kProg);
    }

    std::string err;
    if (cmd == "remove") {
        int removed = 0;
        if (kivlab::emu_remove_segments(true, true, &removed, &err) != 0) {
            fprintf(stderr, "%s: %s\n", kProg, err.c_str());
            return 1;
        }
        printf("removed %d segment%s\n", removed, removed == 1 ? "" : "s");
        return 0;
    }
    if (kivlab::emu_create(id, replace, &err) != 0) {
        fprintf(stderr, "%s: cannot create the segments: %s%s\n", kProg, err.c_str(),
                replace ? ""
                        : " (on a camera they are the platform's; --replace removes them "
                          "first)");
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
        execvp(argv[optind], argv + optind);
        perror(argv[optind]);
        _exit(127);
    }
    int status = 0;
    g_child = pid;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    int removed = remove_made(id);
    if (pid < 0)
        return 1;
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return rc == 0 && removed != 0 ? 1 : rc;
}
