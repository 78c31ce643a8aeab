// Monotonic ticks and the manual test clock.
//
// The reading side (now_ms) is lock-free: one flag and one counter, both atomic. Moving the manual
// clock is serialised by a mutex; listeners run after the new time is visible and without that
// mutex held, so a listener may take its own locks even when a thread holding them reads now_ms().

#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"

namespace qp {
namespace {

struct Listener {
  int token;
  ClockListener fn;
  void *user;
};

// Every process-wide state of the clock.
struct ClockState {
  std::atomic<bool> manual{false};
  std::atomic<uint64_t> manual_now{0};
  std::atomic<uint64_t> epoch{0};

  std::mutex move_mu;  // serialises install / advance / remove

  // Listeners: the list is guarded by list_mu; calls run under call_mu (recursive so a listener may
  // unlisten itself), which also makes clock_unlisten wait for a call in progress to end.
  std::mutex list_mu;
  std::recursive_mutex call_mu;
  std::vector<Listener> listeners;
  int next_token = 1;

  // sleep_ms waiters.
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
};

ClockState &state() {
  static ClockState *s = new ClockState;  // never destroyed: usable from any exit path
  return *s;
}

uint64_t steady_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Wakes sleepers and calls listeners after the clock moved.
void clock_moved() {
  ClockState &s = state();
  {
    std::lock_guard<std::mutex> lk(s.sleep_mu);
    s.sleep_cv.notify_all();
  }
  std::lock_guard<std::recursive_mutex> call(s.call_mu);
  std::vector<Listener> copy;
  {
    std::lock_guard<std::mutex> lk(s.list_mu);
    copy = s.listeners;
  }
  for (const Listener &l : copy) {
    bool still_there;
    {
      std::lock_guard<std::mutex> lk(s.list_mu);
      still_there = std::any_of(s.listeners.begin(), s.listeners.end(),
                                [&](const Listener &x) { return x.token == l.token; });
    }
    if (still_there) l.fn(l.user);
  }
}

}  // namespace

uint64_t now_ms() {
  ClockState &s = state();
  if (s.manual.load(std::memory_order_acquire)) return s.manual_now.load(std::memory_order_acquire);
  return steady_ms();
}

uint32_t tick_count() {
  return static_cast<uint32_t>(now_ms() & 0xFFFFFFFFu);
}

void sleep_ms(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  ClockState &s = state();
  std::unique_lock<std::mutex> lk(s.sleep_mu);
  const uint64_t epoch = detail::clock_epoch();
  const uint64_t deadline = now_ms() + ms;
  for (;;) {
    if (detail::clock_epoch() != epoch) return;  // the clock was swapped under us
    const uint64_t now = now_ms();
    if (now >= deadline) return;
    if (s.manual.load(std::memory_order_acquire)) {
      s.sleep_cv.wait(lk);
    } else {
      s.sleep_cv.wait_for(lk, std::chrono::milliseconds(deadline - now));
    }
  }
}

void manual_clock_install(uint64_t start_ms) {
  ClockState &s = state();
  {
    std::lock_guard<std::mutex> lk(s.move_mu);
    s.manual_now.store(start_ms, std::memory_order_release);
    s.manual.store(true, std::memory_order_release);
    s.epoch.fetch_add(1, std::memory_order_acq_rel);
  }
  clock_moved();
}

void manual_clock_advance(uint64_t ms) {
  ClockState &s = state();
  {
    std::lock_guard<std::mutex> lk(s.move_mu);
    if (!s.manual.load(std::memory_order_acquire)) return;
    s.manual_now.fetch_add(ms, std::memory_order_acq_rel);
  }
  clock_moved();
}

void manual_clock_remove() {
  ClockState &s = state();
  {
    std::lock_guard<std::mutex> lk(s.move_mu);
    if (!s.manual.load(std::memory_order_acquire)) return;
    s.manual.store(false, std::memory_order_release);
    s.epoch.fetch_add(1, std::memory_order_acq_rel);
  }
  clock_moved();
}

bool manual_clock_active() {
  return state().manual.load(std::memory_order_acquire);
}

int clock_listen(ClockListener fn, void *user) {
  if (fn == nullptr) return 0;
  ClockState &s = state();
  std::lock_guard<std::mutex> lk(s.list_mu);
  const int token = s.next_token++;
  s.listeners.push_back(Listener{token, fn, user});
  return token;
}

void clock_unlisten(int token) {
  ClockState &s = state();
  // Taking call_mu waits for a call in progress on another thread; after this returns the listener
  // is never called again.
  std::lock_guard<std::recursive_mutex> call(s.call_mu);
  std::lock_guard<std::mutex> lk(s.list_mu);
  s.listeners.erase(std::remove_if(s.listeners.begin(), s.listeners.end(),
                                   [&](const Listener &l) { return l.token == token; }),
                    s.listeners.end());
}

namespace detail {

uint64_t clock_epoch() {
  return state().epoch.load(std::memory_order_acquire);
}

void clock_reset() {
  manual_clock_remove();
}

}  // namespace detail
}  // namespace qp
