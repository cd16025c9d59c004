// Datagrams on the registration socket through the rendezvous stage's
// input handler and its bookkeeping, on a scripted clock.
//
// Input: a script of events, each a kind byte, a time step in milliseconds
// (two bytes, little-endian) and, for datagrams, a length (two bytes) and
// the datagram. Kind (low two bits): 0 the cloud server, 1 a LAN host,
// 2 the server's address from another port, 3 a bookkeeping step only.
// Everything goes to loopback addresses: a CODE_ANN collision answer and
// the keep-alives reach nobody.
#include "byte_reader.h"

#include "common/diag.h"
#include "common/globals.h"
#include "proto/message_codes.h"
#include "proto/param.h"
#include "rendezvous/punch.h"
#include "rendezvous/stage2.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

long long g_now_ms = 0;

void fake_now(timeval *tv) {
    tv->tv_sec = static_cast<time_t>(g_now_ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>(g_now_ms % 1000 * 1000);
}
void fake_sleep(int) {}
int fake_wait(int, int) {
    return 0;
}

template <size_t N> void check_text(const char (&t)[N]) {
    if (strnlen(t, N) == N)
        __builtin_trap();
}

bool unicast_endpoint(const char *ip, const char *port) {
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1)
        return false;
    uint32_t h = ntohl(a.s_addr);
    long p = strtol(port, nullptr, 10);
    return (h >> 24) != 0 && (h >> 28) < 0xE && p >= 1 && p <= 65535;
}

struct Setup {
    int sock = -1;
    std::unique_ptr<ParamTable> table{new ParamTable};
    Setup() {
        kiv_diag_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        kiv_globals_reset();
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            __builtin_trap();
        socklen_t len = sizeof reg_local;
        getsockname(sock, reinterpret_cast<sockaddr *>(&reg_local), &len);
        reg_sock = sock;
        snprintf(kaip, sizeof kaip, "127.0.0.1");
        rendezvous_clock = {fake_now, fake_sleep, fake_wait};
    }
    // Collision answers and keep-alives pile up on nobody's socket; the
    // camera's own never reads them here.
    void drain() {
        char b[64];
        while (recv(sock, b, sizeof b, MSG_DONTWAIT) >= 0) {
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size > 1 << 16)
        return 0;
    kivfuzz::ByteReader in{data, size};
    g_now_ms = 1000000;
    reg_deadline = LONG_MAX; // the deadline ending the process is the registration's business
    relayMode = 0;
    JPEG_delay = 0;
    Stage2 st;
    stage2_begin(&st, setup.sock, setup.table.get(), g_now_ms);
    const sockaddr_in server = st.server;
    std::unique_ptr<char[]> buf(new char[8192 + 1]);
    for (int events = 0; !in.empty() && events < 64; ++events) {
        const uint8_t kind = in.u8() & 3;
        g_now_ms += in.u16();
        if (kind == 3) {
            long long next = stage2_tick(&st, g_now_ms);
            if (next <= g_now_ms || next > g_now_ms + STAGE2_SILENCE_MS)
                __builtin_trap();
            continue;
        }
        std::string d = in.run(8192);
        sockaddr_in from = server;
        if (kind == 1)
            from.sin_addr.s_addr = htonl(0x7f000002);
        if (kind == 2)
            from.sin_port = htons(KIV_CLOUD_UDP_PORT + 1);
        memcpy(buf.get(), d.data(), d.size());
        const long long heard = st.last_heard_ms;
        int r = stage2_input(&st, buf.get(), static_cast<int>(d.size()), &from, g_now_ms);
        // Only the server's own voice holds back the keep-alives.
        if (kind != 0 && st.last_heard_ms != heard)
            __builtin_trap();
        if (kind == 0 && st.last_heard_ms != g_now_ms)
            __builtin_trap();
        if (r != 0 && r != 1)
            __builtin_trap();
        if (r == 0)
            continue;
        // A request is taken from the server alone, its texts terminated,
        // its settings within their bounds and its next addresses usable.
        const ViewerRequest &q = st.req;
        if (kind != 0 || (q.code != CODE_TRG && q.code != CODE_TRG_V2))
            __builtin_trap();
        check_text(q.devip), check_text(q.devport), check_text(q.reqip), check_text(q.reqport);
        check_text(q.connip), check_text(q.connport), check_text(q.samelan);
        check_text(q.relayip), check_text(q.relaydevport), check_text(q.relayreqport);
        check_text(q.relayid), check_text(q.reqfwver), check_text(st.netType);
        if (q.delay < 0 || q.delay > STAGE2_MAX_DELAY_MS || JPEG_delay != q.delay)
            __builtin_trap();
        if (st.punchingtime < 1 || st.punchingtime > STAGE2_MAX_PUNCHING_MS)
            __builtin_trap();
        if (relayMode != (q.natweight >= STAGE2_RELAY_NATWEIGHT ? 1 : 0))
            __builtin_trap();
        if (relayMode && !unicast_endpoint(q.relayip, q.relaydevport))
            __builtin_trap();
        const bool lan = strcmp(q.samelan, "1") == 0;
        if (q.code == CODE_TRG &&
            !unicast_endpoint(lan ? q.connip : q.reqip, lan ? q.connport : q.reqport))
            __builtin_trap();
        if (q.code == CODE_TRG_V2 && !relayMode && !unicast_endpoint(q.reqip, q.reqport))
            __builtin_trap();
        break; // the stage hands the request over and this pass ends
    }
    setup.drain();
    return 0;
}
