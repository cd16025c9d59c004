// A cloud server that a test scripts step by step.
//
// The cloud UDP port is fixed, so every fixture binds it on a loopback
// address of its own (127.x.y.z, derived from the process id and skipping
// addresses already taken). Tests run the agent against fixture.ip().
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace kivlab {

constexpr uint16_t kCloudPort = 8765;

// Binds a UDP socket on the first free 127.x.y.z address (x.y from the
// process id) with the given port (0: the kernel picks one). Returns the
// descriptor and fills *bound, or -1.
int bind_loopback_udp(uint16_t port, sockaddr_in *bound);

std::string dotted(const sockaddr_in &a);
sockaddr_in make_addr(const char *dotted_ip, uint16_t port);

struct Datagram {
    std::string raw;  // as received
    std::string text; // decoded with the receiver's rule (shift = first byte - '<')
    sockaddr_in from{};
    // The value of key ("element.attribute") in the decoded text, if any.
    std::optional<std::string> value(const char *key) const;
};

class UdpPeer {
  public:
    // Binds port on a fresh loopback address; ok() tells whether it worked.
    explicit UdpPeer(uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const sockaddr_in &addr() const { return addr_; }
    std::string ip() const { return dotted(addr_); }

    // Waits up to timeout_ms for one datagram.
    std::optional<Datagram> receive(int timeout_ms);
    // Sends text, encoded with a fresh shift or as it is.
    bool send(const sockaddr_in &to, std::string_view text, bool encode = true);
    bool send_raw(const sockaddr_in &to, const void *bytes, size_t len);

  private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// The cloud server proper: a UdpPeer on port 8765.
class ScriptedCloud : public UdpPeer {
  public:
    ScriptedCloud() : UdpPeer(kCloudPort) {}
    // Waits for the next datagram with "code.value" equal to code, skipping
    // others (keep-alives, CODE_HELLO...). Skipped datagrams are counted.
    std::optional<Datagram> receive_code(int code, int timeout_ms);
    // Answers a registration with "<param><status value=\"...\" /></param>".
    bool answer_status(const Datagram &to, const char *status, bool encode = true);
    int skipped = 0;
};

} // namespace kivlab
