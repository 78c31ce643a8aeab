// The box's link-test modes (test_mode.h).
#include "test_mode.h"

#include "bus_impl.h"

namespace boxsim {

namespace {

// A test-mode packet is exactly 8 bytes with this tag in byte 0.
constexpr uint8_t kTestModeTag = 18;
constexpr uint32_t kTestModeBytes = 8;
enum : uint8_t {
  kRandomOff = 1,
  kRandomOn = 2,
  kTimingOff = 3,
  kTimingOn = 4,
  kReceiveMode = 5,
  kEnterTest = 6,
};

}  // namespace

uint16_t next_test_word(uint32_t *seed) {
  *seed = *seed * 2437u + 13851u;
  return uint16_t(*seed);
}

Outcome test_lun_send(Bus::Impl &bus, Box &b, const uint8_t *data, uint32_t n) {
  DecodedPacket d;
  TestModes &t = b.test;
  // Test data could start with the tag by chance, but not with five zero bytes after it too.
  const bool packet = data && n == kTestModeBytes && data[0] == kTestModeTag && data[3] == 0 &&
                      data[4] == 0 && data[5] == 0 && data[6] == 0 && data[7] == 0;
  if (packet) {
    d.name = "testmode";
    switch (data[1]) {
      case kEnterTest:
        // Entering the test modes turns timing and random off but leaves the receive mode and the
        // seed as they were.
        t.timing = t.random = false;
        break;
      case kTimingOn:
      case kTimingOff:
        t.timing = data[1] == kTimingOn;
        break;
      case kRandomOn:
      case kRandomOff:
        t.random = data[1] == kRandomOn;
        break;
      case kReceiveMode:
        t.receive_mode = data[2];
        break;
      default:
        break;  // an unknown mode changes nothing
    }
  } else {
    d.name = "data";
    if (t.random)
      for (uint32_t i = 0; i + 1 < n; i += 2) next_test_word(&t.seed);
  }
  bus.log_packet(b, kLunTest, data, n, d);
  // The full n is always reported as transferred, whether the send was a packet or data.
  return good(n);
}

std::vector<uint8_t> idle_answer(Box &b, uint32_t n) {
  std::vector<uint8_t> blk(n);
  // With an odd n the last byte stays 0. n = 6 gives 00 00 01 00 02 00.
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    const uint16_t w = b.test.random ? next_test_word(&b.test.seed) : uint16_t(i / 2);
    blk[i] = uint8_t(w);
    blk[i + 1] = uint8_t(w >> 8);
  }
  return blk;
}

void test_inquiry_seen(Box &b) {
  b.test.seed = 0;
}

void reboot_to_prom(Box &b) {
  b.running = false;
  b.image_loaded = false;
  b.status_pending = false;
  b.reports.clear();
  b.memory_reads.clear();
  // Resetting the modes also sets the seed back to 0.
  b.test = TestModes{};
}

}  // namespace boxsim
