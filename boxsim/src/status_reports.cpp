// Status reports a box makes of its own accord: events, the tachometer's speed, overloads. Each
// goes into the box's report queue and answers the next armed status request (box_packets.cpp).
#include <bit>

#include "bus_impl.h"

namespace boxsim {

StatusBlock make_event_report(uint8_t event, uint32_t detail, std::array<uint32_t, 3> more,
                              uint8_t ovld, bool test_done) {
  uint8_t wtf = 1;
  for (uint8_t i = 0; i < 3; ++i)
    if (more[i]) wtf = uint8_t(i + 2);
  return make_status_block(code::kReqStatus, wtf, ovld, test_done,
                           {uint32_t(event) | detail << 8, more[0], more[1], more[2]});
}

StatusBlock make_speed_report(float rps) {
  // Two meaningful words even for a speed of 0.
  StatusBlock b =
      make_event_report(uint8_t(answer::kSpeedEvent), 0, {std::bit_cast<uint32_t>(rps)});
  b[0] = 2;
  return b;
}

StatusBlock make_inquiry_report(const BoxConfig &c) {
  auto chars = [](const std::array<char, 4> &v) {
    return uint32_t(uint8_t(v[0])) | uint32_t(uint8_t(v[1])) << 8 | uint32_t(uint8_t(v[2])) << 16 |
           uint32_t(uint8_t(v[3])) << 24;
  };
  return make_event_report(uint8_t(answer::kInquiryEvent), c.serial,
                           {uint32_t(c.sram_kw) | uint32_t(c.dram_kw) << 16, chars(c.prom_version),
                            chars(c.code_version)});
}

void Bus::Impl::report_speed(Box &b) {
  push_report_locked(b, make_speed_report(float(b.cfg.rpm) / 60.0f));
}

void Bus::report_overloads(uint8_t target, uint8_t ovld) {
  push_report(target, make_status_block(code::kReqStatus, 0, ovld, false));
}

}  // namespace boxsim
