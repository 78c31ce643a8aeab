// Shutting the bus down: what is pending or queued ends, from any thread, at once from several
// threads, and from the bus's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "sim_fixture.h"

namespace boxsim_test {
namespace {

using boxsim::Direction;

// A manual-reset event that goes with its scope.
struct OwnedEvent {
  qp::Event *e = qp::event_create(true, false);
  ~OwnedEvent() { qp::event_destroy(e); }
  OwnedEvent() = default;
  OwnedEvent(const OwnedEvent &) = delete;
  OwnedEvent &operator=(const OwnedEvent &) = delete;
};

// Holds the bus's thread inside a completion routine until released, so that work queued
// meanwhile is still queued when the bus shuts down.
struct Gate {
  OwnedEvent entered_, release_;
  qp::Event *entered = entered_.e;
  qp::Event *release = release_.e;
};

TEST_F(SimBus, ResetsAndDelayedCommandsQueuedAtShutdownEnd) {
  make("QA4@1/state=app;fault=delay=5000,lun=1");
  Gate gate;
  boxsim::Command held;
  held.target = 1;
  held.cdb[0] = 0x00;
  held.done = [&gate](const Outcome &) {
    qp::event_set(gate.entered);
    qp::wait_one(gate.release, qp::kInfinite);
  };
  SlotPtr delayed = submit(1, 1, cdb6(0x00, 1, 0), {}, Direction::none, 0);
  bus->wait_idle();
  ASSERT_TRUE(bus->submit(std::move(held)));
  ASSERT_EQ(qp::wait_one(gate.entered, qp::kInfinite), 0);
  auto reset = std::make_shared<Slot>();
  ASSERT_TRUE(bus->reset_device(1, [reset](const Outcome &o) {
    reset->o = o;
    reset->done = true;
  }));
  std::thread closer([this] { bus->shutdown(); });
  // Once the bus takes nothing new, the closer has marked it shut down.
  for (;;) {
    boxsim::Command probe;
    if (!bus->submit(std::move(probe))) break;
    std::this_thread::yield();
  }
  qp::event_set(gate.release);
  closer.join();
  ASSERT_TRUE(reset->done);
  EXPECT_EQ(reset->o, outcome(SS_ABORTED));
  ASSERT_TRUE(delayed->done);
  EXPECT_EQ(delayed->o, outcome(SS_ABORTED));
  EXPECT_FALSE(bus->reset_device(1, nullptr));  // shut down: refused, done never called
}

TEST_F(SimBus, TwoThreadsShutTheBusDownAtOnce) {
  for (int round = 0; round < 20; ++round) {
    make("QA4@1/state=app,QA4@2/state=app");
    std::vector<SlotPtr> waiting;
    for (uint8_t lun = 1; lun < 6; ++lun)
      waiting.push_back(submit(1 + lun % 2, lun, cdb6(0x08, lun, 8), {}, Direction::in, 8));
    std::atomic<int> ready{0};
    auto close = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      bus->shutdown();
    };
    std::thread a(close), b(close);
    a.join();
    b.join();
    for (const SlotPtr &s : waiting) {
      ASSERT_TRUE(s->done);
      EXPECT_EQ(s->o, outcome(SS_ABORTED));
    }
  }
}

TEST_F(SimBus, ShutDownOrDestroyedFromItsOwnCompletionRoutine) {
  boxsim::BusConfig cfg;
  std::string why;
  ASSERT_TRUE(boxsim::parse_sim_description("QA4@1/state=app", &cfg, &why)) << why;
  // Shut down from the routine; the bus is destroyed afterwards on this thread.
  auto first = std::make_shared<Bus>(cfg);
  OwnedEvent ended_event, aborted_event;
  qp::Event *ended = ended_event.e, *aborted = aborted_event.e;
  boxsim::Command c;
  c.target = 1;
  c.done = [b = first.get(), ended](const Outcome &) {
    b->shutdown();
    qp::event_set(ended);
  };
  ASSERT_TRUE(first->submit(std::move(c)));
  ASSERT_EQ(qp::wait_one(ended, qp::kInfinite), 0);
  first.reset();
  // Destroyed from the routine: the routine drops the last reference to its own bus.
  qp::event_reset(ended);
  auto holder = std::make_shared<std::shared_ptr<Bus>>(std::make_shared<Bus>(cfg));
  boxsim::Command last;
  last.target = 1;
  last.done = [holder, ended](const Outcome &) {
    holder->reset();
    qp::event_set(ended);
  };
  Bus *second = holder->get();
  auto s = std::make_shared<Slot>();
  s->buf.resize(8);
  boxsim::Command waiting;  // pending when the bus goes: ends aborted
  waiting.target = 1;
  waiting.lun = 1;
  waiting.cdb = {0x08, 0x20, 0, 0, 8, 0};
  waiting.dir = Direction::in;
  waiting.data = s->buf.data();
  waiting.length = 8;
  waiting.key = s.get();
  waiting.done = [s, aborted](const Outcome &o) {
    s->o = o;
    s->done = true;
    qp::event_set(aborted);
  };
  ASSERT_TRUE(second->submit(std::move(waiting)));
  second->wait_idle();
  ASSERT_TRUE(second->submit(std::move(last)));
  ASSERT_EQ(qp::wait_one(ended, qp::kInfinite), 0);
  EXPECT_EQ(holder->get(), nullptr);
  // The bus's thread goes on to end what was pending, then frees the bus and ends itself.
  ASSERT_EQ(qp::wait_one(aborted, qp::kInfinite), 0);
  EXPECT_EQ(s->o, outcome(SS_ABORTED));
}

}  // namespace
}  // namespace boxsim_test
