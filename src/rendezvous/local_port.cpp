#include "rendezvous/local_port.h"

#include "common/diag.h"
#include "common/random.h"
#include "proto/message_codes.h"
#include "proto/param.h"
#include "rendezvous/punch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kCandidates = 100;
constexpr int kAnnouncements = 3;
constexpr int kAnnouncePauseMs = 100;
constexpr int kListenSeconds = 2;

long now_seconds() {
    struct timeval tv {};
    rendezvous_clock.now(&tv);
    return static_cast<long>(tv.tv_sec);
}

} // namespace

extern "C" unsigned random_port(void) {
    return kiv_random_u32() % 64511u + 1024u;
}

extern "C" int check_dup_port(int sock, unsigned port) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    sockaddr_in lan{};
    lan.sin_family = AF_INET;
    lan.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    lan.sin_port = htons(static_cast<uint16_t>(port));
    char ann[128];
    int len = snprintf(ann, sizeof ann, "<param><code value=\"%d\" /><port value=\"%u\" /></param>",
                       CODE_ANN, port);
    // Three tries against loss; the last one tells whether the LAN is reachable.
    ssize_t sent = -1;
    for (int i = 0; i < kAnnouncements; ++i) {
        sent = sendto(sock, ann, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&lan),
                      sizeof lan);
        if (i + 1 < kAnnouncements)
            rendezvous_clock.sleep_ms(kAnnouncePauseMs);
    }
    if (sent < 0) {
        kiv_diag("check_dup_port:sendto: %s\n", strerror(errno));
        return -1;
    }

    std::unique_ptr<ParamTable> table(new (std::nothrow) ParamTable);
    if (!table)
        return -1;

    int result = 0;
    long deadline = now_seconds() + kListenSeconds;
    long remaining = kListenSeconds;
    char buf[8192];
    while (remaining > 0) {
        if (rendezvous_clock.wait_readable(sock, static_cast<int>(remaining * 1000)) <= 0)
            break;
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        if (n >= 1) {
            buf[n] = '\0';
            table->ix = 0;
            // Answers are plain text, and our own announcements come back
            // here too (code 1300) and pass.
            parse_xml(buf, static_cast<int>(n), table.get());
            char code[33];
            if (get_value(table.get(), "code.value", code, sizeof code) != 0 ||
                atoi(code) == CODE_ANN_COLLISION) {
                result = -1;
                break;
            }
        }
        remaining = deadline - now_seconds();
    }
    return result;
}

extern "C" int bind_local_port_from(unsigned first_port) {
    return bind_local_port_skipping(first_port, kNoPort);
}

extern "C" int bind_local_port_skipping(unsigned first_port, unsigned skip) {
    uint16_t candidate = static_cast<uint16_t>(first_port);
    for (int i = 0; i < kCandidates; ++i) {
        if (candidate == skip) {
            ++candidate;
            continue;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            kiv_diag("<%d>bind_local_port: no UDP socket: %s\n", __LINE__, strerror(errno));
            return -1;
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(candidate);
        if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            kiv_diag("bind_local_port:bind: %s\n", strerror(errno));
        } else if (check_dup_port(s, candidate) == 0) {
            kiv_diag("<%d>choosen port=%u\n", 137, static_cast<unsigned>(candidate));
            return s;
        }
        close(s);
        ++candidate; // 65535 is followed by 0
    }
    return -1;
}

extern "C" int bind_local_port(void) {
    return bind_local_port_from(random_port());
}
