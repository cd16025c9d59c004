#include "session/admin_protocol.h"

#include "common/diag.h"
#include "common/globals.h"
#include "common/tcp_util.h"
#include "crypto/payload_cipher.h"
#include "session/relay_frame.h"
#include "session/session_io.h"
#include "tunnel/frame_header.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Bytes 6 to 9: 0, v, 0xFF, 255 - v.
bool markers_ok(const unsigned char *req, int n) {
    return n >= 10 && req[6] == 0 && req[8] == 0xFF && req[7] + req[9] == 255;
}

// The plugin's answer copied to buf; its length, or 0 or below when there
// is none.
int ask_plugin(unsigned char *buf, int n) {
    PluginArg *arg = kiv_session::plugin_alloc_arg(KIV_ADMIN_REQ_MAX, KIV_ADMIN_ANS_MAX);
    if (!arg) {
        kiv_diag("<%d>can not allocate arg space: %s\n", 1643, strerror(errno ? errno : ENOMEM));
        return -1;
    }
    std::unique_ptr<PluginArg, decltype(&free)> hold(arg, &free);
    arg->inLen = n;
    memcpy(arg->in, buf, static_cast<size_t>(n));
    PluginEntry getAdmin = kiv_session::plugin_entry_getAdmin();
    if (!getAdmin) {
        kiv_diag("<%d>the plugin has no getAdmin; admin request not answered\n", __LINE__);
        return -1;
    }
    int r = getAdmin(arg);
    if (r < 0) {
        kiv_diag("<%d>plugin getAdmin failed (%d) for a request of %d bytes\n", __LINE__, r, n);
        return r;
    }
    if (arg->outLen <= 0) {
        kiv_diag("<%d>plugin getAdmin answered %d bytes; nothing to send\n", __LINE__, arg->outLen);
        return -1;
    }
    if (arg->outLen > KIV_ADMIN_ANS_MAX) {
        kiv_diag("<%d>plugin answer of %d bytes is longer than %d, refused\n", __LINE__,
                 arg->outLen, KIV_ADMIN_ANS_MAX);
        return -1;
    }
    memcpy(buf, arg->out, static_cast<size_t>(arg->outLen));
    return arg->outLen;
}

} // namespace

extern "C" int do_admin_protocol(TcpouSocket *data, P2pConn *session) {
    unsigned char buf[KIV_ADMIN_BUF_CAP];
    int n;
    if (!relayMode) {
        n = tcpou_read(data, buf, sizeof buf);
    } else {
        static const kiv_session::RelayFrameSite kSite = {
            "do_admin_protocol",       "relay admin request", "is longer than", 1224, 1229, 1238,
            &kiv_session::relay_broken};
        n = kiv_session::relay_frame_read(session, buf, KIV_ADMIN_BUF_CAP, kSite);
        if (n < 0)
            return -1;
    }
    if (n <= 0) {
        kiv_diag("<%d>data socket read fail : %d\n", 1302, n);
        return -2;
    }
    if (n > KIV_ADMIN_REQ_MAX) {
        kiv_diag("<%d>admin request of %d bytes is longer than %d, refused\n", __LINE__, n,
                 KIV_ADMIN_REQ_MAX);
        return -1;
    }
    if (!markers_ok(buf, n)) {
        kiv_diag("<%d>Invlid amdin protocol format\n", 1297);
        return -1;
    }

    int len = ask_plugin(buf, n);
    if (len <= 0) {
        kiv_diag("<%d>sendAdminCmd failed!!...\n", 1251);
        return -1;
    }

    const char *payload = reinterpret_cast<const char *>(buf);
    char *frame = nullptr;
    if (enc) {
        int r = kiv_encrypt(&frame, 0, payload, len);
        if (r <= 0) {
            kiv_diag("<%s:%d>\n\n\nIn do_admin_protocol(), kiv_encrypt() failed! (errno = %d)\n",
                     "do_admin_protocol", 1257, r);
            return -1;
        }
        payload = frame;
        len = r;
    }
    std::unique_ptr<char, decltype(&free)> hold(frame, &free);

    FRAME_HEADER head;
    frame_header_init(&head, len);
    const int hlen = static_cast<int>(sizeof head.bytes);
    if (!relayMode) {
        if (tcpou_write(data, head.bytes, hlen) != hlen) {
            kiv_diag("<%d>send admin command failed.. (tcpou_write failed)\n", 1268);
            return -1;
        }
        if (tcpou_write(data, payload, len) != len) {
            kiv_diag("<%d>send admin command failed.. (tcpou_write failed)\n", 1273);
            return -1;
        }
        return 0;
    }
    if (ZEP_tcp_send(session->relaySocket, head.bytes, hlen) != hlen) {
        kiv_diag("<%d>failed to send FRAME_HEADER. exit do_admin_protocol\n", 1282);
        kiv_session::relay_broken = true;
        return -1;
    }
    if (ZEP_tcp_send(session->relaySocket, payload, len) != len) {
        kiv_diag("<%d>failed to send admin data back. exit do_admin_protocol\n", 1288);
        kiv_session::relay_broken = true;
        return -1;
    }
    return 0;
}
