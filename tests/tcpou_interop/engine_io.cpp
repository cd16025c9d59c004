/*
 * Drives the engine's socket calls for tests against a real TCP peer. engine_start runs tcpou_init
 * and so comes first in a process; engine_connect can then open further sockets. The send and
 * receive loops derive each chunk's pattern from its offset in the stream, so the two ends may use
 * different chunk sizes.
 */
#include "tcpou_interop/engine_io.h"

#include "tcpou_interop/netns.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <vector>

namespace kivtest {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool engine_send(TcpouSocket *s, size_t total, uint32_t seed) {
    std::vector<uint8_t> buf(8192);
    for (size_t off = 0; off < total;) {
        int n = static_cast<int>(std::min(buf.size(), total - off));
        fill_pattern(buf.data(), static_cast<size_t>(n), off, seed);
        // A write may take only part of the chunk, so the rest is offered again.
        for (int done = 0; done < n;) {
            int w = tcpou_write(s, buf.data() + done, n - done);
            // Zero counts as failure too, since the loop would otherwise make no progress.
            if (w <= 0) {
                ADD_FAILURE() << "tcpou_write " << w << " at " << off + static_cast<size_t>(done);
                return false;
            }
            done += w;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

bool engine_receive(TcpouSocket *s, size_t total, uint32_t seed) {
    std::vector<uint8_t> buf(4096);
    for (size_t off = 0; off < total;) {
        int n = tcpou_read(s, buf.data(), static_cast<int>(std::min(buf.size(), total - off)));
        if (n <= 0) {
            ADD_FAILURE() << "tcpou_read " << n << " at " << off << " of " << total;
            return false;
        }
        // A result of 0 or more is the bad byte's index within this chunk; adding off gives its
        // stream position.
        long bad = check_pattern(buf.data(), static_cast<size_t>(n), off, seed);
        if (bad >= 0) {
            ADD_FAILURE() << "byte " << off + static_cast<size_t>(bad)
                          << " damaged or out of order";
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void set_timeouts(TcpouSocket *s, int ms) {
    for (int opt : {TCPOU_OPT_READ_TIMEOUT, TCPOU_OPT_OPEN_TIMEOUT, TCPOU_OPT_WRITE_TIMEOUT})
        tcpou_ioctl(s, opt, &ms);
}

TcpouSocket *engine_start(int fd, const sockaddr_in &self, const sockaddr_in &link_peer) {
    if (tcpou_init(fd, &self) != 0) {
        ADD_FAILURE() << "tcpou_init";
        return nullptr;
    }
    TcpouSocket *s = tcpou_open(&link_peer);
    EXPECT_NE(s, nullptr);
    if (s)
        set_timeouts(s, 20000);
    return s;
}

TcpouSocket *engine_connect(const sockaddr_in &peer) {
    TcpouSocket *s = tcpou_open(nullptr);
    if (!s)
        return nullptr;
    // Set before connecting so that the open time-out covers the handshake.
    set_timeouts(s, 20000);
    if (tcpou_connect(s, &peer, sizeof peer) != 0) {
        // Records no test failure, because a refused connection can be the expected result.
        tcpou_close(s);
        return nullptr;
    }
    return s;
}

} // namespace kivtest
