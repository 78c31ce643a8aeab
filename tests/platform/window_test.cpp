// Hidden message windows: per-thread queues, posting from anywhere, pumping on the owner.

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "platform/reset.h"
#include "platform/window.h"

namespace {

// One call of the window procedure, including the thread it ran on, so tests can check that
// messages run only on the window's owner thread.
struct Seen {
  std::thread::id thread;
  qp::Hwnd hwnd;
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
};

// The window procedure shared by most tests: user is the vector given to window_create, and each
// call appends one record to it.
void record(qp::Hwnd h, uint32_t msg, uintptr_t wp, intptr_t lp, void *user) {
  static_cast<std::vector<Seen> *>(user)->push_back(
      Seen{std::this_thread::get_id(), h, msg, wp, lp});
}

// A zero timeout makes poll return at once, so this reports whether the queue descriptor is
// readable right now without blocking.
bool fd_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class Windows : public ::testing::Test {
 protected:
  // Resetting the platform after each test removes the test thread's windows and queued messages,
  // so none reach the next test.
  void TearDown() override { qp::platform_reset_for_tests(); }
  std::vector<Seen> seen;
};

TEST_F(Windows, PostFromAnotherThreadRunsOnlyOnTheOwnersPumpInOrder) {
  const qp::Hwnd w = qp::window_create("DLLWClass", "ORVN Quarlo DLL", &record, &seen);
  ASSERT_NE(w, 0u);
  // The descriptor stays readable while this thread's queue holds messages, which lets fd_readable
  // show what is queued.
  const int fd = qp::message_queue_fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fd_readable(fd));

  std::thread poster([&] {
    // The lparam values are negative to check that the signed value comes back intact.
    for (uintptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(qp::post_message(w, 0x4D42, i, -intptr_t(i)));
    // A thread that does not own the window neither sees its messages nor can run its procedure.
    EXPECT_EQ(qp::pump_messages(), 0);
    // This dispatch on a thread that does not own w is refused, since seen is still empty at 610.
    qp::dispatch_message(qp::Msg{w, 0x4D42, 99, 99});
  });
  poster.join();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(fd_readable(fd));

  qp::Msg m{};
  // With false the message is only looked at, so the pump below still finds all three, starting
  // with wparam 1.
  ASSERT_TRUE(qp::peek_message(&m, false));  // peek without removal leaves it queued
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_TRUE(fd_readable(fd));

  // The pump returns how many messages it dispatched; they run on this thread in the order they
  // were posted.
  EXPECT_EQ(qp::pump_messages(), 3);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[i].hwnd, w);
    EXPECT_EQ(seen[i].msg, 0x4D42u);
    EXPECT_EQ(seen[i].wparam, i + 1);
    EXPECT_EQ(seen[i].lparam, -intptr_t(i + 1));
  }
  EXPECT_FALSE(fd_readable(fd));
  // A removing peek on an empty queue returns false.
  EXPECT_FALSE(qp::peek_message(&m, true));
}

TEST_F(Windows, DestroyedOrUnknownHandlesRefusePostsAndDropQueuedMessages) {
  const qp::Hwnd a = qp::window_create("A", "a", &record, &seen);
  const qp::Hwnd b = qp::window_create("B", "b", &record, &seen);
  EXPECT_TRUE(qp::post_message(a, 1, 0, 0));
  EXPECT_TRUE(qp::post_message(b, 2, 0, 0));
  EXPECT_TRUE(qp::post_message(a, 3, 0, 0));

  // Destroying a drops its queued messages 1 and 3, so the pump at 645 runs only b's message 2.
  qp::window_destroy(a);
  EXPECT_FALSE(qp::window_exists(a));
  EXPECT_FALSE(qp::post_message(a, 4, 0, 0));
  // The zero handle, one that was never issued and the all-ones value are refused alike.
  for (qp::Hwnd bad : {qp::Hwnd{0}, qp::Hwnd{123456}, ~qp::Hwnd{0}}) {
    EXPECT_FALSE(qp::post_message(bad, 5, 0, 0)) << bad;
  }

  EXPECT_EQ(qp::pump_messages(), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg, 2u);

  // A handle is never handed out again, so a stale one stays dead.
  const qp::Hwnd c = qp::window_create("A", "a", &record, &seen);
  // A new window with a's class and title still gets a new handle.
  EXPECT_NE(c, a);
  EXPECT_FALSE(qp::post_message(a, 6, 0, 0));
}

TEST_F(Windows, OnlyTheOwnerCanDestroyAndAWindowEndsWithItsThread) {
  const qp::Hwnd mine = qp::window_create("C", "mine", &record, &seen);
  qp::Hwnd theirs = 0;
  std::thread t([&] {
    // w belongs to the main thread, which is why 664 still finds it alive.
    qp::window_destroy(mine);  // not its window: ignored
    theirs = qp::window_create("C", "theirs", &record, &seen);
    EXPECT_TRUE(qp::window_exists(theirs));
  });
  t.join();
  EXPECT_TRUE(qp::window_exists(mine));
  // The other thread's window ends when that thread exits, so after join it is gone and posts to
  // it fail.
  EXPECT_FALSE(qp::window_exists(theirs));
  EXPECT_FALSE(qp::post_message(theirs, 1, 0, 0));
}

TEST_F(Windows, FindMatchesClassAndTitle) {
  const qp::Hwnd x = qp::window_create("DLLWClass", "ORVN Quarlo DLL", &record, &seen);
  const qp::Hwnd y = qp::window_create("Other", "Other title", &record, &seen);
  EXPECT_EQ(qp::window_find("DLLWClass", "ORVN Quarlo DLL"), x);
  EXPECT_EQ(qp::window_find("DLLWClass", nullptr), x);
  EXPECT_EQ(qp::window_find(nullptr, "Other title"), y);
  EXPECT_EQ(qp::window_find("DLLWClass", "Other title"), 0u);
  // The class comparison is case sensitive, and a nullptr argument matches any class or title.
  EXPECT_EQ(qp::window_find("dllwclass", nullptr), 0u);
  qp::window_destroy(x);
  EXPECT_EQ(qp::window_find("DLLWClass", nullptr), 0u);
}

TEST_F(Windows, ResetDestroysTheThreadsWindowsAndEmptiesItsQueue) {
  const qp::Hwnd w = qp::window_create("R", "r", &record, &seen);
  EXPECT_TRUE(qp::post_message(w, 1, 0, 0));
  qp::platform_reset_for_tests();
  EXPECT_FALSE(qp::window_exists(w));
  // The reset empties the queue as well, so the descriptor is no longer readable.
  EXPECT_FALSE(fd_readable(qp::message_queue_fd()));
  EXPECT_EQ(qp::pump_messages(), 0);
}

// The procedure posts a new message each time it runs. Because each pump handles only what was
// queued when it started, every pump runs exactly once instead of looping forever.
TEST_F(Windows, APumpRunsOnlyWhatWasQueuedWhenItStarted) {
  struct Self {
    qp::Hwnd hwnd = 0;
    int runs = 0;
  } self;
  self.hwnd = qp::window_create(
      "S", "s",
      [](qp::Hwnd h, uint32_t, uintptr_t, intptr_t, void *u) {
        ++static_cast<Self *>(u)->runs;
        qp::post_message(h, 1, 0, 0);  // re-posts itself
      },
      &self);
  qp::post_message(self.hwnd, 1, 0, 0);
  EXPECT_EQ(qp::pump_messages(), 1);
  EXPECT_EQ(qp::pump_messages(), 1);
  EXPECT_EQ(self.runs, 2);
}

}  // namespace
