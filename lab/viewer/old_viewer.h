// The viewer side of an older viewer's command channel, for kivview, tests and
// benchmarks: control messages (encoded, optionally enciphered), admin
// requests, and the FRAME_HEADER answers, over our TCP-over-UDP engine
// (peer-to-peer) or a stream socket with text frame headers (relay).
//
// The peer-to-peer viewer owns the transport of its process, so it runs in
// a process other than the camera's. Keep enc at 0 in the viewer's
// process: answers carry a plain FRAME_HEADER before each cipher frame,
// so the viewer opens frames itself (open_frame).
#pragma once

#include "common/tcp_util.h"
#include "crypto/payload_cipher.h"
#include "proto/param.h"
#include "tcpou/engine.h"
#include "tcpou/tcpou.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace old_viewer {

constexpr uint16_t kCtrlPort = 65432;
constexpr uint16_t kDataPort = 65433;

// An attribute value as a viewer writes it; control characters as
// character references, so that they survive attribute normalisation.
inline std::string attr(const std::string &v) {
    std::string out(v.size() * 6 + 1, '\0');
    int n = xml_escape_attr(v.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    std::string refs;
    for (char c : out) {
        if (static_cast<unsigned char>(c) < 0x20)
            refs += "&#" + std::to_string(static_cast<int>(c)) + ";";
        else
            refs += c;
    }
    return refs;
}

inline std::string code_msg(int code) {
    return "<param><code value=\"" + std::to_string(code) + "\" /></param>";
}

inline std::string cgi_msg(const std::string &url, const std::string &auth = "") {
    std::string m = "<param><code value=\"1100\" /><url value=\"" + attr(url) + "\" />";
    if (!auth.empty())
        m += "<auth value=\"" + attr(auth) + "\" />";
    return m + "<no value=\"1\" /></param>";
}

// The codec of the control messages: shift 0 leaves the text plain.
inline std::string encode(std::string msg, int shift) {
    if (shift)
        rEncodeBytes(msg.data(), static_cast<int>(msg.size()), shift);
    return msg;
}

inline std::string seal(const std::string &payload) {
    char *out = nullptr;
    int n = kiv_encrypt(&out, 0, payload.data(), static_cast<int>(payload.size()));
    std::string frame = n > 0 ? std::string(out, static_cast<size_t>(n)) : std::string();
    free(out);
    return frame;
}

// The payload of a cipher frame; false when it does not open.
inline bool open_frame(const std::string &frame, std::string *payload) {
    char *out = nullptr;
    int n = kiv_decrypt(&out, 0, frame.data(), static_cast<int>(frame.size()));
    if (n < 0)
        return false;
    payload->assign(out, static_cast<size_t>(n));
    free(out);
    return true;
}

// An admin request: 6 bytes of the plugin's, the marker (0, v, 0xFF,
// 255 - v), then the command.
inline std::string admin_request(const std::string &cmd, unsigned char v = 0x12,
                                 unsigned char last = 0) {
    std::string r = "ADMIN1";
    r += '\0';
    r += static_cast<char>(v);
    r += '\xFF';
    r += static_cast<char>(last ? last : 255 - v);
    return r + cmd;
}

// A text frame header and its payload, as the viewer sends on the relay.
inline std::string relay_frame(const std::string &payload) {
    return "KivDataLen: " + std::to_string(payload.size()) +
           "\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n" + payload;
}

struct Answer {
    int32_t len = -1;    // what the FRAME_HEADER announced
    bool zeros = false;  // its last 8 bytes were zero
    std::string payload; // the bytes that followed (cipher frame when enc)
};

inline bool parse_head(const unsigned char *h, Answer *a) {
    a->len = static_cast<int32_t>(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 |
                                  uint32_t(h[3]) << 24);
    a->zeros = true;
    for (int i = 4; i < 12; ++i)
        a->zeros = a->zeros && h[i] == 0;
    return a->len >= 0;
}

// The viewer over our TCP engine: the control connection to the camera's
// 65432, and a listener on 65433 for the camera's data connection.
struct P2pViewer {
    TcpouSocket *ctrl = nullptr;
    TcpouSocket *data = nullptr;

    static void limits(TcpouSocket *s, int ms) {
        for (int opt : {TCPOU_OPT_READ_TIMEOUT, TCPOU_OPT_OPEN_TIMEOUT, TCPOU_OPT_WRITE_TIMEOUT})
            tcpou_ioctl(s, opt, &ms);
    }

    // udp_fd: the viewer's UDP socket; camera: the camera's UDP endpoint.
    // 0 once the control connection is up and the listener waits.
    int start(int udp_fd, const sockaddr_in &camera, int limit_ms = 20000) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (tcpou_init(udp_fd, &local) != 0)
            return -1;
        ctrl = tcpou_open(&camera);
        if (!listen_data(limit_ms))
            return -1;
        limits(ctrl, limit_ms);
        sockaddr_in cam = local;
        cam.sin_port = htons(kCtrlPort);
        return ctrl && tcpou_connect(ctrl, &cam, sizeof cam) == 0 ? 0 : -1;
    }

    // A fresh listener for the next data connection (after re-establishment).
    bool listen_data(int limit_ms = 20000) {
        data = tcpou_open(nullptr);
        if (!data)
            return false;
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(kDataPort);
        tcpou_bind(data, &b);
        limits(data, limit_ms);
        tcpou_listen(data, 5);
        return true;
    }

    int accept_data() {
        sockaddr_in from{};
        socklen_t len = 0;
        return tcpou_accept(data, &from, &len);
    }

    static bool write_all(TcpouSocket *s, const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            int w = tcpou_write(s, bytes.data() + off, static_cast<int>(bytes.size() - off));
            if (w <= 0)
                return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    static bool read_exact(TcpouSocket *s, void *buf, size_t n) {
        auto *p = static_cast<char *>(buf);
        for (size_t off = 0; off < n;) {
            int r = tcpou_read(s, p + off, static_cast<int>(n - off));
            if (r <= 0)
                return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }

    // Runs the transport for ms: takes in acknowledgements and window
    // updates and sends what they let go. The engine moves only while its
    // owner calls into it, and a write returns once its bytes are queued,
    // not sent; a viewer that then waits on something else (the camera's
    // exit, a diagnostic line) must keep the transport running, as a real
    // viewer's event loop does, or the tail of a long message stays queued.
    void run_for(int ms) {
        uint32_t end = set_timeout(static_cast<uint32_t>(ms > 0 ? ms : 0));
        do {
            tcp_tick(nullptr);
            if (!chk_timeout(end))
                tcp_idle(end);
        } while (!chk_timeout(end));
    }

    bool send_ctrl(const std::string &bytes) { return write_all(ctrl, bytes); }
    bool send_data(const std::string &bytes) { return write_all(data, bytes); }

    // One answer from the data connection.
    bool read_answer(Answer *a) {
        unsigned char h[12];
        if (!read_exact(data, h, sizeof h) || !parse_head(h, a))
            return false;
        a->payload.assign(static_cast<size_t>(a->len), '\0');
        return read_exact(data, a->payload.data(), a->payload.size());
    }

    // True when the data connection has ended (FIN or reset) within ms.
    bool data_ended(int ms) {
        TcpouPollItem it{data, 1, 0};
        if (tcpou_poll(&it, 1, ms) <= 0)
            return false;
        char c;
        return tcpou_read(data, &c, 1) <= 0;
    }

    void close_data() {
        if (data)
            tcpou_close(data);
        data = nullptr;
    }

    void finish() {
        close_data();
        if (ctrl)
            tcpou_close(ctrl);
        ctrl = nullptr;
        tcp_shutdown();
    }
};

// The viewer behind the relay: its end of the stream the camera's
// relaySocket is joined to.
struct RelayViewer {
    int fd = -1;

    bool send_raw(const std::string &bytes) const {
        return ZEP_tcp_send(fd, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    bool send_frame(const std::string &payload) const { return send_raw(relay_frame(payload)); }

    bool read_answer(Answer *a, int sec = 20) const {
        unsigned char h[12];
        int got = 0;
        if (ZEP_tcp_recv_timeout(fd, h, 12, sec, 0, &got) != 12 || !parse_head(h, a))
            return false;
        a->payload.assign(static_cast<size_t>(a->len), '\0');
        if (a->len == 0)
            return true;
        return ZEP_tcp_recv_timeout(fd, a->payload.data(), a->len, sec, 0, &got) == a->len;
    }
};

} // namespace old_viewer
