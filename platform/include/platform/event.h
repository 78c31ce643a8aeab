// Events and wait-any: the stand-in for the host platform's event objects.
#pragma once

#include <cstdint>

namespace qp {

struct Event;  // opaque

constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // timeout: no limit
constexpr int kMaxWaitObjects = 64;
constexpr int kWaitTimeout = -1;  // wait_any: the time-out passed with nothing signalled
constexpr int kWaitFailed = -2;   // wait_any: bad arguments (count outside 1..64, a null event)

// An auto-reset event wakes one waiter and resets itself; a manual-reset event stays signalled
// until event_reset. Never returns null.
Event *event_create(bool manual_reset, bool initially_signalled);
// Threads still waiting for a destroyed event end their waits with kWaitFailed.
void event_destroy(Event *e);
void event_set(Event *e);
void event_reset(Event *e);
bool event_is_set(Event *e);  // peek without consuming

// Waits until at least one of events[0..count-1] is signalled and returns the lowest signalled
// index (an auto-reset event taken this way is reset). A signal set before the call is never lost.
// timeout_ms: 0 = poll, kInfinite = no limit; measured on qp::now_ms() (manual clock included).
int wait_any(Event *const *events, int count, uint32_t timeout_ms);
inline int wait_one(Event *e, uint32_t timeout_ms) {
  return wait_any(&e, 1, timeout_ms);
}

}  // namespace qp
