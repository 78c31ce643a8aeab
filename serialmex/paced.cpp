// Paced writes, in this process or through cwatch95.

#include "paced.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/comport.h"
#include "port.h"
#include "protocol.h"

extern char **environ;

namespace serialmex {

bool companion_wanted() {
  const char *v = std::getenv("QUARLO_CWATCH95");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

namespace {

// A byte may wait this long for the port, as the open time-outs allow for one byte.
constexpr int kByteMs = 6000;
// How long a freshly started companion may take to listen.
constexpr int kStartMs = 4000;

void pause_from(uint64_t since, uint32_t pause_ms) {
  const uint64_t due = since + pause_ms;
  const uint64_t now = qp::now_ms();
  if (due > now) qp::sleep_ms(static_cast<uint32_t>(due - now));
}

}  // namespace

Paced paced_write_local(const std::string &port, const std::string &bytes, uint32_t pause_ms) {
  uint64_t last = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) pause_from(last, pause_ms);
    const int fd = qp::comport_open(port);
    if (fd < 0) return Paced::open_failed;
    bool failed = false;
    const bool put = qp::comport_write(fd, &bytes[i], 1, kByteMs, &failed) == 1;
    const bool sent = put && qp::comport_drain(fd, kByteMs);
    close(fd);
    if (!sent) return Paced::write_failed;
    last = qp::now_ms();
  }
  return Paced::done;
}

namespace {

// Connects to the companion's socket; -1 when none listens there or it is not this user's.
int connect_companion(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      cwatch95::peer_uid(fd) != static_cast<long>(geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

void collect_companion(bool wait) {
  SerialState &s = serial_state();
  if (s.companion_pid <= 0) return;
  const pid_t pid = static_cast<pid_t>(s.companion_pid);
  const int64_t deadline = cwatch95::deadline_after(2000);
  for (;;) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;  // ended, or collected by someone else
    if (!wait) return;
    if (cwatch95::deadline_after(0) >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const timespec step{0, 5000000};
    nanosleep(&step, nullptr);
  }
  s.companion_pid = -1;
}

// The folder of the file that holds this code (the module, or a program linking it).
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string f = info.dli_fname;
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? "" : f.substr(0, slash);
}

// Starts cwatch95 and waits until it listens (or ends at once because another copy serves).
// False when no copy could be started.
bool start_companion() {
  std::vector<std::string> places;
  if (const std::string dir = own_folder(); !dir.empty()) {
    places.push_back(dir + "/../bin/cwatch95");  // the build and install layout
    places.push_back(dir + "/cwatch95");
  }
  places.push_back("cwatch95");  // on PATH

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Keep the write end clear of the descriptor it becomes in the child.
  const int wr = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[1]);
  if (wr < 0) {
    close(fds[0]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, wr, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Its own session, no signal blocked or caught: an interrupt of the host does not reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  bool started = false;
  for (const std::string &prog : places) {
    const bool has_slash = prog.find('/') != std::string::npos;
    if (has_slash && access(prog.c_str(), X_OK) != 0) continue;
    char *argv[] = {const_cast<char *>(prog.c_str()), const_cast<char *>("--ready-fd"),
                    const_cast<char *>("3"), nullptr};
    const int rc = has_slash ? posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ)
                             : posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
    if (rc == 0) {
      started = true;
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(wr);
  if (!started) {
    close(fds[0]);
    return false;
  }
  serial_state().companion_pid = pid;
  // One byte when it listens; end of file when it ended first (another copy serves, or failed).
  const int64_t deadline = cwatch95::deadline_after(kStartMs);
  char ready;
  cwatch95::read_full(fds[0], &ready, 1, deadline);
  close(fds[0]);
  collect_companion(false);
  return true;
}

// One request; the answer comes when the companion has finished it.
Paced send_request(const std::string &port, const std::string &bytes, uint32_t pause_ms) {
  std::string why;
  const std::string path = cwatch95::socket_path(&why);
  if (path.empty()) return Paced::companion_silent;
  SerialState &s = serial_state();
  collect_companion(false);
  int fd = connect_companion(path);
  if (fd < 0) {
    if (!start_companion()) return Paced::companion_missing;
    // A copy that lost the start to another one ends at once; the other may still be binding.
    const int64_t deadline = cwatch95::deadline_after(kStartMs);
    while ((fd = connect_companion(path)) < 0 && cwatch95::deadline_after(0) < deadline) {
      const timespec step{0, 10000000};
      nanosleep(&step, nullptr);
    }
    if (fd < 0) return Paced::companion_silent;
  }
  s.companion_used = true;
  cwatch95::PacedWriteRequest req{pause_ms, port, bytes};
  const std::string block = cwatch95::encode_paced_write(req);
  if (block.empty()) {
    close(fd);
    return Paced::open_failed;  // a port name no device can have
  }
  const std::string frame =
      cwatch95::encode_frame(cwatch95::kFrameCopyData, cwatch95::kPacedWrite, block);
  // The request may take its pauses and each byte's write limit, and no longer.
  const uint64_t n = bytes.size();
  const int64_t limit =
      static_cast<int64_t>((n > 0 ? n - 1 : 0) * pause_ms + n * cwatch95::kByteWriteMs) +
      2 * cwatch95::kFrameMs;
  const int64_t deadline = cwatch95::deadline_after(limit);
  unsigned char answer[4];
  const bool ok = cwatch95::write_full(fd, frame.data(), frame.size(), deadline) &&
                  cwatch95::read_full(fd, answer, sizeof answer, deadline);
  close(fd);
  if (!ok) return Paced::companion_silent;
  switch (cwatch95::get_u32(answer)) {
    case cwatch95::kDone:
      return Paced::done;
    case cwatch95::kWriteFailed:
      return Paced::write_failed;
    default:
      return Paced::open_failed;
  }
}

}  // namespace

Paced paced_write_companion(const std::string &port, const std::string &bytes, uint32_t pause_ms) {
  // Long data go as several requests; the pause also separates the last byte of one from the
  // first of the next.
  uint64_t last = 0;
  for (size_t at = 0; at < bytes.size() || at == 0; at += cwatch95::kMaxBytes) {
    if (at > 0) pause_from(last, pause_ms);
    const size_t n = std::min(cwatch95::kMaxBytes, bytes.size() - at);
    const Paced r = send_request(port, bytes.substr(at, n), pause_ms);
    if (r != Paced::done || bytes.empty()) return r;
    last = qp::now_ms();
  }
  return Paced::done;
}

void companion_stop() {
  SerialState &s = serial_state();
  if (s.companion_used) {
    std::string why;
    const std::string path = cwatch95::socket_path(&why);
    const int fd = path.empty() ? -1 : connect_companion(path);
    if (fd >= 0) {
      const std::string frame = cwatch95::encode_frame(cwatch95::kFrameDestroy, 0, "");
      const int64_t deadline = cwatch95::deadline_after(cwatch95::kFrameMs);
      unsigned char answer[4];
      if (cwatch95::write_full(fd, frame.data(), frame.size(), deadline)) {
        cwatch95::read_full(fd, answer, sizeof answer, deadline);
      }
      close(fd);
    }
    s.companion_used = false;
  }
  collect_companion(true);
}

}  // namespace serialmex
