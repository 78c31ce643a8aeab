// Events and wait-any.
//
// One process-wide mutex guards every event. A waiter registers itself on each event it waits for
// and sleeps on its own condition variable; event_set wakes every waiter registered on that event,
// and each re-checks all its events under the mutex, so a signal is never lost and an auto-reset
// event is taken by exactly one waiter. Time-outs are measured on now_ms(): a clock listener wakes
// every waiter whenever the manual clock moves.

#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/clock.h"

namespace qp {

namespace {

struct Waiter {
  std::condition_variable cv;
};

}  // namespace

struct Event {
  bool manual_reset = false;
  bool signalled = false;
  bool destroyed = false;  // destroyed while threads waited for it; freed by the last of them
  std::vector<Waiter *> waiters;
};

namespace {

// Every process-wide state of the events.
struct EventState {
  std::mutex mu;
  std::vector<Waiter *> timed_waiters;  // woken whenever the manual clock moves
};

void on_clock_moved(void *user);

EventState &state() {
  static EventState *s = [] {
    auto *st = new EventState;  // never destroyed: usable from any exit path
    clock_listen(&on_clock_moved, st);
    return st;
  }();
  return *s;
}

void on_clock_moved(void *user) {
  auto *s = static_cast<EventState *>(user);
  std::lock_guard<std::mutex> lk(s->mu);
  for (Waiter *w : s->timed_waiters) w->cv.notify_one();
}

void erase_one(std::vector<Waiter *> &v, Waiter *w) {
  auto it = std::find(v.begin(), v.end(), w);
  if (it != v.end()) v.erase(it);
}

// Lowest signalled index, taking an auto-reset event; -1 when none. Caller holds the mutex.
int take_signalled(Event *const *events, int count) {
  for (int i = 0; i < count; ++i) {
    Event *e = events[i];
    if (e->signalled) {
      if (!e->manual_reset) e->signalled = false;
      return i;
    }
  }
  return -1;
}

}  // namespace

Event *event_create(bool manual_reset, bool initially_signalled) {
  state();  // registers the clock listener before any wait can need it
  auto *e = new Event;
  e->manual_reset = manual_reset;
  e->signalled = initially_signalled;
  return e;
}

void event_destroy(Event *e) {
  if (e == nullptr) return;
  EventState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (e->waiters.empty()) {
    delete e;
    return;
  }
  // Threads still wait for it: they end their waits as failed, and the last one out frees it.
  e->destroyed = true;
  for (Waiter *w : e->waiters) w->cv.notify_one();
}

void event_set(Event *e) {
  if (e == nullptr) return;
  EventState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  e->signalled = true;
  for (Waiter *w : e->waiters) w->cv.notify_one();
}

void event_reset(Event *e) {
  if (e == nullptr) return;
  EventState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  e->signalled = false;
}

bool event_is_set(Event *e) {
  if (e == nullptr) return false;
  EventState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return e->signalled;
}

int wait_any(Event *const *events, int count, uint32_t timeout_ms) {
  if (events == nullptr || count < 1 || count > kMaxWaitObjects) return kWaitFailed;
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr) return kWaitFailed;
  }
  EventState &s = state();
  std::unique_lock<std::mutex> lk(s.mu);

  int got = take_signalled(events, count);
  if (got >= 0) return got;
  if (timeout_ms == 0) return kWaitTimeout;

  const bool timed = timeout_ms != kInfinite;
  const uint64_t epoch = detail::clock_epoch();
  const uint64_t deadline = now_ms() + timeout_ms;

  Waiter w;
  for (int i = 0; i < count; ++i) events[i]->waiters.push_back(&w);
  if (timed) s.timed_waiters.push_back(&w);

  int result = kWaitTimeout;
  for (;;) {
    if (std::any_of(events, events + count, [](const Event *e) { return e->destroyed; })) {
      result = kWaitFailed;
      break;
    }
    got = take_signalled(events, count);
    if (got >= 0) {
      result = got;
      break;
    }
    if (!timed) {
      w.cv.wait(lk);
      continue;
    }
    // A swap between the steady and the manual clock makes the deadline meaningless: time out.
    if (detail::clock_epoch() != epoch) break;
    const uint64_t now = now_ms();
    if (now >= deadline) break;
    if (manual_clock_active()) {
      w.cv.wait(lk);  // the clock listener wakes us when time moves
    } else {
      w.cv.wait_for(lk, std::chrono::milliseconds(deadline - now));
    }
  }

  for (int i = 0; i < count; ++i) erase_one(events[i]->waiters, &w);
  for (int i = 0; i < count; ++i) {
    Event *e = events[i];
    // An event listed more than once is freed at its last entry.
    if (e->destroyed && e->waiters.empty() &&
        std::find(events + i + 1, events + count, e) == events + count) {
      delete e;
    }
  }
  if (timed) erase_one(s.timed_waiters, &w);
  return result;
}

}  // namespace qp
