#include "boxsim/bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "boxsim/inquiry.h"
#include "platform/clock.h"
#include "wnaspi32.h"

namespace boxsim {

StatusBlock make_status_block(uint8_t cmnd, uint8_t wtf, uint8_t ovld, bool test_done,
                              std::array<uint32_t, 4> words) {
  StatusBlock b{};
  put_le32(&b[0], uint32_t(wtf) | uint32_t(cmnd) << 8 | uint32_t(ovld & 0xF) << 24 |
                      (test_done ? 1u << 31 : 0u));
  for (int i = 0; i < 4; ++i) put_le32(&b[4 + 4 * i], words[i]);
  return b;
}

namespace {

constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpReceive = 0x08;
constexpr uint8_t kOpSend = 0x0A;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpWriteBuffer = 0x3B;
constexpr uint8_t kOpChangeDefinition = 0x40;

constexpr uint32_t kStartAddress = 0x1000;  // where the application image starts
// Words of the PROM patch area and from the identity area on are not part of an image.
constexpr uint32_t kPatchArea = 0x80000, kPatchAreaEnd = 0x90000, kIdentityArea = 0xC00000;
constexpr size_t kMaxMemoryWords = 1u << 22;  // bound on what one box keeps
constexpr size_t kMaxLogEntries = 100000;
constexpr size_t kMaxReports = 4096;
constexpr size_t kMaxQueuedBytes = 64u << 20;  // per LUN, what the box may hold unsent

Outcome good(uint32_t transferred) {
  Outcome o;
  o.transferred = transferred;
  return o;
}

Outcome check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
  Outcome o;
  o.status = SS_ERR;
  o.targ_stat = STATUS_CHKCOND;
  o.sense_key = key;
  o.asc = asc;
  o.ascq = ascq;
  return o;
}

Outcome host_error(uint8_t ha_stat) {
  Outcome o;
  o.status = SS_ERR;
  o.ha_stat = ha_stat;
  return o;
}

Outcome status_only(uint8_t status) {
  Outcome o;
  o.status = status;
  return o;
}

// Sense answers of the box.
const Outcome kNotReady = check_condition(0x02, 0x04, 0x01);      // PROM only: no application
const Outcome kBadOpcode = check_condition(0x05, 0x20, 0x00);     // invalid command operation code
const Outcome kBadCdbField = check_condition(0x05, 0x24, 0x00);   // invalid field in CDB
const Outcome kBadParameter = check_condition(0x05, 0x26, 0x00);  // invalid field in parameter list
const Outcome kOutOfRange = check_condition(0x05, 0x21, 0x00);    // address out of range

}  // namespace

struct Pending {
  uint64_t id = 0;
  Command cmd;
  uint64_t submitted = 0;     // tick of submit(): delays count from here
  uint64_t not_before = 0;    // delay rule: no completion before this tick
  bool ignore_abort = false;  // ignore_abort rule
  uint32_t capacity = 0;      // bytes the command may move (short_transfer cuts it)
  uint32_t filled = 0;        // receive: bytes the box has written
  bool hung = false;
  bool delayed = false;  // completed by the box, completion held back
  Outcome delayed_outcome;
};

struct Box {
  uint8_t id = 0;
  BoxConfig cfg;
  bool present = true;
  bool running = false;
  bool image_loaded = false;
  std::unordered_map<uint32_t, uint32_t> memory;  // page << 24 | word address
  Settings settings;
  bool status_pending = false;
  std::deque<StatusBlock> reports;
  std::array<std::vector<uint64_t>, 8> receives;  // pending receive ids, in posting order
  std::array<std::deque<std::vector<uint8_t>>, 8> out;
  std::array<size_t, 8> out_offset{};
  std::array<size_t, 8> out_bytes{};
  std::array<uint64_t, 8> current{};  // receive being filled (0 = none)
  std::deque<uint32_t> memory_reads;  // addresses of memory read requests not yet answered
  ServeOrder order;
  size_t script_pos = 0;
  std::mt19937 rng;
  std::shared_ptr<DataSource> source = std::make_shared<DataSource>();

  uint32_t read_word(uint8_t page, uint32_t addr) const {
    auto it = memory.find(uint32_t(page) << 24 | (addr & 0xFFFFFF));
    return it == memory.end() ? 0 : it->second;
  }
};

struct TimedAction {
  uint64_t when;
  uint64_t seq;
  std::function<void()> fn;
};

struct Bus::Impl {
  Bus *self = nullptr;
  uint16_t align_mask = 0;
  uint32_t max_transfer = 0;

  mutable std::mutex mu;
  std::condition_variable idle_cv;
  std::array<std::unique_ptr<Box>, 8> boxes;
  std::vector<FaultRule> faults;
  std::vector<uint32_t> fault_seen, fault_fired;
  std::deque<std::unique_ptr<Pending>> incoming;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending;  // processed, not finished
  std::deque<std::pair<std::function<void(const Outcome &)>, Outcome>> ready;
  std::vector<TimedAction> timed;
  std::vector<PacketLogEntry> log;
  uint64_t next_id = 1;
  uint64_t next_seq = 1;
  bool delivering = false;
  bool stopping = false;
  bool stopped = false;

  std::mutex wake_mu;
  std::condition_variable wake_cv;
  uint64_t wake_gen = 0;
  int clock_token = -1;
  std::thread worker;

  void poke() {
    {
      std::lock_guard<std::mutex> w(wake_mu);
      ++wake_gen;
    }
    wake_cv.notify_all();
  }
  static void on_clock(void *user) { static_cast<Impl *>(user)->poke(); }

  Box *box(uint8_t t) { return t < 8 ? boxes[t].get() : nullptr; }
  const Box *box(uint8_t t) const { return t < 8 ? boxes[t].get() : nullptr; }

  // Reads a box's state under the lock; f gets null for an id without a box.
  template <class F>
  auto inspect(uint8_t t, F f) const {
    std::lock_guard<std::mutex> lk(mu);
    return f(box(t));
  }
  // Changes a box's state under the lock; nothing happens for an id without a box.
  template <class F>
  void modify(uint8_t t, F f) {
    std::lock_guard<std::mutex> lk(mu);
    if (Box *b = box(t)) f(*b);
  }

  // ---- completion ----------------------------------------------------------------------------

  void deliver(std::unique_ptr<Pending> p, const Outcome &o) {
    if (p->cmd.done) ready.emplace_back(std::move(p->cmd.done), o);
  }

  // Takes a processed command out of every list of its box.
  std::unique_ptr<Pending> detach(uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    std::unique_ptr<Pending> p = std::move(it->second);
    pending.erase(it);
    if (Box *b = box(p->cmd.target)) {
      auto &rv = b->receives[p->cmd.lun & 7];
      rv.erase(std::remove(rv.begin(), rv.end(), id), rv.end());
      if (b->current[p->cmd.lun & 7] == id) b->current[p->cmd.lun & 7] = 0;
    }
    return p;
  }

  // The box has finished a command: publish now, or when its delay has run out.
  void finish(std::unique_ptr<Pending> p, const Outcome &o) {
    if (p->not_before > qp::now_ms()) {
      p->delayed = true;
      p->delayed_outcome = o;
      uint64_t id = p->id;
      pending[id] = std::move(p);
      return;
    }
    deliver(std::move(p), o);
  }
  void finish_id(uint64_t id, const Outcome &o) {
    if (auto p = detach(id)) finish(std::move(p), o);
  }

  // ---- faults --------------------------------------------------------------------------------

  bool rule_fires(size_t i) {
    ++fault_seen[i];
    const FaultRule &r = faults[i];
    if (fault_seen[i] <= r.skip) return false;
    if (r.times != 0 && fault_fired[i] >= r.times) return false;
    ++fault_fired[i];
    return true;
  }

  // ---- the box's answers ---------------------------------------------------------------------

  void log_packet(Box &b, uint8_t lun, const uint8_t *data, size_t n, DecodedPacket d) {
    if (log.size() >= kMaxLogEntries) log.erase(log.begin(), log.begin() + kMaxLogEntries / 10);
    PacketLogEntry e;
    e.target = b.id;
    e.lun = lun;
    if (data && n) e.bytes.assign(data, data + n);
    e.decoded = std::move(d);
    e.time_ms = qp::now_ms();
    log.push_back(std::move(e));
  }

  size_t pick_receive(Box &b, uint8_t lun) {
    const size_t n = b.receives[lun].size();
    switch (b.order.kind) {
      case ServeKind::fifo:
        return 0;
      case ServeKind::lifo:
        return n - 1;
      case ServeKind::script: {
        if (b.order.script.empty()) return 0;
        size_t s = b.order.script[b.script_pos++ % b.order.script.size()];
        return std::min(s, n - 1);
      }
      case ServeKind::random:
        return size_t(b.rng() % n);
    }
    return 0;
  }

  uint64_t choose_current(Box &b, uint8_t lun) {
    if (b.current[lun] == 0 && !b.receives[lun].empty())
      b.current[lun] = b.receives[lun][pick_receive(b, lun)];
    return b.current[lun];
  }

  void queue_bytes(Box &b, uint8_t lun, std::vector<uint8_t> bytes) {
    if (bytes.empty() || b.out_bytes[lun] + bytes.size() > kMaxQueuedBytes) return;
    b.out_bytes[lun] += bytes.size();
    b.out[lun].push_back(std::move(bytes));
  }

  // Pours what the box has to send on a LUN into the posted receives, in the box's order.
  void serve(Box &b, uint8_t lun) {
    for (;;) {
      if (b.out[lun].empty() && lun == 0 && !b.memory_reads.empty() && !b.receives[0].empty()) {
        // A memory read answers with as many bytes as the receive asks for.
        uint64_t id = choose_current(b, 0);
        Pending *r = pending.at(id).get();
        uint32_t addr = b.memory_reads.front();
        b.memory_reads.pop_front();
        std::vector<uint8_t> bytes(r->capacity - r->filled);
        for (size_t i = 0; i < bytes.size(); i += 4) {
          uint8_t w[4];
          put_le32(w, b.read_word(0, addr + uint32_t(i / 4)));
          std::memcpy(&bytes[i], w, std::min<size_t>(4, bytes.size() - i));
        }
        queue_bytes(b, 0, std::move(bytes));
      }
      if (b.out[lun].empty() || b.receives[lun].empty()) return;
      uint64_t id = choose_current(b, lun);
      Pending *r = pending.at(id).get();
      std::vector<uint8_t> &chunk = b.out[lun].front();
      size_t avail = chunk.size() - b.out_offset[lun];
      size_t room = r->capacity - r->filled;
      size_t n = std::min(avail, room);
      if (n) std::memcpy(r->cmd.data + r->filled, chunk.data() + b.out_offset[lun], n);
      r->filled += uint32_t(n);
      b.out_offset[lun] += n;
      b.out_bytes[lun] -= n;
      if (b.out_offset[lun] == chunk.size()) {
        b.out[lun].pop_front();
        b.out_offset[lun] = 0;
      }
      if (r->filled == r->capacity) {
        Outcome o = good(r->filled);
        if (r->capacity < r->cmd.length) o = short_outcome(r->filled);
        finish_id(id, o);
      }
    }
  }

  static Outcome short_outcome(uint32_t moved) {
    Outcome o = host_error(HASTAT_DO_DU);
    o.transferred = moved;
    return o;
  }

  void release_status(Box &b) {
    if (!b.status_pending || b.reports.empty()) return;
    StatusBlock blk = b.reports.front();
    b.reports.pop_front();
    if (blk[1] == 0) blk[1] = 0x50;
    b.status_pending = false;
    queue_bytes(b, 6, std::vector<uint8_t>(blk.begin(), blk.end()));
    serve(b, 6);
  }

  void push_report_locked(Box &b, const StatusBlock &blk) {
    if (b.reports.size() >= kMaxReports) b.reports.pop_front();
    b.reports.push_back(blk);
    release_status(b);
  }

  void schedule(uint64_t delay_ms, std::function<void()> fn) {
    timed.push_back({qp::now_ms() + delay_ms, next_seq++, std::move(fn)});
  }

  struct Port : DataPort {
    Impl *bus;
    Box *b;
    Port(Impl *i, Box *x) : bus(i), b(x) {}
    uint8_t target() const override { return b->id; }
    const BoxConfig &config() const override { return b->cfg; }
    const Settings &settings() const override { return b->settings; }
    void send(uint8_t lun, const uint8_t *bytes, size_t n) override {
      if (lun > 7 || bytes == nullptr || n == 0) return;
      bus->queue_bytes(*b, lun, std::vector<uint8_t>(bytes, bytes + n));
      bus->serve(*b, lun);
    }
    uint64_t posted_bytes(uint8_t lun) const override {
      if (lun > 7) return 0;
      uint64_t sum = 0;
      for (uint64_t id : b->receives[lun]) {
        const Pending *r = bus->pending.at(id).get();
        sum += r->capacity - r->filled;
      }
      return sum;
    }
    void schedule(uint32_t delay_ms, std::function<void(DataPort &)> fn) override {
      Impl *i = bus;
      uint8_t t = b->id;
      bus->schedule(delay_ms, [i, t, fn = std::move(fn)] {
        if (Box *x = i->box(t)) {
          Port p(i, x);
          fn(p);
        }
      });
    }
    void push_report(const StatusBlock &blk) override { bus->push_report_locked(*b, blk); }
  };

  void link_test(Box &b, const DecodedPacket &d) {
    const uint32_t bytes = uint32_t(d.field("bytes").value_or(0));
    const uint32_t first = uint32_t(d.field("lun").value_or(0));
    uint32_t count = uint32_t(d.field("spare1").value_or(1));
    if (bytes == 0 || first > 7) return;  // the repeated request of the timing form: no answer
    count = std::clamp<uint32_t>(count, 1, 6);
    count = std::min<uint32_t>(count, 8 - first);
    // The delay is counted in tens of box ticks; a box tick is 100 microseconds.
    const uint32_t delay = uint32_t(d.field("wait10tics").value_or(0));
    uint8_t t = b.id;
    schedule(delay, [this, t, bytes, first, count] {
      Box *x = box(t);
      if (!x || !x->present) return;
      for (uint32_t j = 0; j < count; ++j) {
        uint8_t lun = uint8_t(first + j);
        std::vector<uint8_t> blk(bytes);
        uint8_t w[4];
        put_le32(w, lun == 0 ? 0x00010000u : 0x0F0F0012u);
        std::memcpy(blk.data(), w, std::min<size_t>(4, blk.size()));
        queue_bytes(*x, lun, std::move(blk));
        serve(*x, lun);
      }
    });
  }

  void capture_answer(Box &b, const DecodedPacket &d) {
    const int64_t func = d.field("capfunc").value_or(-1);
    const uint32_t size_words = uint32_t(b.cfg.dram_kw) * 1024u;
    auto words_of = [&](const char *key, size_t from, size_t n) {
      std::array<uint32_t, 4> w{};
      auto it = b.settings.find(key);
      if (it != b.settings.end())
        for (size_t i = 0; i < n && from + i < it->second.words.size(); ++i)
          w[i] = it->second.words[from + i];
      return w;
    };
    if (func == 10) {  // getsize
      push_report_locked(b, make_status_block(0x54, 1, 0, false, {size_words, 0, 0, 0}));
    } else if (func == 11) {  // getstat
      push_report_locked(b, make_status_block(0x52, 4, 0, false, {size_words, 0, 0, 0}));
    } else if (func == 15) {  // getinpset: echo the input set-up, gains and trigger
      push_report_locked(b, make_status_block(0x55, 3, 0, false, words_of("qInpSet", 0, 3)));
      for (int pair = 0; pair < 2; ++pair) {
        std::array<uint32_t, 4> w{};
        for (int k = 0; k < 2; ++k) {
          auto g = words_of(("qInpGain[" + std::to_string(2 * pair + k + 1) + "]").c_str(), 0, 2);
          w[2 * k] = g[0];
          w[2 * k + 1] = g[1];
        }
        push_report_locked(b, make_status_block(uint8_t(0x56 + pair), 4, 0, false, w));
      }
      push_report_locked(b, make_status_block(0x58, 2, 0, false, words_of("qTrigger", 0, 2)));
    }
  }

  Outcome handle_packet(Box &b, const uint8_t *data, uint32_t n) {
    DecodedPacket d = decode_packet(data, n);
    const bool too_short = d.words.size() < ((d.words.empty() ? 0 : d.words[0] & 0xFF) + 1);
    const bool known = d.name != "unknown";
    log_packet(b, 0, data, n, d);
    if (d.words.empty() || too_short) return kBadParameter;
    if (known) b.settings[d.settings_key()] = d;
    switch (d.code) {
      case 0x01:
        link_test(b, d);
        break;
      case 0x03:  // restart the program: the status channel starts afresh
        b.status_pending = false;
        b.reports.clear();
        break;
      case 0x04: {
        // The service forms carry their operands in the words after the header; a packet that
        // announces fewer words than its form needs is refused and changes nothing.
        const auto src = d.field("srcAddr"), addr = d.field("addr"), value = d.field("value"),
                   sn = d.field("sn");
        if (d.cmd2 == 0x07) {
          if (!src) return kBadParameter;
          if (b.memory_reads.size() < 64) b.memory_reads.push_back(uint32_t(*src));
          serve(b, 0);
        } else if (d.cmd2 == 0x04) {
          if (!addr || !value) return kBadParameter;
          const uint32_t a = uint32_t(*addr) & 0xFFFFFF;
          if (b.memory.size() < kMaxMemoryWords || b.memory.count(a))
            b.memory[a] = uint32_t(*value);
        } else if (d.cmd2 == 0x01) {
          if (!sn) return kBadParameter;
          b.cfg.serial = uint16_t(*sn);
        }
        break;
      }
      case 0x34:
        capture_answer(b, d);
        break;
      case 0x50:
      case 0x51:
        if (d.field("reqbias").value_or(0))
          push_report_locked(
              b, make_status_block(0, 1, 0, false, {9u | uint32_t(b.cfg.bias) << 8, 0, 0, 0}));
        b.status_pending = true;
        if (d.code == 0x51 && b.reports.empty())
          b.reports.push_back(make_status_block(0x51, 0, 0, false));
        if (d.code == 0x51 && b.reports.front()[1] == 0) b.reports.front()[1] = 0x51;
        release_status(b);
        break;
      case 0x52:
        b.status_pending = false;
        break;
      case 0x53:
        b.status_pending = true;
        release_status(b);
        break;
      default:
        break;
    }
    Port port(this, &b);
    b.source->on_packet(port, d);
    return good(n);
  }

  Outcome write_buffer(Box &b, Pending &p) {
    const uint8_t *c = p.cmd.cdb.data();
    const uint8_t mode = c[1] & 0x07;
    const uint8_t page = c[2];
    const uint32_t addr = uint32_t(c[3]) << 16 | uint32_t(c[4]) << 8 | c[5];
    const uint32_t nbytes = uint32_t(c[7]) << 8 | c[8];
    if (mode == 1 && nbytes == 0) {  // start execution
      if (addr != kStartAddress || !b.image_loaded) return kBadCdbField;
      b.running = true;
      b.status_pending = false;
      b.reports.clear();
      b.settings.clear();
      Port port(this, &b);
      b.source->on_application_start(port);
      return good(0);
    }
    if (mode != 0) return kBadCdbField;
    if (nbytes > b.cfg.max_block) return status_only(SS_BUFFER_TOO_BIG);
    if (nbytes > p.cmd.length || (nbytes && !p.cmd.data)) return kBadCdbField;
    const uint32_t moved = std::min(nbytes, p.capacity);
    for (uint32_t i = 0; i < moved; i += 4) {
      const uint32_t wa = (addr + i / 4) & 0xFFFFFF;
      const uint32_t key = uint32_t(page) << 24 | wa;
      auto it = b.memory.find(key);
      if (it == b.memory.end() && b.memory.size() >= kMaxMemoryWords) return kOutOfRange;
      uint32_t word = it == b.memory.end() ? 0 : it->second;
      for (uint32_t k = 0; k < 4 && i + k < moved; ++k) {
        word &= ~(0xFFu << (8 * k));
        word |= uint32_t(p.cmd.data[i + k]) << (8 * k);
      }
      b.memory[key] = word;
      if (page == 0 && wa >= kStartAddress && wa < kIdentityArea &&
          !(wa >= kPatchArea && wa < kPatchAreaEnd))
        b.image_loaded = true;
    }
    if (moved < nbytes) return short_outcome(moved);
    return good(moved);
  }

  void process(std::unique_ptr<Pending> p) {
    const Command &c = p->cmd;
    const uint8_t op = c.cdb[0];
    p->capacity = c.length;
    // Fault rules.
    int code = -1;
    if (c.lun == 0 && op == kOpSend && c.data && c.length >= 2) code = c.data[1];
    bool vanish = false;
    for (size_t i = 0; i < faults.size(); ++i) {
      const FaultRule &r = faults[i];
      if (r.action == FaultAction::ignore_reset) continue;
      if ((r.target >= 0 && r.target != c.target) || (r.lun >= 0 && r.lun != c.lun) ||
          (r.opcode >= 0 && r.opcode != op) || (r.code >= 0 && r.code != code))
        continue;
      if (!rule_fires(i)) continue;
      switch (r.action) {
        case FaultAction::delay:
          p->not_before = std::max(p->not_before, p->submitted + r.delay_ms);
          break;
        case FaultAction::ignore_abort:
          p->ignore_abort = true;
          break;
        case FaultAction::short_transfer:
          p->capacity = std::min(p->capacity, r.bytes);
          break;
        case FaultAction::hang:
          p->hung = true;
          break;
        case FaultAction::complete:
          deliver(std::move(p), r.outcome);
          return;
        case FaultAction::refuse:
          deliver(std::move(p), status_only(SS_BUFFER_TOO_BIG));
          return;
        case FaultAction::vanish:
          vanish = true;
          break;
        case FaultAction::ignore_reset:
          break;
      }
      if (p->hung || vanish) break;
    }
    Box *b = box(c.target);
    if (b && vanish) b->present = false;
    if (!b || !b->present) {
      deliver(std::move(p), host_error(HASTAT_SEL_TO));
      return;
    }
    if (p->hung) {
      uint64_t id = p->id;
      pending[id] = std::move(p);
      return;
    }
    const uint32_t cap = p->capacity;
    switch (op) {
      case kOpInquiry: {
        auto a = inquiry_answer(b->cfg, b->running);
        uint32_t n = std::min<uint32_t>(uint32_t(a.size()), std::min(c.length, cap));
        if (n && c.data) std::memcpy(c.data, a.data(), n);
        finish(std::move(p), cap < c.length && cap < a.size() ? short_outcome(n) : good(n));
        return;
      }
      case kOpTestUnitReady:
        finish(std::move(p), (c.lun != 7 || b->running) ? good(0) : kNotReady);
        return;
      case kOpWriteBuffer: {
        Outcome o = write_buffer(*b, *p);
        finish(std::move(p), o);
        return;
      }
      case kOpChangeDefinition:
        finish(std::move(p), good(0));
        return;
      case kOpSend: {
        if (!b->running) {
          finish(std::move(p), kNotReady);
          return;
        }
        const uint32_t n = std::min(c.length, cap);
        Outcome o;
        if (c.lun == 0) {
          o = handle_packet(*b, c.data, n);
        } else if (c.lun == 3) {
          DecodedPacket d = decode_sample_block(c.data, n);
          log_packet(*b, 3, c.data, n, d);
          if (!d.valid) {
            o = kBadParameter;
          } else {
            b->settings["samples[" + std::to_string(*d.field("chan")) + "/" +
                        std::to_string(*d.field("page")) + "]"] = d;
            Port port(this, b);
            b->source->on_packet(port, d);
            o = good(n);
          }
        } else {
          DecodedPacket d;
          d.name = "data";
          log_packet(*b, c.lun, c.data, n, d);
          o = good(n);
        }
        if (o.status == SS_COMP && n < c.length) o = short_outcome(n);
        finish(std::move(p), o);
        return;
      }
      case kOpReceive: {
        if (!b->running) {
          finish(std::move(p), kNotReady);
          return;
        }
        if (cap == 0 || !c.data) {
          finish(std::move(p), cap < c.length ? short_outcome(0) : good(0));
          return;
        }
        const uint8_t lun = c.lun;
        const uint64_t id = p->id;
        pending[id] = std::move(p);
        b->receives[lun].push_back(id);
        if (lun == 0 && b->memory_reads.empty() && b->out[0].empty()) {
          // Nothing asked for: the box answers its link block.
          std::vector<uint8_t> blk(cap);
          uint8_t w[4];
          put_le32(w, 0x00010000u);
          std::memcpy(blk.data(), w, std::min<size_t>(4, blk.size()));
          b->current[0] = id;
          queue_bytes(*b, 0, std::move(blk));
        }
        if (lun != 0 && lun != 6) {
          Port port(this, b);
          b->source->on_receive_posted(port, lun, cap);
        }
        serve(*b, lun);
        return;
      }
      default:
        finish(std::move(p), kBadOpcode);
        return;
    }
  }

  void reset_target(uint8_t t, std::function<void(const Outcome &)> done) {
    Box *b = box(t);
    Outcome o;
    bool ignore = false;
    for (size_t i = 0; i < faults.size(); ++i)
      if (faults[i].action == FaultAction::ignore_reset &&
          (faults[i].target < 0 || faults[i].target == t) && rule_fires(i))
        ignore = true;
    if (!b || !b->present) {
      o = host_error(HASTAT_SEL_TO);
    } else if (ignore) {
      o = status_only(SS_ERR);
    } else {
      std::vector<uint64_t> ids;
      for (auto &[id, p] : pending)
        if (p->cmd.target == t) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      for (uint64_t id : ids) deliver(detach(id), status_only(SS_ABORTED));
      for (uint8_t lun = 0; lun < 8; ++lun) {
        b->out[lun].clear();
        b->out_offset[lun] = b->out_bytes[lun] = 0;
        b->current[lun] = 0;
      }
      b->memory_reads.clear();
      b->status_pending = false;
    }
    if (done) ready.emplace_back(std::move(done), o);
  }

  // ---- the worker ----------------------------------------------------------------------------

  bool due_work(uint64_t now) const {
    for (const auto &a : timed)
      if (a.when <= now) return true;
    for (const auto &[id, p] : pending)
      if (p->delayed && p->not_before <= now) return true;
    return false;
  }

  bool idle_locked() const {
    return incoming.empty() && ready.empty() && !delivering && !due_work(qp::now_ms());
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (!incoming.empty()) {
        std::unique_ptr<Pending> p = std::move(incoming.front());
        incoming.pop_front();
        process(std::move(p));
        continue;
      }
      const uint64_t now = qp::now_ms();
      auto it = std::min_element(timed.begin(), timed.end(), [](const auto &a, const auto &b) {
        return a.when != b.when ? a.when < b.when : a.seq < b.seq;
      });
      if (it != timed.end() && it->when <= now) {
        std::function<void()> fn = std::move(it->fn);
        timed.erase(it);
        fn();
        continue;
      }
      uint64_t due_id = 0;
      for (const auto &[id, p] : pending)
        if (p->delayed && p->not_before <= now && (due_id == 0 || id < due_id)) due_id = id;
      if (due_id) {
        std::unique_ptr<Pending> p = detach(due_id);
        Outcome o = p->delayed_outcome;
        deliver(std::move(p), o);
        continue;
      }
      if (!ready.empty()) {
        auto batch = std::move(ready);
        ready.clear();
        delivering = true;
        lk.unlock();
        for (auto &[fn, o] : batch) fn(o);
        batch.clear();
        lk.lock();
        delivering = false;
        continue;
      }
      if (stopping) break;
      idle_cv.notify_all();
      uint64_t next = std::numeric_limits<uint64_t>::max();
      for (const auto &a : timed) next = std::min(next, a.when);
      for (const auto &[id, p] : pending)
        if (p->delayed) next = std::min(next, p->not_before);
      uint64_t wait_ms = 100;  // a bound, so a missed wake-up costs at most this
      if (!qp::manual_clock_active() && next != std::numeric_limits<uint64_t>::max())
        wait_ms = std::min<uint64_t>(wait_ms, next > now ? next - now : 0);
      // Read under mu: a producer changes the queues under mu and bumps wake_gen after, so any
      // change made once the queues were looked at moves wake_gen past `seen`.
      uint64_t seen;
      {
        std::lock_guard<std::mutex> w(wake_mu);
        seen = wake_gen;
      }
      lk.unlock();
      {
        std::unique_lock<std::mutex> w(wake_mu);
        wake_cv.wait_for(w, std::chrono::milliseconds(wait_ms), [&] { return wake_gen != seen; });
      }
      lk.lock();
    }
    stopped = true;
    idle_cv.notify_all();
  }
};

Bus::Bus(const BusConfig &config) : impl_(std::make_unique<Impl>()) {
  Impl &i = *impl_;
  i.self = this;
  i.align_mask = config.align_mask;
  i.max_transfer = config.max_transfer;
  i.faults = config.faults;
  i.fault_seen.assign(i.faults.size(), 0);
  i.fault_fired.assign(i.faults.size(), 0);
  for (uint8_t t = 0; t < 8; ++t) {
    if (!config.boxes[t] || t == kAdapterId) continue;
    auto b = std::make_unique<Box>();
    b->id = t;
    b->cfg = *config.boxes[t];
    b->running = b->cfg.app_running;
    b->image_loaded = b->running;
    b->order = b->cfg.order.value_or(config.order);
    b->rng.seed(b->order.seed);
    i.boxes[t] = std::move(b);
  }
  i.clock_token = qp::clock_listen(&Impl::on_clock, impl_.get());
  i.worker = std::thread([p = impl_.get()] { p->run(); });
}

Bus::~Bus() {
  shutdown();
}

void Bus::shutdown() {
  Impl &i = *impl_;
  {
    std::lock_guard<std::mutex> lk(i.mu);
    if (i.stopping) {
      // Already shut down (or shutting down on another thread).
    } else {
      i.stopping = true;
      while (!i.incoming.empty()) {
        i.deliver(std::move(i.incoming.front()), status_only(SS_ABORTED));
        i.incoming.pop_front();
      }
      std::vector<uint64_t> ids;
      for (auto &[id, p] : i.pending) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      for (uint64_t id : ids) i.deliver(i.detach(id), status_only(SS_ABORTED));
      i.timed.clear();
    }
  }
  i.poke();
  if (i.worker.joinable()) {
    // Shut down from one of its own completion routines: the worker ends by itself after it.
    if (i.worker.get_id() == std::this_thread::get_id()) {
      i.worker.detach();
    } else {
      i.worker.join();
    }
  }
  if (i.clock_token >= 0) {
    qp::clock_unlisten(i.clock_token);
    i.clock_token = -1;
  }
}

uint16_t Bus::align_mask() const {
  return impl_->align_mask;
}
uint32_t Bus::max_transfer() const {
  return impl_->max_transfer;
}

bool Bus::submit(Command c) {
  Impl &i = *impl_;
  {
    std::lock_guard<std::mutex> lk(i.mu);
    if (i.stopping) return false;
    auto p = std::make_unique<Pending>();
    p->id = i.next_id++;
    p->submitted = qp::now_ms();
    p->cmd = std::move(c);
    p->cmd.lun &= 7;
    i.incoming.push_back(std::move(p));
  }
  i.poke();
  return true;
}

bool Bus::abort(const void *key) {
  Impl &i = *impl_;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lk(i.mu);
    if (key == nullptr || i.stopping) return false;
    for (auto it = i.incoming.begin(); it != i.incoming.end(); ++it) {
      if ((*it)->cmd.key == key) {
        i.deliver(std::move(*it), status_only(SS_ABORTED));
        i.incoming.erase(it);
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      for (auto &[id, p] : i.pending) {
        if (p->cmd.key != key) continue;
        accepted = true;
        if (!p->ignore_abort) i.deliver(i.detach(id), status_only(SS_ABORTED));
        break;
      }
    }
  }
  if (accepted) i.poke();
  return accepted;
}

bool Bus::reset_device(uint8_t target, std::function<void(const Outcome &)> done) {
  Impl &i = *impl_;
  {
    std::lock_guard<std::mutex> lk(i.mu);
    if (i.stopping) return false;
    i.timed.push_back({0, i.next_seq++, [p = impl_.get(), target, d = std::move(done)]() mutable {
                         p->reset_target(target, std::move(d));
                       }});
  }
  i.poke();
  return true;
}

void Bus::wait_idle() {
  Impl &i = *impl_;
  std::unique_lock<std::mutex> lk(i.mu);
  while (!i.stopped && !i.idle_locked()) {
    lk.unlock();
    i.poke();
    lk.lock();
    i.idle_cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

std::vector<PacketLogEntry> Bus::packet_log() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->log;
}

void Bus::clear_packet_log() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->log.clear();
}

std::vector<uint32_t> Bus::read_memory(uint8_t target, uint8_t page, uint32_t addr,
                                       size_t words) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<uint32_t> out;
  const Box *b = impl_->box(target);
  if (!b) return out;
  words = std::min<size_t>(words, kMaxMemoryWords);
  out.reserve(words);
  for (size_t k = 0; k < words; ++k) out.push_back(b->read_word(page, addr + uint32_t(k)));
  return out;
}

size_t Bus::memory_words_written(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> size_t { return b ? b->memory.size() : 0; });
}

bool Bus::has_box(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> bool { return b != nullptr; });
}

bool Bus::app_running(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> bool { return b && b->running; });
}

bool Bus::present(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> bool { return b && b->present; });
}

void Bus::set_present(uint8_t target, bool present) {
  impl_->modify(target, [present](Box &b) { b.present = present; });
}

Settings Bus::settings(uint8_t target) const {
  return impl_->inspect(target,
                        [](const Box *b) -> Settings { return b ? b->settings : Settings{}; });
}

BoxConfig Bus::box_config(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> BoxConfig { return b ? b->cfg : BoxConfig{}; });
}

bool Bus::status_request_pending(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> bool { return b && b->status_pending; });
}

size_t Bus::report_queue_size(uint8_t target) const {
  return impl_->inspect(target, [](const Box *b) -> size_t { return b ? b->reports.size() : 0; });
}

size_t Bus::pending_receives(uint8_t target, uint8_t lun) const {
  return impl_->inspect(
      target, [lun](const Box *b) -> size_t { return b && lun < 8 ? b->receives[lun].size() : 0; });
}

size_t Bus::pending_commands() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->pending.size() + impl_->incoming.size();
}

void Bus::push_report(uint8_t target, const StatusBlock &block) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (Box *b = impl_->box(target)) impl_->push_report_locked(*b, block);
  }
  impl_->poke();
}

void Bus::push_data(uint8_t target, uint8_t lun, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    Box *b = impl_->box(target);
    if (!b || lun > 7) return;
    impl_->queue_bytes(*b, lun, std::move(bytes));
    impl_->serve(*b, lun);
  }
  impl_->poke();
}

void Bus::set_serve_order(uint8_t target, const ServeOrder &order) {
  impl_->modify(target, [&order](Box &b) {
    b.order = order;
    b.script_pos = 0;
    b.rng.seed(order.seed);
  });
}

void Bus::set_max_block(uint8_t target, uint32_t bytes) {
  impl_->modify(target, [bytes](Box &b) { b.cfg.max_block = bytes; });
}

void Bus::add_fault(const FaultRule &rule) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.push_back(rule);
  impl_->fault_seen.push_back(0);
  impl_->fault_fired.push_back(0);
}

void Bus::clear_faults() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.clear();
  impl_->fault_seen.clear();
  impl_->fault_fired.clear();
}

void Bus::set_data_source(uint8_t target, std::shared_ptr<DataSource> source) {
  impl_->modify(target, [&source](Box &b) {
    b.source = source ? std::move(source) : std::make_shared<DataSource>();
  });
}

}  // namespace boxsim
