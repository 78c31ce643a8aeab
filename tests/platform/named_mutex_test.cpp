// The named command mutex across threads and processes.
//
// Each test works on a shared memory name of its own (through QUARLO_MUTEX_NAME, which the mutex
// honours over the name it is given), so test processes running at once never meet.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/named_mutex.h"

namespace {

using qp::LockResult;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    object_ = "/qp-mutex-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    setenv("QUARLO_MUTEX_NAME", object_.c_str(), 1);
  }
  void TearDown() override {
    shm_unlink(object_.c_str());
    unsetenv("QUARLO_MUTEX_NAME");
  }

  qp::NamedMutex *open() {
    std::string why;
    qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL", &why);
    EXPECT_NE(m, nullptr) << why;
    return m;
  }

  // Runs body in a child process (which opens the mutex by name itself); returns its pid.
  template <typename F>
  pid_t child(F body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }

  static int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // From another thread of this process (a different owner).
  static LockResult try_from_other_thread(qp::NamedMutex *m) {
    LockResult r = LockResult::failed;
    std::thread t([&] {
      r = qp::named_mutex_try_lock(m);
      if (r == LockResult::acquired || r == LockResult::abandoned) qp::named_mutex_unlock(m);
    });
    t.join();
    return r;
  }

  std::string object_;
};

TEST_F(NamedMutexTest, RecursiveInOneThreadExclusiveAcrossThreads) {
  qp::NamedMutex *m = open();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::acquired);
  EXPECT_EQ(qp::named_mutex_lock(m, 5000), LockResult::acquired);
  EXPECT_EQ(qp::named_mutex_lock(m, qp::kInfinite), LockResult::acquired);
  qp::named_mutex_unlock(m);
  qp::named_mutex_unlock(m);
  EXPECT_EQ(try_from_other_thread(m), LockResult::timed_out);  // still held once
  qp::named_mutex_unlock(m);
  EXPECT_EQ(try_from_other_thread(m), LockResult::acquired);
  qp::named_mutex_close(m);
}

TEST_F(NamedMutexTest, TwoOpensOfOneNameShareTheMutex) {
  qp::NamedMutex *a = open();
  qp::NamedMutex *b = qp::named_mutex_open("some other name");  // the environment's name wins
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(qp::named_mutex_lock(a, 1000), LockResult::acquired);
  EXPECT_EQ(try_from_other_thread(b), LockResult::timed_out);
  qp::named_mutex_unlock(a);
  EXPECT_EQ(try_from_other_thread(b), LockResult::acquired);
  qp::named_mutex_close(a);
  qp::named_mutex_close(b);
}

TEST_F(NamedMutexTest, BadNamesAreRefusedWithAReason) {
  const struct {
    std::string name, why;
  } cases[] = {
      {"/", "bad mutex name \"\""},
      {"a/b", "bad mutex name \"a/b\""},
      {"/a/b", "bad mutex name \"a/b\""},
      {"..", "bad mutex name \"..\""},
      {"/..", "bad mutex name \"..\""},
      {std::string(300, 'x'), "bad mutex name (300 characters, at most 200)"},
  };
  for (const auto &c : cases) {
    setenv("QUARLO_MUTEX_NAME", c.name.c_str(), 1);
    std::string why;
    qp::NamedMutex *m = qp::named_mutex_open(c.name, &why);
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    qp::named_mutex_close(m);
  }
  unsetenv("QUARLO_MUTEX_NAME");
  EXPECT_EQ(qp::named_mutex_open(std::string(300, 'x')), nullptr);
  EXPECT_EQ(qp::named_mutex_try_lock(nullptr), LockResult::failed);
  EXPECT_EQ(qp::named_mutex_lock(nullptr, 1), LockResult::failed);
}

// Without the environment the object is the user's own: the given name followed by the user id.
TEST_F(NamedMutexTest, WithoutTheEnvironmentTheNameCarriesTheUserId) {
  unsetenv("QUARLO_MUTEX_NAME");
  const std::string plain = object_.substr(1);  // a name without the leading slash works too
  const std::string per_user = object_ + "-" + std::to_string(geteuid());
  qp::NamedMutex *m = qp::named_mutex_open(plain);
  ASSERT_NE(m, nullptr);
  const int fd = shm_open(per_user.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  struct stat st {};
  if (fd >= 0) {
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
  }
  qp::named_mutex_close(m);
  shm_unlink(per_user.c_str());
}

// Objects under the mutex's name that cannot be it are refused with the reason, never waited on.
class ForeignObject : public NamedMutexTest {
 protected:
  void make(off_t size, uid_t owner) {
    const int fd = shm_open(object_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    if (size) {
      ASSERT_EQ(ftruncate(fd, size), 0);
    }
    if (owner != geteuid()) {
      ASSERT_EQ(fchown(fd, owner, owner), 0);
    }
    close(fd);
  }
  std::string refusal() {
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qp::named_mutex_open("QuarloDLL", &why), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    return why;
  }
};

TEST_F(ForeignObject, OfAnotherSizeIsRefused) {
  make(4096, geteuid());
  EXPECT_EQ(refusal(), "shared memory " + object_ + " has 4096 bytes, not " +
                           std::to_string(qp::named_mutex_object_size()));
}

TEST_F(ForeignObject, OfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make an object that another user owns";
  make(0, 65534);
  EXPECT_EQ(refusal(), "shared memory " + object_ + " belongs to user 65534, not to user 0");
}

// A set-up claim that never completes (here: a live process that is not setting anything up) is
// taken over once, with a note, instead of failing every open after a wait.
TEST_F(NamedMutexTest, ASetUpThatNeverCompletesIsTakenOverOnce) {
  {
    qp::NamedMutex *m = open();  // the object at its right size
    ASSERT_NE(m, nullptr);
    qp::named_mutex_close(m);
  }
  const int fd = shm_open(object_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto *state = static_cast<std::atomic<uint32_t> *>(
      mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(state, MAP_FAILED);
  const uint32_t live = static_cast<uint32_t>(getppid());
  state->store(live);

  std::string why;
  qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL", &why);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(why,
            "took over the set-up of the mutex left unfinished by process " + std::to_string(live));
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::acquired);
  qp::named_mutex_unlock(m);

  // Repaired: the next open finds it ready at once.
  const auto t0 = std::chrono::steady_clock::now();
  qp::NamedMutex *again = qp::named_mutex_open("QuarloDLL", &why);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(why, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  qp::named_mutex_close(again);
  qp::named_mutex_close(m);
  munmap(state, sizeof(uint32_t));
}

// A process that holds the mutex makes another process's 5000 ms wait end as timed out, in real
// time: the wait spans processes, so no test clock can shorten it.
TEST_F(NamedMutexTest, AHolderInAnotherProcessMakesTheWaitTimeOut) {
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = child([&] {
    qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL");
    if (m == nullptr || qp::named_mutex_lock(m, 1000) != LockResult::acquired) return 1;
    if (write(locked[1], "L", 1) != 1) return 2;
    pollfd p{release[0], POLLIN, 0};
    poll(&p, 1, 6000);  // holds it for 6 s at most
    qp::named_mutex_unlock(m);
    return 0;
  });
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);

  qp::NamedMutex *m = open();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::timed_out);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qp::named_mutex_lock(m, 5000), LockResult::timed_out);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(4990));

  ASSERT_EQ(write(release[1], "R", 1), 1);
  EXPECT_EQ(wait_exit(holder), 0);
  EXPECT_EQ(qp::named_mutex_lock(m, 5000), LockResult::acquired);
  qp::named_mutex_unlock(m);
  qp::named_mutex_close(m);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

TEST_F(NamedMutexTest, AnOwnerThatDiedLeavesItAbandonedToTheNextLocker) {
  qp::NamedMutex *m = open();
  ASSERT_NE(m, nullptr);
  const pid_t dier = child([] {
    qp::NamedMutex *own = qp::named_mutex_open("QuarloDLL");
    return own != nullptr && qp::named_mutex_lock(own, 1000) == LockResult::acquired ? 0 : 1;
  });  // exits holding it
  ASSERT_EQ(wait_exit(dier), 0);

  EXPECT_EQ(qp::named_mutex_lock(m, 5000), LockResult::abandoned);
  EXPECT_EQ(try_from_other_thread(m), LockResult::timed_out);  // the caller holds it now
  qp::named_mutex_unlock(m);
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::acquired);  // and it is usable again
  qp::named_mutex_unlock(m);

  // The same through try_lock.
  const pid_t again = child([] {
    qp::NamedMutex *own = qp::named_mutex_open("QuarloDLL");
    return own != nullptr && qp::named_mutex_try_lock(own) == LockResult::acquired ? 0 : 1;
  });
  ASSERT_EQ(wait_exit(again), 0);
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::abandoned);
  qp::named_mutex_unlock(m);
  qp::named_mutex_close(m);
}

// Several processes open a fresh name at the same moment: exactly one mutex comes out of it, so
// their increments of a shared counter under the lock never collide.
TEST_F(NamedMutexTest, SimultaneousFirstOpensMakeOneMutex) {
  constexpr int kChildren = 6, kRounds = 200;
  auto *counter = static_cast<volatile int *>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t pids[kChildren];
  for (pid_t &pid : pids) {
    pid = child([&] {
      close(gate[1]);
      char c;
      if (read(gate[0], &c, 1) != 0) return 3;  // all start when the gate closes
      qp::NamedMutex *m = qp::named_mutex_open("QuarloDLL");
      if (m == nullptr) return 1;
      for (int i = 0; i < kRounds; ++i) {
        if (qp::named_mutex_lock(m, 10000) != LockResult::acquired) return 2;
        const int v = *counter;
        sched_yield();
        *counter = v + 1;
        qp::named_mutex_unlock(m);
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(*counter, kChildren * kRounds);
  munmap(const_cast<int *>(counter), sizeof(int));
}

// A creator that died before it even sized the shared object does not block the name for good.
TEST_F(NamedMutexTest, AnObjectLeftUnfinishedByItsCreatorIsTakenOver) {
  const int fd = shm_open(object_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  qp::NamedMutex *m = open();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qp::named_mutex_try_lock(m), LockResult::acquired);
  qp::named_mutex_unlock(m);
  qp::named_mutex_close(m);
}

}  // namespace
