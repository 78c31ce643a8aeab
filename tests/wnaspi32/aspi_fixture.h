// libwnaspi32.so through its two entry points, with the sim backend behind it chosen by a bus
// description, under the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/boxsim.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/reset.h"
#include "wnaspi32.h"
#include "wnaspi32/bus_select.h"
#include "wnaspi32_names.h"

namespace aspi_test {

// An SRB status as text, for failure output: "SS_ERR (0x04)".
inline std::string status_text(uint8_t status) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", status);
  return std::string(ss_name(status)) + " (" + hex + ")";
}

// An SRB status that prints by its name in test failures.
struct Status {
  uint8_t value;
  Status(uint8_t v) : value(v) {}  // NOLINT: compares with the SS_ constants
  friend bool operator==(Status, Status) = default;
};
inline void PrintTo(Status s, std::ostream *os) {
  *os << status_text(s.value);
}

inline Status status_of(const void *srb) {
  return __atomic_load_n(&static_cast<const SRB_Header *>(srb)->SRB_Status, __ATOMIC_ACQUIRE);
}

class Aspi : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUARLO_BUS");
    qp::manual_clock_install(0);
  }
  // The bus goes first, so that every notification has happened before the events go.
  void TearDown() override {
    qaspi::reset_for_tests();
    boxsim::reset_for_tests();
    unsetenv("QUARLO_BUS");
    for (qp::Event *e : events_) qp::event_destroy(e);
    events_.clear();
    qp::platform_reset_for_tests();
  }
  void use(const std::string &description) { qaspi::set_bus_description_for_tests(description); }
  std::shared_ptr<boxsim::Bus> bus() {
    GetASPI32SupportInfo();  // opens the backend
    return boxsim::active_bus();
  }
  void settle() {
    if (auto b = boxsim::active_bus()) b->wait_idle();
  }
  void advance(uint64_t ms) {
    qp::manual_clock_advance(ms);
    settle();
  }
  // An event that lives until the end of the test.
  qp::Event *event(bool manual_reset = false) {
    events_.push_back(qp::event_create(manual_reset, false));
    return events_.back();
  }

  static SRB_ExecSCSICmd exec(uint8_t target, uint8_t lun, uint8_t op, uint8_t *buf, uint32_t len,
                              uint8_t flags, void *post = nullptr) {
    SRB_ExecSCSICmd s;
    std::memset(&s, 0, sizeof s);
    s.SRB_Cmd = SC_EXEC_SCSI_CMD;
    s.SRB_Flags = flags;
    s.SRB_Target = target;
    s.SRB_Lun = lun;
    s.SRB_BufLen = len;
    s.SRB_BufPointer = buf;
    s.SRB_SenseLen = SENSE_LEN;
    s.SRB_CDBLen = 6;
    s.CDBByte[0] = op;
    s.CDBByte[1] = uint8_t(lun << 5);
    s.CDBByte[3] = uint8_t(len >> 8);
    s.CDBByte[4] = uint8_t(len);
    s.SRB_PostProc = post;
    return s;
  }
  static SRB_BusDeviceReset device_reset(uint8_t target, uint8_t flags, void *post) {
    SRB_BusDeviceReset r;
    std::memset(&r, 0, sizeof r);
    r.SRB_Cmd = SC_RESET_DEV;
    r.SRB_Flags = flags;
    r.SRB_Target = target;
    r.SRB_PostProc = post;
    return r;
  }
  static SRB_Abort abort_of(void *srb) {
    SRB_Abort a;
    std::memset(&a, 0, sizeof a);
    a.SRB_Cmd = SC_ABORT_SRB;
    a.SRB_ToAbort = srb;
    return a;
  }

 private:
  std::vector<qp::Event *> events_;
};

// An execute whose posting routine counts its calls.
struct CountedSrb {
  SRB_ExecSCSICmd srb;  // first: the routine gets its address
  std::atomic<int> calls{0};
  static void post(void *p) { static_cast<CountedSrb *>(p)->calls++; }
};

}  // namespace aspi_test
