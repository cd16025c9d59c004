// kivcloud: the lab's cloud rendezvous server (see cloud_server.h).
#include "cloud/cloud_server.h"
#include "common/diag.h"
#include "support/command_line.h"
#include "support/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: kivcloud --listen ADDR [--state FILE] [--viewer-port P] --relay ADDR:PORT\n"
            "                [--natweight N] [--relaytype N] [--punchingtime MS] "
            "[--refuse STATUS]\n"
            "                [--lost-after MS]\n"
            "  --listen ADDR       dotted IPv4 address: cameras on UDP port 8765 there\n"
            "  --state FILE        SQLite file keeping the cameras across restarts "
            "(default: memory)\n"
            "  --viewer-port P     viewers' UDP port (default 8766; P+1 takes mapping probes)\n"
            "  --relay ADDR:PORT   the relay server named in every request\n"
            "  --natweight N       send N instead of what the viewer's probe shows (7+: relay)\n"
            "  --relaytype N       0 forbids the relay fallback (default 1)\n"
            "  --punchingtime MS   punching window asked for (default 2000)\n"
            "  --lost-after MS     a request unfollowed by the camera's next registration for\n"
            "                      MS is lost (default: its window plus 13 s)\n"
            "  --refuse STATUS     answer registrations with STATUS instead of 000\n"
            "  -h, --help          this text\n"
            "      --version       the version\n");
}

const char *const kProg = "kivcloud";

int bad(const char *opt, const char *value, const char *want) {
    return kiv_cli_bad_value(kProg, opt, value, want);
}

bool number(const char *text, long lo, long hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (!*text || *end || errno || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool unicast(in_addr a) {
    uint32_t h = ntohl(a.s_addr);
    return (h >> 24) != 0 && (h >> 28) < 0xE;
}

// One option: -1 to go on, else the status to exit with.
int take_option(int c, kivlab::CloudOptions *opt, bool *have_listen, bool *have_relay) {
    switch (c) {
    case 'l':
        if (inet_pton(AF_INET, optarg, &opt->listen) != 1)
            return bad("--listen", optarg, "a dotted IPv4 address");
        *have_listen = true;
        return -1;
    case 's':
        if (!*optarg)
            return bad("--state", optarg, "a file name");
        opt->state_path = optarg;
        return -1;
    case 'p':
        if (!number(optarg, 1, 65534, &opt->viewer_port) || opt->viewer_port == 8765 ||
            opt->viewer_port == 8764)
            return bad("--viewer-port", optarg,
                       "1 to 65534; it and the next port must not be 8765");
        return -1;
    case 'r':
        if (!kivlab::parse_endpoint(optarg, &opt->relay) || opt->relay.sin_port == 0 ||
            !unicast(opt->relay.sin_addr))
            return bad("--relay", optarg, "a unicast dotted IPv4 ADDR:PORT, port 1+");
        *have_relay = true;
        return -1;
    case 'n':
        if (!number(optarg, 0, INT_MAX, &opt->natweight))
            return bad("--natweight", optarg, "a number 0 or more");
        return -1;
    case 't':
        if (!number(optarg, 0, INT_MAX, &opt->relaytype))
            return bad("--relaytype", optarg, "a number 0 or more");
        return -1;
    case 'w':
        if (!number(optarg, 0, INT_MAX, &opt->punchingtime))
            return bad("--punchingtime", optarg, "milliseconds, 0 or more");
        return -1;
    case 'b':
        if (!number(optarg, 1, INT_MAX, &opt->lost_after_ms))
            return bad("--lost-after", optarg, "milliseconds, 1 or more");
        return -1;
    case 'x': {
        size_t n = strlen(optarg);
        if (n == 0 || n > 39 || strspn(optarg, "0123456789") != n)
            return bad("--refuse", optarg, "a status of 1 to 39 digits");
        opt->refuse = optarg;
        return -1;
    }
        KIV_CLI_HELP_CASES(kProg, usage);
    }
}

} // namespace

int main(int argc, char **argv) {
    static const option longs[] = {{"listen", required_argument, nullptr, 'l'},
                                   {"state", required_argument, nullptr, 's'},
                                   {"viewer-port", required_argument, nullptr, 'p'},
                                   {"relay", required_argument, nullptr, 'r'},
                                   {"natweight", required_argument, nullptr, 'n'},
                                   {"relaytype", required_argument, nullptr, 't'},
                                   {"punchingtime", required_argument, nullptr, 'w'},
                                   {"refuse", required_argument, nullptr, 'x'},
                                   {"lost-after", required_argument, nullptr, 'b'},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    kivlab::CloudOptions opt;
    bool have_listen = false, have_relay = false;
    for (int c; (c = getopt_long(argc, argv, "h", longs, nullptr)) != -1;)
        if (int r = take_option(c, &opt, &have_listen, &have_relay); r >= 0)
            return r;
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    if (!have_listen || !have_relay) {
        fprintf(stderr, "%s: --listen ADDR and --relay ADDR:PORT are required\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    // The codec's own trace of every message it flattens is not this
    // server's log: keep standard error to one line per event.
    kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return kivlab::run_cloud(opt);
}
