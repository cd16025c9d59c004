// An older viewer's control connection: its bytes cut into reads at
// fuzzer-chosen points, gathered and handed out as whole messages, plain
// and enciphered, then read as the command loop reads each message.
//
// Input: byte 0: bit 0 enciphered, bit 1 the stream is built here from
// payloads (each sealed into a cipher frame when enciphered, so that whole
// frames are reached); byte 1: how many read sizes follow (two bytes each,
// used in turn; 0 taken as 1); then the stream, or length-prefixed
// payloads.
//
// Cutting the stream differently must not change what is handed out: the
// messages are compared with those of reads as large as the buffer takes.
#include "byte_reader.h"
#include "quiet_agent.h"

#include "common/diag.h"
#include "common/globals.h"
#include "crypto/payload_cipher.h"
#include "proto/p2p_conn.h"
#include "session/command_loop.h"
#include "session/ctrl_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::string text; // every message handed out, in order
    int error = 0;    // the first refusal, or 0
    int held = 0;     // bytes held at the end
};

Outcome gather(const std::string &stream, const std::vector<int> &reads, bool enciphered) {
    static kiv_session::CtrlStream s;
    static char buf[KIV_CTRL_MSG_CAP];
    s.clear();
    Outcome o;
    size_t off = 0, r = 0;
    for (;;) {
        if (s.n > 0) {
            int len = s.take(buf, sizeof buf, enciphered);
            if (len < 0) {
                o.error = len;
                return o;
            }
            if (len >= static_cast<int>(sizeof buf) || buf[len] != '\0')
                __builtin_trap();
            if (len > 0) {
                o.text.append(buf, static_cast<size_t>(len));
                continue;
            }
        }
        if (off == stream.size())
            break;
        // What is held while the rest of a message is awaited always
        // leaves room for the next read.
        if (s.room() <= 0)
            __builtin_trap();
        size_t want =
            reads.empty() ? stream.size() : static_cast<size_t>(reads[r++ % reads.size()]);
        want = std::min({want, stream.size() - off, static_cast<size_t>(s.room())});
        memcpy(s.tail(), stream.data() + off, want);
        s.added(static_cast<int>(want));
        off += want;
    }
    o.held = s.n;
    return o;
}

// Each message as the command loop reads it: the first of a read parsed,
// the second kept for the next call.
void read_commands(const std::string &text) {
    static P2pConn session;
    p2p_conn_init(&session);
    std::string first = text.substr(0, KIV_CTRL_MSG_CAP - 1);
    memcpy(session.moreXML, first.data(), first.size());
    session.moreXML[first.size()] = '\0';
    session.moreXMLPending = 1;
    for (int i = 0; i < 8 && session.moreXMLPending; ++i) {
        char url[KIV_CTRL_URL_CAP], auth[KIV_CTRL_AUTH_CAP];
        memset(url, 0, sizeof url);
        memset(auth, 0, sizeof auth);
        poll_ctrl(&session, nullptr, url, sizeof url, auth, sizeof auth, 0);
        if (strnlen(url, sizeof url) == sizeof url || strnlen(auth, sizeof auth) == sizeof auth)
            __builtin_trap();
        if (session.moreXMLPending &&
            strnlen(session.moreXML, sizeof session.moreXML) == sizeof session.moreXML)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        kivfuzz::quiet_agent();
        return true;
    }();
    (void)once;
    if (size < 2 || size > 40000)
        return 0;
    kivfuzz::ByteReader in{data, size};
    const uint8_t mode = in.u8();
    const bool enciphered = mode & 1;
    std::vector<int> reads(in.u8() % 33);
    for (int &r : reads)
        r = in.u16() % 9000 + 1;
    std::string stream;
    if (mode & 2) {
        while (!in.empty() && stream.size() < 30000) {
            std::string payload = in.run(9000);
            if (!enciphered) {
                stream += payload;
                continue;
            }
            char *frame = nullptr;
            int f = kiv_encrypt(&frame, 0, payload.data(), static_cast<int>(payload.size()));
            if (f < 0)
                __builtin_trap();
            stream.append(frame, static_cast<size_t>(f));
            free(frame);
        }
    } else {
        stream = in.rest();
    }

    const Outcome cut = gather(stream, reads, enciphered);
    const Outcome whole = gather(stream, {}, enciphered);
    if (cut.text != whole.text || cut.error != whole.error ||
        (cut.error == 0 && cut.held != whole.held))
        __builtin_trap();
    if (!cut.text.empty())
        read_commands(cut.text);

    // The relay path: a frame's payload decoded at once.
    static char out[KIV_CTRL_MSG_CAP];
    std::string payload = stream.substr(0, KIV_CTRL_MSG_CAP - 1);
    int n = ctrl_decode_messages(payload.data(), static_cast<int>(payload.size()), out, sizeof out);
    if (n < 0 || n >= static_cast<int>(sizeof out) || out[n] != '\0')
        __builtin_trap();
    return 0;
}
