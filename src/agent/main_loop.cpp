#include "agent/startup.h"

#include "common/diag.h"
#include "common/globals.h"
#include "rendezvous/local_port.h"
#include "rendezvous/registration.h"
#include "rendezvous/stage2.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// A socket on a port of the kernel's choice, bound at once so that its
// port is known before the registration names it.
int plain_socket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

} // namespace

// One rendezvous pass per viewer request, each on a fresh registration:
// the session forked for a request keeps using the pass's local port.
extern "C" void kiv_main_loop(void) {
    int sock = reg_sock;
    for (;;) {
        const unsigned pass_port = ntohs(reg_local.sin_port);
        sockaddr_in peer{};
        if (stage2(sock, &peer) != 0)
            close(sock); // the stage could not start and left it open
        reg_sock = -1;
        sock = -1;
        kiv_diag("<%d>After stage2()...\n", 2400);
        kiv_diag("<%d>Skipped enter stage 3!\n", 2411);

        errno = 0;
        // A peer-to-peer session binds the pass's port again in its own
        // process, maybe only after this search has begun: taking that
        // port here would leave the session without its socket.
        sock = bind_local_port_skipping(random_port(), pass_port);
        if (sock < 0) {
            kiv_diag("<%d>no checked local port; registering from one the kernel picks\n",
                     __LINE__);
            errno = 0;
            sock = plain_socket();
            if (sock < 0)
                break;
        }
        socklen_t len = sizeof reg_local;
        if (getsockname(sock, reinterpret_cast<sockaddr *>(&reg_local), &len) != 0)
            break;
        reg_local.sin_addr.s_addr = kiv_own_ip;
        reg_sock = sock;
        do_register(ipcamState);
    }
    if (sock >= 0)
        close(sock);
    if (errno)
        perror("error:");
    exit(1);
}
