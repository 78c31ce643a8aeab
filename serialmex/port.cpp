// Open ports over termios.

#include "port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/comport.h"
#include "speed.h"

namespace serialmex {

// Made on first use and shared by every call here: the port table and the handle counter live in
// it, so all lookups and closes go through this one object.
SerialState &serial_state() {
  static SerialState *s = new SerialState;  // never destroyed: Octave may unload us late
  return *s;
}

namespace {

// Device waits run on real time: the device lives in the outside world, not on a test clock.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNoDeadline = TimePoint::max();

// Adds ms to from, saturating instead of overflowing: a wait that would reach past
// TimePoint::max() becomes kNoDeadline. For example, a read multiplier of kMaxDword times a large
// n yields "wait without limit" rather than a time point that wrapped into the past.
TimePoint after_ms(TimePoint from, uint64_t ms) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - from);
  if (ms >= static_cast<uint64_t>(limit.count())) return kNoDeadline;
  return from + std::chrono::milliseconds(ms);
}

// Turns a deadline into poll's millisecond argument: -1 waits without limit. The +1 rounds up the
// truncated remainder, so 2.7 ms left gives 3, not 2, and poll does not wake just before the
// deadline. The 60000 cap makes a long wait return to fill's loop at least once a minute, where
// the clock is checked again.
int poll_timeout(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// data: the receive queue holds at least one byte; timeout: the deadline passed with none; failed:
// a poll or read error, a hang-up, or the reader thread ended.
enum class Fill { data, timeout, failed };

// Waits until the receive queue holds a byte or the deadline passes. Without a reader thread the
// bytes come from the device here, at most `want` of them, so nothing is taken that the caller
// did not ask for.
Fill fill(Port &p, TimePoint deadline, size_t want) {
  {
    // While a reader runs, this thread never touches the device. It only waits on cv for the
    // reader to append bytes or to record its failure.
    std::unique_lock<std::mutex> lk(p.mu);
    if (!p.rx.empty()) return Fill::data;
    if (p.reader_on) {
      auto ready = [&] { return !p.rx.empty() || p.reader_failed; };
      if (deadline == kNoDeadline) {
        p.cv.wait(lk, ready);
      } else if (!p.cv.wait_until(lk, deadline, ready)) {
        return Fill::timeout;
      }
      // Queued bytes win over a failure: reader_failed is reported only once rx is empty.
      return p.rx.empty() ? Fill::failed : Fill::data;
    }
  }
  // With no reader, this thread polls and reads the device itself, without holding mu during the
  // wait.
  char buf[4096];
  for (;;) {
    pollfd pf{p.fd, POLLIN, 0};
    const int r = poll(&pf, 1, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fill::failed;
    }
    // poll timed out. Because poll_timeout caps each wait, a timeout before the deadline simply
    // loops to wait again.
    if (r == 0) {
      if (Clock::now() >= deadline) return Fill::timeout;
      continue;
    }
    // Only an error or an invalid descriptor ends the wait here. POLLHUP alone goes on to read,
    // which returns 0 and is reported as failed below.
    if ((pf.revents & (POLLERR | POLLNVAL)) != 0) return Fill::failed;
    const ssize_t n = read(p.fd, buf, std::min(want, sizeof buf));
    if (n > 0) {
      std::lock_guard<std::mutex> lk(p.mu);
      p.rx.append(buf, static_cast<size_t>(n));
      return Fill::data;
    }
    // Nothing was read yet on EAGAIN or EINTR, so poll again instead of reporting a failure.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return Fill::failed;  // hung up (0) or a device error
  }
}

// Takes up to n bytes from the front of the receive queue.
void take(Port &p, size_t n, std::string *out) {
  // mu is needed because a reader thread may append to rx at the same time.
  std::lock_guard<std::mutex> lk(p.mu);
  const size_t k = std::min(n, p.rx.size());
  out->append(p.rx, 0, k);
  p.rx.erase(0, k);
  p.cv.notify_all();  // the reader may wait for room
}

// Puts bytes back at the front of the queue in their original order, so the next read sees them
// first. port_read and port_read_until use this to lose nothing on a failure.
void put_back(Port &p, const std::string &bytes) {
  std::lock_guard<std::mutex> lk(p.mu);
  p.rx.insert(0, bytes);
}

// The reader's loop: wait under mu until rx has room below in_queue (or stop is set), then poll
// the device and stop_fd together, then read at most the free room. For example, with in_queue
// 4096 and 4000 bytes queued, one read takes at most 96 bytes. stop_fd lets notify_stop end a poll
// that would otherwise block forever.
void reader_main(Port *p) {
  char buf[4096];
  auto fail = [p] {
    std::lock_guard<std::mutex> lk(p->mu);
    p->reader_failed = true;
    p->cv.notify_all();
  };
  for (;;) {
    size_t room;
    {
      std::unique_lock<std::mutex> lk(p->mu);
      // take, notify_next and port_set_queues all notify cv, so this wakes whenever room may have
      // appeared. room is computed under the same lock, so it cannot underflow.
      p->cv.wait(lk, [p] { return p->stop || p->rx.size() < p->in_queue; });
      if (p->stop) return;
      room = p->in_queue - p->rx.size();
    }
    pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->stop_fd, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // Any event on stop_fd ends the thread without marking a failure, even if device data is
    // waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return fail();
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(p->fd, buf, std::min(room, sizeof buf));
    if (n > 0) {
      std::lock_guard<std::mutex> lk(p->mu);
      p->rx.append(buf, static_cast<size_t>(n));
      p->cv.notify_all();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return fail();  // hung up or a device error: report once, never spin on it
  }
}

// The framing bits: a pseudo-terminal rewrites them to 8 data bits without parity.
constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR;

// Mirrors the termios settings into *d, keeping the Dcb members termios has no counterpart for.
// For a pseudo-terminal, ByteSize and Parity keep what was last set, since the kernel reports 8
// bits without parity there. StopBits codes: CSTOPB gives 1 (one and a half) with 5 data bits and
// 2 otherwise. For example, CS7|CSTOPB gives ByteSize 7, StopBits 2.
void refresh_from_termios(const termios &t, uint32_t baud, bool pseudo, Dcb *d) {
  d->BaudRate = baud;
  if (!pseudo) {
    switch (t.c_cflag & CSIZE) {
      case CS5:
        d->ByteSize = 5;
        break;
      case CS6:
        d->ByteSize = 6;
        break;
      case CS7:
        d->ByteSize = 7;
        break;
      default:
        d->ByteSize = 8;
        break;
    }
    if ((t.c_cflag & PARENB) == 0) {
      d->Parity = 0;
    } else if ((t.c_cflag & CMSPAR) != 0) {
      // Parity codes are 0 none, 1 odd, 2 even, 3 mark and 4 space. With CMSPAR, PARODD selects
      // mark and its absence space, the reverse of dcb_to_termios.
      d->Parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;
    } else {
      d->Parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;
    }
  }
  d->StopBits = (t.c_cflag & CSTOPB) == 0 ? 0 : d->ByteSize == 5 ? 1 : 2;
  set_bits(&d->flags, kParity, 1, (t.c_iflag & INPCK) != 0);
  set_bits(&d->flags, kOutX, 1, (t.c_iflag & IXON) != 0);
  set_bits(&d->flags, kInX, 1, (t.c_iflag & IXOFF) != 0);
  d->XonChar = t.c_cc[VSTART];
  d->XoffChar = t.c_cc[VSTOP];
  // Linux has one switch for both directions of the modem-line handshake.
  const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
  // The Dcb implies CRTSCTS through either CTS output flow or RTS mode 2 (handshake). It is
  // rewritten only when termios disagrees, so a Dcb that already agrees keeps its own choice. When
  // CRTSCTS is off, RTS handshake falls back to mode 1 (on).
  const bool implied =
      get_bits(d->flags, kOutxCtsFlow, 1) != 0 || get_bits(d->flags, kRtsControl, 2) == 2;
  if (rtscts != implied) {
    set_bits(&d->flags, kOutxCtsFlow, 1, rtscts);
    if (!rtscts && get_bits(d->flags, kRtsControl, 2) == 2) set_bits(&d->flags, kRtsControl, 2, 1);
  }
}

// Rejects what dcb_to_termios cannot express: speed 0 (a hang-up), data bits outside 5..8, parity
// codes above 4, and stop bit codes above 2.
bool valid(const Dcb &d) {
  if (d.BaudRate == 0 || d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > 4 || d.StopBits > 2) {
    return false;
  }
  // One and a half stop bits go with 5 data bits only, two stop bits never do.
  if (d.StopBits == 1 && d.ByteSize != 5) return false;
  if (d.StopBits == 2 && d.ByteSize == 5) return false;
  return true;
}

void set_line(int fd, int line, bool on) {
  // Pseudo-terminals have no modem lines: their refusal changes nothing worth reporting.
  (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

// Sets binary mode and DTR and RTS to mode 1 (on), then reads the device once. port_get_state
// refreshes p->dcb itself, so the copy it returns is discarded. A port whose settings cannot be
// read is closed before it ever gets a handle.
Handle port_open(const std::string &name, std::string *why) {
  const int fd = qp::comport_open(name, why);
  if (fd < 0) return 0;
  SerialState &s = serial_state();
  auto p = std::make_unique<Port>();
  p->fd = fd;
  // Unix 98 pseudo-terminal slaves have the device majors 136 to 143.
  struct stat st;
  p->pseudo = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  set_bits(&p->dcb.flags, kBinary, 1, 1);
  set_bits(&p->dcb.flags, kDtrControl, 2, 1);
  set_bits(&p->dcb.flags, kRtsControl, 2, 1);
  // A line at speed 0 is hung up (pseudo-terminals often start so): give it a working speed.
  uint32_t baud = 0;
  if (speed_get(fd, &baud) && baud == 0) speed_set(fd, 9600);
  Dcb ignored;
  if (!port_get_state(*p, &ignored)) {
    if (why != nullptr) *why = name + ": cannot read the line settings";
    close(fd);
    return 0;
  }
  while (s.next_handle == 0 || s.ports.count(s.next_handle) != 0) ++s.next_handle;
  // The loop above skips 0 (reached again when the counter wraps) and every handle still in use.
  // For example, with handles 1 and 2 open and next_handle at 1, the new port gets 3.
  p->handle = s.next_handle++;
  const Handle h = p->handle;
  s.ports.emplace(h, std::move(p));
  return h;
}

// Splits at the first colon, except for a path starting with '/'. Such a path is kept whole when
// it exists as a file; otherwise it splits at its last colon. For example, "/dev/ttyS0:9600,n,8,1"
// names no file, so the name is "/dev/ttyS0" and the control is "9600,n,8,1". A path without any
// colon gets npos and so no control string.
Handle port_open_text(const std::string &text, OpenFail *fail) {
  size_t at = text.find(':');
  if (!text.empty() && text[0] == '/') {
    at = access(text.c_str(), F_OK) == 0 ? std::string::npos : text.rfind(':');
  }
  const std::string name = text.substr(0, at);
  const std::string control = at == std::string::npos ? "" : text.substr(at + 1);
  std::string why;
  const Handle h = port_open(name, &why);
  if (h == 0) {
    *fail = OpenFail::open;
    return 0;
  }
  *fail = OpenFail::none;
  if (control.empty()) return h;
  Port &p = *port_find(h);
  // The control string works on copies. Time-outs are stored only after the device accepted the
  // settings, so a failure at any step leaves no partial change on the port.
  Dcb dcb;
  Timeouts to = p.timeouts;
  if (!port_get_state(p, &dcb)) {
    *fail = OpenFail::get_state;
  } else if (!apply_control_string(control, &dcb, &to)) {
    *fail = OpenFail::control;
  } else if (!port_set_state(p, dcb)) {
    *fail = OpenFail::set_state;
  } else {
    p.timeouts = to;
    return h;
  }
  // Any failure after the device opened closes the port again, so no handle is left behind. *fail
  // tells which step refused.
  port_close(h);
  return 0;
}

// Range is checked before the cast, because converting a non-finite or out-of-range double to an
// integer is undefined. Values below 1 (including 0 and negatives) never name a port, and a
// fraction truncates: 2.5 finds handle 2.
Port *port_find(double handle) {
  if (!std::isfinite(handle) || handle < 1 || handle >= 4294967296.0) return nullptr;
  SerialState &s = serial_state();
  auto it = s.ports.find(static_cast<Handle>(handle));
  return it == s.ports.end() ? nullptr : it->second.get();
}

// The reader is stopped and joined before the descriptor closes, so it never polls a closed fd.
// The join also keeps the joinable std::thread out of the Port that erase destroys.
bool port_close(double handle) {
  Port *p = port_find(handle);
  if (p == nullptr) return false;
  notify_stop(*p);
  const bool closed = close(p->fd) == 0 || errno == EINTR;  // after EINTR the descriptor is gone
  serial_state().ports.erase(p->handle);
  return closed;
}

size_t port_count() {
  return serial_state().ports.size();
}

// port_close erases the entry even when close fails, so this loop always drains the table.
void ports_shutdown() {
  SerialState &s = serial_state();
  while (!s.ports.empty()) port_close(s.ports.begin()->first);
}

// Both tcgetattr and speed_get must succeed. Otherwise p.dcb stays as it was and false is
// returned.
bool port_get_state(Port &p, Dcb *out) {
  termios t;
  uint32_t baud = 0;
  if (tcgetattr(p.fd, &t) != 0 || !speed_get(p.fd, &baud)) return false;
  refresh_from_termios(t, baud, p.pseudo, &p.dcb);
  *out = p.dcb;
  return true;
}

// Clears the framing, stop-bit, CRTSCTS and software-flow bits first, then sets them from d; all
// other bits of *t stay. The clamp keeps the kSizes index in 0..3 even for an unvalidated
// ByteSize. Parity codes map as: 1 gives PARENB|PARODD, 2 gives PARENB, 3 gives
// PARENB|PARODD|CMSPAR, and 4 gives PARENB|CMSPAR. IXANY is only ever cleared.
void dcb_to_termios(const Dcb &d, termios *t) {
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t->c_cflag &= ~(kFraming | CSTOPB | CRTSCTS);
  t->c_cflag |= kSizes[std::clamp<int>(d.ByteSize, 5, 8) - 5];
  if (d.Parity != 0) t->c_cflag |= PARENB;
  if (d.Parity == 1 || d.Parity == 3) t->c_cflag |= PARODD;
  if (d.Parity >= 3) t->c_cflag |= CMSPAR;
  if (d.StopBits != 0) t->c_cflag |= CSTOPB;
  if (get_bits(d.flags, kOutxCtsFlow, 1) != 0 || get_bits(d.flags, kRtsControl, 2) == 2) {
    t->c_cflag |= CRTSCTS;
  }
  t->c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  if (get_bits(d.flags, kParity, 1) != 0) t->c_iflag |= INPCK;
  if (get_bits(d.flags, kOutX, 1) != 0) t->c_iflag |= IXON;
  if (get_bits(d.flags, kInX, 1) != 0) t->c_iflag |= IXOFF;
  t->c_cc[VSTART] = d.XonChar;
  t->c_cc[VSTOP] = d.XoffChar;
}

// Validates, applies, then reads back the bits that matter. A pseudo-terminal skips the framing
// check because the kernel rewrites it there, so checked is just CSTOPB|CRTSCTS. On any mismatch
// the old termios and speed are restored and p.dcb keeps the previous settings. On success d is
// stored whole, including members with no termios counterpart.
bool port_set_state(Port &p, const Dcb &d) {
  if (!valid(d)) return false;
  termios old;
  uint32_t old_baud = 0;
  if (tcgetattr(p.fd, &old) != 0 || !speed_get(p.fd, &old_baud)) return false;
  termios t = old;
  dcb_to_termios(d, &t);

  // tcsetattr succeeds when any part took: read back and undo it all when something did not.
  termios now;
  const tcflag_t checked = (kFraming | CSTOPB | CRTSCTS) & ~(p.pseudo ? kFraming : 0);
  const bool ok = tcsetattr(p.fd, TCSANOW, &t) == 0 && speed_set(p.fd, d.BaudRate) &&
                  tcgetattr(p.fd, &now) == 0 && (now.c_cflag & checked) == (t.c_cflag & checked) &&
                  (now.c_iflag & (INPCK | IXON | IXOFF)) == (t.c_iflag & (INPCK | IXON | IXOFF));
  if (!ok) {
    tcsetattr(p.fd, TCSANOW, &old);
    speed_set(p.fd, old_baud);
    return false;
  }
  // Control modes 1, 2 and 3 all raise the line, and only 0 drops it.
  set_line(p.fd, TIOCM_DTR, get_bits(d.flags, kDtrControl, 2) != 0);
  set_line(p.fd, TIOCM_RTS, get_bits(d.flags, kRtsControl, 2) != 0);
  p.dcb = d;
  return true;
}

// Zero sizes are refused. The notify lets a waiting reader recheck its room against the new
// in_queue; a smaller in_queue simply keeps it waiting until rx drains.
bool port_set_queues(Port &p, uint32_t in, uint32_t out) {
  if (in == 0 || out == 0) return false;
  std::lock_guard<std::mutex> lk(p.mu);
  p.in_queue = in;
  p.out_queue = out;
  p.cv.notify_all();
  return true;
}

// Computes one total deadline, plus an interval deadline after each arrival. at_once uses start
// itself, so only bytes already queued or readable at once are taken. first_byte waits up to the
// constant and stops at the first byte. Otherwise total is multiplier times n plus constant: 10,
// 100 and n=5 give 150 ms. An interval of 20 then also ends the read 20 ms after the latest byte.
// All zeros wait until n bytes arrived.
bool port_read(Port &p, uint32_t n, std::string *out) {
  out->clear();
  if (n == 0) return true;
  const Timeouts &t = p.timeouts;
  const TimePoint start = Clock::now();
  // The special combinations of the read rules: return at once with what is there, or wait for
  // the first byte at most the constant and return as soon as any came.
  const bool at_once = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                       t.ReadTotalTimeoutConstant == 0;
  const bool first_byte = t.ReadIntervalTimeout == kMaxDword &&
                          t.ReadTotalTimeoutMultiplier == kMaxDword &&
                          t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword;
  TimePoint total = kNoDeadline;
  if (at_once) {
    total = start;
  } else if (first_byte) {
    total = after_ms(start, t.ReadTotalTimeoutConstant);
  } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    total =
        after_ms(start, uint64_t(t.ReadTotalTimeoutMultiplier) * n + t.ReadTotalTimeoutConstant);
  }
  const bool interval = !at_once && !first_byte && t.ReadIntervalTimeout != 0;
  TimePoint last_byte = start;
  while (out->size() < n) {
    take(p, n - out->size(), out);
    if (out->size() == n || (first_byte && !out->empty())) break;
    TimePoint deadline = total;
    if (interval && !out->empty()) {
      deadline = std::min(deadline, after_ms(last_byte, t.ReadIntervalTimeout));
    }
    // Passing the remaining count lets fill, without a reader, read no more from the device than
    // this request still needs.
    const Fill f = fill(p, deadline, n - out->size());
    if (f == Fill::timeout) break;
    if (f == Fill::failed) {
      put_back(p, *out);
      out->clear();
      return false;
    }
    last_byte = Clock::now();
  }
  return true;
}

// Each byte is its own port_read under the port's time-outs. A one-byte read that ends empty
// returns true with what was gathered. On a failure the gathered bytes go back to the queue's
// front, so nothing is lost.
bool port_read_until(Port &p, uint8_t terminator, std::string *out) {
  out->clear();
  std::string one;
  for (;;) {
    if (!port_read(p, 1, &one)) {
      put_back(p, *out);
      out->clear();
      return false;
    }
    if (one.empty() || static_cast<uint8_t>(one[0]) == terminator) return true;
    *out += one;
  }
}

// With both write time-outs 0 the limit is -1 (none). Otherwise it is multiplier times the byte
// count plus the constant, in milliseconds: 2, 50 and 100 bytes give 250 ms.
bool port_write(Port &p, const std::string &bytes, uint32_t *written) {
  const Timeouts &t = p.timeouts;
  int64_t limit = -1;
  if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
    limit = static_cast<int64_t>(uint64_t(t.WriteTotalTimeoutMultiplier) * bytes.size() +
                                 t.WriteTotalTimeoutConstant);
  }
  bool failed = false;
  *written =
      static_cast<uint32_t>(qp::comport_write(p.fd, bytes.data(), bytes.size(), limit, &failed));
  return !failed;
}

// A running notification is stopped first. reader_on is set under mu before the thread exists, so
// reads on this thread stop touching the device. If the thread cannot start, reader_on and the
// eventfd are undone and the port reads as before. EvtChar mirrors the terminator in the Dcb.
bool notify_start(Port &p, const std::string &callback, uint8_t terminator, std::string *why) {
  if (p.notified) notify_stop(p);
  p.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.stop_fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(p.mu);
    p.stop = false;
    p.reader_failed = false;
    p.reader_on = true;
  }
  p.callback = callback;
  p.terminator = terminator;
  p.failure_reported = false;
  p.dcb.EvtChar = terminator;
  try {
    p.reader = std::thread(reader_main, &p);
  } catch (const std::system_error &e) {
    *why = e.what();
    std::lock_guard<std::mutex> lk(p.mu);
    p.reader_on = false;
    close(p.stop_fd);
    p.stop_fd = -1;
    return false;
  }
  p.notified = true;
  return true;
}

// Both wake-ups are needed, because the reader may be blocked in cv.wait for room or in poll.
// Joining before close keeps the reader from polling a closed eventfd. reader_on is cleared last,
// which hands device reads back to fill, and rx keeps its bytes.
void notify_stop(Port &p) {
  if (!p.notified) return;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    p.stop = true;
    p.cv.notify_all();
  }
  const uint64_t one = 1;
  ssize_t n = write(p.stop_fd, &one, sizeof one);
  (void)n;  // an eventfd write of 1 fails only on counter overflow, which one write never reaches
  p.reader.join();
  close(p.stop_fd);
  p.stop_fd = -1;
  std::lock_guard<std::mutex> lk(p.mu);
  p.reader_on = false;
  p.notified = false;
}

// Counts what successive notify_next calls would deliver. With terminator 13, "ab\rc\r" counts 2
// and "\r\r" also counts 2 (two empty messages). An unterminated tail counts once the queue is
// full or the reader has failed, and the failure notice counts while unreported.
size_t notify_ready(Port &p) {
  if (!p.notified) return 0;
  std::lock_guard<std::mutex> lk(p.mu);
  size_t n;
  if (p.terminator == 0) {
    n = p.rx.size();
  } else {
    n = static_cast<size_t>(std::count(p.rx.begin(), p.rx.end(), char(p.terminator)));
    // Bytes without terminator go out whole when the queue is full or the reader has ended.
    const bool tail = !p.rx.empty() && p.rx.back() != char(p.terminator);
    if (tail && (p.rx.size() >= p.in_queue || p.reader_failed)) ++n;
  }
  if (p.reader_failed && !p.failure_reported) ++n;
  return n;
}

// Delivers one message per call, so notify_ready's count stays in step. With terminator 0 it is
// one byte. Otherwise it is the bytes before the first terminator, with the terminator dropped and
// empty when the queue starts with one, or the whole queue when full or after a failure. The
// failure notice comes once, only after no message is left.
Delivery notify_next(Port &p, std::string *bytes) {
  bytes->clear();
  if (!p.notified) return Delivery::none;
  std::lock_guard<std::mutex> lk(p.mu);
  if (!p.rx.empty()) {
    size_t n = 0;
    size_t drop = 0;
    if (p.terminator == 0) {
      n = 1;
    } else if (const size_t at = p.rx.find(char(p.terminator)); at != std::string::npos) {
      n = at;
      drop = 1;
    } else if (p.rx.size() >= p.in_queue || p.reader_failed) {
      n = p.rx.size();
    }
    if (n + drop > 0) {
      bytes->assign(p.rx, 0, n);
      p.rx.erase(0, n + drop);
      p.cv.notify_all();
      return Delivery::bytes;
    }
  }
  if (p.reader_failed && !p.failure_reported) {
    p.failure_reported = true;
    return Delivery::failure;
  }
  return Delivery::none;
}

}  // namespace serialmex
