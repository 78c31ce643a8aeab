// COM port names and terminal devices.

#include "platform/comport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qp {
namespace {

// Leaves *why untouched when the caller passed no place for a reason.
void say(std::string *why, const std::string &text) {
  if (why != nullptr) *why = text;
}

// The number of a COM name ("COM7" -> 7, also "\\.\COM7"), case-insensitive; 0 when the name is
// not one. Numbers run from 1 to 9999 without leading zeros.
int com_number(const std::string &name) {
  std::string s = name;
  // Drops a leading "\\.\" (four characters), so "\\.\COM7" is read like "COM7".
  if (s.rfind("\\\\.\\", 0) == 0) s.erase(0, 4);
  // After the prefix, "COM" plus one to four digits gives 4 to 7 characters, which is what bounds
  // the number at 9999.
  if (s.size() < 4 || s.size() > 7) return 0;
  if (strncasecmp(s.c_str(), "COM", 3) != 0) return 0;
  int n = 0;
  for (size_t i = 3; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // A first digit of zero refuses both "COM0" and "COM07".
    if (i == 3 && s[i] == '0') return 0;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

}  // namespace

std::string comport_path(const std::string &name, std::string *why) {
  // A NUL inside the name would cut it short once it goes through c_str().
  if (name.find('\0') != std::string::npos) {
    say(why, "the port name holds a NUL character");
    return "";
  }
  // COM1 becomes $QUARLO_COM_DIR/COM1 when that is set and not empty, otherwise /dev/ttyS0 (the
  // number less one).
  if (const int n = com_number(name); n > 0) {
    const char *dir = std::getenv("QUARLO_COM_DIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/COM" + std::to_string(n);
    return "/dev/ttyS" + std::to_string(n - 1);
  }
  if (name.rfind("/dev/", 0) == 0) {
    char resolved[PATH_MAX];
    // realpath follows every symbolic link, so the /dev/ test below applies to the final target;
    // the name itself is what is returned.
    if (realpath(name.c_str(), resolved) == nullptr) {
      say(why, name + ": " + std::strerror(errno));
      return "";
    }
    if (std::strncmp(resolved, "/dev/", 5) != 0) {
      say(why, name + " leads outside /dev");
      return "";
    }
    return name;
  }
  say(why, "\"" + name + "\" is neither a COM port name nor a device path under /dev/");
  return "";
}

int comport_open(const std::string &name, std::string *why) {
  const std::string path = comport_path(name, why);
  if (path.empty()) return -1;
  // Refuse anything but a character device before opening: opening some devices does things.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    say(why, path + ": " + std::strerror(errno));
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    say(why, path + " is not a character device");
    return -1;
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    say(why, path + ": " + std::strerror(errno));
    return -1;
  }
  auto fail = [&](const std::string &text) {
    say(why, path + ": " + text);
    close(fd);
    return -1;
  };
  struct stat fst;
  // Checked again on the open descriptor, since the path may name a different file now than when
  // stat ran.
  if (fstat(fd, &fst) != 0 || !S_ISCHR(fst.st_mode) || !isatty(fd)) {
    return fail("not a terminal");
  }
  // Non-blocking, so a port held by another opener fails at once with "in use" instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? "in use" : std::strerror(errno));
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return fail(std::strerror(errno));
  // The speeds are read before cfmakeraw and set again after it, so the port keeps the speed it
  // had.
  const speed_t ispeed = cfgetispeed(&t);
  const speed_t ospeed = cfgetospeed(&t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // A blocking read would return once one byte has arrived; with O_NONBLOCK a read returns at once
  // either way.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, ispeed);
  cfsetospeed(&t, ospeed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(std::strerror(errno));
  return fd;
}

namespace {

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

size_t comport_write(int fd, const void *data, size_t n, int64_t timeout_ms, bool *failed) {
  // Device waits run on real time: the device is in the outside world, not on a test clock.
  const int64_t deadline = timeout_ms < 0 ? -1 : steady_ms() + timeout_ms;
  const auto *p = static_cast<const unsigned char *>(data);
  size_t put = 0;
  *failed = false;
  while (put < n) {
    const ssize_t r = write(fd, p + put, n - put);
    if (r > 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    // A write of zero bytes or EAGAIN falls through to poll for room; an interrupted write is
    // simply retried.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      *failed = true;
      return put;
    }
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - steady_ms();
      if (left <= 0) return put;
      // One poll waits at most 60000 ms and the loop checks the deadline again: a 90000 ms limit
      // polls for about 60000, then about 30000.
      wait = static_cast<int>(left > 60000 ? 60000 : left);
    }
    pollfd pf{fd, POLLOUT, 0};
    const int pr = poll(&pf, 1, wait);
    // A poll that times out or is interrupted loops back, and the deadline check then returns the
    // short count with *failed still false.
    if (pr < 0 && errno != EINTR) {
      *failed = true;
      return put;
    }
    if (pr > 0 && (pf.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
      *failed = true;
      return put;
    }
  }
  return put;
}

bool comport_drain(int fd, int timeout_ms) {
  // With a timeout of 0 the output queue is still read once before giving up.
  const int64_t deadline = steady_ms() + timeout_ms;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (steady_ms() >= deadline) return false;
    // The line sends a byte in about a millisecond at common speeds: look again after one.
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

}  // namespace qp
