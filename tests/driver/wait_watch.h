// From beside the client's thread: finds it inside a new yielding wait (real time, bounded) and
// times that wait out on the manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "doyield.h"
#include "platform/clock.h"

namespace test {

class WaitWatch {
 public:
  // From now on only waits entered after this call count.
  void reset() { seen_ = quarlo::g_yield.waitSeq.load(); }
  // True once the client is inside a wait of limit ms entered since the last one found (its
  // deadline is kept); false after 20 s or when *stop becomes true.
  bool inNewWait(uint32_t limit, const std::atomic<bool> *stop = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && !(stop && *stop)) {
      const uint32_t seq = quarlo::g_yield.waitSeq.load();
      if (seq > seen_ && quarlo::g_yield.waitEndedSeq.load() < seq &&
          quarlo::g_yield.waitLimit.load() == limit) {
        seen_ = seq;
        deadline_ = quarlo::g_yield.waitDeadline.load();
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  // Moves the clock to the deadline of the wait found last.
  void timeOut() { qp::manual_clock_advance(deadline_ - qp::now_ms()); }

 private:
  std::atomic<uint32_t> seen_{0};
  uint64_t deadline_ = 0;
};

}  // namespace test
