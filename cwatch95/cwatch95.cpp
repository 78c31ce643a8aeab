// cwatch95: the companion program that writes bytes to a serial port one at a time with a pause
// between them, on request of serialmex (see protocol.h for the request).
//
// It serves one request at a time on its only thread and ends on a destroy request. Started by
// serialmex with `--ready-fd N`, it writes one byte to descriptor N once it is listening; started
// by hand it takes no arguments. A second copy finds the first one serving and ends at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/comport.h"
#include "protocol.h"

namespace {

using namespace cwatch95;

// Writes the bytes of one request: the port is opened once, every byte after the first waits the
// pause (counted from the end of the previous byte's write), and a failing byte ends the request
// with the bytes before it written.
Result paced_write(const PacedWriteRequest &req) {
  if (req.bytes.empty()) return kDone;
  const int fd = qp::comport_open(req.port);
  if (fd < 0) return kOpenFailed;
  Result result = kDone;
  uint64_t last = 0;
  for (size_t i = 0; i < req.bytes.size(); ++i) {
    if (i > 0 && req.pause_ms != 0) {
      const uint64_t due = last + req.pause_ms;
      const uint64_t now = qp::now_ms();
      if (due > now) qp::sleep_ms(static_cast<uint32_t>(due - now));
    }
    bool failed = false;
    if (qp::comport_write(fd, &req.bytes[i], 1, kByteWriteMs, &failed) != 1) {
      result = kWriteFailed;
      break;
    }
    last = qp::now_ms();
  }
  close(fd);
  return result;
}

void answer(int conn, uint32_t result) {
  std::string a;
  put_u32(&a, result);
  write_full(conn, a.data(), a.size(), deadline_after(kFrameMs));
}

// Serves one connection; false when the companion is to end.
bool serve(int conn) {
  if (peer_uid(conn) != static_cast<long>(geteuid())) return true;  // not ours to serve
  const int64_t deadline = deadline_after(kFrameMs);
  unsigned char raw[kHeaderSize];
  if (!read_full(conn, raw, sizeof raw, deadline)) return true;
  const FrameHeader h = decode_header(raw);
  if ((h.kind != kFrameCopyData && h.kind != kFrameDestroy) || h.cb_data > kMaxBlock) {
    answer(conn, kBadRequest);
    return true;
  }
  std::string block(h.cb_data, '\0');
  if (!read_full(conn, block.data(), block.size(), deadline)) return true;
  if (h.kind == kFrameDestroy) {
    answer(conn, kDone);
    return false;
  }
  if (h.dw_data != kPacedWrite) {
    answer(conn, kDone);
    return true;
  }
  PacedWriteRequest req;
  if (!decode_paced_write(block, &req)) {
    answer(conn, kBadRequest);
    return true;
  }
  answer(conn, paced_write(req));
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: cwatch95 [--ready-fd N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int ready_fd = -1;
  if (argc == 3 && std::strcmp(argv[1], "--ready-fd") == 0) {
    char *end = nullptr;
    const long fd = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || fd < 0 || fd > 1024) return usage();
    ready_fd = static_cast<int>(fd);
  } else if (argc != 1) {
    return usage();
  }
  signal(SIGPIPE, SIG_IGN);

  std::string why;
  const std::string path = socket_path(&why);
  if (path.empty()) {
    std::fprintf(stderr, "cwatch95: %s\n", why.c_str());
    return 1;
  }
  // The lock file says who serves: whoever holds it owns the socket name.
  const std::string lock_path = path + ".lock";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) {
    std::fprintf(stderr, "cwatch95: %s: %s\n", lock_path.c_str(), std::strerror(errno));
    return 1;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // another copy serves

  const int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());  // left by a copy that ended without cleaning up
  const mode_t old_mask = umask(077);
  const bool bound = srv >= 0 && bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  umask(old_mask);
  if (!bound || listen(srv, 8) != 0) {
    std::fprintf(stderr, "cwatch95: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (ready_fd >= 0) {
    const char r = 'R';
    ssize_t n = write(ready_fd, &r, 1);
    (void)n;  // a starter that stopped waiting finds the socket anyway
    close(ready_fd);
  }

  for (;;) {
    const int conn = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    const bool go_on = serve(conn);
    close(conn);
    if (!go_on) break;
  }
  unlink(path.c_str());
  close(srv);
  return 0;
}
