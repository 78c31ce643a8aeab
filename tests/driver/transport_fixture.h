// The transport against the simulated bus under the manual clock.
//
// The bus is chosen by its description and misbehaves only through its fault rules. A primitive
// that waits runs on a client thread of its own (Client) while the test moves the manual clock
// through the waits it makes: awaitWait(limit) finds the client inside a wait of that limit, and
// timeOut() moves the clock to that wait's deadline. A wait that the bus ends by itself (an abort,
// a completion) is left alone; only waits for what never comes are timed out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "boxsim/boxsim.h"
#include "doyield.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "qrlinit.h"
#include "qrlscsi.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "srblist.h"

namespace transport_test {

// What the print hook showed. The hook runs on the client's thread; the test reads it after
// joining that thread, or on its own thread.
inline std::mutex g_printMu;
inline std::string g_printed;

inline int capture(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(g_printMu);
  g_printed += buf;
  return n;
}

inline std::string printed() {
  std::lock_guard<std::mutex> lk(g_printMu);
  return g_printed;
}

inline void clearPrinted() {
  std::lock_guard<std::mutex> lk(g_printMu);
  g_printed.clear();
}

// The driver state the transport reads (print hook, flags) back to its state at load.
inline void resetDriverState() {
  quarlo::argsResetForTests();
  quarlo::dispatchResetForTests();
  quarlo::instResetForTests();
  quarlo::g_args.Printfar = capture;
  clearPrinted();
}

// The bus the transport finds when it loads the bus library: the library reads QUARLO_BUS when it
// is loaded, and the transport unloads it at every shut-down, which also stops the bus.
inline void useBus(const std::string &description) {
  setenv("QUARLO_BUS", description.c_str(), 1);
}

// Runs one primitive on a thread standing for the client's.
class Client {
 public:
  ~Client() {
    if (th_.joinable()) th_.join();
  }
  void start(std::function<int()> fn) {
    done_ = false;
    th_ = std::thread([this, fn = std::move(fn)] {
      result_ = fn();
      endedAt_ = qp::now_ms();
      done_ = true;
    });
  }
  int join() {
    th_.join();
    return result_;
  }
  bool done() const { return done_; }
  uint64_t endedAt() const { return endedAt_; }

 private:
  std::thread th_;
  std::atomic<bool> done_{false};
  int result_ = -1;
  uint64_t endedAt_ = 0;
};

class Transport : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1000;

  void SetUp() override {
    resetDriverState();
    quarlo::transportResetForTests();
    qp::manual_clock_install(kStart);
    seen_ = quarlo::g_yield.waitSeq.load();
  }

  void TearDown() override {
    // Stopping the bus ends whatever it still holds; the transport then shuts down without
    // anything left to abort.
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::g_args.Printfar = nullptr;
    qp::platform_reset_for_tests();
  }

  // Brings the transport up on this thread over the described bus.
  void up(const std::string &description) {
    useBus(description);
    ASSERT_EQ(quarlo::initASPI(), 1) << printed();
  }

  // Waits (real time, bounded) until the client is inside a wait of limit ms it has not been
  // found in before.
  ::testing::AssertionResult awaitWait(uint32_t limit) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(20);
    uint32_t lastLimit = 0;
    while (steady_clock::now() < until) {
      const uint32_t seq = quarlo::g_yield.waitSeq.load();
      const uint32_t lim = quarlo::g_yield.waitLimit.load();
      const uint64_t deadline = quarlo::g_yield.waitDeadline.load();
      const bool active = quarlo::g_yield.waitEndedSeq.load() < seq;
      if (seq > seen_ && active && quarlo::g_yield.waitSeq.load() == seq) {
        lastLimit = lim;
        if (lim == limit) {
          seen_ = seq;
          deadline_ = deadline;
          return ::testing::AssertionSuccess();
        }
      }
      if (client.done()) {
        return ::testing::AssertionFailure()
               << "the client returned without a wait of " << limit << " ms";
      }
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure()
           << "no wait of " << limit << " ms; last seen " << lastLimit;
  }

  // Moves the clock to the deadline of the wait found last.
  void timeOut() { qp::manual_clock_advance(deadline_ - qp::now_ms()); }
  void advance(uint64_t ms) { qp::manual_clock_advance(ms); }
  uint64_t elapsed() const { return qp::now_ms() - kStart; }

  // Returns once the worker has finished what it was doing (it holds the transport lock for the
  // whole of one completion).
  // Returns once the worker has taken the notification of every command already finished: one
  // finished on the client's thread (its end seen there first) keeps its block until then.
  static void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::recursive_mutex> lk(quarlo::g_srb.lock);
        bool due = false;
        for (const quarlo::SRBEL &e : quarlo::g_srb.srblist) {
          due |= e.isAlloced && e.notifyDue && e.thisSRB && !e.thisSRB->thisptr;
        }
        if (!due || std::chrono::steady_clock::now() > until) return;
      }
      std::this_thread::yield();
    }
  }

  // Waits (real time, bounded) until cond holds.
  static ::testing::AssertionResult eventually(const std::function<bool()> &cond) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(20);
    while (steady_clock::now() < until) {
      if (cond()) {
        settle();
        return ::testing::AssertionSuccess();
      }
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "condition not reached";
  }

  // Returns once the bus has taken in every command sent so far to target (it takes them in
  // order, and fault rules apply as it takes them): a TEST UNIT READY sent now has ended.
  static void busCaughtUp(int target = 1) {
    ASSERT_EQ(quarlo::tstunitrdy(target, 0, 0, quarlo::gethandleptr(kSyncHandle), 0), 0);
    ASSERT_TRUE(eventually([] { return flag(kSyncHandle) != 0; }));
  }
  static constexpr int kSyncHandle = 16;

  static uint16_t flag(int handle) { return quarlo::gethandleptr(handle)->load(); }
  static int freePoolFlags() {
    std::lock_guard<std::recursive_mutex> lk(quarlo::g_srb.lock);
    int n = 0;
    for (int k = quarlo::kNumSlotFlags; k < quarlo::kNumSRB; ++k) n += !quarlo::g_srb.Dunpused[k];
    return n;
  }

  Client client;

 private:
  uint32_t seen_ = 0;
  uint64_t deadline_ = 0;
};

}  // namespace transport_test
