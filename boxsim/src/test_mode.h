// The box's link-test modes, as the service program drives them: test-mode packets on LUN 2, the
// answer of a LUN 0 receive that nothing asked for, the pseudo-random test words, and the reboot
// into the PROM.
//
// A test-mode packet is a send of exactly 8 bytes on LUN 2 whose byte 0 is 18: byte 1 the mode,
// byte 2 its parameter, bytes 3-7 zero. Modes: 6 enter the test modes (timing and random off), 4 /
// 3 timing on / off, 2 / 1 random on / off, 5 the receive mode (the parameter). Any other send on
// LUN 2 is test data: with random on, the box steps its generator once per 16-bit word it took in,
// so it stays in step with a host that sends generator words.
//
// The pseudo-random words: x <- x * 2437 + 13851 (modulo 2^32), each word the low 16 bits of the
// next x; x is 0 after every INQUIRY. A LUN 0 receive nothing asked for is filled with a 16-bit
// ramp 0, 1, 2, ... (its first 32-bit word is 0x00010000), or with random on with generator words.
//
// Lock rule of bus_impl.h: every call here expects the bus lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "boxsim/bus.h"

namespace boxsim {

struct Box;

inline constexpr uint8_t kLunTest = 2;  // link-test data and test-mode packets

struct TestModes {
  bool timing = false;
  bool random = false;
  uint8_t receive_mode = 0;
  uint32_t seed = 0;  // the generator's x
};

// The next generator word (x moves on).
uint16_t next_test_word(uint32_t *seed);

// A send on LUN 2: a test-mode packet or test data. Returns the command's outcome.
Outcome test_lun_send(Bus::Impl &bus, Box &b, const uint8_t *data, uint32_t n);
// What a LUN 0 receive of n bytes that nothing asked for is filled with.
std::vector<uint8_t> idle_answer(Box &b, uint32_t n);
// An INQUIRY reached the box: the generator starts afresh.
void test_inquiry_seen(Box &b);
// Packet 0x03: the box reboots into its PROM. The application stops and its image is gone (a new
// download is needed before it can start again); the status channel and the test modes start
// afresh; receives posted before stay pending.
void reboot_to_prom(Box &b);

}  // namespace boxsim
