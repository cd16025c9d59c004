#include "window_watch.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr uint8_t kSyn = 0x02, kAck = 0x10;

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The window scale option of a SYN's header, 0 when it has none.
int window_scale(const uint8_t *tcp, size_t hlen) {
    for (size_t i = 20; i < hlen;) {
        uint8_t kind = tcp[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hlen || tcp[i + 1] < 2 || i + tcp[i + 1] > hlen)
            break;
        if (kind == 3 && tcp[i + 1] == 3)
            return tcp[i + 2] > 14 ? 14 : tcp[i + 2];
        i += tcp[i + 1];
    }
    return 0;
}

} // namespace

void window_watch_packet(WindowWatch *w, const uint8_t *pkt, size_t len, int from_peer) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (len < ihl + 20)
        return;
    const uint8_t *tcp = pkt + ihl;
    size_t hlen = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (len < ihl + hlen)
        return;
    uint8_t flags = tcp[13];
    if (from_peer) {
        if (flags & kSyn) {
            w->first_seq = get32(tcp + 4) + 1;
            w->have_first_seq = true;
        }
        return;
    }
    if (!w->have_first_seq || !(flags & kAck))
        return;
    uint32_t window = static_cast<uint32_t>(tcp[14] << 8 | tcp[15]);
    // A SYN's own window is never scaled; the scale holds from the next.
    if (flags & kSyn)
        w->shift = window_scale(tcp, hlen);
    else
        window <<= w->shift;
    if (window <= w->limit)
        return;
    if (window > w->widest.load())
        w->widest.store(window);
    // Offsets are taken modulo 2^32 from the first byte: the sequence
    // numbers may wrap, a transfer here never does.
    int64_t edge =
        static_cast<int64_t>(static_cast<uint32_t>(get32(tcp + 8) + window - w->first_seq));
    if (edge > w->wide_edge.load())
        w->wide_edge.store(edge);
}

double kernel_min_rtt_s(int fd) {
    tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt)
        return 0;
    return info.tcpi_min_rtt / 1e6;
}

double window_bound_mb_s(double window, double rtt_s) {
    return rtt_s > 0 ? window / rtt_s / 1e6 : 0;
}

void measured_part_note(MeasuredPart *m, const WindowWatch &w, int64_t read_to, double now_s) {
    int64_t edge = w.wide_edge.load();
    if (m->start_offset >= 0 && edge > m->start_offset)
        m->start_offset = -1; // a wide window inside the part
    if (m->start_offset < 0 && read_to >= edge) {
        m->start_offset = read_to;
        m->start_s = now_s;
    }
    m->end_offset = read_to;
    m->end_s = now_s;
}

double measured_part_rate(const MeasuredPart &m, const WindowWatch &w) {
    if (m.start_offset < 0 || m.end_offset <= m.start_offset || m.end_s <= m.start_s ||
        w.wide_edge.load() > m.start_offset)
        return -1;
    return static_cast<double>(m.end_offset - m.start_offset) / (m.end_s - m.start_s) / 1e6;
}
