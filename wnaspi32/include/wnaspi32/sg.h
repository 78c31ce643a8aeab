// The sg backend's reach into the system, and its reading of the kernel's answers.
//
// Every system call of the backend goes through SgSys: the real one calls Linux; tests install a
// fake kernel (set_sg_sys_for_tests) before the backend opens. Calls answer -errno on failure,
// never through errno, so that a fake needs no thread-local state.
#pragma once

#include <poll.h>
#include <scsi/sg.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wnaspi32.h"
#include "wnaspi32/outcome.h"

namespace qaspi {

class SgSys {
 public:
  virtual ~SgSys() = default;
  virtual int open(const char *path, int flags) = 0;  // a descriptor, or -errno
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
  virtual ssize_t write(int fd, const void *buf, size_t n) = 0;
  virtual ssize_t read(int fd, void *buf, size_t n) = 0;
  virtual int poll(pollfd *fds, nfds_t n, int timeout_ms) = 0;
  virtual int pipe(int fds[2]) = 0;  // non-blocking both ends
  // sysfs: the names in a folder (empty when it cannot be read), the target of a link, a file.
  virtual std::vector<std::string> list_dir(const std::string &path) = 0;
  virtual std::optional<std::string> read_link(const std::string &path) = 0;
  virtual std::optional<std::string> read_text(const std::string &path) = 0;
};

// The fake kernel of tests in place of Linux (null: Linux again). Takes effect for backends
// opened afterwards; an open backend keeps the one it was opened with.
QUARLO_API void set_sg_sys_for_tests(std::shared_ptr<SgSys> sys);

// The kernel's host_status and driver_status codes the backend reads (from the kernel's
// documentation of the SCSI generic driver; the user-space headers do not carry them).
namespace sg_code {
constexpr uint16_t kDidOk = 0x00, kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidTimeOut = 0x03,
                   kDidBadTarget = 0x04, kDidAbort = 0x05, kDidParity = 0x06, kDidError = 0x07,
                   kDidReset = 0x08;
constexpr uint16_t kDriverOk = 0x00, kDriverBusy = 0x01, kDriverError = 0x04, kDriverTimeout = 0x06,
                   kDriverSense = 0x08;
}  // namespace sg_code

// What the kernel handed back for one request, as read() left it in sg_io_hdr.
struct SgAnswer {
  uint8_t status = 0;  // the SCSI status byte
  uint16_t host_status = 0;
  uint16_t driver_status = 0;
  int32_t resid = 0;
  uint32_t dxfer_len = 0;
  const uint8_t *sense = nullptr;
  uint8_t sb_len_wr = 0;
};

// The SRB words of one answer (the table is in wnaspi32/README.md).
QUARLO_API Outcome sg_outcome(const SgAnswer &a);

// The kernel's time-out of every request: 24 hours. The driver's own waits decide when a command
// took too long; the kernel's only ends what nobody is waiting for any more.
inline constexpr unsigned kSgTimeoutMs = 24u * 3600u * 1000u;

}  // namespace qaspi
