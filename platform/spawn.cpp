// Starting programs without a shell.
//
// A program that outlives its time limit keeps running. Its process id is kept in a process-wide
// list, and every later spawn_program call (and platform_reset_for_tests) reaps those that have
// ended, so none stays a zombie past the next start.

#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/event.h"

extern char **environ;

namespace qp {
namespace {

// Every process-wide state of spawning: programs left running after their time limit.
struct SpawnState {
  std::mutex mu;
  std::vector<pid_t> running;
};

SpawnState &state() {
  static SpawnState *s = new SpawnState;  // never destroyed
  return *s;
}

void remember(pid_t pid) {
  SpawnState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.running.push_back(pid);
}

enum class Reaped { running, ended, gone };

// Collects pid's end without blocking. gone: it is no child of ours any more (collected elsewhere).
Reaped reap(pid_t pid, int *status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return Reaped::ended;
    if (r == 0) return Reaped::running;
    if (errno != EINTR) return Reaped::gone;
  }
}

void fill_status(SpawnResult *res, int status) {
  res->finished = true;
  res->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

SpawnResult spawn_program(const std::vector<std::string> &argv, uint32_t timeout_ms) {
  detail::spawn_reap_finished();
  SpawnResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = "no program named";
    return res;
  }
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) {
    if (a.find('\0') != std::string::npos) {
      res.error = "an argument holds a NUL character";
      return res;
    }
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    res.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    res.error_number = rc;
    return res;
  }
  res.started = true;
  if (timeout_ms == 0) {
    remember(pid);
    return res;
  }

  int status = 0;
  if (timeout_ms == kInfinite) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return res;  // collected elsewhere: its status is unknown
    }
    fill_status(&res, status);
    return res;
  }

  // Real time: the limit is for a program of the outside world, not for the test clock.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  auto step = std::chrono::microseconds(200);
  for (;;) {
    const Reaped r = reap(pid, &status);
    if (r == Reaped::ended) fill_status(&res, status);
    if (r != Reaped::running) return res;
    const auto now = clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::microseconds(10000));
  }
  remember(pid);
  return res;
}

namespace detail {

void spawn_reap_finished() {
  SpawnState &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  for (auto it = s.running.begin(); it != s.running.end();) {
    int status;
    it = reap(*it, &status) == Reaped::running ? it + 1 : s.running.erase(it);
  }
}

}  // namespace detail
}  // namespace qp
