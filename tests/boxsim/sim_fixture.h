// A simulated bus under the manual clock, and synchronous helpers to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/bus.h"
#include "boxsim/config.h"
#include "boxsim/packets.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "wnaspi32.h"

namespace boxsim_test {

using boxsim::Bus;
using boxsim::Outcome;

// An outcome without sense data.
inline Outcome outcome(uint8_t status, uint8_t ha_stat = HASTAT_OK, uint32_t transferred = 0) {
  Outcome o;
  o.status = status;
  o.ha_stat = ha_stat;
  o.transferred = transferred;
  return o;
}

// Command packets as the box's manual describes them (words, header first).
namespace pkt {
namespace code = boxsim::code;
using Words = std::vector<uint32_t>;
inline uint32_t header(uint8_t cmnd, uint8_t words_after, uint32_t high_bytes = 0) {
  return words_after | uint32_t(cmnd) << 8 | high_bytes << 16;
}
// Input gain of a channel: range code, coupling, bias supply, offset in microvolts.
inline Words inp_gain(uint8_t chan, uint8_t range, int32_t offset_uv = 0, bool ac = false,
                      bool bias = false) {
  return {header(code::kInpGain, 1, chan | range << 8 | ac << 12 | bias << 15),
          uint32_t(offset_uv)};
}
// Input set-up: decimation code, record size and centre frequency.
inline Words inp_set(uint8_t dec_code, uint32_t rec_size, uint32_t cfreq) {
  return {header(code::kInpSet, 2, dec_code), rec_size, cfreq};
}
inline Words trigger(uint8_t source, uint32_t delay = 0) {
  return {header(code::kTrigger, 1, uint32_t(source) << 2), delay};
}
inline Words req_status(bool bias = false) {
  return {header(code::kReqStatus, 0, bias)};
}
inline Words req_status_now(bool bias = false) {
  return {header(code::kReqStatusNow, 0, bias)};
}
inline Words cancel_status() {
  return {header(code::kCancelStatus, 0)};
}
inline Words restore_status() {
  return {header(code::kRestoreStatus, 0)};
}
inline Words capture(uint8_t func, int32_t position = 0) {
  return {header(code::kCaptorCmds, 1, func), uint32_t(position)};
}
// Link test: after wait10tics ms, `luns` blocks of `bytes` bytes on LUNs first_lun...
inline Words link_test(uint8_t wait10tics, uint8_t bytes, uint8_t first_lun, uint8_t luns) {
  return {header(code::kLinkTest, 1),
          wait10tics | uint32_t(bytes) << 8 | uint32_t(first_lun) << 16 | uint32_t(luns) << 24};
}
// Memory read request: the next LUN 0 receive gets the words from addr on.
inline Words read_request(uint32_t addr) {
  return {header(code::kAuxiliary, 1, boxsim::aux::kSetSrcAddr), addr};
}
// An auxiliary packet of a selector with its header word alone.
inline Words aux_bare(uint8_t selector) {
  return {header(code::kAuxiliary, 0, selector)};
}
}  // namespace pkt

// The outcome of one command, filled on the bus's thread and read after Bus::wait_idle().
struct Slot {
  bool done = false;
  Outcome o;
  std::vector<uint8_t> buf;
};
using SlotPtr = std::shared_ptr<Slot>;

class SimBus : public ::testing::Test {
 public:
  void SetUp() override { qp::manual_clock_install(1000); }
  void TearDown() override {
    bus.reset();
    qp::platform_reset_for_tests();
  }

  void make(const std::string &body) {
    boxsim::BusConfig cfg;
    std::string why;
    ASSERT_TRUE(boxsim::parse_sim_description(body, &cfg, &why)) << why;
    bus = std::make_unique<Bus>(cfg);
  }

  SlotPtr submit(uint8_t target, uint8_t lun, std::vector<uint8_t> cdb, std::vector<uint8_t> data,
                 boxsim::Direction dir, uint32_t length) {
    auto s = std::make_shared<Slot>();
    s->buf = std::move(data);
    s->buf.resize(length);
    boxsim::Command c;
    c.target = target;
    c.lun = lun;
    std::memcpy(c.cdb.data(), cdb.data(), cdb.size());
    c.cdb_len = uint8_t(cdb.size());
    c.dir = dir;
    c.data = s->buf.empty() ? nullptr : s->buf.data();
    c.length = length;
    c.key = s.get();
    c.done = [s](const Outcome &o) {
      s->o = o;
      s->done = true;
    };
    EXPECT_TRUE(bus->submit(std::move(c)));
    return s;
  }

  static std::vector<uint8_t> cdb6(uint8_t op, uint8_t lun, uint32_t len) {
    return {op, uint8_t(lun << 5), 0, uint8_t(len >> 8), uint8_t(len), 0};
  }

  // Submits and waits until the bus is idle.
  SlotPtr run(uint8_t target, uint8_t lun, std::vector<uint8_t> cdb, std::vector<uint8_t> data,
              boxsim::Direction dir, uint32_t length) {
    SlotPtr s = submit(target, lun, std::move(cdb), std::move(data), dir, length);
    bus->wait_idle();
    return s;
  }

  SlotPtr inquiry(uint8_t t) { return run(t, 0, cdb6(0x12, 0, 62), {}, boxsim::Direction::in, 62); }
  SlotPtr unit_ready(uint8_t t, uint8_t lun) {
    return run(t, lun, cdb6(0x00, lun, 0), {}, boxsim::Direction::none, 0);
  }
  static std::vector<uint8_t> words(std::vector<uint32_t> w) {
    std::vector<uint8_t> b(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i) boxsim::put_le32(&b[4 * i], w[i]);
    return b;
  }
  // Sends a command packet on LUN 0.
  SlotPtr packet(uint8_t t, std::vector<uint32_t> w) {
    auto b = words(w);
    uint32_t n = uint32_t(b.size());
    return run(t, 0, cdb6(0x0A, 0, n), std::move(b), boxsim::Direction::out, n);
  }
  SlotPtr receive(uint8_t t, uint8_t lun, uint32_t n) {
    return run(t, lun, cdb6(0x08, lun, n), {}, boxsim::Direction::in, n);
  }
  SlotPtr write_buffer(uint8_t t, uint8_t page, uint32_t addr, std::vector<uint8_t> data,
                       uint8_t mode = 0) {
    uint32_t n = uint32_t(data.size());
    std::vector<uint8_t> cdb = {0x3B,
                                mode,
                                page,
                                uint8_t(addr >> 16),
                                uint8_t(addr >> 8),
                                uint8_t(addr),
                                0,
                                uint8_t(n >> 8),
                                uint8_t(n),
                                0};
    return run(t, 0, cdb, std::move(data), boxsim::Direction::out, n);
  }
  SlotPtr start(uint8_t t, uint32_t addr = 0x1000) { return write_buffer(t, 0, addr, {}, 1); }
  // Downloads a small image and starts it.
  void boot(uint8_t t) {
    ASSERT_EQ(write_buffer(t, 0, 0x1000, words({0x11111111, 0x22222222}))->o.status, SS_COMP);
    ASSERT_EQ(start(t)->o.status, SS_COMP);
  }
  void advance(uint64_t ms) {
    qp::manual_clock_advance(ms);
    bus->wait_idle();
  }
  static uint32_t word(const SlotPtr &s, size_t i) { return boxsim::le32(&s->buf[4 * i]); }

  std::unique_ptr<Bus> bus;
};

}  // namespace boxsim_test
