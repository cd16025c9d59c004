#include "rendezvous/cloud_source.h"

#include "common/diag.h"

#include <arpa/inet.h>

extern "C" int kiv_from_cloud(const struct sockaddr *from, socklen_t len,
                              const struct sockaddr_in *server) {
    if (!from || !server || len < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
        from->sa_family != AF_INET)
        return 0;
    const auto *in = reinterpret_cast<const sockaddr_in *>(from);
    return in->sin_addr.s_addr == server->sin_addr.s_addr && in->sin_port == server->sin_port;
}

extern "C" void kiv_note_foreign(int where, const struct sockaddr *from, socklen_t len) {
    char ip[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (from && from->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(from);
        inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        port = ntohs(in->sin_port);
    }
    kiv_diag("<%d>ignored a datagram from %s:%d, not the cloud server\n", where, ip, port);
}
