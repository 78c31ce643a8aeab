// The named cross-process command mutex in POSIX shared memory.
//
// Layout of the shared object: a state word and the pthread mutex. The state word is 0 while no
// process has claimed the initialisation, the initialiser's process id while it works, and
// kReady once the mutex may be used. The O_EXCL creator claims it first; a process that finds the
// object claimed by a process that no longer exists (or never claimed) takes the work over, so a
// creator that died half-way never blocks the name for good. Initialising takes microseconds: a
// claim that still stands after kInitWaitMs (a stopped process, or a process id reused by another
// program) is taken over as well, once, instead of being waited on by every later opener.
//
// The object is the user's own, as a named mutex of the original platform belongs to the user's
// session: its default name carries the user id, it is created with mode 0600, and an object of
// that name that another user owns, or whose size is not the mutex's, is refused.

#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event.h"

// The thread sanitizer sees pthread_mutex_lock and _trylock, but not the clock-timed lock: tell it.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QP_TSAN_PRE_LOCK(m) __tsan_mutex_pre_lock((m), 0)
#define QP_TSAN_POST_LOCK(m, taken) \
  __tsan_mutex_post_lock((m), (taken) ? 0 : __tsan_mutex_try_lock_failed, 0)
#else
#define QP_TSAN_PRE_LOCK(m) ((void)0)
#define QP_TSAN_POST_LOCK(m, taken) ((void)0)
#endif

namespace qp {
namespace {

constexpr uint32_t kReady = 0xFFFFFFFFu;
constexpr int kInitWaitMs = 2000;  // how long an opener waits for another process's initialisation
constexpr size_t kMaxNameLength = 200;

struct Shared {
  std::atomic<uint32_t> state;
  pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared state word must be lock-free");

std::string errno_text(const char *what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The shared memory object name: one leading '/', then a plain name without further slashes.
bool object_name(const std::string &requested, std::string *out, std::string *why) {
  const char *env = std::getenv("QUARLO_MUTEX_NAME");
  std::string name = (env != nullptr && env[0] != '\0')
                         ? std::string(env)
                         : requested + "-" + std::to_string(static_cast<unsigned>(geteuid()));
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    if (why) {
      *why = name.size() > kMaxNameLength
                 ? "bad mutex name (" + std::to_string(name.size()) + " characters, at most " +
                       std::to_string(kMaxNameLength) + ")"
                 : "bad mutex name \"" + name + "\"";
    }
    return false;
  }
  *out = "/" + name;
  return true;
}

bool init_mutex(pthread_mutex_t *m, std::string *why) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    if (why) *why = errno_text("cannot initialise the mutex", rc);
    return false;
  }
  return true;
}

bool process_alive(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Initialises the mutex when this process holds the claim; returns false with a reason on failure.
bool finish_init(Shared *sh, std::string *why) {
  if (!init_mutex(&sh->mutex, why)) {
    sh->state.store(0, std::memory_order_release);  // let another process try
    return false;
  }
  sh->state.store(kReady, std::memory_order_release);
  return true;
}

// Waits for the ready mark. The work is taken over when nobody claimed it for 100 ms (the creator
// died before claiming), when the claimant no longer runs, or when one claim stood for
// kInitWaitMs; in the last case *note says so.
bool await_ready(Shared *sh, std::string *note) {
  using clock = std::chrono::steady_clock;
  const uint32_t me = static_cast<uint32_t>(getpid());
  uint32_t seen = sh->state.load(std::memory_order_acquire);
  auto seen_since = clock::now();
  for (;;) {
    uint32_t st = sh->state.load(std::memory_order_acquire);
    if (st == kReady) return true;
    const auto now = clock::now();
    if (st != seen) {  // a new claim (or a released one): its time starts now
      seen = st;
      seen_since = now;
    }
    const auto standing = now - seen_since;
    const bool stuck = st != 0 && standing > std::chrono::milliseconds(kInitWaitMs);
    const bool take = (st == 0 && standing > std::chrono::milliseconds(100)) ||
                      (st != 0 && !process_alive(st)) || stuck;
    if (take && sh->state.compare_exchange_strong(st, me, std::memory_order_acq_rel)) {
      if (stuck && note) {
        *note =
            "took over the set-up of the mutex left unfinished by process " + std::to_string(st);
      }
      return finish_init(sh, note);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

struct NamedMutex {
  Shared *shared = nullptr;
};

NamedMutex *named_mutex_open(const std::string &name, std::string *why) {
  std::string object;
  if (!object_name(name, &object, why)) return nullptr;

  if (why) why->clear();
  bool creator = true;
  // Owner-only access: the processes that share the mutex run as one user. The mode is set again
  // after creation, since the umask may have taken bits from it.
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    creator = false;
    fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    if (why) *why = errno_text(("cannot open shared memory " + object).c_str(), errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (why) *why = errno_text(("cannot inspect shared memory " + object).c_str(), errno);
    close(fd);
    return nullptr;
  }
  // Only an object of this user is trusted: another user's could stall or break every command.
  if (st.st_uid != geteuid()) {
    if (why) {
      *why = "shared memory " + object + " belongs to user " + std::to_string(st.st_uid) +
             ", not to user " + std::to_string(geteuid());
    }
    close(fd);
    return nullptr;
  }
  // A new object has size 0 until its creator sizes it; sizing it here too is harmless and
  // repairs an object whose creator died before. Any other size is not this mutex.
  const size_t size = static_cast<size_t>(st.st_size);
  if (size != 0 && size != sizeof(Shared)) {
    if (why) {
      *why = "shared memory " + object + " has " + std::to_string(size) + " bytes, not " +
             std::to_string(sizeof(Shared));
    }
    close(fd);
    return nullptr;
  }
  if (size == 0 && ftruncate(fd, sizeof(Shared)) != 0) {
    if (why) *why = errno_text(("cannot size shared memory " + object).c_str(), errno);
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_err = errno;
  close(fd);
  if (p == MAP_FAILED) {
    if (why) *why = errno_text(("cannot map shared memory " + object).c_str(), map_err);
    return nullptr;
  }
  auto *sh = static_cast<Shared *>(p);

  bool ok;
  uint32_t expected = 0;
  if (creator && sh->state.compare_exchange_strong(expected, static_cast<uint32_t>(getpid()),
                                                   std::memory_order_acq_rel)) {
    ok = finish_init(sh, why);
  } else {
    ok = await_ready(sh, why);
  }
  if (!ok) {
    munmap(p, sizeof(Shared));
    return nullptr;
  }
  auto *m = new NamedMutex;
  m->shared = sh;
  return m;
}

size_t named_mutex_object_size() {
  return sizeof(Shared);
}

void named_mutex_close(NamedMutex *m) {
  if (m == nullptr) return;
  munmap(m->shared, sizeof(Shared));
  delete m;
}

namespace {

LockResult outcome(pthread_mutex_t *mu, int rc) {
  switch (rc) {
    case 0:
      return LockResult::acquired;
    case EOWNERDEAD:
      // The caller holds it now; marking it consistent keeps it usable for everyone after.
      pthread_mutex_consistent(mu);
      return LockResult::abandoned;
    case ETIMEDOUT:
    case EBUSY:
      return LockResult::timed_out;
    default:
      return LockResult::failed;
  }
}

}  // namespace

LockResult named_mutex_try_lock(NamedMutex *m) {
  if (m == nullptr) return LockResult::failed;
  return outcome(&m->shared->mutex, pthread_mutex_trylock(&m->shared->mutex));
}

LockResult named_mutex_lock(NamedMutex *m, uint32_t timeout_ms) {
  if (m == nullptr) return LockResult::failed;
  pthread_mutex_t *mu = &m->shared->mutex;
  if (timeout_ms == kInfinite) return outcome(mu, pthread_mutex_lock(mu));
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  QP_TSAN_PRE_LOCK(mu);
  const int rc = pthread_mutex_clocklock(mu, CLOCK_MONOTONIC, &ts);
  QP_TSAN_POST_LOCK(mu, rc == 0 || rc == EOWNERDEAD);
  return outcome(mu, rc);
}

void named_mutex_unlock(NamedMutex *m) {
  if (m == nullptr) return;
  pthread_mutex_unlock(&m->shared->mutex);
}

}  // namespace qp
