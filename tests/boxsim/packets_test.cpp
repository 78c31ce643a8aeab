// Command packets and sample blocks decoded into their fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "boxsim/packets.h"

namespace {

// Packs each 32-bit word with put_le32 at byte offset 4*i, so the buffer is 4 bytes per word in
// send order with the header word first.
std::vector<uint8_t> bytes_of(std::vector<uint32_t> w) {
  std::vector<uint8_t> b(w.size() * 4);
  for (size_t i = 0; i < w.size(); ++i) boxsim::put_le32(&b[4 * i], w[i]);
  return b;
}

// One table row: the packet's words with the header first, the name the decoder should give, each
// field key with its expected value as read through field(), and the expected settings key.
struct PacketCase {
  std::vector<uint32_t> words;
  const char *name;
  std::vector<std::pair<const char *, int64_t>> fields;
  const char *key;
};

class PacketTable : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTable, DecodesEveryField) {
  const PacketCase &c = GetParam();
  auto b = bytes_of(c.words);
  boxsim::DecodedPacket d = boxsim::decode_packet(b.data(), b.size());
  ASSERT_TRUE(d.valid) << d.error;
  EXPECT_EQ(d.name, c.name);
  // The command code is bits 8 to 15 of the header word. For the first row, header 0x95031001
  // gives code 0x10.
  EXPECT_EQ(d.code, uint8_t(c.words[0] >> 8));
  // Streaming the key names which field failed, because one row checks several fields.
  for (const auto &[name, value] : c.fields) EXPECT_EQ(d.field(name), value) << name;
  // Per-channel packets carry their channel in brackets (qInpGain[3], qCALiOff[2]); the others use
  // the plain name.
  EXPECT_EQ(d.settings_key(), c.key);
}

// Worked row one: 0x1001 | 3<<16 | 5<<24 | 1<<28 | 1<<31 = 0x95031001. The low byte 0x01 is the
// count of words after the header, and chan 3, vrange 5, ac and biason sit in the upper bytes. In
// qTrigger, 0x1F<<25 fills a 5-bit signed field, so Level reads -1. In qCALiOff, 0xFFFF0001 splits
// into signed halves: off10000 is 1 and off5000 is -1.
INSTANTIATE_TEST_SUITE_P(
    Codes, PacketTable,
    ::testing::Values(
        // qInpGain: channel 3, range 5, ac, biason, offset -250 uV.
        PacketCase{{0x1001u | 3u << 16 | 5u << 24 | 1u << 28 | 1u << 31, uint32_t(-250)},
                   "qInpGain",
                   {{"chan", 3},
                    {"vrange", 5},
                    {"ac", 1},
                    {"diffin", 0},
                    {"biason", 1},
                    {"offsetuV", -250}},
                   "qInpGain[3]"},
        PacketCase{{0x1102u | 7u << 16 | 1u << 23 | 0xFu << 26, 4096, 0x1000000},
                   "qInpSet",
                   {{"DecCode", 7},
                    {"ExtClk", 1},
                    {"Enable", 15},
                    {"RecSize", 4096},
                    {"Cfreq", 0x1000000}},
                   "qInpSet"},
        // qTrigger: level is a signed 5-bit field.
        PacketCase{{0x1201u | 2u << 18 | 0x1Fu << 25 | 1u << 30, 0x03000010},
                   "qTrigger",
                   {{"Source", 2}, {"Level", -1}, {"Nslope", 1}, {"Delay", 16}, {"DelayMode", 3}},
                   "qTrigger"},
        PacketCase{{0x1304u | 4u << 16 | 2u << 24, 1024, 0, 2 * 4108, 0x00000201},
                   "qDataReq",
                   {{"ID", 4},
                    {"func", 2},
                    {"noe", 1024},
                    {"totalbytes", 8216},
                    {"chansrqd[0]", 1},
                    {"chansrqd[1]", 2}},
                   "qDataReq"},
        PacketCase{{0x3002, 0x3, 0x01020304},
                   "qCompute",
                   {{"Aspecs", 3}, {"sRespRef[0]", 0x0304}, {"sRespRef[1]", 0x0102}},
                   "qCompute"},
        PacketCase{{0x0101, 5u | 24u << 8 | 3u << 16 | 1u << 24},
                   "qTSTREC",
                   {{"wait10tics", 5}, {"bytes", 24}, {"lun", 3}, {"spare1", 1}},
                   "qTSTREC"},
        PacketCase{{0x0401 | 0x07 << 16, 0x1040},
                   "qSetsrcAddr",
                   {{"cmd2", 7}, {"srcAddr", 0x1040}},
                   "qSetsrcAddr"},
        PacketCase{{0x4105 | 2u << 24, 0xFFFF0001, 0, 0, 0, 0},
                   "qCALiOff",
                   {{"chan", 2}, {"off10000", 1}, {"off5000", -1}},
                   "qCALiOff[2]"},
        PacketCase{{0x5000 | 1 << 16}, "qReqStatus", {{"reqbias", 1}}, "qReqStatus"},
        PacketCase{{0x3401 | 11 << 16, uint32_t(-5)},
                   "qCaptorCmds",
                   {{"capfunc", 11}, {"position", -5}},
                   "qCaptorCmds"}));

TEST(Packets, ShortUnknownAndSampleBlocks) {
  // Shorter than its header says: not valid, and nothing is read past the end.
  auto b = bytes_of({0x1102, 4096});
  // The header 0x1102 announces 2 words after it, but only one follows: 8 bytes where 12 are
  // needed.
  boxsim::DecodedPacket d = boxsim::decode_packet(b.data(), b.size());
  EXPECT_FALSE(d.valid);
  EXPECT_NE(d.error.find("shorter"), std::string::npos);
  // Three bytes cannot hold even the 4-byte header word.
  EXPECT_FALSE(boxsim::decode_packet(b.data(), 3).valid);
  EXPECT_FALSE(boxsim::decode_packet(nullptr, 8).valid);
  // Code 0x77 matches no known layout, so the name is "unknown" and the packet is not valid.
  auto u = bytes_of({0x7700});
  d = boxsim::decode_packet(u.data(), u.size());
  EXPECT_EQ(d.name, "unknown");
  EXPECT_FALSE(d.valid);

  // A source sample block: code 0x25, channel 2, page 1, 2 samples.
  std::vector<uint8_t> s = {0x01, 0x25, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xF0, 0xFF};
  // Twelve bytes: byte 1 is the code, byte 2 the channel, byte 3 the page and bytes 4 to 7 hold N
  // = 2. The two 2-byte samples, 0x0010 and 0xFFF0, fill the last four bytes.
  d = boxsim::decode_sample_block(s.data(), s.size());
  ASSERT_TRUE(d.valid) << d.error;
  EXPECT_EQ(d.field("chan"), 2);
  EXPECT_EQ(d.field("page"), 1);
  EXPECT_EQ(d.field("N"), 2);
  // Three samples would need 14 bytes where only 12 are given, so the block is rejected.
  s[4] = 3;  // claims 3 samples in a block that holds 2
  EXPECT_FALSE(boxsim::decode_sample_block(s.data(), s.size()).valid);
}

TEST(Packets, FieldKeysReadOnlyTheFormTheyBelongTo) {
  namespace field = boxsim::field;
  // Auxiliary code 0x04 with selector kSetSrcAddr in bits 16 to 23. The key kSrcAddr applies only
  // to that selector's form.
  auto src = bytes_of({0x0401 | boxsim::aux::kSetSrcAddr << 16, 0x1040});
  boxsim::DecodedPacket d = boxsim::decode_packet(src.data(), src.size());
  EXPECT_EQ(d.get(field::kSrcAddr), 0x1040);
  EXPECT_EQ(d.get(field::kMemAddr), std::nullopt);  // the memory write's, though in word 1 too
  EXPECT_EQ(d.get(field::kCapFunc), std::nullopt);
  // 0x50 and 0x51 share one layout, so one key reads both.
  for (uint32_t code : {boxsim::code::kReqStatus, boxsim::code::kReqStatusNow}) {
    // Zero words after the header; bit 16 carries the bias flag.
    auto b = bytes_of({code << 8 | 1u << 16});
    EXPECT_EQ(boxsim::decode_packet(b.data(), b.size()).get(field::kReqBias), 1) << code;
  }
  // A field the packet is too short to hold reads as absent.
  auto bare = bytes_of({0x0400 | boxsim::aux::kWriteMemory << 16});
  // The header announces no word after it, so the memory value reads as absent rather than as 0.
  EXPECT_EQ(boxsim::decode_packet(bare.data(), bare.size()).get(field::kMemValue), std::nullopt);
  // Sample blocks: the keys of 0x25 read 0x26 blocks too, and name the settings key.
  std::vector<uint8_t> s = {0x01, 0x26, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00};
  // A code 0x26 block with N = 0 is just its 8 header bytes.
  d = boxsim::decode_sample_block(s.data(), s.size());
  EXPECT_EQ(d.get(field::kSampleChan), 3);
  EXPECT_EQ(d.get(field::kSamplePage), 2);
  // Sample block keys take the form samples[chan/page], here channel 3 and page 2.
  EXPECT_EQ(d.settings_key(), "samples[3/2]");
  // A channel argument adds the bracket; without one only the packet name is returned.
  EXPECT_EQ(boxsim::settings_key_of(boxsim::code::kInpGain, 4), "qInpGain[4]");
  EXPECT_EQ(boxsim::settings_key_of(boxsim::code::kTrigger), "qTrigger");
}

}  // namespace
