#include "fake_sg.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "boxsim/boxsim.h"

namespace fake_sg {

namespace {

constexpr int kFirstFd = 100;

// One request the fake kernel holds: its data lives in the kernel's own buffer, which the box
// moves data in and out of.
struct Held {
  sg_io_hdr_t hdr{};  // as written; dxferp and sbp point into the writer's memory
  std::vector<uint8_t> buffer;
  bool answered = false;
  qaspi::Outcome o;
};

struct DeviceSpec {
  std::string name;
  int hctl[4] = {};
  bool addressed = true;
  bool permitted = true;
};

struct Fd {
  enum Kind { sg, pipe_read, pipe_write } kind = sg;
  int device = -1;                            // index into devices
  std::map<int, std::shared_ptr<Held>> held;  // by pack_id, until read() takes the answer
  std::deque<std::shared_ptr<Held>> answers;  // in the order the box answered
  size_t pipe_bytes = 0;
  int peer = -1;
};

// The kernel's words for how a box ended a command.
void answer_into(const qaspi::Outcome &o, sg_io_hdr_t *h, uint32_t length) {
  h->status = 0;
  h->host_status = qaspi::sg_code::kDidOk;
  h->driver_status = qaspi::sg_code::kDriverOk;
  h->resid = int(length - std::min(length, o.transferred));
  h->sb_len_wr = 0;
  switch (o.status) {
    case SS_COMP:
      return;
    case SS_ABORTED:
      h->host_status = qaspi::sg_code::kDidReset;  // only a reset or a stop ends it so here
      return;
    default:
      break;
  }
  if (o.ha_stat == HASTAT_SEL_TO) {
    h->host_status = qaspi::sg_code::kDidNoConnect;
  } else if (o.ha_stat != HASTAT_OK) {
    h->host_status = qaspi::sg_code::kDidError;
  } else if (o.targ_stat == STATUS_CHKCOND) {
    h->status = STATUS_CHKCOND;
    h->driver_status = qaspi::sg_code::kDriverSense;
    uint8_t sense[18] = {0x70, 0, o.sense_key, 0, 0, 0, 0, 10, 0, 0, 0, 0, o.asc, o.ascq};
    const uint8_t n = std::min<uint8_t>(h->mx_sb_len, sizeof sense);
    if (h->sbp && n) std::memcpy(h->sbp, sense, n);
    h->sb_len_wr = n;
  } else if (o.targ_stat != STATUS_GOOD) {
    h->status = o.targ_stat;
  } else {
    h->host_status = qaspi::sg_code::kDidError;
  }
}

}  // namespace

struct FakeKernel::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceSpec> devices;
  std::vector<bool> gone;
  std::map<int, unsigned> max_sectors;
  std::map<int, Fd> fds;
  int next_fd = kFirstFd;
  int write_err = 0, write_times = 0, read_err = 0, read_times = 0, short_times = 0;
  int max_queued = 0, refused_full = 0, resets = 0;

  Fd *fd(int n) {
    auto it = fds.find(n);
    return it == fds.end() ? nullptr : &it->second;
  }

  // The box ended a request: its answer waits for read().
  void answered(int fd_no, int pack_id, const std::shared_ptr<Held> &h, const qaspi::Outcome &o) {
    std::lock_guard<std::mutex> lk(mu);
    h->answered = true;
    h->o = o;
    Fd *f = fd(fd_no);
    if (!f || f->held.count(pack_id) == 0 || f->held[pack_id] != h) return;  // closed meanwhile
    if (o.status == SS_ERR && o.ha_stat == HASTAT_SEL_TO) gone[size_t(f->device)] = true;
    f->answers.push_back(h);
    cv.notify_all();
  }
};

FakeKernel::FakeKernel(std::shared_ptr<boxsim::Bus> bus)
    : bus_(std::move(bus)), st_(std::make_shared<State>()) {}

FakeKernel::~FakeKernel() = default;

void FakeKernel::add_device(const std::string &name, int host, int channel, int target, int lun,
                            bool permitted) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->devices.push_back(DeviceSpec{name, {host, channel, target, lun}, true, permitted});
  st_->gone.push_back(false);
}

void FakeKernel::add_unaddressed(const std::string &name) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->devices.push_back(DeviceSpec{name, {}, false, true});
  st_->gone.push_back(false);
}

void FakeKernel::set_max_sectors(int host, unsigned sectors) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->max_sectors[host] = sectors;
}

void FakeKernel::fail_writes(int err, int times) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->write_err = err;
  st_->write_times = times;
}

void FakeKernel::fail_reads(int err, int times) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->read_err = err;
  st_->read_times = times;
  st_->cv.notify_all();
}

void FakeKernel::short_reads(int times) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->short_times = times;
}

int FakeKernel::max_queued() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->max_queued;
}

int FakeKernel::refused_full() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->refused_full;
}

int FakeKernel::resets() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->resets;
}

int FakeKernel::open_descriptors() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return int(st_->fds.size());
}

int FakeKernel::open(const char *path, int flags) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (size_t i = 0; i < st_->devices.size(); ++i) {
    if ("/dev/" + st_->devices[i].name != path) continue;
    if (!st_->devices[i].permitted) return -EACCES;
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_NONBLOCK)) return -EINVAL;
    const int n = st_->next_fd++;
    st_->fds[n].device = int(i);
    return n;
  }
  return -ENOENT;
}

int FakeKernel::close(int fd) {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->fds.erase(fd) ? 0 : -EBADF;  // requests still with the box are forgotten
}

int FakeKernel::ioctl(int fd, unsigned long request, void *arg) {
  int target;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    Fd *f = st_->fd(fd);
    if (!f || f->kind != Fd::sg) return -EBADF;
    switch (request) {
      case SG_GET_VERSION_NUM:
        *static_cast<int *>(arg) = 30536;
        return 0;
      case SG_SET_COMMAND_Q:
        return 0;
      case SG_SCSI_RESET:
        if (*static_cast<int *>(arg) != SG_SCSI_RESET_DEVICE) return -EINVAL;
        if (st_->gone[size_t(f->device)]) return -ENODEV;
        target = st_->devices[size_t(f->device)].hctl[2];
        ++st_->resets;
        break;
      default:
        return -ENOTTY;
    }
  }
  // Like the kernel, return once the reset is done.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto result = std::make_shared<std::optional<qaspi::Outcome>>();
  if (!bus_->reset_device(uint8_t(target), [done, result](const qaspi::Outcome &o) {
        std::lock_guard<std::mutex> lk(done->first);
        *result = o;
        done->second.notify_all();
      }))
    return -ENODEV;
  std::unique_lock<std::mutex> lk(done->first);
  done->second.wait(lk, [&] { return result->has_value(); });
  if ((*result)->status == SS_COMP) return 0;
  return (*result)->ha_stat == HASTAT_SEL_TO ? -ENODEV : -EIO;
}

ssize_t FakeKernel::write(int fd, const void *buf, size_t n) {
  auto held = std::make_shared<Held>();
  boxsim::Command c;
  int pack_id;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    Fd *f = st_->fd(fd);
    if (!f) return -EBADF;
    if (f->kind == Fd::pipe_write) {
      st_->fds[f->peer].pipe_bytes += n;
      st_->cv.notify_all();
      return ssize_t(n);
    }
    if (f->kind != Fd::sg) return -EBADF;
    if (n != sizeof(sg_io_hdr_t)) return -EINVAL;
    if (st_->gone[size_t(f->device)]) return -ENODEV;
    if (st_->write_times > 0) {
      --st_->write_times;
      return -st_->write_err;
    }
    std::memcpy(&held->hdr, buf, sizeof held->hdr);
    const sg_io_hdr_t &h = held->hdr;
    if (h.interface_id != 'S' || h.cmd_len < 6 || h.cmd_len > 16 || !h.cmdp) return -EINVAL;
    if (f->held.size() >= SG_MAX_QUEUE) {
      ++st_->refused_full;
      return -EDOM;
    }
    if (f->held.count(h.pack_id)) return -EINVAL;  // the backend's ids must stay apart
    held->buffer.resize(h.dxfer_len);
    if (h.dxfer_direction == SG_DXFER_TO_DEV && h.dxfer_len)
      std::memcpy(held->buffer.data(), h.dxferp, h.dxfer_len);
    const DeviceSpec &d = st_->devices[size_t(f->device)];
    c.target = uint8_t(d.hctl[2]);
    c.lun = uint8_t(d.hctl[3]);
    std::memcpy(c.cdb.data(), h.cmdp, h.cmd_len);
    c.cdb_len = h.cmd_len;
    c.dir = h.dxfer_direction == SG_DXFER_FROM_DEV ? boxsim::Direction::in
            : h.dxfer_direction == SG_DXFER_TO_DEV ? boxsim::Direction::out
                                                   : boxsim::Direction::none;
    c.data = held->buffer.data();
    c.length = h.dxfer_len;
    c.key = held.get();
    pack_id = h.pack_id;
    f->held[pack_id] = held;
    st_->max_queued = std::max(st_->max_queued, int(f->held.size()));
    c.done = [st = st_, fd, pack_id, held](const qaspi::Outcome &o) {
      st->answered(fd, pack_id, held, o);
    };
  }
  if (!bus_->submit(std::move(c))) return -ENODEV;
  // The kernel refuses a request it cannot take at write(): let the box's refusal show there.
  bus_->wait_idle();
  std::lock_guard<std::mutex> lk(st_->mu);
  if (held->answered && held->o.status == SS_BUFFER_TOO_BIG) {
    if (Fd *f = st_->fd(fd)) {
      f->held.erase(pack_id);
      std::erase(f->answers, held);
    }
    return -ENOMEM;
  }
  return ssize_t(n);
}

ssize_t FakeKernel::read(int fd, void *buf, size_t n) {
  std::lock_guard<std::mutex> lk(st_->mu);
  Fd *f = st_->fd(fd);
  if (!f) return -EBADF;
  if (f->kind == Fd::pipe_read) {
    if (f->pipe_bytes == 0) return -EAGAIN;
    const size_t k = std::min(n, f->pipe_bytes);
    f->pipe_bytes -= k;
    return ssize_t(k);
  }
  if (f->kind != Fd::sg) return -EBADF;
  if (st_->gone[size_t(f->device)]) return -ENODEV;
  if (st_->read_times > 0) {
    --st_->read_times;
    return -st_->read_err;
  }
  if (n < sizeof(sg_io_hdr_t)) return -EINVAL;
  if (f->answers.empty()) return -EAGAIN;
  std::shared_ptr<Held> h = f->answers.front();
  f->answers.pop_front();
  f->held.erase(h->hdr.pack_id);
  sg_io_hdr_t out = h->hdr;
  answer_into(h->o, &out, out.dxfer_len);
  if (out.dxfer_direction == SG_DXFER_FROM_DEV && out.dxfer_len)
    std::memcpy(out.dxferp, h->buffer.data(), std::min<size_t>(h->o.transferred, out.dxfer_len));
  out.info = (out.status || out.host_status || out.driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
  if (st_->short_times > 0) {
    --st_->short_times;
    std::memcpy(buf, &out, sizeof out / 2);
    return ssize_t(sizeof out / 2);
  }
  std::memcpy(buf, &out, sizeof out);
  return ssize_t(sizeof out);
}

int FakeKernel::poll(pollfd *fds, nfds_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(st_->mu);
  auto ready = [&] {
    int count = 0;
    for (nfds_t i = 0; i < n; ++i) {
      Fd *f = st_->fd(fds[i].fd);
      short ev = 0;
      if (!f) {
        ev = POLLNVAL;
      } else if (f->kind == Fd::pipe_read) {
        ev = f->pipe_bytes ? POLLIN : 0;
      } else if (f->kind == Fd::sg) {
        if (st_->gone[size_t(f->device)]) ev = POLLHUP | POLLERR;
        if (!f->answers.empty() || st_->read_times > 0) ev |= POLLIN;
      }
      fds[i].revents = short(ev & (fds[i].events | POLLHUP | POLLERR | POLLNVAL));
      count += fds[i].revents != 0;
    }
    return count;
  };
  int count = ready();
  if (count || timeout_ms == 0) return count;
  if (timeout_ms < 0) {
    st_->cv.wait(lk, [&] { return (count = ready()) > 0; });
  } else {
    st_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                     [&] { return (count = ready()) > 0; });
  }
  return count;
}

int FakeKernel::pipe(int fds[2]) {
  std::lock_guard<std::mutex> lk(st_->mu);
  fds[0] = st_->next_fd++;
  fds[1] = st_->next_fd++;
  st_->fds[fds[0]].kind = Fd::pipe_read;
  st_->fds[fds[1]].kind = Fd::pipe_write;
  st_->fds[fds[1]].peer = fds[0];
  return 0;
}

std::vector<std::string> FakeKernel::list_dir(const std::string &path) {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<std::string> out;
  if (path != "/sys/class/scsi_generic") return out;
  for (const DeviceSpec &d : st_->devices) out.push_back(d.name);
  return out;
}

std::optional<std::string> FakeKernel::read_link(const std::string &path) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (const DeviceSpec &d : st_->devices) {
    if (path != "/sys/class/scsi_generic/" + d.name + "/device" || !d.addressed) continue;
    return "../../../" + std::to_string(d.hctl[0]) + ":" + std::to_string(d.hctl[1]) + ":" +
           std::to_string(d.hctl[2]) + ":" + std::to_string(d.hctl[3]);
  }
  return std::nullopt;
}

std::optional<std::string> FakeKernel::read_text(const std::string &path) {
  std::lock_guard<std::mutex> lk(st_->mu);
  for (const auto &[host, sectors] : st_->max_sectors)
    if (path == "/sys/class/scsi_host/host" + std::to_string(host) + "/max_sectors")
      return std::to_string(sectors) + "\n";
  return std::nullopt;
}

std::string bus_for_tests(const std::string &description) {
  const char *backend = std::getenv("QUARLO_TEST_BACKEND");
  if (!backend || std::string(backend) != "sg" || description.rfind("sim:", 0) != 0)
    return description;
  std::string why;
  auto bus = boxsim::open_bus(std::string_view(description).substr(4), &why);
  if (!bus) return description;  // the same refusal as the sim backend's
  auto kernel = std::make_shared<FakeKernel>(bus);
  for (int t = 0; t < 8; ++t) {
    if (!bus->has_box(uint8_t(t))) continue;
    for (int lun = 0; lun < 8; ++lun)
      kernel->add_device("sg" + std::to_string(8 * t + lun), 0, 0, t, lun);
  }
  qaspi::set_sg_sys_for_tests(kernel);
  return "sg:";
}

}  // namespace fake_sg
