// Monotonic ticks and the manual test clock.
//
// Every tick count and every timed wait of the system reads the clock through this header. Normally
// it follows std::chrono::steady_clock. A test may install a manual clock: time then moves only
// when the test advances it, and every timed wait of platform/ (events, sleep_ms) measures its
// time-out on it, so a wait of several seconds ends as soon as the test advances past its deadline.
#pragma once

#include <cstdint>

namespace qp {

// Milliseconds since an arbitrary start; never goes back.
uint64_t now_ms();

// The low 32 bits of now_ms(), wrapping like the host platform's tick count.
uint32_t tick_count();

// Waits ms milliseconds: real time, or until the manual clock has passed the deadline.
void sleep_ms(uint32_t ms);

// Manual clock for tests. install starts it at start_ms; advance moves it and wakes every timed
// wait whose deadline has passed; remove returns to the steady clock and wakes every timed wait.
// A timed wait (event wait, sleep_ms) that spans an install or a remove ends as timed out, since
// its deadline was measured on the other clock. now_ms() may jump either way at an install or
// remove.
void manual_clock_install(uint64_t start_ms = 0);
void manual_clock_advance(uint64_t ms);
void manual_clock_remove();
bool manual_clock_active();

// For code of other folders that keeps its own timed waits (a condition variable with a deadline
// on now_ms()): called whenever the manual clock moves, from the thread that moved it. Returns a
// token for clock_unlisten. Listeners must not call back into the clock's install/advance/remove.
using ClockListener = void (*)(void *user);
int clock_listen(ClockListener fn, void *user);
void clock_unlisten(int token);

}  // namespace qp
