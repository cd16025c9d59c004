// lossy_relay: relays UDP between two endpoints with loss, duplication and
// reordering until SIGINT or SIGTERM, then prints its counters.
//
//   lossy_relay --a ADDR:PORT --b ADDR:PORT [--a-peer ADDR:PORT] [--b-peer ADDR:PORT]
//               [--loss P] [--dup P] [--reorder P] [--seed N] [--hold MS]
//               [--delay-a-b MS] [--delay-b-a MS]
//
// --a/--b are the relay's own sockets (port 0: any), the peers the endpoints
// behind them (omitted: the first sender). Rates apply to both directions;
// the delays are one way, per direction.

#include "lossy_relay/lossy_relay.h"
#include "support/command_line.h"
#include "support/endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

const char *const kProg = "lossy_relay";

bool parse_rate(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    *out = strtod(text, &end);
    return !errno && end != text && *end == 0 && *out >= 0 && *out <= 1;
}

void usage(FILE *to) {
    fprintf(to,
            "usage: %s --a ADDR:PORT --b ADDR:PORT [options]\n"
            "Relays UDP between two endpoints with seeded loss, duplication and reordering\n"
            "until SIGINT or SIGTERM, then prints its counters.\n"
            "  -a, --a ADDR:PORT     the relay's socket towards endpoint a (port 0: any)\n"
            "  -b, --b ADDR:PORT     the relay's socket towards endpoint b\n"
            "      --a-peer ADDR:PORT  endpoint a (default: the first sender)\n"
            "      --b-peer ADDR:PORT  endpoint b (default: the first sender)\n"
            "      --loss P          drop rate 0 to 1, both directions\n"
            "      --dup P           duplication rate 0 to 1\n"
            "      --reorder P       reordering rate 0 to 1\n"
            "      --seed N          random seed\n"
            "      --hold MS         how long a reordered datagram is held, 1 to 60000\n"
            "      --delay-a-b MS    one-way delay from a to b, 0 to 60000\n"
            "      --delay-b-a MS    one-way delay from b to a, 0 to 60000\n"
            "  -h, --help            this text\n"
            "      --version         the version\n",
            kProg);
}

void print_endpoint(const char *label, const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    printf("%s %s:%d\n", label, text, ntohs(a.sin_port));
}

} // namespace

int main(int argc, char **argv) {
    enum { kAPeer = 0x200, kBPeer, kLoss, kDup, kReorder, kSeed, kHold, kDelayAB, kDelayBA };
    static const option longs[] = {{"a", required_argument, nullptr, 'a'},
                                   {"b", required_argument, nullptr, 'b'},
                                   {"a-peer", required_argument, nullptr, kAPeer},
                                   {"b-peer", required_argument, nullptr, kBPeer},
                                   {"loss", required_argument, nullptr, kLoss},
                                   {"dup", required_argument, nullptr, kDup},
                                   {"reorder", required_argument, nullptr, kReorder},
                                   {"seed", required_argument, nullptr, kSeed},
                                   {"hold", required_argument, nullptr, kHold},
                                   {"delay-a-b", required_argument, nullptr, kDelayAB},
                                   {"delay-b-a", required_argument, nullptr, kDelayBA},
                                   KIV_CLI_HELP_OPTIONS,
                                   {nullptr, 0, nullptr, 0}};
    LossyRelayConfig cfg = {};
    bool have_a = false, have_b = false;
    for (int c; (c = getopt_long(argc, argv, "a:b:h", longs, nullptr)) != -1;) {
        double rate = 0;
        long v = 0;
        switch (c) {
        case 'a':
        case 'b':
        case kAPeer:
        case kBPeer: {
            sockaddr_in *to = c == 'a'      ? &cfg.a_local
                              : c == 'b'    ? &cfg.b_local
                              : c == kAPeer ? &cfg.a_peer
                                            : &cfg.b_peer;
            if (!kivlab::parse_endpoint(optarg, to))
                return kiv_cli_bad_value(kProg,
                                         c == 'a'      ? "--a"
                                         : c == 'b'    ? "--b"
                                         : c == kAPeer ? "--a-peer"
                                                       : "--b-peer",
                                         optarg, "not ADDR:PORT");
            have_a |= c == 'a';
            have_b |= c == 'b';
            break;
        }
        case kLoss:
        case kDup:
        case kReorder:
            if (!parse_rate(optarg, &rate))
                return kiv_cli_bad_value(kProg,
                                         c == kLoss  ? "--loss"
                                         : c == kDup ? "--dup"
                                                     : "--reorder",
                                         optarg, "a rate from 0 to 1");
            for (auto &r : cfg.rates)
                (c == kLoss ? r.loss : c == kDup ? r.duplicate : r.reorder) = rate;
            break;
        case kSeed: {
            char *end = nullptr;
            errno = 0;
            cfg.seed = strtoull(optarg, &end, 0);
            if (errno || end == optarg || *end || optarg[0] == '-')
                return kiv_cli_bad_value(kProg, "--seed", optarg, "a whole number");
            break;
        }
        case kHold:
            if (kiv_cli_parse_long(optarg, 1, 60000, &v) != 0)
                return kiv_cli_bad_value(kProg, "--hold", optarg, "1 to 60000 milliseconds");
            cfg.hold_ms = int(v);
            break;
        case kDelayAB:
        case kDelayBA:
            if (kiv_cli_parse_long(optarg, 0, 60000, &v) != 0)
                return kiv_cli_bad_value(kProg, c == kDelayAB ? "--delay-a-b" : "--delay-b-a",
                                         optarg, "0 to 60000 milliseconds");
            cfg.delay_ms[c == kDelayAB ? LOSSY_A_TO_B : LOSSY_B_TO_A] = int(v);
            break;
            KIV_CLI_HELP_CASES(kProg, usage);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return kiv_cli_usage_error(kProg);
    }
    if (!have_a || !have_b) {
        fprintf(stderr, "%s: --a and --b are required\n", kProg);
        return kiv_cli_usage_error(kProg);
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal; // no SA_RESTART: the signal must end poll
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    LossyRelay *r = lossy_relay_create(&cfg);
    if (!r)
        return 1;
    print_endpoint("a", lossy_relay_address(r, 0));
    print_endpoint("b", lossy_relay_address(r, 1));
    fflush(stdout);
    int rc = 0;
    while (!g_stop)
        if (lossy_relay_run(r, 1000) < 0) {
            rc = 1;
            break;
        }
    LossyRelayStats st;
    lossy_relay_stats(r, &st);
    for (int d = 0; d < 2; d++)
        fprintf(stderr,
                "lossy_relay: %s: %llu received, %llu dropped, %llu duplicated, %llu reordered, "
                "%llu sent, %llu foreign, %llu unroutable\n",
                d == 0 ? "a->b" : "b->a", (unsigned long long)st.received[d],
                (unsigned long long)st.dropped[d], (unsigned long long)st.duplicated[d],
                (unsigned long long)st.reordered[d], (unsigned long long)st.sent[d],
                (unsigned long long)st.foreign[d], (unsigned long long)st.unroutable[d]);
    lossy_relay_destroy(r);
    return rc;
}
