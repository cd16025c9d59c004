// Takes the place of the session code in the rendezvous tests (installed
// as the stage's session entry when the program starts): each session
// process appends what it was handed (the record and the process-wide
// settings it inherited) to $KIV_TEST_SESSION_LOG, one block per session.
// In relay mode it then joins the relay as a camera would and echoes what
// the viewer sends, so a test can follow the record all the way to the relay.
#include "common/globals.h"
#include "proto/param.h"
#include "rendezvous/stage2.h"
#include "session/relay_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void echo_through_relay(const P2pConn *c) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(c->relayPort)));
    if (inet_pton(AF_INET, c->relayIp, &a.sin_addr) != 1)
        return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    char line[KIV_RELAY_LINE_CAP];
    int n = relay_handshake_line(ID, c->relayId, line, sizeof line);
    rEncodeBytes(line, n, choose_random_shiftnum());
    if (send(fd, line, static_cast<size_t>(n), MSG_NOSIGNAL) == n) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0 || send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                break;
        }
    }
    close(fd);
}

int record_session(P2pConn *c) {
    if (const char *path = getenv("KIV_TEST_SESSION_LOG")) {
        std::string block = "session\npeer=" + std::string(c->peerIp) + ":" + c->peerPort +
                            "\nlocal=" + c->localIp + ":" + c->localPort + "\nrelay=" + c->relayIp +
                            ":" + c->relayPort + "\nrelayid=" + c->relayId +
                            "\nrelaySocket=" + std::to_string(c->relaySocket) +
                            "\nreqfwver=" + c->reqfwver +
                            "\nrelayMode=" + std::to_string(relayMode) +
                            "\nJPEG_delay=" + std::to_string(JPEG_delay) + "\nend\n";
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, block.data(), block.size()); // one write: sessions run at once
            close(fd);
        }
    }
    if (relayMode)
        echo_through_relay(c);
    return 0;
}

struct Install {
    Install() { kiv_session_entry = record_session; }
} install;

} // namespace
