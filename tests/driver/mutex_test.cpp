// The command mutex across processes: a command waits for another process's command up to 5 s,
// and the death of a holder does not lock every later command out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_call.h"
#include "platform/named_mutex.h"

namespace {

// Runs a child process that takes the command mutex, reports through a pipe that it holds it,
// then either keeps it for hold_ms and releases it, or dies holding it.
pid_t holdInChild(int hold_ms, bool die_holding) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    qp::NamedMutex *m = qp::named_mutex_open("/QuarloDLL");
    if (!m || qp::named_mutex_lock(m, 5000) == qp::LockResult::failed) _exit(2);
    char ok = 1;
    if (write(fds[1], &ok, 1) != 1) _exit(3);
    if (die_holding) _exit(0);
    usleep(hold_ms * 1000);
    qp::named_mutex_unlock(m);
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  if (read(fds[0], &ok, 1) != 1) ok = 0;
  close(fds[0]);
  return ok ? pid : -1;
}

class CommandMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    quarlo::g_dispatch.debug = quarlo::kDbgTrace;  // the mutex messages are traced
  }
};

TEST_F(CommandMutex, ABusyHolderMakesTheCommandGiveUpAfterFiveSeconds) {
  pid_t child = holdInChild(6000, false);
  ASSERT_GT(child, 0);
  test::Call c;
  c.str("debug").num(quarlo::kDbgTrace | quarlo::kDbgNoHardware);
  EXPECT_EQ(c.run(), -12345);
  EXPECT_EQ(test::printed(), "Waiting for Mutex\nTimed Out waiting for Mutex (5 secs)\n");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)quarlo::kDbgTrace);  // the command did not run
  int status = 0;
  waitpid(child, &status, 0);

  // Once the holder is gone, the same command runs.
  test::printed().clear();
  c.run();
  EXPECT_EQ(test::printed(), "");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)(quarlo::kDbgTrace | quarlo::kDbgNoHardware));
}

TEST_F(CommandMutex, AHolderThatDiesLeavesTheMutexUsable) {
  pid_t child = holdInChild(0, true);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);

  // The command that finds the dead owner's mutex is not run, and releases it.
  test::Call c;
  c.str("debug").num(quarlo::kDbgTrace | quarlo::kDbgNoHardware);
  c.run();
  EXPECT_EQ(test::printed(), "WAIT_ABANDONED waiting for Mutex\n");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)quarlo::kDbgTrace);

  test::printed().clear();
  c.run();
  EXPECT_EQ(test::printed(), "");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)(quarlo::kDbgTrace | quarlo::kDbgNoHardware));
}

TEST_F(CommandMutex, CommandsOfOneProcessNest) {
  // A handler may run a command of its own (automatic re-initialisation): the mutex is recursive.
  qp::NamedMutex *m = qp::named_mutex_open("/QuarloDLL");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(qp::named_mutex_lock(m, 0), qp::LockResult::acquired);
  test::Call c;
  c.str("debug").num(quarlo::kDbgTrace | quarlo::kDbgNoHardware);
  c.run();
  EXPECT_EQ(test::printed(), "");
  qp::named_mutex_unlock(m);
  qp::named_mutex_close(m);
}

}  // namespace
