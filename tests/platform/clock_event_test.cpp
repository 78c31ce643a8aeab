// Ticks, the manual clock, events and wait-any.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/reset.h"

namespace {

// Long enough that a wait which ignored the manual clock would hang the test until ctest kills it.
constexpr uint32_t kLongMs = 10 * 60 * 1000;

// Each test starts with the manual clock installed at 1000 ms and ends by resetting platform
// state, so an installed or moved clock cannot carry over into the next test.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { qp::manual_clock_install(1000); }
  void TearDown() override { qp::platform_reset_for_tests(); }

  // Advances the clock in small steps until done is set.
  static void advance_until(const std::atomic<bool> &done, uint64_t step) {
    // The worker may take its start time only after several steps, so the loop keeps moving the
    // clock until the worker itself reports done.
    while (!done.load()) {
      qp::manual_clock_advance(step);
      std::this_thread::yield();
    }
  }
};

// Owns n events of one reset mode, all created unset, and destroys every one on scope exit; wait
// hands the whole array to wait_any.
struct Events {
  std::vector<qp::Event *> e;
  Events(int n, bool manual) {
    for (int i = 0; i < n; ++i) e.push_back(qp::event_create(manual, false));
  }
  ~Events() {
    for (qp::Event *x : e) qp::event_destroy(x);
  }
  int wait(uint32_t ms) const { return qp::wait_any(e.data(), static_cast<int>(e.size()), ms); }
};

TEST_F(ManualClock, TicksFollowTheManualClockOnly) {
  EXPECT_TRUE(qp::manual_clock_active());
  EXPECT_EQ(qp::now_ms(), 1000u);
  qp::manual_clock_advance(250);
  EXPECT_EQ(qp::now_ms(), 1250u);

  // With 0x1'0000'0005 installed, tick_count keeps only the low 32 bits and gives 5, while now_ms
  // reports the full 64-bit value.
  qp::manual_clock_install(0x1'0000'0005ull);  // tick_count wraps at 32 bits
  EXPECT_EQ(qp::tick_count(), 5u);
  EXPECT_EQ(qp::now_ms(), 0x1'0000'0005ull);
}

TEST_F(ManualClock, AdvanceEndsATimedEventWaitAtItsDeadline) {
  qp::Event *e = qp::event_create(false, false);
  std::atomic<bool> done{false};
  int result = 0;
  uint64_t waited = 0;
  std::thread waiter([&] {
    const uint64_t t0 = qp::now_ms();
    result = qp::wait_one(e, kLongMs);
    waited = qp::now_ms() - t0;
    done = true;
  });
  // kLongMs (600000) is not a multiple of 997, so the last step overshoots the deadline; the wait
  // must end once the clock passes its deadline, not only when it lands on it exactly.
  advance_until(done, 997);
  waiter.join();
  EXPECT_EQ(result, qp::kWaitTimeout);
  EXPECT_GE(waited, kLongMs);
  qp::event_destroy(e);
}

TEST_F(ManualClock, AdvanceEndsSleep) {
  std::atomic<bool> done{false};
  uint64_t slept = 0;
  std::thread sleeper([&] {
    const uint64_t t0 = qp::now_ms();
    qp::sleep_ms(kLongMs);
    slept = qp::now_ms() - t0;
    done = true;
  });
  // Steps of 10000 ms pass kLongMs about 60 steps after the sleeper reads its start time.
  advance_until(done, 10000);
  sleeper.join();
  EXPECT_GE(slept, kLongMs);
}

TEST_F(ManualClock, RemoveRestoresSteadyTimeAndEndsTimedWaits) {
  qp::Event *e = qp::event_create(true, false);
  std::atomic<bool> done{false};
  int result = 0;
  std::thread waiter([&] {
    result = qp::wait_one(e, kLongMs);
    done = true;
  });
  // Whichever clock the waiter measured its deadline on, the next swap ends its wait.
  while (!done) {
    // Checking done right after a removal stops the loop with the manual clock gone whenever
    // possible, rather than installing it once more.
    qp::manual_clock_remove();
    std::this_thread::yield();
    if (done) break;
    qp::manual_clock_install(1000);
    std::this_thread::yield();
  }
  waiter.join();
  // The loop can also exit just after an install, so the clock is removed again before the
  // steady-time checks.
  qp::manual_clock_remove();
  EXPECT_EQ(result, qp::kWaitTimeout);

  using namespace std::chrono;
  const auto steady = [] {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  };
  // now_ms is read between two steady_clock readings, so with no manual clock it must fall between
  // before and after.
  const uint64_t before = steady();
  const uint64_t now = qp::now_ms();
  const uint64_t after = steady();
  EXPECT_FALSE(qp::manual_clock_active());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  qp::event_destroy(e);
}

TEST_F(ManualClock, ListenersHearEveryMoveUntilUnlistened) {
  int calls = 0;
  // The listener counts calls through its user pointer; clock_unlisten takes the returned token,
  // so the third advance is not heard and calls ends at 2.
  const int token = qp::clock_listen([](void *u) { ++*static_cast<int *>(u); }, &calls);
  qp::manual_clock_advance(1);
  qp::manual_clock_advance(1);
  qp::clock_unlisten(token);
  qp::manual_clock_advance(1);
  EXPECT_EQ(calls, 2);
}

TEST(Events, LowestSignalledIndexWinsAndAutoResetIsTakenOnce) {
  Events auto_ev(8, false);
  qp::event_set(auto_ev.e[5]);
  qp::event_set(auto_ev.e[2]);
  // With 2 and 5 both set, the lowest signalled index wins; auto-reset then leaves 5 for the
  // second call and nothing for the third zero-timeout wait.
  EXPECT_EQ(auto_ev.wait(0), 2);
  EXPECT_EQ(auto_ev.wait(0), 5);
  EXPECT_EQ(auto_ev.wait(0), qp::kWaitTimeout);

  Events manual_ev(3, true);
  qp::event_set(manual_ev.e[1]);
  EXPECT_EQ(manual_ev.wait(0), 1);
  // A manual-reset event is not consumed by a wait, so index 1 is returned until event_reset
  // clears it.
  EXPECT_EQ(manual_ev.wait(0), 1);  // stays signalled
  EXPECT_TRUE(qp::event_is_set(manual_ev.e[1]));
  qp::event_reset(manual_ev.e[1]);
  EXPECT_EQ(manual_ev.wait(0), qp::kWaitTimeout);
}

TEST(Events, PeekDoesNotConsumeAndInitialStateCounts) {
  // The event is auto-reset and starts set; event_is_set only peeks, so the signal remains until
  // wait_one takes it.
  qp::Event *e = qp::event_create(false, true);
  EXPECT_TRUE(qp::event_is_set(e));
  EXPECT_TRUE(qp::event_is_set(e));
  EXPECT_EQ(qp::wait_one(e, 0), 0);
  EXPECT_FALSE(qp::event_is_set(e));
  qp::event_destroy(e);
}

TEST(Events, BadArgumentsFail) {
  // One more event than the limit lets one array cover counts 0, -1 and kMaxWaitObjects + 1, each
  // of which fails, while exactly kMaxWaitObjects is accepted.
  Events ev(qp::kMaxWaitObjects + 1, false);
  for (int count : {0, -1, qp::kMaxWaitObjects + 1}) {
    EXPECT_EQ(qp::wait_any(ev.e.data(), count, 0), qp::kWaitFailed) << count;
  }
  EXPECT_EQ(qp::wait_any(nullptr, 1, 0), qp::kWaitFailed);
  qp::event_set(ev.e[qp::kMaxWaitObjects - 1]);
  EXPECT_EQ(qp::wait_any(ev.e.data(), qp::kMaxWaitObjects, 0), qp::kMaxWaitObjects - 1);

  // A null entry fails the whole wait even though index 0 is set.
  qp::Event *with_null[2] = {ev.e[0], nullptr};
  qp::event_set(ev.e[0]);
  EXPECT_EQ(qp::wait_any(with_null, 2, 0), qp::kWaitFailed);
  EXPECT_TRUE(qp::event_is_set(ev.e[0]));  // a failed wait takes nothing
}

TEST(Events, CrossThreadSetWakesAnInfiniteWait) {
  Events ev(3, false);
  // The setter may run before or after the wait begins; either way the infinite wait must return
  // index 1.
  std::thread setter([&] { qp::event_set(ev.e[1]); });
  EXPECT_EQ(ev.wait(qp::kInfinite), 1);
  setter.join();
}

TEST(Events, EachAutoResetSignalWakesExactlyOneWaiter) {
  qp::Event *e = qp::event_create(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (qp::wait_one(e, qp::kInfinite) == 0) ++woken;
    });
  }
  // Each set is followed by a wait until woken reaches n, so one auto-reset signal may release
  // only one waiter; after the third, the event reads unset.
  for (int n = 1; n <= 3; ++n) {
    qp::event_set(e);
    while (woken.load() < n) std::this_thread::yield();
    EXPECT_EQ(woken.load(), n);
  }
  for (auto &t : waiters) t.join();
  EXPECT_FALSE(qp::event_is_set(e));
  qp::event_destroy(e);
}

// Two threads hand a token back and forth many times; a single lost signal hangs the test.
TEST(Events, PingPongLosesNoSignal) {
  qp::Event *ping = qp::event_create(false, false);
  qp::Event *pong = qp::event_create(false, false);
  constexpr int kRounds = 5000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(qp::wait_one(ping, qp::kInfinite), 0);
      qp::event_set(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // A set made before the other thread is waiting must be kept by the auto-reset event,
    // otherwise a round stalls.
    qp::event_set(ping);
    ASSERT_EQ(qp::wait_one(pong, qp::kInfinite), 0);
  }
  other.join();
  qp::event_destroy(ping);
  qp::event_destroy(pong);
}

}  // namespace
