// A serial line for tests: a pseudo-terminal pair. The test holds the master, the far end of the
// cable; the slave is the port, reachable as COMn through a link in the folder QUARLO_COM_DIR
// names.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testline {

// A folder of the test program's own, removed with everything in it when the program ends.
struct TempDir {
  std::string path;
  explicit TempDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The folder of COM links, made once per test program and named in QUARLO_COM_DIR.
inline const std::string &com_dir() {
  static const TempDir dir("quarlo-com");
  static const bool named = setenv("QUARLO_COM_DIR", dir.path.c_str(), 1) == 0;
  (void)named;
  return dir.path;
}

// A runtime folder (the companion's socket lives there), made once per test program and named in
// XDG_RUNTIME_DIR.
inline const std::string &runtime_dir() {
  static const TempDir dir("quarlo-run");
  static const bool named = setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1) == 0;
  (void)named;
  return dir.path;
}

inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls cond until it holds or ms pass; true when it held.
inline bool eventually(const std::function<bool()> &cond, int ms = 3000) {
  const int64_t deadline = now_ms() + ms;
  while (!cond()) {
    if (now_ms() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Line {
  int master = -1;
  int keeper = -1;  // a slave descriptor of the test's own: keeps the master readable between opens
  std::string slave;
  std::string name;  // "COMn"

  explicit Line(int com) : name("COM" + std::to_string(com)) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slave = ptsname(master);
    keeper = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t;
    tcgetattr(keeper, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(keeper, TCSANOW, &t);
    const std::string link = com_dir() + "/" + name;
    unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) std::abort();
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Line() {
    unlink((com_dir() + "/" + name).c_str());
    hang_up();
    if (keeper >= 0) close(keeper);
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  // Cuts the cable: the port sees a hang-up.
  void hang_up() {
    if (master >= 0) close(master);
    master = -1;
  }

  void send(const std::string &bytes) {
    size_t put = 0;
    while (put < bytes.size()) {
      const ssize_t n = write(master, bytes.data() + put, bytes.size() - put);
      if (n > 0)
        put += static_cast<size_t>(n);
      else {
        pollfd p{master, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }

  // Waits until the port has input queued (seen through the test's own slave descriptor).
  bool input_waiting(int ms = 3000) {
    pollfd p{keeper, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  // What arrives at the far end within ms, up to n bytes.
  std::string receive(size_t n, int ms = 3000) {
    std::string got;
    const int64_t deadline = now_ms() + ms;
    char buf[4096];
    while (got.size() < n) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) break;
      const ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // The line settings as the far end sees them.
  termios seen() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }
};

}  // namespace testline
