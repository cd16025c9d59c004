// kivrelay --listen ADDR:PORT [--pair-timeout S]: the lab's relay server.
#include "relay/relay.h"
#include "support/endpoint.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(FILE *to) {
    fprintf(to, "usage: kivrelay --listen ADDR:PORT [--pair-timeout S]\n"
                "  joins camera and viewer connections by relay session identifier\n"
                "  --listen ADDR:PORT   dotted IPv4 address and TCP port (0: any free port)\n"
                "  --pair-timeout S     close a connection not paired within S seconds "
                "(default 30)\n"
                "  -h, --help           this text;  --version  the version\n");
}

int bad(const char *opt, const char *value, const char *want) {
    fprintf(stderr, "kivrelay: %s: bad value '%s' (%s)\n", opt, value, want);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    static const option longs[] = {{"listen", required_argument, nullptr, 'l'},
                                   {"pair-timeout", required_argument, nullptr, 't'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    kivlab::RelayOptions opt;
    bool have_listen = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        switch (c) {
        case 'l':
            if (!kivlab::parse_endpoint(optarg, &opt.listen))
                return bad("--listen", optarg, "want dotted IPv4 ADDR:PORT");
            have_listen = true;
            break;
        case 't': {
            char *end = nullptr;
            long s = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end || s < 1 || s > 3600)
                return bad("--pair-timeout", optarg, "want seconds, 1 to 3600");
            opt.pair_timeout_ms = static_cast<int>(s * 1000);
            break;
        }
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            printf("kivrelay %s\n", KIV_VERSION);
            return 0;
        case ':':
            fprintf(stderr, "kivrelay: %s needs a value\n", argv[optind - 1]);
            return 2;
        default:
            fprintf(stderr, "kivrelay: unknown option %s\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "kivrelay: unexpected argument %s\n", argv[optind]);
        return 2;
    }
    if (!have_listen) {
        fprintf(stderr, "kivrelay: --listen ADDR:PORT is required\n");
        return 2;
    }
    return kivlab::run_relay(opt);
}
