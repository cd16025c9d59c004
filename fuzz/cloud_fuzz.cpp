// kivcloud's input: viewers' lines, cameras' datagrams and the requests
// queued per camera, on a scripted clock; and the server's lines as a
// viewer reads them.
//
// Input: events, each a kind byte and a time step in milliseconds (two
// bytes), then what the kind needs:
//   0 a viewer line (length-prefixed) from viewer (next byte % 4), and how
//     long its camera has been silent (two bytes, times 100 ms);
//   1, 2, 3 a camera (next byte picks one of those asked for so far)
//     registered, sent a keep-alive, or showed up from a new endpoint;
//   4 the bookkeeping step;
//   5 a camera datagram (length-prefixed), read as the server reads it;
//   6 a server line (length-prefixed), read as a viewer reads it.
// The queue must keep one request in flight per camera, and every line
// formatted from what was read must read back as the same.
#include "byte_reader.h"

#include "cloud/scripted_cloud.h"
#include "cloud/trigger_queue.h"
#include "cloud/viewer_protocol.h"
#include "proto/param.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kivlab::QueueAction;

bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void viewer_line(const std::string &line) {
    std::string nonce;
    if (kivlab::parse_probe(line, &nonce)) {
        std::string again;
        if (!kivlab::parse_probe(kivlab::format_probe(nonce), &again) || again != nonce)
            __builtin_trap();
    }
    kivlab::CloudGo go;
    if (kivlab::parse_go(line, &go)) {
        kivlab::CloudGo g2;
        // A text with a control byte in it is read, but never written.
        const bool words = kivlab::is_word(go.relayid, 255) && kivlab::is_word(go.camera, 64) &&
                           kivlab::is_word(go.camlan, 64) && kivlab::is_word(go.relay, 64) &&
                           kivlab::is_word(go.you, 64);
        if (!words) {
            if (kivlab::parse_go(kivlab::format_go(go), &g2))
                __builtin_trap();
        } else if (!kivlab::parse_go(kivlab::format_go(go), &g2) || g2.gen != go.gen ||
                   g2.relayid != go.relayid || g2.camera != go.camera || g2.camlan != go.camlan ||
                   g2.samelan != go.samelan || g2.relay != go.relay ||
                   g2.natweight != go.natweight || g2.relaytype != go.relaytype ||
                   g2.punchingtime != go.punchingtime || g2.you != go.you)
            __builtin_trap();
        (void)kivlab::go_endpoint(go.camera);
    }
    int ahead = 0;
    if (kivlab::parse_wait(line, &ahead) && ahead < 0)
        __builtin_trap();
    kivlab::CloudPeer peer;
    (void)kivlab::parse_peer(line, &peer);
    (void)kivlab::line_verb(line);
    (void)kivlab::is_cloud_line(line);
}

// The camera's values the server reads, and the line it passes them on in.
void camera_datagram(const std::string &raw, const sockaddr_in &from) {
    kivlab::Datagram d;
    d.raw = raw;
    d.text = raw;
    if (!d.text.empty())
        param_decode(d.text.data(), static_cast<int>(d.text.size()));
    d.from = from;
    for (const char *key : {"code.value", "id.value", "lanip.value", "lanport.value",
                            "relayid.value", "connip.value", "connport.value", "samelan.value"}) {
        auto v = d.value(key);
        if (v && v->size() >= PARAM_TEXT_CAP)
            __builtin_trap();
    }
    // What a viewer reads of a CODE_TRG_ACK passed on: the camera's values,
    // none of them able to stand in for another.
    kivlab::CloudPeer p{d.value("relayid.value").value_or(""), d.value("connip.value").value_or(""),
                        d.value("connport.value").value_or(""),
                        d.value("samelan.value").value_or("")};
    kivlab::CloudPeer back;
    if (!kivlab::parse_peer(kivlab::format_peer(p), &back))
        __builtin_trap();
    auto agrees = [](const std::string &sent, const std::string &read) {
        return read == sent || (read.empty() && !kivlab::is_word(sent, 1 << 20));
    };
    if (!agrees(p.relayid, back.relayid) || !agrees(p.connip, back.connip) ||
        !agrees(p.connport, back.connport) || !agrees(p.samelan, back.samelan))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 15)
        return 0;
    kivfuzz::ByteReader in{data, size};
    kivlab::QueueLimits limits;
    limits.per_camera = 4;
    kivlab::TriggerQueue q(limits);
    std::map<std::string, sockaddr_in> flying; // the model: camera -> viewer in flight
    std::vector<std::string> cameras;
    long long now = 1000000;

    auto check = [&](const std::vector<QueueAction> &acts) {
        for (const QueueAction &a : acts) {
            const bool in_flight = flying.count(a.camera) != 0;
            switch (a.kind) {
            case QueueAction::SEND:
                if (in_flight) // a second trigger before the first one's end
                    __builtin_trap();
                flying[a.camera] = a.viewer.from;
                break;
            case QueueAction::RESEND:
            case QueueAction::REPEAT:
                if (!in_flight || !same_endpoint(flying[a.camera], a.viewer.from))
                    __builtin_trap();
                break;
            case QueueAction::LOST:
                if (!in_flight)
                    __builtin_trap();
                flying.erase(a.camera);
                break;
            case QueueAction::WAIT:
                if (a.ahead < 0 || a.ahead >= q.waiting(a.camera))
                    __builtin_trap();
                break;
            case QueueAction::FULL:
                if (q.waiting(a.camera) != limits.per_camera)
                    __builtin_trap();
                break;
            case QueueAction::GONE:
                break;
            }
            if (q.waiting(a.camera) > limits.per_camera)
                __builtin_trap();
        }
    };

    for (int events = 0; !in.empty() && events < 200; ++events) {
        const uint8_t kind = in.u8() % 8;
        now += in.u16();
        const long long due = q.next_deadline();
        switch (kind) {
        case 0: {
            std::string line = in.run(400);
            kivlab::QueuedViewer v;
            v.from.sin_family = AF_INET;
            v.from.sin_addr.s_addr = htonl(0x0a000001);
            v.from.sin_port = htons(static_cast<uint16_t>(50000 + in.u8() % 4));
            long long quiet = static_cast<long long>(in.u16()) * 100;
            std::string why;
            if (!kivlab::parse_want(line, &v.want, &why)) {
                if (why.empty())
                    __builtin_trap();
                break;
            }
            kivlab::ViewerWant again;
            if (!kivlab::parse_want(kivlab::format_want(v.want), &again, &why) ||
                again.camera != v.want.camera || again.version != v.want.version ||
                !same_endpoint(again.lan, v.want.lan) || again.nonce != v.want.nonce)
                __builtin_trap();
            if (std::find(cameras.begin(), cameras.end(), v.want.camera) == cameras.end())
                cameras.push_back(v.want.camera);
            check(q.want(v, quiet, now));
            break;
        }
        case 1:
        case 2:
        case 3: {
            uint8_t pick = in.u8();
            if (cameras.empty())
                break;
            const std::string &c = cameras[pick % cameras.size()];
            if (kind == 1) {
                flying.erase(c); // the registration ends the pass that took the trigger
                check(q.heard(c, true, now));
            } else if (kind == 2) {
                // A keep-alive well after the trigger: as a registration
                // from where it went (case 6).
                std::vector<QueueAction> acts = q.heard(c, false, now);
                for (const QueueAction &a : acts)
                    if (a.kind == QueueAction::SEND)
                        flying.erase(c);
                check(acts);
            } else {
                std::vector<QueueAction> acts = q.moved(c, now);
                check(acts);
                flying.erase(c); // whatever was in flight is lost and reported
                for (const QueueAction &a : acts)
                    if (a.kind == QueueAction::SEND)
                        flying[a.camera] = a.viewer.from;
            }
            break;
        }
        case 4: {
            std::vector<QueueAction> acts = q.tick(now);
            // Nothing is due before the deadline the queue named.
            if (due < 0 || now < due)
                for (const QueueAction &a : acts)
                    if (a.kind == QueueAction::LOST || a.kind == QueueAction::GONE)
                        __builtin_trap();
            check(acts);
            break;
        }
        case 5: {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x0a000002);
            from.sin_port = htons(8765);
            camera_datagram(in.run(8192), from);
            break;
        }
        case 6: {
            // A registration from where the trigger in flight went: the
            // same trigger again, or, its viewer having asked anew, that
            // viewer's new request in its place.
            uint8_t pick = in.u8();
            if (cameras.empty())
                break;
            const std::string &c = cameras[pick % cameras.size()];
            std::vector<QueueAction> acts = q.registered_again(c, now);
            for (const QueueAction &a : acts)
                if (a.kind == QueueAction::SEND)
                    flying.erase(c);
            check(acts);
            break;
        }
        default:
            viewer_line(in.run(600));
            break;
        }
        for (const std::string &c : cameras) {
            if (q.waiting(c) < 0 || q.waiting(c) > limits.per_camera)
                __builtin_trap();
            if (flying.count(c) && !q.unsure(c))
                __builtin_trap();
        }
    }
    return 0;
}
