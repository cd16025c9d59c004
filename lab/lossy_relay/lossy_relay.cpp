#include "lossy_relay/lossy_relay.h"

#include "common/diag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <vector>

namespace {

constexpr size_t kMaxDatagram = 65536;

uint64_t splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1) with 53 bits.
double uniform(uint64_t *state) {
    return static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;
}

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Delayed {
    int64_t due_us;
    std::vector<uint8_t> data;
};

struct Direction {
    uint64_t rng = 0;
    int64_t delay_us = 0;
    std::deque<Delayed> delayed; // in arrival order, so due times ascend
    std::vector<uint8_t> held;   // a datagram waiting for its successor
    bool held_dup = false;
    int64_t held_until = 0;
};

} // namespace

struct LossyRelay {
    int fd[2] = {-1, -1};
    sockaddr_in local[2] = {};
    sockaddr_in peer[2] = {};
    LossyRates rates[2] = {};
    int hold_ms = 20;
    LossyFilter filter = nullptr;
    void *filter_ctx = nullptr;
    Direction dir[2];
    LossyRelayStats stats = {};
    uint8_t buf[kMaxDatagram];
};

extern "C" uint64_t lossy_seed_state(uint64_t seed, int direction) {
    uint64_t s = seed ^ (direction ? 0xB5AD4ECEDA1CE2A9ull : 0x2545F4914F6CDD1Dull);
    splitmix64(&s);
    return s;
}

extern "C" int lossy_next_fate(uint64_t *state, const LossyRates *r) {
    // Three draws per datagram whatever the outcome, so a fate depends only
    // on the datagram's position in its direction.
    double l = uniform(state), d = uniform(state), o = uniform(state);
    if (l < r->loss)
        return LOSSY_DROP;
    int fate = LOSSY_PASS;
    if (d < r->duplicate)
        fate |= LOSSY_DUPLICATE;
    if (o < r->reorder)
        fate |= LOSSY_REORDER;
    return fate;
}

namespace {

void send_now(LossyRelay *r, int d, const uint8_t *data, size_t len) {
    int out = 1 - d;
    if (sendto(r->fd[out], data, len, MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&r->peer[out]), sizeof r->peer[out]) >= 0)
        r->stats.sent[d]++;
}

// Datagram of direction d leaves through the socket of the far side, after
// the direction's delay.
void emit(LossyRelay *r, int d, const uint8_t *data, size_t len, bool dup) {
    Direction &dir = r->dir[d];
    for (int i = 0; i < (dup ? 2 : 1); i++) {
        if (dir.delay_us > 0)
            dir.delayed.push_back(
                Delayed{now_us() + dir.delay_us, std::vector<uint8_t>(data, data + len)});
        else
            send_now(r, d, data, len);
    }
}

// Sends what is due; returns the due time of the next, or INT64_MAX.
int64_t flush_delayed(LossyRelay *r, int d, int64_t now) {
    Direction &dir = r->dir[d];
    while (!dir.delayed.empty() && dir.delayed.front().due_us <= now) {
        const Delayed &x = dir.delayed.front();
        send_now(r, d, x.data.data(), x.data.size());
        dir.delayed.pop_front();
    }
    return dir.delayed.empty() ? INT64_MAX : dir.delayed.front().due_us;
}

void flush_held(LossyRelay *r, int d) {
    Direction &dir = r->dir[d];
    if (dir.held.empty())
        return;
    emit(r, d, dir.held.data(), dir.held.size(), dir.held_dup);
    dir.held.clear();
}

void relay_one(LossyRelay *r, int d, size_t len, const sockaddr_in &from) {
    r->stats.received[d]++;
    if (r->peer[d].sin_addr.s_addr == 0) {
        r->peer[d] = from;
    } else if (from.sin_addr.s_addr != r->peer[d].sin_addr.s_addr ||
               from.sin_port != r->peer[d].sin_port) {
        r->stats.foreign[d]++;
        return;
    }
    if (r->peer[1 - d].sin_addr.s_addr == 0) {
        r->stats.unroutable[d]++;
        return;
    }
    Direction &dir = r->dir[d];
    int fate = lossy_next_fate(&dir.rng, &r->rates[d]);
    if (r->filter) {
        int own = r->filter(r->filter_ctx, d, r->buf, len, now_us());
        if (own >= 0)
            fate = own;
    }
    if (fate & LOSSY_DROP) {
        r->stats.dropped[d]++;
        return;
    }
    bool dup = fate & LOSSY_DUPLICATE;
    if (dup)
        r->stats.duplicated[d]++;
    if (!dir.held.empty()) {
        // The held datagram follows this one: the pair is swapped.
        emit(r, d, r->buf, len, dup);
        flush_held(r, d);
        return;
    }
    if (fate & LOSSY_REORDER) {
        r->stats.reordered[d]++;
        dir.held.assign(r->buf, r->buf + len);
        dir.held_dup = dup;
        dir.held_until = now_us() + static_cast<int64_t>(r->hold_ms) * 1000;
        return;
    }
    emit(r, d, r->buf, len, dup);
}

// Receives everything waiting; -1 on a socket error.
int drain(LossyRelay *r) {
    int got = 0;
    for (bool any = true; any;) {
        any = false;
        for (int d = 0; d < 2; d++) {
            sockaddr_in from = {};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(r->fd[d], r->buf, sizeof r->buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &flen);
            if (n >= 0) {
                relay_one(r, d, static_cast<size_t>(n), from);
                got++;
                any = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                       errno != ECONNREFUSED) {
                kiv_diag("lossy relay: receive failed: %s\n", strerror(errno));
                return -1;
            }
        }
    }
    return got;
}

} // namespace

extern "C" LossyRelay *lossy_relay_create(const LossyRelayConfig *cfg) {
    LossyRelay *r = new (std::nothrow) LossyRelay;
    if (!r)
        return nullptr;
    const sockaddr_in *locals[2] = {&cfg->a_local, &cfg->b_local};
    const sockaddr_in *peers[2] = {&cfg->a_peer, &cfg->b_peer};
    for (int s = 0; s < 2; s++) {
        r->fd[s] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = *locals[s];
        addr.sin_family = AF_INET;
        socklen_t len = sizeof r->local[s];
        if (r->fd[s] < 0 || bind(r->fd[s], reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            getsockname(r->fd[s], reinterpret_cast<sockaddr *>(&r->local[s]), &len) < 0) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            kiv_diag("lossy relay: cannot bind %s:%d: %s\n", text, ntohs(addr.sin_port),
                     strerror(errno));
            lossy_relay_destroy(r);
            return nullptr;
        }
        if (peers[s]->sin_addr.s_addr != 0) {
            r->peer[s] = *peers[s];
            r->peer[s].sin_family = AF_INET;
        }
        r->rates[s] = cfg->rates[s];
        r->dir[s].rng = lossy_seed_state(cfg->seed, s);
        r->dir[s].delay_us =
            cfg->delay_ms[s] > 0 ? static_cast<int64_t>(cfg->delay_ms[s]) * 1000 : 0;
    }
    r->hold_ms = cfg->hold_ms > 0 ? cfg->hold_ms : 20;
    r->filter = cfg->filter;
    r->filter_ctx = cfg->filter_ctx;
    return r;
}

extern "C" sockaddr_in lossy_relay_address(const LossyRelay *r, int side) {
    return r && (side == 0 || side == 1) ? r->local[side] : sockaddr_in{};
}

extern "C" int lossy_relay_run(LossyRelay *r, int timeout_ms) {
    if (!r)
        return -1;
    int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000;
    int got = 0;
    for (;;) {
        int n = drain(r);
        if (n < 0)
            return -1;
        got += n;
        int64_t now = now_us();
        int64_t wake = timeout_ms < 0 ? INT64_MAX : deadline;
        for (Direction &dir : r->dir) {
            if (dir.held.empty())
                continue;
            if (dir.held_until <= now)
                flush_held(r, static_cast<int>(&dir - r->dir));
            else if (dir.held_until < wake)
                wake = dir.held_until;
        }
        for (int d = 0; d < 2; d++) {
            int64_t due = flush_delayed(r, d, now);
            if (due < wake)
                wake = due;
        }
        if (timeout_ms >= 0 && now >= deadline)
            return got;
        int wait = wake == INT64_MAX ? -1 : static_cast<int>((wake - now + 999) / 1000);
        pollfd fds[2] = {{r->fd[0], POLLIN, 0}, {r->fd[1], POLLIN, 0}};
        if (poll(fds, 2, wait) < 0) {
            if (errno != EINTR) {
                kiv_diag("lossy relay: poll failed: %s\n", strerror(errno));
                return -1;
            }
            if (timeout_ms < 0)
                return got;
        }
    }
}

extern "C" void lossy_relay_stats(const LossyRelay *r, LossyRelayStats *out) {
    if (out)
        *out = r ? r->stats : LossyRelayStats{};
}

extern "C" void lossy_relay_destroy(LossyRelay *r) {
    if (!r)
        return;
    for (int fd : r->fd)
        if (fd >= 0)
            close(fd);
    delete r;
}
