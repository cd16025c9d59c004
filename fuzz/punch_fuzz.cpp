// The punching exchange fed datagrams and pauses on a scripted clock.
//
// Input: the request first (relayid, reqip and reqport as length-prefixed
// runs, then a byte: punchingtime in tens of milliseconds (times 10 ms),
// bit 0 of the next one relaytype); then events, each a kind byte, a time
// step in milliseconds (two bytes) and, for datagrams, a length-prefixed
// datagram. Kind (low two bits): 0 the viewer (reqip:reqport as the exchange
// knows it now), 1 the cloud server, 2 a third host, 3 the pause ending (or
// a failed read, bit 2). The exchange is driven as its socket driver drives
// it: ticks until the window opens, datagrams only within it.
#include "byte_reader.h"
#include "quiet_agent.h"

#include "common/clock.h"
#include "common/diag.h"
#include "common/globals.h"
#include "proto/param.h"
#include "rendezvous/punch.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace {

template <size_t N> void put(char (&dst)[N], const std::string &s) {
    size_t n = s.size() < N - 1 ? s.size() : N - 1;
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

template <size_t N> void check_text(const char (&t)[N]) {
    if (strnlen(t, N) == N)
        __builtin_trap();
}

void check(const PunchExchange &x, int64_t next, int64_t now) {
    if (x.nout < 0 || x.nout > PUNCH_OUT_CAP)
        __builtin_trap();
    if (x.over != (next == KIV_NO_DEADLINE))
        __builtin_trap();
    if (!x.over && next < now)
        __builtin_trap();
    if (x.over && x.listening)
        __builtin_trap();
    check_text(x.req->reqip), check_text(x.req->reqport), check_text(x.req->samelan);
    // Nothing is queued towards an address that is no IPv4 destination.
    if (!x.target_ok && x.nout != 0)
        __builtin_trap();
}

// Whether datagram d names relayid as the viewer's CODE_PUNCH_V2 does.
bool speaks_as_viewer(const std::string &d, const char *relayid) {
    static std::unique_ptr<ParamTable> t(new ParamTable);
    std::string text = d;
    text.push_back('\0');
    param_decode(text.data(), static_cast<int>(d.size()));
    t->ix = 0;
    parse_xml(text.data(), static_cast<int>(d.size()), t.get());
    char id[256];
    return get_value(t.get(), "relayid.value", id, sizeof id) == 0 &&
           strncmp(id, relayid, 256) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<ParamTable> table(new ParamTable);
    static bool once = [] {
        kivfuzz::quiet_agent();
        return true;
    }();
    (void)once;
    if (size > 1 << 16)
        return 0;
    kivfuzz::ByteReader in{data, size};
    PunchRequest req{};
    put(req.relayid, in.run(300));
    put(req.reqip, in.run(32));
    put(req.reqport, in.run(8));
    put(req.samelan, "0");
    req.punchingtime = in.u8() * 10;
    req.relaytype = in.u8() & 1;
    req.server.sin_family = AF_INET;
    req.server.sin_port = htons(8765);
    req.server.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in third{};
    third.sin_family = AF_INET;
    third.sin_port = htons(40000);
    third.sin_addr.s_addr = htonl(0x7f000009);

    int64_t now = 5000000;
    PunchExchange x;
    int64_t next = punch_begin(&x, &req, table.get(), now);
    check(x, next, now);
    std::unique_ptr<char[]> buf(new char[8192 + 1]);
    for (int events = 0; !x.over && events < 256; ++events) {
        x.nout = 0; // the driver sends what was queued
        if (in.empty()) {
            // The input ran out: time alone ends the window.
            now = next;
            next = punch_tick(&x, now);
            check(x, next, now);
            continue;
        }
        const uint8_t kind = in.u8();
        now += static_cast<int64_t>(in.u16()) * 1000;
        if ((kind & 3) == 3 || !x.listening) {
            if (!x.listening && now < next)
                now = next; // the driver sleeps the pause out
            next = (kind & 4) && x.listening ? punch_input(&x, buf.get(), -1, nullptr, now)
                                             : punch_tick(&x, now);
            check(x, next, now);
            continue;
        }
        std::string d = in.run(8192);
        sockaddr_in from = kind == 1 ? req.server : third;
        if ((kind & 3) == 0) {
            if (x.target_ok)
                from = x.target;
            else
                from.sin_port = htons(static_cast<uint16_t>(atoi(req.reqport)));
        }
        memcpy(buf.get(), d.data(), d.size());
        const int skipped = req.skipped;
        // A third host's address becomes the viewer's once it spoke as the
        // viewer.
        const bool viewer_now = x.target_ok && from.sin_addr.s_addr == x.target.sin_addr.s_addr &&
                                from.sin_port == x.target.sin_port;
        next = punch_input(&x, buf.get(), static_cast<int>(d.size()), &from, now);
        check(x, next, now);
        // A third host may be skipped, but never ends the attempt unless it
        // speaks as the viewer (our relayid).
        if ((kind & 3) == 2 && !viewer_now && x.over && x.result == PUNCH_ABANDONED &&
            !speaks_as_viewer(d, req.relayid))
            __builtin_trap();
        if (req.skipped < skipped)
            __builtin_trap();
    }
    if (!x.over)
        return 0;
    if (x.result == PUNCH_PUNCHED && !(x.gotProbe && x.gotReq && x.gotAck))
        __builtin_trap();
    if (x.result == PUNCH_NO_RELAY && req.relaytype != 0)
        __builtin_trap();
    if (x.result == PUNCH_RELAY && req.relaytype == 0)
        __builtin_trap();
    return 0;
}
