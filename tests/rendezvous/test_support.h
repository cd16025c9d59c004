// Helpers shared by the rendezvous tests: a diagnostics capture and a
// clock that runs faster than real time.
#pragma once

#include "common/diag.h"
#include "rendezvous/punch.h"

#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// Points the agent's diagnostics at an in-memory file for the lifetime
// of the object.
class LogCapture {
  public:
    LogCapture() : fd_(memfd_create("kiv-log", 0)) { kiv_diag_fd = fd_; }
    ~LogCapture() {
        kiv_diag_fd = -1;
        close(fd_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const {
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
    int count(const std::string &needle) const {
        std::string all = text();
        int c = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++c;
        return c;
    }
    bool has(const std::string &needle) const { return count(needle) > 0; }

  private:
    int fd_;
};

// Real time sped up by a factor: causality between the agent and the
// scripted peers is kept, only the waits get shorter.
struct FastClock {
    static inline int factor = 1;
    static inline long long origin_us = 0;

    static long long real_us() {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    static void now(struct timeval *tv) {
        long long fake = origin_us + (real_us() - origin_us) * factor;
        tv->tv_sec = static_cast<time_t>(fake / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(fake % 1000000);
    }
    static void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000u / factor); }
    static int wait_readable(int fd, int ms) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        return poll(&p, 1, ms / factor);
    }
    // Installs the clock; the destructor puts the system clock back.
    explicit FastClock(int f) {
        factor = f;
        origin_us = real_us();
        rendezvous_clock = {now, sleep_ms, wait_readable};
    }
    ~FastClock() { rendezvous_clock_reset(); }
};
