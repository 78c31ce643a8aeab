// The paced-write request between serialmex and its companion program cwatch95.
//
// The companion listens on a Unix-domain stream socket private to the user (see socket_path). A
// client connects, sends one frame, and reads one 32-bit answer once the companion has finished
// the whole request; then both close. Every integer is 32-bit little-endian.
//
//   frame:  kind | dwData | cbData | cbData bytes of data block
//   kind 1 (copy data): a data block tagged with dwData; dwData 1 is a paced-write request, any
//          other dwData is ignored and answered with kDone.
//   kind 2 (destroy):   the companion answers kDone and ends.
//
// Paced-write data block: pause between bytes in ms (4 bytes), port name with a terminating zero
// (L + 1 bytes, L at most 260), then the N bytes to write; cbData = 4 + L + 1 + N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cwatch95 {

constexpr uint32_t kFrameCopyData = 1;
constexpr uint32_t kFrameDestroy = 2;
constexpr uint32_t kPacedWrite = 1;  // dwData of a paced-write request

constexpr size_t kMaxPortName = 260;
constexpr size_t kMaxBytes = 65536;  // bytes of one request; longer writes take several
constexpr size_t kMaxBlock = 4 + kMaxPortName + 1 + kMaxBytes;
constexpr size_t kHeaderSize = 12;

// Answers.
enum Result : uint32_t {
  kDone = 0,         // every byte written (or nothing to do)
  kOpenFailed = 1,   // the port could not be opened
  kWriteFailed = 2,  // a byte could not be written within its time limit
  kBadRequest = 3,   // the frame broke the rules above
};

// A byte of a request may wait this long for the port to take it; a frame must arrive within
// kFrameMs of the connection.
constexpr int kByteWriteMs = 5000;
constexpr int kFrameMs = 2000;

struct PacedWriteRequest {
  uint32_t pause_ms = 0;
  std::string port;
  std::string bytes;
};

// The data block of a request; empty when the port name or the bytes exceed their bounds.
std::string encode_paced_write(const PacedWriteRequest &req);
// Reads a data block; false when it breaks a bound or its port name is not terminated.
bool decode_paced_write(const std::string &block, PacedWriteRequest *out);

std::string encode_frame(uint32_t kind, uint32_t dw_data, const std::string &block);

struct FrameHeader {
  uint32_t kind = 0;
  uint32_t dw_data = 0;
  uint32_t cb_data = 0;
};
FrameHeader decode_header(const unsigned char (&raw)[kHeaderSize]);

void put_u32(std::string *out, uint32_t v);
uint32_t get_u32(const unsigned char *p);

// The companion's socket: $XDG_RUNTIME_DIR/quarlo-cwatch95.sock when that folder is set, belongs
// to the user and is closed to others; otherwise /tmp/quarlo-cwatch95-<uid>/socket, the folder
// made with mode 0700 when missing and refused when it belongs to another user, is open to others
// or is not a plain folder. Empty, with the reason in *why, when no safe place exists.
std::string socket_path(std::string *why = nullptr);

// Reads or writes exactly n bytes on a non-blocking or blocking socket before the deadline
// (milliseconds on the steady clock, see deadline_after). False on end of file, error or time-out.
int64_t deadline_after(int64_t ms);
bool read_full(int fd, void *buf, size_t n, int64_t deadline);
bool write_full(int fd, const void *buf, size_t n, int64_t deadline);

// The user id of the process at the other end of a connected Unix-domain socket, or -1.
long peer_uid(int fd);

}  // namespace cwatch95
