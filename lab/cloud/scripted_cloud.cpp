#include "cloud/scripted_cloud.h"

#include "proto/param.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kivlab {

std::string dotted(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

sockaddr_in make_addr(const char *dotted_ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted_ip, &a.sin_addr);
    return a;
}

int bind_loopback_udp(uint16_t port, sockaddr_in *bound) {
    // Several test processes run at once: start from the pid and move on
    // past addresses another fixture already holds.
    static unsigned next = 0;
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned x = 1 + ((pid >> 16) ^ (pid >> 8)) % 250;
    unsigned y = pid & 0xff;
    for (int tries = 0; tries < 2000; ++tries) {
        unsigned z = 1 + (next++ % 254);
        if (z == 1 && next > 1)
            x = 1 + (x % 250); // wrapped: go on in the next /16
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl((127u << 24) | (x << 16) | (y << 8) | z);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            if (bound)
                *bound = a;
            return fd;
        }
        int e = errno;
        close(fd);
        if (e != EADDRINUSE)
            return -1;
    }
    return -1;
}

std::optional<std::string> Datagram::value(const char *key) const {
    auto table = std::make_unique<ParamTable>();
    std::string copy = text;
    copy.push_back('\0');
    parse_xml(copy.data(), static_cast<int>(text.size()), table.get());
    char v[PARAM_TEXT_CAP];
    if (get_value(table.get(), key, v, sizeof v) != 0)
        return std::nullopt;
    return std::string(v);
}

UdpPeer::UdpPeer(uint16_t port) {
    fd_ = bind_loopback_udp(port, &addr_);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0)
        close(fd_);
}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) {
    if (fd_ < 0)
        return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return std::nullopt;
    char buf[65536];
    Datagram d;
    socklen_t len = sizeof d.from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
    if (n < 0)
        return std::nullopt;
    d.raw.assign(buf, static_cast<size_t>(n));
    d.text = d.raw;
    if (!d.text.empty())
        param_decode(d.text.data(), static_cast<int>(d.text.size()));
    return d;
}

bool UdpPeer::send(const sockaddr_in &to, std::string_view text, bool encode) {
    std::string buf(text);
    if (encode && !buf.empty())
        rEncodeBytes(buf.data(), static_cast<int>(buf.size()), choose_random_shiftnum());
    return send_raw(to, buf.data(), buf.size());
}

bool UdpPeer::send_raw(const sockaddr_in &to, const void *bytes, size_t len) {
    ssize_t n = sendto(fd_, bytes, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n == static_cast<ssize_t>(len);
}

std::optional<Datagram> ScriptedCloud::receive_code(int code, int timeout_ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string want = std::to_string(code);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms)
            return std::nullopt;
        auto d = receive(static_cast<int>(timeout_ms - elapsed));
        if (!d)
            return std::nullopt;
        if (d->value("code.value") == want)
            return d;
        ++skipped;
    }
}

bool ScriptedCloud::answer_status(const Datagram &to, const char *status, bool encode) {
    std::string text = std::string("<param><status value=\"") + status + "\" /></param>";
    return send(to.from, text, encode);
}

} // namespace kivlab
