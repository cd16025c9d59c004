// kiv-cloud-once ADDRESS [STATUS]: a one-shot cloud server for demos. Binds
// the cloud port on ADDRESS, prints the first registration it receives and
// answers it with STATUS (default "000").
#include "cloud/scripted_cloud.h"
#include "rendezvous/message_codes.h"
#include "rendezvous/param.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: kiv-cloud-once ADDRESS [STATUS]\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = kivlab::make_addr(argv[1], kivlab::kCloudPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("kiv-cloud-once: bind");
        return 1;
    }
    printf("cloud: listening on %s:%d\n", argv[1], kivlab::kCloudPort);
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
            int len = mk_param(out, sizeof out, "<param><status value=\"%s\" /></param>",
                               argc == 3 ? argv[2] : "000");
            sendto(fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&from),
                   sizeof from);
            printf("cloud: answered status %s\n", argc == 3 ? argv[2] : "000");
            close(fd);
            return 0;
        }
    }
}
