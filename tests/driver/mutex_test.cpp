// The command mutex across processes: a command waits for another process's command up to 5 s,
// and the death of a holder does not lock every later command out.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "capi_call.h"
#include "platform/named_mutex.h"

extern "C" void GetLastQuarloString(char **text);

namespace {

std::string lastError() {
  char *text = nullptr;
  GetLastQuarloString(&text);
  return text ? text : "(null)";
}

// Runs a child process that takes the command mutex, reports through a pipe that it holds it,
// then either keeps it for hold_ms and releases it, or dies holding it.
pid_t holdInChild(int hold_ms, bool die_holding) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL");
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
  quarlo::recordError("an earlier command's error\n");
  test::Call c;
  c.str("debug").num(quarlo::kDbgTrace | quarlo::kDbgNoHardware);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.run(), -12345);
  const auto waited = std::chrono::steady_clock::now() - t0;
  const long waitedMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  printf("the command waited %ld ms for the busy mutex\n", waitedMs);
  RecordProperty("waited_ms", (int)waitedMs);
  EXPECT_GE(waitedMs, 4990);
  EXPECT_EQ(test::printed(), "Waiting for Mutex\nTimed Out waiting for Mutex (5 secs)\n");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)quarlo::kDbgTrace);  // the command did not run
  // A C caller reads why this command did not run, not the earlier command's error.
  EXPECT_EQ(lastError(), "Timed Out waiting for Mutex (5 secs)\n");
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
  EXPECT_EQ(lastError(), "WAIT_ABANDONED waiting for Mutex\n");

  test::printed().clear();
  c.run();
  EXPECT_EQ(test::printed(), "");
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)(quarlo::kDbgTrace | quarlo::kDbgNoHardware));
}

TEST_F(CommandMutex, CommandsOfOneProcessNest) {
  // A handler may run a command of its own (automatic re-initialisation): the mutex is recursive.
  qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(qp::named_mutex_lock(m, 0), qp::LockResult::acquired);
  test::Call c;
  c.str("debug").num(quarlo::kDbgTrace | quarlo::kDbgNoHardware);
  c.run();
  EXPECT_EQ(test::printed(), "");
  qp::named_mutex_unlock(m);
  qp::named_mutex_close(m);
}

// A mutex that cannot be made usable stops every command: that is said once, with its reason, on
// the print path whatever the debug bits, and kept as each refused command's last error.
TEST_F(CommandMutex, AnUnusableMutexIsReportedOnceAndRecordedEachTime) {
  quarlo::g_dispatch.debug = 0;
  const std::string own = getenv("QUARLO_MUTEX_NAME");
  quarlo::closeCommandMutex();  // the next command opens it by the name set here
  setenv("QUARLO_MUTEX_NAME", "a/b", 1);
  const std::string message =
      "Quarlo: no command runs without the command mutex: bad mutex name \"a/b\"\n";
  for (int i = 0; i < 3; ++i) {
    test::Call c;
    c.str("debug").num(quarlo::kDbgTrace);
    EXPECT_EQ(c.run(), -12345) << i;
    EXPECT_EQ(lastError(), message) << i;
  }
  EXPECT_EQ(test::printed(), message);
  EXPECT_EQ(quarlo::g_dispatch.debug, 0u);

  // Usable again: the next command runs.
  setenv("QUARLO_MUTEX_NAME", own.c_str(), 1);
  test::Call c;
  c.str("debug").num(quarlo::kDbgNoHardware);
  c.run();
  EXPECT_EQ(quarlo::g_dispatch.debug, (uint32_t)quarlo::kDbgNoHardware);
  EXPECT_EQ(lastError(), "No Error");
}

}  // namespace
