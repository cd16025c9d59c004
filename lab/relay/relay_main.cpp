// kivrelay --listen ADDR:PORT [--pair-timeout S]: the lab's relay server.
#include "relay/relay.h"
#include "support/command_line.h"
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
                "  -h, --help           this text\n"
                "      --version        the version\n");
}

const char *const kProg = "kivrelay";

} // namespace

int main(int argc, char **argv) {
    static const option longs[] = {{"listen", required_argument, nullptr, 'l'},
                                   {"pair-timeout", required_argument, nullptr, 't'},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    kivlab::RelayOptions opt;
    bool have_listen = false;
    int c;
    while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        switch (c) {
        case 'l':
            if (!kivlab::parse_endpoint(optarg, &opt.listen))
                return kiv_cli_bad_value(kProg, "--listen", optarg, "dotted IPv4 ADDR:PORT");
            have_listen = true;
            break;
        case 't': {
            long s = 0;
            if (kiv_cli_parse_long(optarg, 1, 3600, &s) != 0)
                return kiv_cli_bad_value(kProg, "--pair-timeout", optarg, "seconds, 1 to 3600");
            opt.pair_timeout_ms = static_cast<int>(s * 1000);
            break;
        }
            KIV_CLI_HELP_CASES(kProg, usage);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    if (!have_listen) {
        fprintf(stderr, "%s: --listen ADDR:PORT is required\n", kProg);
        return kiv_cli_usage_error(kProg);
    }
    return kivlab::run_relay(opt);
}
