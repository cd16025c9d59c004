// Steps the calendar clock of a test program while its monotonic clock runs
// on, as NTP or an operator would step a camera's clock. A program that
// links calendar_step.cpp answers time(), gettimeofday() and the calendar
// clocks of clock_gettime() itself: the kernel's reading plus an offset.
// The offset lives in memory shared with the processes the program forks,
// so a step reaches a session process that is already running.
#pragma once

namespace kivtest {

// Moves the calendar clock by seconds (negative: back).
void calendar_step(long long seconds);

// Back to the kernel's calendar time.
void calendar_reset();

} // namespace kivtest
