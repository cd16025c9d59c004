// kivrelay's handshake line: bytes of a new connection, cut into reads at
// fuzzer-chosen points, gathered into the camera's encoded line or the
// viewer's plain one and parsed. And the agent's own handshake line for a
// fuzzer-chosen ID and relay identifier, encoded with every shift: the
// relay must read back what the agent wrote.
//
// Input: byte 0: how many read sizes follow (one byte each, 0 taken as 1);
// then two length-prefixed runs, the ID and the relay identifier for the
// agent's line; the rest is a connection's first bytes.
#include "byte_reader.h"

#include "proto/param.h"
#include "relay/relay.h"
#include "session/relay_connection.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Fed {
    kivlab::LineStatus status = kivlab::LineStatus::More;
    kivlab::HandshakeLine line;
    std::string after; // bytes past the line, for the peer
};

Fed feed(const std::string &bytes, const std::vector<size_t> &reads) {
    Fed f;
    size_t off = 0, r = 0;
    while (off < bytes.size() && f.status == kivlab::LineStatus::More) {
        size_t n = reads.empty() ? bytes.size() - off : reads[r++ % reads.size()];
        n = std::min(n, bytes.size() - off);
        size_t used = 0;
        f.status = kivlab::feed_handshake(&f.line, bytes.data() + off, n, &used);
        if (used > n)
            __builtin_trap();
        if (f.status == kivlab::LineStatus::Done)
            f.after = bytes.substr(off + used);
        off += n;
    }
    return f;
}

bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    kivfuzz::ByteReader in{data, size};
    std::vector<size_t> reads(in.u8() % 17);
    for (size_t &r : reads)
        r = in.u8() + 1u;
    const std::string id = in.run(64), relayid = in.run(1100);
    const std::string bytes = in.rest();

    const Fed cut = feed(bytes, reads), whole = feed(bytes, {});
    if (cut.status != whole.status || cut.line.text != whole.line.text ||
        cut.line.side != whole.line.side || cut.after != whole.after)
        __builtin_trap();
    const size_t limit = cut.line.side == kivlab::HandshakeLine::Camera ? kivlab::kCameraLineMax
                                                                        : kivlab::kViewerLineMax;
    if (cut.line.text.size() > limit)
        __builtin_trap();
    if (cut.status == kivlab::LineStatus::Done) {
        std::string a, b;
        if (cut.line.side == kivlab::HandshakeLine::Camera &&
            kivlab::parse_camera_line(cut.line.text, &a, &b) == 0) {
            // Both parts printable and non-empty, the ID without '&'.
            if (a.empty() || b.empty() || a.find('&') != std::string::npos || !printable(a) ||
                !printable(b) || "<d&" + a + "&" + b + "\r\n\r\n" != cut.line.text)
                __builtin_trap();
        }
        if (cut.line.side == kivlab::HandshakeLine::Viewer &&
            kivlab::parse_viewer_line(cut.line.text, &b) == 0) {
            if (b.empty() || b.find(' ') != std::string::npos || !printable(b))
                __builtin_trap();
        }
    }

    // The agent's line, as the relay reads it.
    char line[KIV_RELAY_LINE_CAP];
    const std::string cid = id.substr(0, strnlen(id.c_str(), id.size()));
    const std::string crid = relayid.substr(0, strnlen(relayid.c_str(), relayid.size()));
    const int len = relay_handshake_line(cid.c_str(), crid.c_str(), line, sizeof line);
    const bool fits = 3 + cid.size() + 1 + crid.size() + 4 < sizeof line;
    const bool sound = !cid.empty() && !crid.empty() && cid.find('&') == std::string::npos &&
                       printable(cid) && printable(crid);
    for (int shift = 0; shift < 8; ++shift) {
        std::string enc(line, static_cast<size_t>(len));
        rEncodeBytes(enc.data(), len, shift);
        const Fed f = feed(enc, reads);
        std::string a, b;
        const bool ok = f.status == kivlab::LineStatus::Done &&
                        f.line.side == kivlab::HandshakeLine::Camera &&
                        kivlab::parse_camera_line(f.line.text, &a, &b) == 0;
        if (fits && sound && (!ok || a != cid || b != crid || !f.after.empty()))
            __builtin_trap();
    }
    return 0;
}
