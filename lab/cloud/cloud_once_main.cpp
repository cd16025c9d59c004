// kiv-cloud-once ADDRESS [STATUS]: a one-shot cloud server for demos. Binds
// the cloud port on ADDRESS, prints the first registration it receives and
// answers it with STATUS (default "000").
#include "cloud/scripted_cloud.h"
#include "support/command_line.h"
#include "proto/message_codes.h"
#include "proto/param.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *kProg = "kiv-cloud-once";

void usage(FILE *to) {
    fprintf(to,
            "usage: %s [options] ADDRESS [STATUS]\n"
            "Answers the first registration that reaches ADDRESS (dotted IPv4) on UDP port %d\n"
            "with STATUS (digits, default 000), printing what it received.\n"
            "  -h, --help     this text\n"
            "      --version  the version\n",
            kProg, kivlab::kCloudPort);
}

bool all_digits(const char *s) {
    if (!*s || strlen(s) > 8)
        return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    static const option longs[] = {KIV_CLI_HELP_OPTIONS, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "h", longs, nullptr)) != -1;) {
        switch (c) { KIV_CLI_HELP_CASES(kProg, usage); }
    }
    int rest = argc - optind;
    if (rest < 1 || rest > 2) {
        fprintf(stderr, "%s: %s\n", kProg, rest < 1 ? "ADDRESS missing" : "too many arguments");
        return kiv_cli_usage_error(kProg);
    }
    const char *address = argv[optind];
    const char *status = rest == 2 ? argv[optind + 1] : "000";
    in_addr ip{};
    if (inet_pton(AF_INET, address, &ip) != 1)
        return kiv_cli_bad_value(kProg, "ADDRESS", address, "not a dotted IPv4 address");
    if (!all_digits(status))
        return kiv_cli_bad_value(kProg, "STATUS", status, "1 to 8 digits");

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kivlab::kCloudPort);
    a.sin_addr = ip;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("kiv-cloud-once: bind");
        return 1;
    }
    printf("cloud: listening on %s:%d\n", address, kivlab::kCloudPort);
    fflush(stdout);
    for (;;) {
        char buf[8192];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0)
            return 1;
        kivlab::Datagram d;
        d.raw.assign(buf, static_cast<size_t>(n));
        d.text = d.raw;
        param_decode(d.text.data(), static_cast<int>(d.text.size()));
        auto code = d.value("code.value");
        printf("cloud: from %s:%d: %s\n", kivlab::dotted(from).c_str(), ntohs(from.sin_port),
               d.text.c_str());
        fflush(stdout);
        if (code && *code == std::to_string(CODE_REGISTER)) {
            char out[256];
            int len = mk_param(out, sizeof out, "<param><status value=\"%s\" /></param>", status);
            sendto(fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof from);
            printf("cloud: answered status %s\n", status);
            close(fd);
            return 0;
        }
    }
}
