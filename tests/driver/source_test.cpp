// The source commands through the dispatcher, against simulated boxes: the packets and sample
// blocks each command leaves in the boxes' packet log (LUN 0 words and LUN 3 blocks, with their
// targets) and its outputs; every refused command with its message and badarg, nothing sent.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "box_commands_fixture.h"

namespace {

using namespace box_commands;

using V = std::vector<double>;
using S = std::string;

// A sample block as the box took it on LUN 3: 16-bit words, header included.
struct Block {
  int target;
  std::vector<uint16_t> words;
  bool operator==(const Block &o) const { return target == o.target && words == o.words; }
};

void PrintTo(const Block &b, std::ostream *os) {
  *os << "id " << b.target << ":";
  for (size_t i = 0; i < b.words.size() && i < 12; ++i) {
    char t[16];
    snprintf(t, sizeof t, " %04X", b.words[i]);
    *os << t;
  }
  if (b.words.size() > 12) *os << " ... (" << b.words.size() << " words)";
}

class SourceCommands : public BoxCommands {
 protected:
  static std::vector<Block> blocks() {
    std::vector<Block> out;
    auto bus = boxsim::active_bus();
    if (!bus) return out;
    bus->wait_idle();
    for (const boxsim::PacketLogEntry &e : bus->packet_log()) {
      if (e.lun != 3) continue;
      Block b{e.target, {}};
      for (size_t i = 0; i + 2 <= e.bytes.size(); i += 2)
        b.words.push_back(uint16_t(e.bytes[i] | e.bytes[i + 1] << 8));
      out.push_back(b);
    }
    return out;
  }
};

// ---- golden packet tables --------------------------------------------------------------------

struct Golden {
  const Layout *layout;
  Cmd cmd;
  std::vector<Sent> expected;
  std::optional<double> result = {};
  std::optional<double> out2 = {};
  std::optional<double> out3 = {};
  std::string printed = "";
};

// Words by the layouts of the box command packets; targets are SCSI ids. Clock 51200 Hz,
// bandwidth 20000 Hz unless the layout is the QB1's (128000 Hz, 50000 Hz): 10485.76 frequency
// units per Hz.
const Golden kGolden[] = {
    // ---- "outlevel" (one QA4 at id 1: outputs 1-2) ----
    {&kOne, {S("outlevel"), 1.0, 1.5}, {{1, {0x01002001, 1500000}}}},
    {&kOne, {S("outlevel"), 2.0, 0.0}, {{1, {0x02002001, 0}}}},
    {&kOne,
     {S("outlevel"), 2.0, 2.0, S("offset"), -0.25},
     {{1, {0x02002002, 2000000, 0xFFFC2F70}}}},
    // A ramp time sends the offset word too, 0 or not.
    {&kOne, {S("outlevel"), 1.0, 0.5, S("ramptime"), 2.0}, {{1, {0x01002003, 500000, 0, 102400}}}},
    {&kOne,
     {S("OutLevel"), 1.0, 10.0, S("ramptime"), 0.5, S("OFFSET"), 10.0},
     {{1, {0x01002003, 10000000, 10000000, 25600}}}},
    // ---- "outsine" ----
    {&kOne, {S("outsine"), 1.0, 1000.0}, {{1, {0x01002101, 10485760}}}},
    {&kOne, {S("outsine"), 1.0, 1234.5}, {{1, {0x01002101, 12944671}}}},
    // A second frequency 0: func 1, header and the first frequency only.
    {&kOne, {S("outsine"), 2.0, 1000.0, 0.0, 3.0}, {{1, {0x02012101, 10485760}}}},
    // Without a ratio the second sine has the first's level (1.0 in 16.16).
    {&kOne, {S("outsine"), 1.0, 1000.0, 2000.0}, {{1, {0x01002103, 10485760, 20971520, 65536}}}},
    {&kOne, {S("outsine"), 2.0, 0.0, 20000.0, 0.25}, {{1, {0x02002103, 0, 209715200, 16384}}}},
    // ---- two boxes (QA4 at ids 1 and 2: outputs 1-2 and 3-4) ----
    {&kTwo, {S("outlevel"), 3.0, 1.0}, {{2, {0x01002001, 1000000}}}},
    {&kTwo, {S("outsine"), 4.0, 20000.0}, {{2, {0x02002101, 209715200}}}},
    // ---- a QB1 box (id 3: output 1; 128 kHz clock) ----
    {&kQB1, {S("outsine"), 1.0, 1000.0}, {{3, {0x01002101, 4194304}}}},
    {&kQB1, {S("outlevel"), 1.0, 1.0, S("ramptime"), 1.0}, {{3, {0x01002003, 1000000, 0, 128000}}}},
    // ---- the independent box (id 3) ----
    {&kIndy, {S("outsine"), 2.0, 100.0}, {{3, {0x02002101, 1048576}}}},
};

TEST_F(SourceCommands, GoldenPackets) {
  const Layout *up = nullptr;
  for (const Golden &g : kGolden) {
    SCOPED_TRACE(std::string(g.layout->name) + ": quarlo(" + show(g.cmd) + ")");
    if (g.layout != up) {
      bringUp(*g.layout);
      up = g.layout;
    } else {
      fresh(*g.layout);
    }
    Runner r(g.cmd);
    const double result = r.call.run(3);
    EXPECT_EQ(sent(), g.expected);
    EXPECT_EQ(blocks(), std::vector<Block>{});
    if (g.result) {
      EXPECT_NEAR(result, *g.result, 1e-9);
    }
    if (g.out2) {
      EXPECT_NEAR(r.call.out(1), *g.out2, 1e-9);
    }
    if (g.out3) {
      EXPECT_NEAR(r.call.out(2), *g.out3, 1e-9);
    }
    EXPECT_EQ(test::printed(), g.printed);
    EXPECT_EQ(g_args.badarg, 0);
  }
}

// ---- refused commands ------------------------------------------------------------------------

struct Refused {
  const Layout *layout;
  Cmd cmd;
  std::string error;  // the last error, exactly
  int badarg;
  std::string printed = "";  // when more than the last error is printed
};

std::vector<Refused> refusedCases() {
  auto q = [](const char *cmd, const std::string &text) {
    return std::string("Quarlo(") + cmd + ",...) " + text;
  };
  return {
      {&kOne,
       {S("outlevel"), 3.0, 1.0},
       "Quarlo(outlevel,... 3) 2nd argument must be between 1 and 2\n",
       2},
      {&kOne, {S("outlevel")}, q("outlevel", "Too few arguments!\n"), 1},
      {&kOne, {S("outlevel"), 1.0, 10.5}, q("outlevel", "3rd argument is out of range\n"), 3},
      {&kOne, {S("outlevel"), 1.0, NAN}, q("outlevel", "3rd argument is out of range\n"), 3},
      {&kOne,
       {S("outlevel"), 1.0, 1.0, S("offset"), -10.5},
       q("outlevel", "5th argument is out of range\n"),
       5},
      {&kOne,
       {S("outlevel"), 1.0, 1.0, S("ramptime"), 33.0},
       q("outlevel", "5th argument is out of range\n"),
       5},
      {&kOne, {S("outlevel"), 1.0, 1.0, S("ramp")}, "Illegal string at 4th argument\n", 1},
      {&kOne, {S("outlevel"), 1.0, 1.0, S("offset")}, q("outlevel", "Too few arguments!\n"), 1},
      {&kOne,
       {S("outsine"), 0.0, 1000.0},
       "Quarlo(outsine,... 0) 2nd argument must be between 1 and 2\n",
       2},
      {&kOne, {S("outsine"), 1.0, 20001.0}, q("outsine", "3rd argument is out of range\n"), 3},
      {&kOne, {S("outsine"), 1.0, -1.0}, q("outsine", "3rd argument is out of range\n"), 3},
      {&kOne, {S("outsine"), 1.0, 100.0, NAN}, q("outsine", "4th argument is out of range\n"), 4},
      // The ratio travels as 16.16 fixed point.
      {&kOne,
       {S("outsine"), 1.0, 100.0, 200.0, 70000.0},
       q("outsine", "5th argument is out of range\n"),
       5},
      {&kTwo,
       {S("outsine"), 5.0, 100.0},
       "Quarlo(outsine,... 5) 2nd argument must be between 1 and 4\n",
       2},
      {&kIndy,
       {S("outlevel"), 3.0, 1.0},
       "Quarlo(outlevel,... 3) 2nd argument must be between 1 and 2\n",
       2},
  };
}

TEST_F(SourceCommands, RefusedCommandsSendNothing) {
  const Layout *up = nullptr;
  for (const Refused &r : refusedCases()) {
    SCOPED_TRACE(std::string(r.layout->name) + ": quarlo(" + show(r.cmd) + ")");
    if (r.layout != up) {
      bringUp(*r.layout);
      up = r.layout;
    } else {
      fresh(*r.layout);
    }
    Runner run(r.cmd);
    run.call.run(3);
    EXPECT_STREQ(g_args.errmsgmem, r.error.c_str());
    EXPECT_EQ(g_args.badarg, r.badarg);
    EXPECT_EQ(test::printed(), r.printed.empty() ? r.error : r.printed);
    EXPECT_EQ(sent(), std::vector<Sent>{});
    EXPECT_EQ(blocks(), std::vector<Block>{});
  }
}

// An output channel within nOut that no box of the group has (a box that reports fewer outputs
// than the count the group was given).
TEST_F(SourceCommands, OutputWithoutABoxIsRefused) {
  bringUp(kOne);
  g_inst.nOut = 3;
  Runner run({S("outsine"), 3.0, 100.0});
  run.call.run();
  EXPECT_STREQ(g_args.errmsgmem, "Quarlo(outsine,...) Invalid channel number\n\n");
  EXPECT_EQ(g_args.badarg, 2);
  EXPECT_EQ(sent(), std::vector<Sent>{});
}

}  // namespace
