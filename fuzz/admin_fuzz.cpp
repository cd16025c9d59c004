// An admin request as the relay delivers it (a frame header, then the
// payload), handed to a plugin whose answer and lengths the fuzzer picks,
// and the answer relayed back.
//
// Input: byte 0: bit 0 enciphered answers, bit 1 the plugin fails; bytes
// 1-4 the length the plugin reports (little-endian, any int); then the
// plugin's answer bytes (length-prefixed, written within the room it is
// given); the rest is what the relay sends.
#include "byte_reader.h"
#include "quiet_agent.h"

#include "common/diag.h"
#include "common/globals.h"
#include "crypto/payload_cipher.h"
#include "proto/p2p_conn.h"
#include "proto/plugin_abi.h"
#include "session/admin_protocol.h"
#include "session/session_io.h"
#include "tunnel/stream_tunnel.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Plugin {
    bool fail = false;
    int reported = 0;
    std::string answer, request;
    int calls = 0;
} g_plugin;

int get_admin(PluginArg *arg) {
    ++g_plugin.calls;
    if (arg->inLen < 0 || arg->inLen > KIV_ADMIN_REQ_MAX)
        __builtin_trap();
    g_plugin.request.assign(static_cast<const char *>(arg->in), static_cast<size_t>(arg->inLen));
    if (g_plugin.fail)
        return -1;
    size_t n = std::min(g_plugin.answer.size(), static_cast<size_t>(KIV_ADMIN_ANS_MAX));
    memcpy(arg->out, g_plugin.answer.data(), n);
    arg->outLen = g_plugin.reported;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        kivfuzz::quiet_agent();
        kivTunnelTiming.headerWaitMs = 50;
        plugin_funcs.getAdmin = get_admin;
        return true;
    }();
    (void)once;
    if (size < 5 || size > 20000)
        return 0;
    kivfuzz::ByteReader in{data, size};
    const uint8_t flags = in.u8();
    enc = flags & 1;
    relayMode = 1;
    g_plugin.fail = flags & 2;
    uint32_t rep = in.u16();
    rep |= static_cast<uint32_t>(in.u16()) << 16;
    g_plugin.reported = static_cast<int>(rep);
    g_plugin.answer = in.run(KIV_ADMIN_ANS_MAX);
    g_plugin.request.clear();
    g_plugin.calls = 0;
    const std::string stream = in.rest();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        __builtin_trap();
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (!stream.empty() && send(sv[0], stream.data(), stream.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(stream.size()))
        __builtin_trap();
    shutdown(sv[0], SHUT_WR);
    P2pConn session;
    p2p_conn_init(&session);
    session.relaySocket = sv[1];
    kiv_session::relay_broken = false;
    int r = do_admin_protocol(nullptr, &session);
    shutdown(sv[1], SHUT_WR);
    std::string back;
    char b[8192];
    for (ssize_t n; (n = recv(sv[0], b, sizeof b, 0)) > 0;)
        back.append(b, static_cast<size_t>(n));
    close(sv[0]);
    close(sv[1]);

    if (r != 0 && r != -1 && r != -2)
        __builtin_trap();
    // The plugin sees only requests of the size it takes, with their markers.
    if (g_plugin.calls) {
        const std::string &q = g_plugin.request;
        if (q.size() < 10 || q[6] != 0 || static_cast<unsigned char>(q[8]) != 0xFF ||
            static_cast<unsigned char>(q[7]) + static_cast<unsigned char>(q[9]) != 255)
            __builtin_trap();
    }
    if (r != 0) {
        if (!back.empty())
            __builtin_trap(); // nothing half-sent
        return 0;
    }
    // Answered: exactly the plugin's answer, of a length it may give.
    const int len = g_plugin.reported;
    if (g_plugin.fail || len < 1 || len > KIV_ADMIN_ANS_MAX || back.size() < 12)
        __builtin_trap();
    std::string payload = back.substr(12);
    std::string want(static_cast<size_t>(len), '\0');
    memcpy(want.data(), g_plugin.answer.data(), std::min(want.size(), g_plugin.answer.size()));
    if (enc) {
        char *plain = nullptr;
        int n = kiv_decrypt(&plain, 0, payload.data(), static_cast<int>(payload.size()));
        if (n < 0)
            __builtin_trap();
        payload.assign(plain, static_cast<size_t>(n));
        free(plain);
    }
    if (payload != want)
        __builtin_trap();
    return 0;
}
