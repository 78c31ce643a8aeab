// The paced-write request between serialmex and cwatch95.

#include "protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace cwatch95 {

// Stores v least significant byte first, so 0x01020304 appends the bytes 04 03 02 01; get_u32
// reads them back in the same order.
void put_u32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Lays out the block as a 4-byte pause, the port name, one NUL, then the bytes; a port with its
// own NUL would be cut short when decoded, so it is refused with an empty string, as are an
// overlong port or too many bytes.
std::string encode_paced_write(const PacedWriteRequest &req) {
  if (req.port.size() > kMaxPortName || req.port.find('\0') != std::string::npos ||
      req.bytes.size() > kMaxBytes) {
    return "";
  }
  std::string block;
  put_u32(&block, req.pause_ms);
  block += req.port;
  block.push_back('\0');
  block += req.bytes;
  return block;
}

bool decode_paced_write(const std::string &block, PacedWriteRequest *out) {
  // Five bytes is the smallest block: the pause word plus the NUL. Example: pause 100, port "p",
  // bytes "ab" give 8 bytes, end = 5, a port of 1 character and n = 8 - 5 - 1 = 2.
  if (block.size() < 5 || block.size() > kMaxBlock) return false;
  // The search starts at offset 4 so that a zero byte inside the pause word is not taken as the
  // end of the port name.
  const size_t end = block.find('\0', 4);
  if (end == std::string::npos || end - 4 > kMaxPortName) return false;
  const size_t n = block.size() - end - 1;
  if (n > kMaxBytes) return false;
  out->pause_ms = get_u32(reinterpret_cast<const unsigned char *>(block.data()));
  out->port = block.substr(4, end - 4);
  out->bytes = block.substr(end + 1);
  return true;
}

// A frame is three little-endian words (kind, dw_data, block length) followed by the block;
// decode_header reads the same three words back.
std::string encode_frame(uint32_t kind, uint32_t dw_data, const std::string &block) {
  std::string f;
  put_u32(&f, kind);
  put_u32(&f, dw_data);
  put_u32(&f, static_cast<uint32_t>(block.size()));
  return f + block;
}

FrameHeader decode_header(const unsigned char (&raw)[kHeaderSize]) {
  return FrameHeader{get_u32(raw), get_u32(raw + 4), get_u32(raw + 8)};
}

namespace {

void say(std::string *why, const std::string &text) {
  if (why != nullptr) *why = text;
}

// A folder that only this user can enter and change.
bool private_folder(const std::string &dir, std::string *why) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    say(why, dir + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    say(why, dir + " is not a folder of this user closed to others");
    return false;
  }
  return true;
}

}  // namespace

std::string socket_path(std::string *why) {
  std::string path;
  const char *run = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only when it is an absolute path and private to this user;
  // otherwise a per-user folder under /tmp is made or reused.
  if (run != nullptr && *run == '/' && private_folder(run, nullptr)) {
    path = std::string(run) + "/quarlo-cwatch95.sock";
  } else {
    const std::string dir = "/tmp/quarlo-cwatch95-" + std::to_string(geteuid());
    // EEXIST is accepted because a copy run earlier made the folder. private_folder then uses
    // lstat, so a symbolic link, another owner or any group or other permission bit rejects it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      say(why, dir + ": " + std::strerror(errno));
      return "";
    }
    if (!private_folder(dir, why)) return "";
    path = dir + "/socket";
  }
  // sun_path must also hold the terminating NUL, which main copies with size + 1, so the path must
  // be strictly shorter.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    say(why, path + ": name too long for a socket");
    return "";
  }
  return path;
}

int64_t deadline_after(int64_t ms) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + ms;
}

namespace {

// Waits for fd to become ready for events before the deadline.
bool await(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - deadline_after(0);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Each poll waits at most 60000 ms so the wait fits in an int; the loop then recomputes the
    // time left, and EINTR just retries.
    const int r = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool read_full(int fd, void *buf, size_t n, int64_t deadline) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < n) {
    if (!await(fd, POLLIN, deadline)) return false;
    // Readiness can be spurious, so the receive does not block: EAGAIN goes back to await, and 0
    // means the peer closed before n bytes arrived.
    const ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return false;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_full(int fd, const void *buf, size_t n, int64_t deadline) {
  const auto *p = static_cast<const unsigned char *>(buf);
  size_t put = 0;
  while (put < n) {
    if (!await(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t r = send(fd, p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      put += static_cast<size_t>(r);
    } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

long peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The peer's uid comes from the kernel; -1 on failure can never equal the non-negative geteuid
  // value that serve compares against.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return static_cast<long>(cred.uid);
}

}  // namespace cwatch95
