// Private to boxsim/src: the state of one simulated bus, shared by the files that each handle one
// concern of it.
//
//   bus.cpp         the worker (the bus's own thread) and the public command API: submit, abort,
//                   device reset, shut-down, wait_idle
//   scsi.cpp        the box's SCSI answers, one row per opcode (INQUIRY, TEST UNIT READY, WRITE
//                   BUFFER, CHANGE DEFINITION, send, receive)
//   box_packets.cpp LUN 0 and LUN 6: command packets, the status channel, link tests, capture
//                   answers
//   serve.cpp       what the box sends: posted receives filled in the box's serve order, memory
//                   read answers, the data source's port
//   faults.cpp      fault rules: one matcher that returns every effect for a command or a reset
//   inspect.cpp     the inspection and set-up methods for tests
//
// Lock rule: Impl::mu guards every field of Impl, of its boxes and of its pending commands. Every
// member function of Impl expects mu held, except the few marked "takes mu" (the entry points
// that bus.cpp calls from Bus). Completion routines (Command::done, a reset's done) run on the
// worker with mu released and nothing else does; DataSource calls run with mu held and must not
// call back into Bus. wake_mu guards only wake_gen; it may be taken while mu is held (the entry
// points wake the worker before they let mu go), never the other way round.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "boxsim/bus.h"
#include "test_mode.h"
#include "wnaspi32.h"

namespace boxsim {

// SCSI operation codes the box answers.
namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kReceive = 0x08;
inline constexpr uint8_t kSend = 0x0A;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kWriteBuffer = 0x3B;
inline constexpr uint8_t kChangeDefinition = 0x40;
}  // namespace op

// What each LUN of a box carries.
inline constexpr uint8_t kLunCommand = 0;  // command packets, memory read answers, link blocks
inline constexpr uint8_t kLunSamples = 3;  // source sample blocks
inline constexpr uint8_t kLunStatus = 6;   // 20-byte status blocks
inline constexpr uint8_t kLunReady = 7;    // TEST UNIT READY: does the application run?

inline constexpr uint32_t kLinkBlockWord = 0x00010000;  // a LUN 0 receive nothing asked for
inline constexpr uint32_t kLinkTestWord = 0x0F0F0012;   // first word of a link test answer

constexpr Outcome good(uint32_t transferred) {
  Outcome o;
  o.transferred = transferred;
  return o;
}
constexpr Outcome check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
  Outcome o;
  o.status = SS_ERR;
  o.targ_stat = STATUS_CHKCOND;
  o.sense_key = key;
  o.asc = asc;
  o.ascq = ascq;
  return o;
}
constexpr Outcome host_error(uint8_t ha_stat, uint32_t transferred = 0) {
  Outcome o;
  o.status = SS_ERR;
  o.ha_stat = ha_stat;
  o.transferred = transferred;
  return o;
}
constexpr Outcome status_only(uint8_t status) {
  Outcome o;
  o.status = status;
  return o;
}
// Fewer bytes moved than the command asked for.
constexpr Outcome short_outcome(uint32_t moved) {
  return host_error(HASTAT_DO_DU, moved);
}

// Sense answers of the box.
inline constexpr Outcome kNotReady = check_condition(0x02, 0x04, 0x01);   // PROM: no application
inline constexpr Outcome kBadOpcode = check_condition(0x05, 0x20, 0x00);  // invalid operation code
inline constexpr Outcome kBadCdbField = check_condition(0x05, 0x24, 0x00);   // invalid CDB field
inline constexpr Outcome kBadParameter = check_condition(0x05, 0x26, 0x00);  // bad parameter list
inline constexpr Outcome kOutOfRange = check_condition(0x05, 0x21, 0x00);    // address out of range

// One command the worker has taken in and not yet finished.
struct Pending {
  uint64_t id = 0;
  Command cmd;
  uint64_t submitted = 0;     // tick of submit(): delays count from here
  uint64_t not_before = 0;    // delay rule: no completion before this tick
  bool ignore_abort = false;  // ignore_abort rule
  uint32_t capacity = 0;      // bytes the command may move (short_transfer cuts it)
  uint32_t filled = 0;        // receive: bytes the box has written
  bool hung = false;
  bool delayed = false;  // finished by the box, completion held back until not_before
  Outcome delayed_outcome;
};

// What the box has to send on one LUN and the receives posted there.
// Bytes the box has to send, and the data request they answer (-1: none).
struct OutChunk {
  std::vector<uint8_t> bytes;
  int request = -1;
};

struct LunQueue {
  std::vector<uint64_t> receives;  // pending receive ids, in posting order
  std::deque<OutChunk> out;        // what to send, oldest first
  size_t out_offset = 0;           // bytes of out.front() already sent
  size_t out_bytes = 0;            // bytes still to send
  uint64_t current = 0;            // receive being filled (0 = none)
};

struct Box {
  uint8_t id = 0;
  BoxConfig cfg;
  bool present = true;
  bool running = false;
  bool image_loaded = false;
  std::unordered_map<uint32_t, uint32_t> memory;  // page << 24 | word address
  Settings settings;
  BoxSetup setup;               // what the set-up packets said, decoded
  bool status_pending = false;  // a status request is armed
  std::deque<StatusBlock> reports;
  std::array<LunQueue, kLuns> luns;
  std::deque<uint32_t> memory_reads;  // addresses of memory read requests not yet answered
  ServeOrder order;
  size_t script_pos = 0;
  std::mt19937 rng;
  std::shared_ptr<DataSource> source = std::make_shared<DataSource>();
  TestModes test;  // test_mode.h

  uint32_t read_word(uint8_t page, uint32_t addr) const {
    auto it = memory.find(uint32_t(page) << 24 | (addr & 0xFFFFFF));
    return it == memory.end() ? 0 : it->second;
  }
};

// A fault rule as the bus keeps it: the rule and its own counters.
struct ArmedRule {
  FaultRule rule;
  uint32_t seen = 0;   // matches so far
  uint32_t fired = 0;  // matches that fired
};

// What fault rules are matched against: a command, or a device reset (target only).
struct FaultSubject {
  uint8_t target = 0;
  uint8_t lun = 0;
  int opcode = -1;
  int code = -1;  // packet code of a send on LUN 0
  bool reset = false;
};

// Every effect of the rules that fired for one subject.
struct FaultEffects {
  uint32_t delay_ms = 0;              // the longest delay
  std::optional<uint32_t> max_bytes;  // the shortest short_transfer
  std::optional<Outcome> complete;    // the first complete or refuse
  bool hang = false;
  bool vanish = false;
  bool ignore_abort = false;
  bool ignore_reset = false;
};

struct TimedAction {
  uint64_t when;
  uint64_t seq;
  std::function<void()> fn;
};

using DoneFn = std::function<void(const Outcome &)>;

struct ResetOrder {
  uint8_t target;
  DoneFn done;
};

class Port;

struct Bus::Impl {
  uint16_t align_mask = 0;
  uint32_t max_transfer = 0;

  mutable std::mutex mu;
  std::condition_variable idle_cv;  // the worker went idle, stopped, or was joined
  std::array<std::unique_ptr<Box>, kTargets> boxes;
  std::vector<ArmedRule> faults;
  std::deque<std::unique_ptr<Pending>> incoming;                   // submitted, not taken in
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending;  // taken in, not finished
  std::deque<ResetOrder> resets;                                   // device resets to run
  std::deque<std::pair<DoneFn, Outcome>> ready;                    // completions to deliver
  std::vector<TimedAction> timed;
  std::vector<PacketLogEntry> log;
  uint64_t next_id = 1;
  uint64_t next_seq = 1;
  bool delivering = false;
  bool stopping = false;      // shut down: takes nothing new
  bool stopped = false;       // the worker has left its loop
  bool join_claimed = false;  // one thread joins the worker (or it was detached)
  bool joined = false;
  bool self_owned = false;  // the Bus was destroyed on the worker: the worker frees this at its end

  std::mutex wake_mu;
  std::condition_variable wake_cv;
  uint64_t wake_gen = 0;
  int clock_token = -1;
  std::thread worker;
  std::thread::id worker_id;

  // bus.cpp
  void poke();  // takes wake_mu only
  static void on_clock(void *user);
  Box *box(uint8_t t) { return t < kTargets ? boxes[t].get() : nullptr; }
  const Box *box(uint8_t t) const { return t < kTargets ? boxes[t].get() : nullptr; }
  void deliver(std::unique_ptr<Pending> p, const Outcome &o);
  std::unique_ptr<Pending> detach(uint64_t id);
  void finish(std::unique_ptr<Pending> p, const Outcome &o);
  void finish_id(uint64_t id, const Outcome &o);
  void park(std::unique_ptr<Pending> p);
  void end_commands_of(uint8_t target, const Outcome &o);
  void vanish(Box &b);
  void reset_target(ResetOrder order);
  void abort_everything();
  bool due_work(uint64_t now) const;
  bool idle_locked() const;
  bool step(std::unique_lock<std::mutex> &lk);
  void sleep_until_poked(std::unique_lock<std::mutex> &lk);
  void run();
  void shutdown();  // takes mu

  // scsi.cpp
  void process(std::unique_ptr<Pending> p);

  // box_packets.cpp
  Outcome handle_packet(Box &b, const uint8_t *data, uint32_t n);
  Outcome handle_sample_block(Box &b, const uint8_t *data, uint32_t n);
  void log_packet(Box &b, uint8_t lun, const uint8_t *data, size_t n, DecodedPacket d);
  void push_report_locked(Box &b, const StatusBlock &blk);
  void release_status(Box &b);
  void cancel_status(Box &b);

  // status_reports.cpp: reports the box makes of its own accord
  void report_speed(Box &b);

  // serve.cpp
  void queue_bytes(Box &b, uint8_t lun, std::vector<uint8_t> bytes, int request = -1);
  void serve(Box &b, uint8_t lun);
  void post_receive(Box &b, std::unique_ptr<Pending> p);
  void schedule(uint64_t delay_ms, std::function<void()> fn);

  // faults.cpp
  FaultEffects apply_faults(const FaultSubject &s);
};

// What a data source may do with its box: valid during the call that hands it out, with mu held.
class Port final : public DataPort {
 public:
  Port(Bus::Impl *bus, Box *box) : bus_(bus), b_(box) {}
  uint8_t target() const override { return b_->id; }
  const BoxConfig &config() const override { return b_->cfg; }
  const Settings &settings() const override { return b_->settings; }
  const BoxSetup &setup() const override { return b_->setup; }
  void send(uint8_t lun, const uint8_t *bytes, size_t n) override;
  void send_for(int request, uint8_t lun, const uint8_t *bytes, size_t n) override;
  void send_owned(int request, uint8_t lun, std::vector<uint8_t> bytes) override;
  void discard(int request) override;
  uint64_t posted_bytes(uint8_t lun) const override;
  void schedule(uint32_t delay_ms, std::function<void(DataPort &)> fn) override;
  void push_report(const StatusBlock &blk) override { bus_->push_report_locked(*b_, blk); }

 private:
  Bus::Impl *bus_;
  Box *b_;
};

}  // namespace boxsim
