// The sg backend: real boxes through the Linux SCSI generic driver, sg v3 interface (sg_io_hdr),
// asynchronous: write() hands a request to the kernel, one completion thread per backend poll()s
// every descriptor and read()s the answers. Every system call goes through SgSys
// (wnaspi32/sg.h), so tests run the backend over a fake kernel.
//
// Ownership: the kernel copies a request's data between its own buffers and the request's bounce
// buffer during write() and read(). The bounce buffer belongs to the backend until read() has
// returned the request (or its descriptor is closed), so a request whose SRB ended early (an
// abort, a device gone) never lets the kernel write into the caller's buffer.
//
// Lock rule: `mu` guards everything below it in SgBackend; completion routines are called with
// it released (they may send the next command).
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "backend.h"
#include "wnaspi32/sg.h"

namespace qaspi {

namespace {

constexpr char kSysClassDir[] = "/sys/class/scsi_generic";
constexpr char kSysClass[] = "/sys/class/scsi_generic/";
constexpr uint32_t kDefaultMaxTransfer = 0x10000;
constexpr uint32_t kMaxMaxTransfer = 16u << 20;
constexpr int kRetryMs = 10;  // a kernel queue that was full is tried again after this

struct Device;

struct Request {
  void *srb = nullptr;
  CompleteFn complete = nullptr;
  bool data_in = false;
  uint8_t *user = nullptr;  // the caller's buffer: written only before the SRB ends
  uint32_t length = 0;
  uint8_t cdb[16] = {};
  uint8_t cdb_len = 0;
  std::vector<uint8_t> bounce;  // what the kernel reads from and writes into
  uint8_t sense[32] = {};
  sg_io_hdr_t hdr{};
  Device *dev = nullptr;
  bool ended = false;      // the SRB's end was claimed (answer, abort, failure)
  bool in_kernel = false;  // written and not yet read back
};

struct Device {
  std::string path;
  int fd = -1;
  uint8_t ha = 0, target = 0, lun = 0;
  bool gone = false;   // ENODEV: the target is away for good
  bool retry = false;  // the kernel's queue was full: send again later
  int next_pack_id = 1;
  std::map<int, Request *> in_kernel;  // by pack_id
  std::deque<Request *> waiting;       // beyond the kernel's queue
};

struct Adapter {
  int host = 0, channel = 0;
  uint32_t max_transfer = kDefaultMaxTransfer;
};

struct Finished {
  void *srb;
  CompleteFn complete;
  Outcome o;
};

class LinuxSg final : public SgSys {
 public:
  int open(const char *path, int flags) override {
    const int fd = ::open(path, flags | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
  int ioctl(int fd, unsigned long request, void *arg) override {
    const int r = ::ioctl(fd, request, arg);
    return r < 0 ? -errno : r;
  }
  ssize_t write(int fd, const void *buf, size_t n) override {
    const ssize_t r = ::write(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  ssize_t read(int fd, void *buf, size_t n) override {
    const ssize_t r = ::read(fd, buf, n);
    return r < 0 ? -errno : r;
  }
  int poll(pollfd *fds, nfds_t n, int timeout_ms) override {
    const int r = ::poll(fds, n, timeout_ms);
    return r < 0 ? -errno : r;
  }
  int pipe(int fds[2]) override { return ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0 ? -errno : 0; }
  std::vector<std::string> list_dir(const std::string &path) override;
  std::optional<std::string> read_link(const std::string &path) override;
  std::optional<std::string> read_text(const std::string &path) override;
};

struct SysChoice {
  std::mutex mu;
  std::shared_ptr<SgSys> test;
};

SysChoice &sys_choice() {
  static SysChoice c;
  return c;
}

std::shared_ptr<SgSys> chosen_sys() {
  std::lock_guard<std::mutex> lk(sys_choice().mu);
  if (sys_choice().test) return sys_choice().test;
  return std::make_shared<LinuxSg>();
}

Outcome ended_as(uint8_t status, uint8_t ha_stat = HASTAT_OK) {
  Outcome o;
  o.status = status;
  o.ha_stat = ha_stat;
  return o;
}

const Outcome kSelectionTimeOut = ended_as(SS_ERR, HASTAT_SEL_TO);

// "H:C:T:L" (the last part of a sysfs link) into its four numbers.
bool parse_hctl(const std::string &link, int out[4]) {
  const std::string name = link.substr(link.rfind('/') + 1);
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= name.size() || name[at] < '0' || name[at] > '9') return false;
    long v = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && v < 1000000)
      v = v * 10 + (name[at++] - '0');
    out[i] = int(v);
    if (i < 3 && (at >= name.size() || name[at++] != ':')) return false;
  }
  return at == name.size() && out[0] < 1000000;
}

// "sg<N>" with N decimal: the only names the backend opens.
bool is_sg_name(const std::string &name) {
  return name.size() > 2 && name.size() < 12 && name.compare(0, 2, "sg") == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct SgBackend : Backend {
  std::shared_ptr<SgSys> sys;
  std::vector<Adapter> adapters;
  std::vector<std::unique_ptr<Device>> devices;
  int wake_fd[2] = {-1, -1};
  std::thread worker;

  std::mutex mu;
  std::deque<Finished> finished;                     // ends to deliver on the worker
  std::unordered_map<const void *, Request *> live;  // requests whose SRB has not ended
  bool stop = false;
  bool free_on_exit = false;  // closed from the worker itself: the worker frees the backend
};

namespace {

SgBackend &sg(Backend &b) {
  return static_cast<SgBackend &>(b);
}

void wake(SgBackend &s) {
  const char c = 1;
  s.sys->write(s.wake_fd[1], &c, 1);  // a full pipe already wakes the worker
}

// Claims the end of a request's SRB and queues it for delivery. False when it had ended.
bool end_request(SgBackend &s, Request *r, const Outcome &o) {
  if (r->ended) return false;
  r->ended = true;
  s.live.erase(r->srb);
  s.finished.push_back({r->srb, r->complete, o});
  return true;
}

// Every request of a target whose descriptor reported ENODEV ends in selection time-out, now and
// later. Requests the kernel still holds keep their bounce buffers until the descriptor closes.
void target_gone(SgBackend &s, uint8_t ha, uint8_t target) {
  for (auto &d : s.devices) {
    if (d->ha != ha || d->target != target || d->gone) continue;
    d->gone = true;
    for (Request *r : d->waiting) {
      end_request(s, r, kSelectionTimeOut);
      delete r;
    }
    d->waiting.clear();
    for (auto &[id, r] : d->in_kernel) end_request(s, r, kSelectionTimeOut);
  }
}

enum class Sent { ok, full, gone, failed };

Sent submit(SgBackend &s, Device &d, Request *r, uint8_t *refusal) {
  sg_io_hdr_t &h = r->hdr;
  h = sg_io_hdr_t{};
  h.interface_id = 'S';
  h.dxfer_direction = r->length == 0 ? SG_DXFER_NONE
                      : r->data_in   ? SG_DXFER_FROM_DEV
                                     : SG_DXFER_TO_DEV;
  h.cmd_len = r->cdb_len;
  h.mx_sb_len = sizeof r->sense;
  h.dxfer_len = r->length;
  h.dxferp = r->length ? r->bounce.data() : nullptr;
  h.cmdp = r->cdb;
  h.sbp = r->sense;
  h.timeout = kSgTimeoutMs;
  h.pack_id = d.next_pack_id;
  d.next_pack_id = d.next_pack_id == 0x7FFFFFFF ? 1 : d.next_pack_id + 1;
  for (;;) {
    const ssize_t n = s.sys->write(d.fd, &h, sizeof h);
    if (n == ssize_t(sizeof h)) {
      r->in_kernel = true;
      d.in_kernel[h.pack_id] = r;
      return Sent::ok;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EDOM) return Sent::full;
    if (n == -ENODEV || n == -ENXIO) return Sent::gone;
    // The kernel could not take a request of this size: the caller may send smaller ones.
    *refusal = (n == -ENOMEM || n == -E2BIG || n == -EOVERFLOW) ? SS_BUFFER_TOO_BIG : SS_ERR;
    return Sent::failed;
  }
}

// Hands the requests waiting on a device to the kernel, as many as its queue takes.
void pump(SgBackend &s, Device &d) {
  while (!d.gone && !d.retry && !d.waiting.empty() && d.in_kernel.size() < SG_MAX_QUEUE) {
    Request *r = d.waiting.front();
    uint8_t refusal = SS_ERR;
    switch (submit(s, d, r, &refusal)) {
      case Sent::ok:
        d.waiting.pop_front();
        break;
      case Sent::full:
        d.retry = true;
        return;
      case Sent::gone:
        target_gone(s, d.ha, d.target);
        return;
      case Sent::failed:
        d.waiting.pop_front();
        end_request(s, r, ended_as(refusal));
        delete r;
        break;
    }
  }
}

// Reads every answer a device has ready.
void read_answers(SgBackend &s, Device &d) {
  for (;;) {
    sg_io_hdr_t h{};
    const ssize_t n = s.sys->read(d.fd, &h, sizeof h);
    if (n == -EINTR) continue;
    if (n == -EAGAIN) break;
    if (n == -ENODEV || n == -ENXIO) {
      target_gone(s, d.ha, d.target);
      return;
    }
    if (n != ssize_t(sizeof h)) {
      // An answer that cannot be read whole names no request for sure: the descriptor is not
      // trusted any more, and nothing of it is left waiting for an answer that cannot come.
      std::fprintf(stderr, "libwnaspi32: %s: %s; its target is dropped\n", d.path.c_str(),
                   n < 0 ? std::strerror(int(-n)) : "short answer from the SCSI generic driver");
      target_gone(s, d.ha, d.target);
      return;
    }
    auto it = d.in_kernel.find(h.pack_id);
    if (it == d.in_kernel.end()) continue;  // not a request of ours
    Request *r = it->second;
    d.in_kernel.erase(it);
    r->in_kernel = false;
    if (!r->ended) {
      SgAnswer a;
      a.status = h.status;
      a.host_status = h.host_status;
      a.driver_status = h.driver_status;
      a.resid = h.resid;
      a.dxfer_len = r->length;
      a.sense = r->sense;
      a.sb_len_wr = std::min<uint8_t>(h.sb_len_wr, sizeof r->sense);
      const Outcome o = sg_outcome(a);
      if (r->data_in && o.transferred) std::memcpy(r->user, r->bounce.data(), o.transferred);
      end_request(s, r, o);
    }
    delete r;
    d.retry = false;
  }
  pump(s, d);
}

void deliver(std::deque<Finished> &list) {
  for (const Finished &f : list) f.complete(f.srb, f.o);
  list.clear();
}

// Ends what is still pending (SS_ABORTED), closes every descriptor and frees the backend.
void finish(SgBackend *s) {
  std::deque<Finished> list;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    for (auto &d : s->devices) {
      for (Request *r : d->waiting) {
        end_request(*s, r, ended_as(SS_ABORTED));
        delete r;
      }
      d->waiting.clear();
      for (auto &[id, r] : d->in_kernel) end_request(*s, r, ended_as(SS_ABORTED));
    }
    list.swap(s->finished);
  }
  deliver(list);
  for (auto &d : s->devices) {
    if (d->fd >= 0) s->sys->close(d->fd);  // the kernel lets go of every request of d
    for (auto &[id, r] : d->in_kernel) delete r;
  }
  for (int fd : s->wake_fd)
    if (fd >= 0) s->sys->close(fd);
  delete s;
}

void run(SgBackend *s) {
  std::vector<pollfd> fds;
  std::vector<Device *> polled;
  for (;;) {
    int timeout = -1;
    fds.assign(1, pollfd{s->wake_fd[0], POLLIN, 0});
    polled.clear();
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->stop) break;
      for (auto &d : s->devices) {
        if (d->fd < 0 || d->gone) continue;
        fds.push_back(pollfd{d->fd, POLLIN, 0});
        polled.push_back(d.get());
        if (d->retry) timeout = kRetryMs;
      }
    }
    const int n = s->sys->poll(fds.data(), fds.size(), timeout);
    std::deque<Finished> list;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->stop) break;
      if (fds[0].revents) {
        char drain[64];
        while (s->sys->read(s->wake_fd[0], drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
        const short ev = fds[i + 1].revents;
        if (ev & POLLIN) {
          read_answers(*s, *polled[i]);
        } else if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
          target_gone(*s, polled[i]->ha, polled[i]->target);
        }
      }
      for (auto &d : s->devices) {
        if (d->retry && !d->gone) {
          d->retry = false;
          pump(*s, *d);
        }
      }
      list.swap(s->finished);
    }
    deliver(list);
  }
  bool free_self;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    free_self = s->free_on_exit;
  }
  if (free_self) {
    s->worker.detach();
    finish(s);
  }
}

uint8_t sg_adapter_count(Backend &b) {
  return uint8_t(sg(b).adapters.size());
}

bool sg_adapter_info(Backend &b, uint8_t ha, AdapterInfo *out) {
  if (ha >= sg(b).adapters.size()) return false;
  const Adapter &a = sg(b).adapters[ha];
  out->scsi_id = 7;
  std::memcpy(out->manager, "ASPI for Linux  ", 16);
  char id[17];
  std::snprintf(id, sizeof id, "Linux sg %-7d", a.host);
  std::memcpy(out->identifier, id, 16);
  out->align_mask = 0;  // requests go through the backend's own buffers
  out->max_targets = 8;
  out->max_transfer = a.max_transfer;
  return true;
}

Device *device_of(SgBackend &s, uint8_t ha, uint8_t target, uint8_t lun) {
  for (auto &d : s.devices)
    if (d->ha == ha && d->target == target && d->lun == lun && d->fd >= 0) return d.get();
  return nullptr;
}

uint8_t sg_execute(Backend &b, const ExecRequest &req, CompleteFn complete) {
  SgBackend &s = sg(b);
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.stop) return SS_NO_ASPI;
  Device *d = device_of(s, req.ha, req.target, req.lun);
  if (!d || d->gone) {
    s.finished.push_back({req.srb, complete, kSelectionTimeOut});
    wake(s);
    return SS_PENDING;
  }
  auto *r = new Request;
  r->srb = req.srb;
  r->complete = complete;
  r->data_in = req.data_in;
  r->user = req.data;
  r->length = req.data ? req.length : 0;
  std::memcpy(r->cdb, req.cdb, std::min<size_t>(req.cdb_len, sizeof r->cdb));
  r->cdb_len = uint8_t(std::min<size_t>(req.cdb_len, sizeof r->cdb));
  r->bounce.resize(r->length);
  if (req.data_out && r->length) std::memcpy(r->bounce.data(), req.data, r->length);
  r->dev = d;
  s.live[req.srb] = r;
  d->waiting.push_back(r);
  pump(s, *d);
  if (!s.finished.empty() || d->retry) wake(s);  // the worker delivers, or tries again
  return SS_PENDING;
}

// The SCSI generic driver cannot abort one command. An abort therefore ends the SRB at once
// (SS_ABORTED) and leaves the command with the kernel, which still owns the request's bounce
// buffer and hands it back with its answer (then dropped) or when the descriptor closes.
uint8_t sg_abort(Backend &b, const void *srb) {
  SgBackend &s = sg(b);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.live.find(srb);
  if (it == s.live.end() || s.stop) return SS_ABORT_FAIL;
  Request *r = it->second;
  end_request(s, r, ended_as(SS_ABORTED));
  if (!r->in_kernel) {
    auto &w = r->dev->waiting;
    w.erase(std::find(w.begin(), w.end(), r));
    delete r;
  }
  wake(s);
  return SS_COMP;
}

uint8_t sg_reset(Backend &b, uint8_t ha, uint8_t target, void *srb, CompleteFn complete) {
  SgBackend &s = sg(b);
  int fd = -1;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.stop) return SS_NO_ASPI;
    for (auto &d : s.devices) {
      if (d->ha == ha && d->target == target && d->fd >= 0 && !d->gone) {
        fd = d->fd;
        break;
      }
    }
    if (fd < 0) {
      s.finished.push_back({srb, complete, kSelectionTimeOut});
      wake(s);
      return SS_PENDING;
    }
  }
  // The kernel resets the device and returns once its commands have ended (their answers come
  // through read() as aborted by the reset).
  int value = SG_SCSI_RESET_DEVICE;
  int r;
  do {
    r = s.sys->ioctl(fd, SG_SCSI_RESET, &value);
  } while (r == -EINTR);
  std::lock_guard<std::mutex> lk(s.mu);
  Outcome o = ended_as(SS_COMP);
  if (r == -ENODEV || r == -ENXIO) {
    target_gone(s, ha, target);
    o = kSelectionTimeOut;
  } else if (r < 0) {
    o = ended_as(SS_ERR);
  }
  s.finished.push_back({srb, complete, o});
  wake(s);
  return SS_PENDING;
}

void sg_close(Backend *b) {
  auto *s = static_cast<SgBackend *>(b);
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->stop = true;
    if (std::this_thread::get_id() == s->worker.get_id()) {
      s->free_on_exit = true;
      return;
    }
    wake(*s);
  }
  s->worker.join();
  finish(s);
}

Backend *sg_open(std::string_view body, std::string *why);

const BackendOps kSgOps = {
    .open = &sg_open,
    .close = &sg_close,
    .adapter_count = &sg_adapter_count,
    .adapter_info = &sg_adapter_info,
    .execute = &sg_execute,
    .abort = &sg_abort,
    .reset = &sg_reset,
};

// The names of the devices to use: every SCSI generic device, or the listed /dev/sgN paths.
bool device_names(SgSys &sys, std::string_view body, std::vector<std::string> *names,
                  std::string *why) {
  if (body.empty()) {
    for (const std::string &n : sys.list_dir(kSysClassDir))
      if (is_sg_name(n)) names->push_back(n);
    std::sort(names->begin(), names->end(), [](const std::string &a, const std::string &b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return true;
  }
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find(',', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view item = body.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const std::string name(item.substr(std::min<size_t>(item.size(), 5)));
    if (item.substr(0, 5) != "/dev/" || !is_sg_name(name)) {
      std::string text(1, '"');
      text.append(item.substr(0, 64));
      text += "\" is not a device /dev/sgN";
      *why = std::move(text);
      return false;
    }
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    at = end + 1;
  }
  return true;
}

Backend *sg_open(std::string_view body, std::string *why) {
  auto s = std::make_unique<SgBackend>();
  s->ops = &kSgOps;
  s->sys = chosen_sys();
  std::vector<std::string> names;
  if (!device_names(*s->sys, body, &names, why)) return nullptr;

  std::set<std::pair<int, int>> hosts;
  struct Found {
    std::string name;
    int hctl[4];
  };
  std::vector<Found> found;
  std::set<std::vector<int>> seen;
  for (const std::string &n : names) {
    Found f{n, {}};
    const auto link = s->sys->read_link(kSysClass + n + "/device");
    if (!link || !parse_hctl(*link, f.hctl)) {
      std::fprintf(stderr, "libwnaspi32: /dev/%s: no SCSI address in sysfs; not used\n", n.c_str());
      continue;
    }
    if (f.hctl[2] > 7 || f.hctl[3] > 7) {
      std::fprintf(stderr, "libwnaspi32: /dev/%s: target %d LUN %d lies outside 0-7; not used\n",
                   n.c_str(), f.hctl[2], f.hctl[3]);
      continue;
    }
    if (!seen.insert({f.hctl, f.hctl + 4}).second) continue;
    hosts.insert({f.hctl[0], f.hctl[1]});
    found.push_back(f);
  }
  for (const auto &[host, channel] : hosts) {
    Adapter a{host, channel, kDefaultMaxTransfer};
    const auto text =
        s->sys->read_text("/sys/class/scsi_host/host" + std::to_string(host) + "/max_sectors");
    if (text) {
      const unsigned long sectors = std::strtoul(text->c_str(), nullptr, 10);
      if (sectors > 0 && sectors <= kMaxMaxTransfer / 512) a.max_transfer = uint32_t(sectors * 512);
    }
    s->adapters.push_back(a);
  }
  if (s->adapters.size() > 255) {
    *why = "more than 255 SCSI host adapters";
    return nullptr;
  }
  for (const Found &f : found) {
    auto d = std::make_unique<Device>();
    d->path = "/dev/" + f.name;
    d->ha = uint8_t(std::distance(hosts.begin(), hosts.find({f.hctl[0], f.hctl[1]})));
    d->target = uint8_t(f.hctl[2]);
    d->lun = uint8_t(f.hctl[3]);
    const int fd = s->sys->open(d->path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
      std::fprintf(stderr, "libwnaspi32: cannot open %s: %s\n", d->path.c_str(),
                   std::strerror(-fd));
    } else {
      int version = 0, on = 1;
      if (s->sys->ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
        std::fprintf(stderr, "libwnaspi32: %s: no sg v3 interface\n", d->path.c_str());
        s->sys->close(fd);
      } else {
        s->sys->ioctl(fd, SG_SET_COMMAND_Q, &on);
        d->fd = fd;
      }
    }
    s->devices.push_back(std::move(d));
  }
  if (const int r = s->sys->pipe(s->wake_fd); r < 0) {
    *why = std::string("no pipe for the completion thread: ") + std::strerror(-r);
    for (auto &d : s->devices)
      if (d->fd >= 0) s->sys->close(d->fd);
    return nullptr;
  }
  SgBackend *raw = s.release();
  raw->worker = std::thread(run, raw);
  return raw;
}

}  // namespace

std::vector<std::string> LinuxSg::list_dir(const std::string &path) {
  std::vector<std::string> out;
  if (DIR *dir = ::opendir(path.c_str())) {
    while (const dirent *e = ::readdir(dir))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(dir);
  }
  return out;
}

std::optional<std::string> LinuxSg::read_link(const std::string &path) {
  char buf[512];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, size_t(n));
}

std::optional<std::string> LinuxSg::read_text(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

QUARLO_API void set_sg_sys_for_tests(std::shared_ptr<SgSys> sys) {
  std::lock_guard<std::mutex> lk(sys_choice().mu);
  sys_choice().test = std::move(sys);
}

QUARLO_API Outcome sg_outcome(const SgAnswer &a) {
  Outcome o;
  const int64_t resid = std::clamp<int64_t>(a.resid, 0, a.dxfer_len);
  o.transferred = a.dxfer_len - uint32_t(resid);
  switch (a.host_status) {
    case sg_code::kDidOk:
      break;
    case sg_code::kDidNoConnect:
    case sg_code::kDidBusBusy:
    case sg_code::kDidTimeOut:
    case sg_code::kDidBadTarget:
      return {SS_ERR, HASTAT_SEL_TO, STATUS_GOOD, 0, 0, 0, 0};
    case sg_code::kDidAbort:
    case sg_code::kDidReset:
      return {SS_ABORTED, HASTAT_OK, STATUS_GOOD, 0, 0, 0, 0};
    case sg_code::kDidError:
      o.status = SS_ERR;
      // Part of the data moved: an over- or underrun; none or all: the transfer went wrong.
      o.ha_stat = o.transferred > 0 && resid > 0 ? HASTAT_DO_DU : HASTAT_PHASE_ERR;
      return o;
    default:
      o.status = SS_ERR;
      o.ha_stat = HASTAT_PHASE_ERR;
      return o;
  }
  const uint8_t status = a.status & 0xFE;
  if (status == STATUS_CHKCOND) {
    o.status = SS_ERR;
    o.targ_stat = STATUS_CHKCOND;
    const uint8_t *s = a.sense;
    const uint8_t n = s ? a.sb_len_wr : 0;
    const uint8_t form = n ? s[0] & 0x7F : 0;
    if (form == 0x70 || form == 0x71) {  // fixed format
      o.sense_key = n > 2 ? s[2] & 0x0F : 0;
      o.asc = n > 12 ? s[12] : 0;
      o.ascq = n > 13 ? s[13] : 0;
    } else if (form == 0x72 || form == 0x73) {  // descriptor format
      o.sense_key = n > 1 ? s[1] & 0x0F : 0;
      o.asc = n > 2 ? s[2] : 0;
      o.ascq = n > 3 ? s[3] : 0;
    }
    return o;
  }
  if (status != STATUS_GOOD) {
    o.status = SS_ERR;
    o.targ_stat = status;
    return o;
  }
  switch (a.driver_status & 0x0F) {
    case sg_code::kDriverOk:
    case sg_code::kDriverSense:  // sense beside a GOOD status tells nothing of this command
      return o;
    case sg_code::kDriverTimeout:
      o.status = SS_ERR;
      o.ha_stat = HASTAT_SEL_TO;
      return o;
    default:
      o.status = SS_ERR;
      o.ha_stat = HASTAT_PHASE_ERR;
      return o;
  }
}

const BackendDescriptor kSgDescriptor = {.scheme = "sg", .ops = &kSgOps};

}  // namespace qaspi
