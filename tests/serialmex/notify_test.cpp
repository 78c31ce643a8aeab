// Notified ports: the reader thread owns the port's input; deliveries are made on the caller's
// thread, every line or byte of a burst, and a failed wait is told once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "line.h"
#include "port.h"

namespace {

using namespace serialmex;
using testline::eventually;
using testline::Line;

class NotifyTest : public ::testing::Test {
 protected:
  Line line{3};
  Handle h = 0;
  Port *p = nullptr;

  void SetUp() override {
    OpenFail why;
    h = port_open_text(line.name, &why);
    ASSERT_NE(h, 0u);
    p = port_find(h);
  }
  void TearDown() override { ports_shutdown(); }

  void start(uint8_t terminator) {
    std::string why;
    ASSERT_TRUE(notify_start(*p, "cb", terminator, &why)) << why;
  }

  // The next `count` deliveries, as they become ready (at most 3 s).
  std::vector<std::string> deliveries(size_t count) {
    std::vector<std::string> got;
    std::string bytes;
    EXPECT_TRUE(eventually([&] {
      while (got.size() < count && notify_next(*p, &bytes) == Delivery::bytes) {
        got.push_back(bytes);
      }
      return got.size() == count;
    })) << got.size()
        << " of " << count;
    return got;
  }
};

TEST_F(NotifyTest, EveryLineOfABurstIsDelivered) {
  start('\r');
  line.send("a\rbb\r\rc");
  EXPECT_EQ(deliveries(3), (std::vector<std::string>{"a", "bb", ""}));
  line.send("d\r");  // the unfinished line waits for its terminator
  EXPECT_EQ(deliveries(1), (std::vector<std::string>{"cd"}));
  EXPECT_EQ(p->dcb.EvtChar, '\r');
}

TEST_F(NotifyTest, WithoutTerminatorEveryByteIsAMessage) {
  start(0);
  line.send(std::string("x\0\xff", 3));
  EXPECT_EQ(deliveries(3), (std::vector<std::string>{"x", std::string(1, '\0'), "\xff"}));
}

// A full queue without terminator goes out whole rather than stalling the port.
TEST_F(NotifyTest, AFullQueueWithoutTerminatorIsDelivered) {
  ASSERT_TRUE(port_set_queues(*p, 8, 8));
  start('\r');
  line.send("0123456789abcdefXY");
  EXPECT_EQ(deliveries(2), (std::vector<std::string>{"01234567", "89abcdef"}));
  line.send("\r");
  EXPECT_EQ(deliveries(1), (std::vector<std::string>{"XY"}));
}

// Stopping joins the reader; what it took stays for the next read.
TEST_F(NotifyTest, StoppingKeepsTheBytesTaken) {
  start('\r');
  line.send("keep");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(p->mu);
    return p->rx.size() == 4;
  }));
  notify_stop(*p);
  EXPECT_FALSE(p->notified);
  p->timeouts = Timeouts{0, 0, 100, 0, 0};
  std::string got;
  ASSERT_TRUE(port_read(*p, 10, &got));
  EXPECT_EQ(got, "keep");
}

// A read on a notified port takes from the reader's queue and waits for it with its time-outs.
TEST_F(NotifyTest, ReadsShareTheReadersQueue) {
  start('\r');
  p->timeouts = Timeouts{0, 0, 2000, 0, 0};
  line.send("12\r");
  std::string got;
  ASSERT_TRUE(port_read(*p, 2, &got));
  EXPECT_EQ(got, "12");
  EXPECT_EQ(deliveries(1), (std::vector<std::string>{""}));
  p->timeouts = Timeouts{0, 0, 50, 0, 0};
  ASSERT_TRUE(port_read(*p, 1, &got));
  EXPECT_EQ(got, "");
}

// A hang-up ends the reader: bytes still queued go out, then one failure notice, then nothing.
TEST_F(NotifyTest, AFailedWaitIsToldOnceAndTheReaderEnds) {
  start('\r');
  line.send("part");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(p->mu);
    return p->rx.size() == 4;
  }));
  line.hang_up();
  ASSERT_TRUE(eventually([&] { return notify_ready(*p) == 2; }));
  std::string bytes;
  EXPECT_EQ(notify_next(*p, &bytes), Delivery::bytes);
  EXPECT_EQ(bytes, "part");
  EXPECT_EQ(notify_next(*p, &bytes), Delivery::failure);
  EXPECT_EQ(notify_next(*p, &bytes), Delivery::none);
  EXPECT_EQ(notify_ready(*p), 0u);
  std::string got;
  EXPECT_FALSE(port_read(*p, 1, &got));  // the device is gone: the read says so
  ASSERT_TRUE(port_close(h));            // joins the ended reader
}

// Three ports notified; stopping the oldest leaves the other two working.
TEST(NotifyMany, StoppingOneLeavesTheOthers) {
  std::vector<std::unique_ptr<Line>> lines;
  std::vector<Port *> ports;
  for (int com = 4; com <= 6; ++com) {
    lines.push_back(std::make_unique<Line>(com));
    OpenFail why;
    const Handle h = port_open_text(lines.back()->name, &why);
    ASSERT_NE(h, 0u);
    ports.push_back(port_find(h));
    std::string err;
    ASSERT_TRUE(notify_start(*ports.back(), "cb" + std::to_string(com), '\n', &err));
  }
  notify_stop(*ports[0]);
  for (auto &l : lines) l->send("hello\n");
  for (size_t i = 1; i < ports.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return notify_ready(*ports[i]) == 1; }));
    std::string bytes;
    EXPECT_EQ(notify_next(*ports[i], &bytes), Delivery::bytes);
    EXPECT_EQ(bytes, "hello");
    EXPECT_EQ(ports[i]->callback, "cb" + std::to_string(i + 4));
  }
  EXPECT_EQ(notify_ready(*ports[0]), 0u);
  ports[0]->timeouts = Timeouts{0, 0, 1000, 0, 0};
  std::string got;
  ASSERT_TRUE(port_read(*ports[0], 6, &got));
  EXPECT_EQ(got, "hello\n");
  ports_shutdown();
  EXPECT_EQ(port_count(), 0u);
}

}  // namespace
