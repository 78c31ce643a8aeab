// The simulated host adapter: up to seven boxes on one bus, one worker thread (the bus's own
// thread) that runs every box and delivers every completion, fault rules, and test access.
//
// Time: every delay is measured with qp::now_ms() and every wait of the worker is woken through
// qp::clock_listen, so a test's manual clock drives the bus.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/config.h"
#include "boxsim/packets.h"
#include "boxsim/setup.h"

namespace boxsim {

enum class Direction : uint8_t { none, in, out };

// One execute in flight. `done` is called exactly once, on the bus's thread, after the data moved.
struct Command {
  uint8_t target = 0;
  uint8_t lun = 0;
  std::array<uint8_t, 16> cdb{};
  uint8_t cdb_len = 6;
  Direction dir = Direction::none;
  uint8_t *data = nullptr;
  uint32_t length = 0;
  const void *key = nullptr;  // identifies the command for abort (the SRB)
  std::function<void(const Outcome &)> done;
};

struct PacketLogEntry {
  uint8_t target = 0;
  uint8_t lun = 0;
  std::vector<uint8_t> bytes;
  DecodedPacket decoded;
  uint64_t time_ms = 0;
};

// A 20-byte status block: word 0 = wtf | cmnd << 8 | ovld << 24 | testDone << 31, words 1-4 the
// report words.
using StatusBlock = std::array<uint8_t, 20>;
StatusBlock make_status_block(uint8_t cmnd, uint8_t wtf, uint8_t ovld, bool test_done,
                              std::array<uint32_t, 4> words = {});
// An event report as a box sends it unasked (status_reports.cpp): an answer to the status request
// (0x50) whose first report word holds the event code in bits 0-7 and detail in bits 8-31, with
// up to three more report words; wtf counts the meaningful words. ovld and test_done as above.
StatusBlock make_event_report(uint8_t event, uint32_t detail, std::array<uint32_t, 3> more = {},
                              uint8_t ovld = 0, bool test_done = false);
// The tachometer's speed report (event 7): the speed in revolutions per second as a float.
StatusBlock make_speed_report(float rps);
// The box's identity as an inquiry report (event 12): the serial number in bits 8-31 of the first
// report word, then the memory sizes (static in bits 0-15, dynamic in bits 16-31), the PROM
// version's and the firmware version's 4 characters.
StatusBlock make_inquiry_report(const BoxConfig &config);

// The settings of a box: the last packet of each kind (see DecodedPacket::settings_key), and the
// last sample block per "samples[chan/page]".
using Settings = std::map<std::string, DecodedPacket>;

// What a data source may do with its box. Valid only during the call that hands it out.
class DataPort {
 public:
  virtual ~DataPort() = default;
  virtual uint8_t target() const = 0;
  virtual const BoxConfig &config() const = 0;
  virtual const Settings &settings() const = 0;
  virtual const BoxSetup &setup() const = 0;
  // Queues bytes the box sends on a LUN; they fill the posted receives in the box's serve order.
  virtual void send(uint8_t lun, const uint8_t *bytes, size_t n) = 0;
  // The same, as the answer to data request `request` (its id).
  virtual void send_for(int request, uint8_t lun, const uint8_t *bytes, size_t n) = 0;
  // The same, taking the bytes over instead of copying them.
  virtual void send_owned(int request, uint8_t lun, std::vector<uint8_t> bytes) {
    send_for(request, lun, bytes.data(), bytes.size());
  }
  // A kill of data request `request`: what the box queued for it and has not sent is dropped
  // (the rest of a block already moving too).
  virtual void discard(int request) = 0;
  // Bytes the host has posted receives for on a LUN and the box has not filled yet.
  virtual uint64_t posted_bytes(uint8_t lun) const = 0;
  // Runs fn on the bus's thread once delay_ms have passed on qp::now_ms().
  virtual void schedule(uint32_t delay_ms, std::function<void(DataPort &)> fn) = 0;
  virtual void push_report(const StatusBlock &block) = 0;
};

// The hook where the measurement engine plugs what a box sends on its data LUNs. Calls come on
// the bus's thread with the bus locked; they must not call back into Bus. The default does
// nothing, so receives on data LUNs stay pending.
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void on_application_start(DataPort &) {}
  virtual void on_packet(DataPort &, const DecodedPacket &) {}
  virtual void on_receive_posted(DataPort &, uint8_t /*lun*/, uint32_t /*bytes*/) {}
};

class Bus {
 public:
  explicit Bus(const BusConfig &config);
  ~Bus();  // shutdown()
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  uint16_t align_mask() const;
  uint32_t max_transfer() const;

  // Queues a command; false when the bus is shut down (done is then never called: the caller
  // answers the command itself). Keys of commands in flight must differ (the bus library
  // refuses an SRB sent again while it is pending).
  bool submit(Command c);
  // True when the command was still pending and accepted for abort (it then ends with
  // SS_ABORTED on the bus's thread, unless an ignore_abort rule holds it).
  bool abort(const void *key);
  // Device reset of a target: its pending commands end with SS_ABORTED, then done (SS_COMP;
  // SS_ERR with HASTAT_SEL_TO for an absent target; SS_ERR for one that ignores resets). False
  // when the bus is shut down (done is then never called). A reset queued when the bus shuts
  // down ends with SS_ABORTED.
  bool reset_device(uint8_t target, std::function<void(const Outcome &)> done);
  // Ends the worker; every pending command and queued reset completes with SS_ABORTED first.
  // Idempotent and safe from any thread: a second caller waits for the first; called from the
  // bus's own thread (a completion routine) it neither joins nor frees, and the worker ends by
  // itself once that routine returns. The same holds for the destructor.
  void shutdown();
  // Returns once every submitted command, every due timed action and every completion so far
  // has been handled by the worker.
  void wait_idle();

  // Test access. Targets outside 0..7 or without a box give empty answers.
  std::vector<PacketLogEntry> packet_log() const;
  void clear_packet_log();
  std::vector<uint32_t> read_memory(uint8_t target, uint8_t page, uint32_t addr,
                                    size_t words) const;
  size_t memory_words_written(uint8_t target) const;
  bool has_box(uint8_t target) const;
  bool app_running(uint8_t target) const;
  bool present(uint8_t target) const;
  // A box that goes away ends its pending commands in selection time-out.
  void set_present(uint8_t target, bool present);
  Settings settings(uint8_t target) const;
  // The box's decoded measurement set-up (boxsim/setup.h).
  BoxSetup setup(uint8_t target) const;
  BoxConfig box_config(uint8_t target) const;
  bool status_request_pending(uint8_t target) const;
  size_t report_queue_size(uint8_t target) const;
  size_t pending_receives(uint8_t target, uint8_t lun) const;
  size_t pending_commands() const;
  void push_report(uint8_t target, const StatusBlock &block);
  // The box's overload flags (bit i = its input i + 1), reported at once in a plain status block.
  void report_overloads(uint8_t target, uint8_t ovld);
  void push_data(uint8_t target, uint8_t lun, std::vector<uint8_t> bytes);
  void set_serve_order(uint8_t target, const ServeOrder &order);
  void set_max_block(uint8_t target, uint32_t bytes);
  // False (and nothing added) for a rule that fault_rule_valid() refuses.
  bool add_fault(const FaultRule &rule);
  void clear_faults();
  void set_data_source(uint8_t target, std::shared_ptr<DataSource> source);

  struct Impl;  // boxsim/src/bus_impl.h

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim
