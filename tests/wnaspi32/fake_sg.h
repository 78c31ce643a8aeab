// A fake of the Linux SCSI generic driver (sg v3) whose devices are the boxes of a simulated bus,
// installed behind the sg backend's system call seam. It keeps the kernel's habits that the
// backend must live with: at most SG_MAX_QUEUE requests per descriptor until read() takes them
// back (EDOM beyond), data copied in at write() and out at read(), a box that vanishes answers
// DID_NO_CONNECT and then ENODEV, POLLHUP on a gone device, refusals of a size at write()
// (ENOMEM), and device reset through SG_SCSI_RESET. Tests add error paths on top (EAGAIN, EINTR,
// short reads).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "boxsim/bus.h"
#include "wnaspi32/sg.h"

namespace fake_sg {

class FakeKernel : public qaspi::SgSys {
 public:
  explicit FakeKernel(std::shared_ptr<boxsim::Bus> bus);
  ~FakeKernel() override;

  // A device /dev/<name> with sysfs address host:channel:target:lun, served by the box at
  // `target` of the bus. Without permission, open() answers EACCES.
  void add_device(const std::string &name, int host, int channel, int target, int lun,
                  bool permitted = true);
  // A device listed in sysfs without an address link.
  void add_unaddressed(const std::string &name);
  void set_max_sectors(int host, unsigned sectors);

  // Error paths: the next `times` calls of write()/read() on device descriptors answer -err
  // (EAGAIN, EINTR, ...); short_reads returns half an sg_io_hdr (and drops the answer).
  void fail_writes(int err, int times);
  void fail_reads(int err, int times);
  void short_reads(int times);

  int max_queued() const;    // the most requests one descriptor held at once
  int refused_full() const;  // writes answered EDOM because the queue was full
  int resets() const;
  int open_descriptors() const;

  // The SgSys calls.
  int open(const char *path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void *arg) override;
  ssize_t write(int fd, const void *buf, size_t n) override;
  ssize_t read(int fd, void *buf, size_t n) override;
  int poll(pollfd *fds, nfds_t n, int timeout_ms) override;
  int pipe(int fds[2]) override;
  std::vector<std::string> list_dir(const std::string &path) override;
  std::optional<std::string> read_link(const std::string &path) override;
  std::optional<std::string> read_text(const std::string &path) override;

  struct State;

 private:
  std::shared_ptr<boxsim::Bus> bus_;
  std::shared_ptr<State> st_;
};

// For tests that run against both backends: with QUARLO_TEST_BACKEND=sg, a "sim:..." description
// opens that simulated bus, installs a fake kernel with one device per LUN of each of its boxes
// (host 0, channel 0, /dev/sg<8*id+lun>) and answers "sg:"; otherwise the description itself.
std::string bus_for_tests(const std::string &description);

}  // namespace fake_sg
