// The box's measurement set-up record: each set-up packet, as the driver sends it, decoded into
// typed values; packets that are too short or address no input change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "boxsim/setup.h"
#include "sim_fixture.h"

namespace {

using boxsim::BoxSetup;
using Words = std::vector<uint32_t>;

// Packs the words as the packet tests do and decodes them, so apply_setup sees the same
// DecodedPacket the bus would.
boxsim::DecodedPacket decode(const Words &w) {
  std::vector<uint8_t> b(w.size() * 4);
  for (size_t i = 0; i < w.size(); ++i) boxsim::put_le32(&b[4 * i], w[i]);
  return boxsim::decode_packet(b.data(), b.size());
}

// Each packet in a case is applied in order to one fresh BoxSetup, and check then inspects the
// result. The what string labels failures through SCOPED_TRACE.
struct Case {
  const char *what;
  std::vector<Words> packets;  // in send order
  std::function<void(const BoxSetup &)> check;
};

// First case: 0x21011001 is qInpGain (code 0x10) with one word after it, on channel 1. Its top
// byte 0x21 sets range 1 (bit 24) and differential (bit 29). Channels are 1-based, so channel 1
// fills inputs[0] and channel 3 fills inputs[2].
const Case kCases[] = {
    {"inpgain with offset (inputs 1 and 3)",
     {{0x21011001, 100000}, {0x21031001, 100000}},
     [](const BoxSetup &s) {
       EXPECT_EQ(s.inputs[0].range, 1);
       EXPECT_TRUE(s.inputs[0].differential);
       EXPECT_FALSE(s.inputs[0].ac);
       EXPECT_EQ(s.inputs[0].offset_uv, 100000);
       EXPECT_EQ(s.inputs[2].offset_uv, 100000);
       EXPECT_EQ(s.inputs[1].offset_uv, 0);
     }},
    {"inpgain ac, auto range, no offset word keeps the offset",
     {{0x21021001, uint32_t(-5)}, {0x70021000}},
     [](const BoxSetup &s) {
       // The second packet, 0x70021000, has no word after its header. It resets the range to 0 and
       // sets bits 28 to 30, while offset_uv keeps the -5 from the first packet.
       EXPECT_EQ(s.inputs[1].range, 0);
       EXPECT_TRUE(s.inputs[1].ac);
       EXPECT_TRUE(s.inputs[1].differential);
       EXPECT_TRUE(s.inputs[1].autorange);
       EXPECT_FALSE(s.inputs[1].bias);
       EXPECT_EQ(s.inputs[1].offset_uv, -5);
     }},
    {"inpset: enabled inputs, decimation, record size",
     {{0x2C021102, 1024, 0}},
     [](const BoxSetup &s) {
       // The top byte 0x2C shifted past bit 26 gives Enable 0xB (inputs 1, 2 and 4), and byte 2
       // gives decimation code 2.
       EXPECT_EQ(s.enabled, 0xB);
       EXPECT_EQ(s.decimation_code, 2);
       EXPECT_EQ(s.record_size, 1024u);
       EXPECT_EQ(s.centre_freq, 0u);
     }},
    {"inpset: centre frequency and overlap",
     {{0x05031102, 2048, 0x00C5428F}},
     [](const BoxSetup &s) {
       // Top byte 0x05: bit 24 gives overlap 1, and bits 26 and up give Enable 1.
       EXPECT_EQ(s.enabled, 1);
       EXPECT_EQ(s.overlap, 1);
       EXPECT_EQ(s.decimation_code, 3);
       EXPECT_EQ(s.centre_freq, 0x00C5428Fu);
     }},
    {"inpset: clock code, no filter, external clock",
     {{0x04D01102, 100, 0}},
     [](const BoxSetup &s) {
       // Byte 2 is 0xD0; its top bit (bit 23) is ExtClk, and its remaining bits set no_filter and
       // clock code 2.
       EXPECT_TRUE(s.no_filter);
       EXPECT_EQ(s.sample_clock, 2);
       EXPECT_TRUE(s.external_clock);
       EXPECT_EQ(s.enabled, 1);
     }},
    {"trigger: source, level, slope, delay",
     {{0x0C491201, 0x09000064}},
     [](const BoxSetup &s) {
       // Level sits in bits 25 to 29: 0x0C000000 >> 25 = 6. Byte 2 is 0x49, and its 0x08 gives
       // source 2. Word 1 is 0x09000064: delay 100 in the low 24 bits and delay mode 9 in the top
       // byte.
       EXPECT_EQ(s.trigger.master, 1);
       EXPECT_EQ(s.trigger.source, 2);
       EXPECT_TRUE(s.trigger.filter);
       EXPECT_EQ(s.trigger.level, 6);
       EXPECT_EQ(s.trigger.delay, 100u);
       EXPECT_EQ(s.trigger.delay_mode, 9);
     }},
    {"trigger: negative level",
     {{0x01711201, 0x06000007}},
     [](const BoxSetup &s) {
       // The delay is the low 24 bits of 0x06000007, which is 7.
       EXPECT_TRUE(s.trigger.high_hysteresis);
       EXPECT_EQ(s.trigger.delay, 7u);
     }},
    {"compute: auto spectra and cross pairs; a later one replaces them",
     {{0x3002, 0x11, 0x01020506}, {0x3002, 3, 0x00000103}},
     [](const BoxSetup &s) {
       // A later qCompute replaces the earlier one entirely. Pairs come from the 16-bit halves of
       // word 2, low byte first: 0x0103 gives (3,1), and the zero upper half adds no pair.
       EXPECT_EQ(s.auto_spectra, 3u);
       ASSERT_EQ(s.cross_pairs.size(), 1u);
       EXPECT_EQ(s.cross_pairs[0], (std::pair<uint8_t, uint8_t>{3, 1}));
     }},
    {"compute: two pairs",
     {{0x3002, 0x11, 0x01020506}},
     [](const BoxSetup &s) {
       EXPECT_EQ(s.auto_spectra, 0x11u);
       ASSERT_EQ(s.cross_pairs.size(), 2u);
       // 0x01020506: the low half 0x0506 gives (6,5) and the upper half 0x0102 gives (2,1).
       EXPECT_EQ(s.cross_pairs[0], (std::pair<uint8_t, uint8_t>{6, 5}));
       EXPECT_EQ(s.cross_pairs[1], (std::pair<uint8_t, uint8_t>{2, 1}));
     }},
    {"process: exponential averaging, per-channel windows",
     {{0x40033102, 10, 0x02020201}},
     [](const BoxSetup &s) {
       // Header byte 2 is the averaging mode, word 1 is the number of averages, and word 2 is kept
       // whole in window_etc.
       EXPECT_EQ(s.avg_mode, 3);
       EXPECT_EQ(s.num_avg, 10u);
       EXPECT_EQ(s.window_low, 1);
       EXPECT_EQ(s.window_etc, 0x02020201u);
     }},
    {"process: rejection and flags",
     {{0x97803102, 1, 18}},
     [](const BoxSetup &s) {
       EXPECT_TRUE(s.time_avg);
       EXPECT_TRUE(s.overload_reject);
       EXPECT_TRUE(s.zero_pad);
       EXPECT_TRUE(s.lines_all);
       EXPECT_EQ(s.reject_mode, 2);
       EXPECT_EQ(s.window_low, 2);
       EXPECT_EQ(s.window_etc, 18u);
     }},
    {"setwindow: user window coefficients",
     {{0x110B0403, 0x3F000000, 0x3E800000, 0x3F800000}},
     [](const BoxSetup &s) {
       // Auxiliary code 0x04 with 3 float words. The top header byte 0x11 keys the window as 17,
       // and the IEEE-754 words read 0.5, 0.25 and 1.0.
       ASSERT_EQ(s.user_windows.count(17), 1u);
       EXPECT_EQ(s.user_windows.at(17), (std::vector<float>{0.5f, 0.25f, 1.0f}));
     }},
    {"refused: too short, input 0, input 5, an unrelated packet",
     {{0x2C021102, 1024}, {0x21001001, 7}, {0x21051001, 7}, {0x00053200}},
     [](const BoxSetup &s) {
       // The first packet is one word short, channels 0 and 5 fall outside the inputs, and code
       // 0x32 is no set-up packet. None of them counts as applied.
       EXPECT_EQ(s.packets_applied, 0u);
       EXPECT_EQ(s.record_size, 0u);
       for (const auto &in : s.inputs) EXPECT_EQ(in.offset_uv, 0);
     }},
};

// Each case starts from a default BoxSetup, so no case sees another's packets.
TEST(SetupRecord, DecodesEachSetupPacket) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    BoxSetup s;
    for (const Words &w : c.packets) boxsim::apply_setup(s, decode(w));
    c.check(s);
  }
}

// The box keeps the record from what arrives on LUN 0.
class SetupRecordOnBus : public boxsim_test::SimBus {
 protected:
  // A receive of n bytes posted on a LUN of box 1, not waited for.
  boxsim_test::SlotPtr receive_pending(uint8_t lun, uint32_t n) {
    // Opcode 0x08 receive with no wait_idle, so the slot stays pending until a later packet makes
    // the box answer on that LUN.
    return submit(1, lun, cdb6(0x08, lun, n), {}, boxsim::Direction::in, n);
  }
};

// Each box keeps its own record: box 1's inpset leaves box 2's record_size at 0.
TEST_F(SetupRecordOnBus, PacketsReachTheRecord) {
  make("QA4@1/state=app,QA4@2/state=app");
  packet(1, {0x2C021102, 1024, 0});
  packet(2, {0x40033102, 10, 0x02020201});
  EXPECT_EQ(bus->setup(1).record_size, 1024u);
  EXPECT_EQ(bus->setup(1).num_avg, 0u);
  EXPECT_EQ(bus->setup(2).avg_mode, 3);
  EXPECT_EQ(bus->setup(2).record_size, 0u);
  EXPECT_EQ(bus->setup(5).packets_applied, 0u);  // no box there
}

}  // namespace

namespace {

// A data request is answered with its blocks on its LUN; one that asks for more than a box
// answers (over 1048576 elements) gets nothing, and the receive stays pending.
TEST_F(SetupRecordOnBus, DataRequestsAreAnsweredWithinBounds) {
  make("QA4@1/state=app");
  // Two channels, each sending 12 header bytes plus 4 elements of 4 bytes: 2 * 28 = 56.
  auto ok = receive_pending(5, 2 * (12 + 4 * 4));
  // Code 0x13 with 4 words after it and func 1 in the top byte. The words are noe 4, then 0, then
  // totalbytes 56, then chansrqd 0x0201, which asks for channel 1 and then channel 2.
  packet(1, {0x01001304u, 4, 0, 2 * (12 + 16), 0x0201});  // timea, channels 1 and 2
  bus->wait_idle();
  EXPECT_TRUE(ok->done);
  // Block header: numel 4 in the low 16 bits, func 1 in byte 2, and channel index 0 for channel 1
  // in byte 3. The second block starts at 12 + 16 = 28.
  EXPECT_EQ(boxsim::le32(&ok->buf[0]), 0x00010004u);   // numel 4, func 1, channel 1
  EXPECT_EQ(boxsim::le32(&ok->buf[28]), 0x01010004u);  // channel 2
  auto big = receive_pending(5, 64);
  // A noe of 0x80000000 is over the 1048576-element limit, so no block is sent and the receive
  // stays pending.
  packet(1, {0x01001304u, 0x80000000u, 0, 64, 0x01});
  bus->wait_idle();
  EXPECT_FALSE(big->done);
}

}  // namespace
