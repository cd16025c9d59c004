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

#include "endpoint.h"
#include "lossy_relay/lossy_relay.h"

#include <arpa/inet.h>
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

bool parse_rate(const char *text, double *out) {
    char *end = nullptr;
    *out = strtod(text, &end);
    return *end == 0 && *out >= 0 && *out <= 1;
}

int usage() {
    fprintf(stderr, "usage: lossy_relay --a ADDR:PORT --b ADDR:PORT [--a-peer ADDR:PORT] "
                    "[--b-peer ADDR:PORT] [--loss P] [--dup P] [--reorder P] [--seed N] "
                    "[--hold MS] [--delay-a-b MS] [--delay-b-a MS]\n");
    return 2;
}

void print_endpoint(const char *label, const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    printf("%s %s:%d\n", label, text, ntohs(a.sin_port));
}

} // namespace

int main(int argc, char **argv) {
    LossyRelayConfig cfg = {};
    bool have_a = false, have_b = false;
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *val = argv[++i];
        bool ok;
        double rate = 0;
        if (!strcmp(opt, "--a"))
            ok = have_a = kivlab::parse_endpoint(val, &cfg.a_local);
        else if (!strcmp(opt, "--b"))
            ok = have_b = kivlab::parse_endpoint(val, &cfg.b_local);
        else if (!strcmp(opt, "--a-peer"))
            ok = kivlab::parse_endpoint(val, &cfg.a_peer);
        else if (!strcmp(opt, "--b-peer"))
            ok = kivlab::parse_endpoint(val, &cfg.b_peer);
        else if (!strcmp(opt, "--loss") && (ok = parse_rate(val, &rate)))
            cfg.rates[0].loss = cfg.rates[1].loss = rate;
        else if (!strcmp(opt, "--dup") && (ok = parse_rate(val, &rate)))
            cfg.rates[0].duplicate = cfg.rates[1].duplicate = rate;
        else if (!strcmp(opt, "--reorder") && (ok = parse_rate(val, &rate)))
            cfg.rates[0].reorder = cfg.rates[1].reorder = rate;
        else if (!strcmp(opt, "--seed"))
            ok = (cfg.seed = strtoull(val, nullptr, 0), true);
        else if (!strcmp(opt, "--hold"))
            ok = (cfg.hold_ms = atoi(val)) > 0;
        else if (!strcmp(opt, "--delay-a-b"))
            ok = (cfg.delay_ms[LOSSY_A_TO_B] = atoi(val)) >= 0;
        else if (!strcmp(opt, "--delay-b-a"))
            ok = (cfg.delay_ms[LOSSY_B_TO_A] = atoi(val)) >= 0;
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "lossy_relay: bad option %s %s\n", opt, val);
            return usage();
        }
    }
    if (!have_a || !have_b)
        return usage();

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
