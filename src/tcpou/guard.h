// Bringing SIGINT/SIGQUIT to a safe point.
//
// The handler never interrupts engine work: while any engine call runs it
// only records the request (and wakes a blocked wait); the shutdown then
// runs at the next round of a waiting loop or when the outermost engine
// call returns. Outside engine calls the handler shuts down at once.
#pragma once

#include <csignal>

extern volatile sig_atomic_t tcpou_engine_depth;
extern volatile sig_atomic_t tcpou_stop_requested;
extern int tcpou_wake_fd; // read end of the handler's wake-up pipe, or -1

// Prints "shutting down...", resets every connection. Async-signal-safe
// as long as no engine call is in progress.
void tcpou_cleanup();
// Runs the requested shutdown and ends the process with status 0.
[[noreturn]] void tcpou_stop_now();

// Waiting loops call this at the top of every round.
inline void tcpou_safe_point() {
    if (tcpou_stop_requested)
        tcpou_stop_now();
}

// Marks a stretch of engine work.
struct EngineSection {
    EngineSection() { tcpou_engine_depth = tcpou_engine_depth + 1; }
    ~EngineSection() {
        tcpou_engine_depth = tcpou_engine_depth - 1;
        if (tcpou_engine_depth == 0)
            tcpou_safe_point();
    }
    EngineSection(const EngineSection &) = delete;
    EngineSection &operator=(const EngineSection &) = delete;
};
