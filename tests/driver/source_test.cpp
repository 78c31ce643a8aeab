// The source commands through the dispatcher, against simulated boxes: the packets and sample
// blocks each command leaves in the boxes' packet log (LUN 0 words and LUN 3 blocks, with their
// targets) and its outputs; every refused command with its message and badarg, nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "box_commands_fixture.h"
#include "quarlo_source.h"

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
  std::vector<Block> blocks = {};  // sample blocks on LUN 3
};

// The samples argument as a C API caller fills it: L doubles' storage holding 4 reserved 16-bit
// words, then the L 16-bit samples.
std::vector<double> A(std::vector<int16_t> samples) {
  std::vector<double> storage(std::max<size_t>(samples.size(), 2));
  samples.insert(samples.begin(), 4, int16_t(0x5A5A));  // what the box gets there is the header
  std::memcpy(storage.data(), samples.data(), samples.size() * sizeof(int16_t));
  return storage;
}

const std::string kOdd = "SendArb/Int : Odd number of elements not allowed. ";
const std::vector<double> kOnes10(10, 1.0);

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

    // ---- "outpulse": the period in samples, the frequency it gives ----
    {&kOne, {S("outpulse"), 1.0, 1.0}, {{1, {0x01002202, 51200, 0}}}, 1.0},
    // 2.56 samples: square periods are even, and at least 3.
    {&kOne, {S("outpulse"), 1.0, 20000.0}, {{1, {0x01002202, 3, 0}}}, 51200.0 / 3},
    {&kOne, {S("outpulse"), 1.0, 3000.0}, {{1, {0x01002202, 18, 0}}}, 51200.0 / 18},
    {&kOne, {S("outpulse"), 1.0, 3000.0, S("impulse")}, {{1, {0x01032202, 17, 0}}}, 51200.0 / 17},
    {&kOne, {S("outpulse"), 2.0, 7000.0, S("Triangle")}, {{1, {0x02012202, 8, 0}}}, 6400.0},
    // Frequency 0 is the longest period of the shape.
    {&kOne, {S("outpulse"), 2.0, 0.0, S("triangle")}, {{1, {0x02012202, 131072, 0}}}, 0.390625},
    {&kOne, {S("outpulse"), 1.0, 0.5, S("sawtooth")}, {{1, {0x01022202, 65536, 0}}}, 0.78125},
    {&kOne, {S("outpulse"), 1.0, 0.0}, {{1, {0x01002202, 2000000000, 0}}}, 51200 / 2e9},
    {&kTwo, {S("outpulse"), 3.0, 100.0}, {{2, {0x01002202, 512, 0}}}, 100.0},

    // ---- "outburst": on time, off time (2nd output), centre frequency (3rd) ----
    // On and off 0: 512 samples on, the result 2^32 / rate.
    {&kOne,
     {S("outburst"), 1.0, 0.0, 0.0, S("rand"), 1.0},
     {{1, {0x01002304, 512, 0, 1, 0}}},
     4294967296.0 / 51200,
     0.0,
     0.0},
    // Decimation 4 (the largest factor not above 5): rate 12800; filter off: InterpF -4.
    {&kOne,
     {S("outburst"), 1.0, 0.5, 1.0, S("arb"), 5.0, S("cfreq"), 1000.0, S("nofilt"), S("count"),
      3.0},
     {{1, {0x01012305, 6400, 12800, 0xFFFFFFFC, 0x00A00000, 3}}},
     0.5,
     1.0,
     1000.0},
    // A count of 0 repeats for ever (-1); an off time of 0 after an on time is no pause.
    {&kOne,
     {S("outburst"), 1.0, 0.01, 0.0, S("rand"), 2.0, S("filt"), S("count"), 0.0},
     {{1, {0x01002305, 256, 0, 2, 0, 0xFFFFFFFF}}},
     0.01,
     0.0},
    // A chirp of 100 Hz to 10 kHz in 1 s, off time -1 (once): the fine step flag in InterpF.
    {&kOne,
     {S("outburst"), 2.0, 1.0, -1.0, S("chirp"), 10000.0, S("startf"), 100.0},
     {{1, {0x02022304, 51200, 0xFFFFFFFF, 0x80100000, 132875551}}},
     1.0,
     4294967295.0 / 51200,
     0.0},
    // Without a shape the box is told func 8, after the report.
    {&kOne,
     {S("outburst"), 1.0, 1.0, 0.0},
     {{1, {0x01082304, 51200, 0, 1, 0}}},
     1.0,
     0.0,
     0.0,
     "Must specify function type as Rand, Arb, or Chirp\n"},
    {&kTwo,
     {S("outburst"), 4.0, 1.0, 1.0, S("rand"), 10000.0},
     {{2, {0x02002304, 5, 5, 10000, 0}}},
     5 / 5.12,
     5 / 5.12},
    // QB1, decimation 2: the 102.4 kHz clock, and the warning above 40 kHz.
    {&kQB1,
     {S("outburst"), 1.0, 0.001, 0.002, S("rand"), 2.0, S("cfreq"), 45000.0},
     {{3, {0x01002304, 51, 102, 2, 0x0E100000}}},
     51 / 51200.0,
     102 / 51200.0,
     45000.0,
     "Zoom Center Frequency above 40khz may not work at this BW"},
    // 40000 s at 128 kHz: the longest on time a word holds that does not read as -1.
    {&kQB1,
     {S("outburst"), 1.0, 40000.0, -2.0, S("arb"), 1.0},
     {{3, {0x01012304, 0xFFFFFFFE, 0xFFFFFFFF, 1, 0}}},
     4294967294.0 / 128000},

    // ---- "outphase" ----
    {&kOne, {S("outphase"), 1.0, 90.0}, {{1, {0x01002401, 134217728}}}},
    {&kOne, {S("outphase"), 2.0, 359.999999}, {{1, {0x02002401, 536870911}}}},
    {&kTwo, {S("outphase"), 4.0, 12.345}, {{2, {0x02002401, 18410198}}}},

    // ---- "sendarb", "sendint": sample blocks on LUN 3, the result the send status ----
    {.layout = &kOne,
     .cmd = {S("sendarb"), A({0, 16384, -16383, 32767}), 1.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{1, {0x2501, 0x0001, 4, 0, 0, 16384, 0xC001, 0x7FFF}}}},
    // Count 6 and start 2: the samples 2..5 (0-based); page 15.
    {.layout = &kOne,
     .cmd = {S("sendarb"), A({1, 2, 3, 4, 5, 6, 7, 8}), 2.0, 6.0, 2.0, 15.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{1, {0x2501, 0x0F02, 4, 0, 3, 4, 5, 6}}}},
    // -32768 is limited to -32767.
    {.layout = &kOne,
     .cmd = {S("sendarb"), A({-32768, 1}), 1.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{1, {0x2501, 1, 2, 0, 0x8001, 1}}}},
    // An odd count drops the last sample.
    {.layout = &kOne,
     .cmd = {S("sendarb"), A({1, 2, 3, 4, 5, 6, 7}), 2.0},
     .expected = {},
     .result = 1.0,
     .printed = kOdd,
     .blocks = {{1, {0x2501, 2, 6, 0, 1, 2, 3, 4, 5, 6}}}},
    {.layout = &kOne,
     .cmd = {S("sendarb"), A({1, 2, 3, 4, 5, 6, 7}), 2.0, 7.0, 4.0},
     .expected = {},
     .result = 1.0,
     .printed = kOdd,
     .blocks = {{1, {0x2501, 2, 2, 0, 5, 6}}}},
    {.layout = &kOne,
     .cmd = {S("sendint"), A({8192, -8192}), 3.0, 2.0, 0.0, -1.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{1, {0x2601, 3, 2, 0xFFFF, 8192, 0xE000}}}},
    {.layout = &kOne,
     .cmd = {S("sendint"), A({0, 1, 0, -1}), 4.0, 4.0, 0.0, 5000.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{1, {0x2601, 4, 4, 5000, 0, 1, 0, 0xFFFF}}}},
    {.layout = &kTwo,
     .cmd = {S("sendarb"), A({0, 1}), 3.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{2, {0x2501, 1, 2, 0, 0, 1}}}},
    {.layout = &kTwo,
     .cmd = {S("sendint"), A({0, 1}), 6.0},
     .expected = {},
     .result = 1.0,
     .blocks = {{2, {0x2601, 2, 2, 0, 0, 1}}}},

    // ---- "sendcal": tables of channel 1 unless "chan" selects another ----
    {&kOne,
     {S("sendcal"), S("igain"), kOnes10},
     {{1, {0x01004005, 0x6D246D24, 0x6D246D24, 0x6D246D24, 0x6D246D24, 0x6D246D24}}}},
    {&kOne,
     {S("sendcal"), S("chan"), 2.0, S("ioff"), V(10, 1e-3)},
     {{1, {0x02004105, 0xFFFBFFFE, 0xFFEDFFF7, 0xFFB6FFDB, 0xFED7FF6C, 0xFB5EFDAF}}}},
    {&kOne,
     {S("sendcal"), S("chan"), 3.0, S("idac"), V{1.001, 0.999, 0.0001, -0.0001}},
     {{1, {0x03004202, 0xFF9C0064, 0xFFF6000A}}}},
    {&kOne,
     {S("sendcal"), S("chan"), 2.0, S("output"),
      V{1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0001,
        1.0001, 1.0001, 1.0001, 1.0001, 1.0001, 1.0002, 0.0003}},
     {{1,
       {0x02004309, 0x000A000A, 0x000A000A, 0x000A000A, 0x000A000A, 0x000A000A, 0x000A000A,
        0x000A000A, 0x000A000A, 0x001E0014}}}},
    // Save, factory and restore each by its own keyword, in the order given.
    {&kOne,
     {S("sendcal"), S("savei"), S("restorei"), S("factoryo"), S("saveo")},
     {{1, {0x00004400}}, {1, {0x00024400}}, {1, {0x00114400}}, {1, {0x00104400}}}},
    {&kOne, {S("sendcal"), S("restorei")}, {{1, {0x00024400}}}},
    {&kOne, {S("sendcal"), S("factoryi")}, {{1, {0x00014400}}}},
    {&kOne, {S("sendcal"), S("restoreo")}, {{1, {0x00124400}}}},
    // Input 3 is in the first box, output 3 in the second.
    {&kTwo,
     {S("sendcal"), S("chan"), 3.0, S("restorei"), S("restoreo"), S("igain"), kOnes10},
     {{1, {0x00024400}},
      {2, {0x00124400}},
      {1, {0x03004005, 0x6D246D24, 0x6D246D24, 0x6D246D24, 0x6D246D24, 0x6D246D24}}}},
    // QB1 gains: 25500 per unit.
    {&kQB1,
     {S("sendcal"), S("igain"), V(10, 2.0)},
     {{3, {0x01004005, 0xC738C738, 0xC738C738, 0xC738C738, 0xC738C738, 0xC738C738}}}},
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
    EXPECT_EQ(blocks(), g.blocks);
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

// What a refused command leaves as its result: the send status -1 of a sample download, else what
// the caller's result held.
double refusedResult(const Cmd &cmd) {
  const std::string &k = std::get<std::string>(cmd[0]);
  return k == "sendarb" || k == "sendint" ? -1 : -12345;
}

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
      {&kOne, {S("outpulse"), 1.0, 20001.0}, q("outpulse", "3rd argument is out of range\n"), 3},
      {&kOne, {S("outpulse"), 1.0, 100.0, S("sine")}, "Illegal string at 4th argument\n", 1},
      {&kOne,
       {S("outburst"), 1.0, 40001.0, 0.0, S("rand"), 1.0},
       q("outburst", "3rd argument is out of range\n"),
       3},
      {&kOne,
       {S("outburst"), 1.0, 1.0, -3.0, S("rand"), 1.0},
       q("outburst", "4th argument is out of range\n"),
       4},
      {&kOne,
       {S("outburst"), 1.0, 1.0, 0.0, S("rand"), 0.0},
       q("outburst", "6th argument is out of range\n"),
       6},
      {&kOne,
       {S("outburst"), 1.0, 1.0, 0.0, S("chirp"), 20001.0},
       q("outburst", "6th argument is out of range\n"),
       6},
      {&kOne,
       {S("outburst"), 1.0, 1.0, 0.0, S("rand"), 1.0, S("count"), -2.0},
       "Quarlo(outburst,... -2) 8th argument must be between -1 and 99999999\n",
       8},
      {&kOne,
       {S("outburst"), 1.0, 1.0, 0.0, S("rand"), 1.0, S("burst")},
       "Illegal string at 7th argument\n",
       1},
      {&kOne, {S("outphase"), 1.0, 360.0}, q("outphase", "3rd argument is out of range\n"), 3},
      {&kOne, {S("outphase"), 1.0, -1.0}, q("outphase", "3rd argument is out of range\n"), 3},
      // Sample downloads: the channel, then count and start within the data.
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4}), 3.0},
       "Quarlo(sendarb,... 3) 3rd argument must be between 1 and 2\n",
       3},
      {&kOne,
       {S("sendint"), A({1, 2}), 5.0},
       "Quarlo(sendint,... 5) 3rd argument must be between 1 and 4\n",
       3},
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4}), 1.0, 5.0},
       "Quarlo(sendarb,... 5) 4th argument must be between 2 and 4\n",
       4},
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4}), 1.0, 1.0},
       "Quarlo(sendarb,... 1) 4th argument must be between 2 and 4\n",
       4},
      // A start past count - 2 would leave fewer than 2 samples, or a negative count.
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4}), 1.0, 4.0, 3.0},
       "Quarlo(sendarb,... 3) 5th argument must be between 0 and 2\n",
       5},
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4, 5, 6, 7, 8}), 1.0, 2.0, 6.0},
       "Quarlo(sendarb,... 6) 5th argument must be between 0 and 0\n",
       5},
      {&kOne,
       {S("sendarb"), A({1, 2, 3, 4}), 1.0, 4.0, 0.0, 16.0},
       "Quarlo(sendarb,... 16) 6th argument must be between 0 and 15\n",
       6},
      {&kOne,
       {S("sendint"), A({1, 2}), 1.0, 2.0, 0.0, 5001.0},
       "Quarlo(sendint,... 5001) 6th argument must be between -1 and 5000\n",
       6},
      {&kOne,
       {S("sendarb"), A({1, 2}), 1.0, 2.0, 0.0, 0.0, 0.0},
       q("sendarb", "7th argument is out of range\n"),
       7},
      {&kOne,
       {S("sendarb"), V{}, 1.0},
       q("sendarb", "2nd argument must hold at least 2 samples\n"),
       2},
      {&kOne,
       {S("sendint"), V{0.5}, 1.0},
       q("sendint", "2nd argument must hold at least 2 samples\n"),
       2},
      {&kOne, {S("sendarb"), S("ab"), 1.0}, q("sendarb", "Expect vector at 2nd argument\n"), 2},
      {&kOne, {S("sendarb"), A({1, 2})}, q("sendarb", "Too few arguments!\n"), 1},
      // Calibration: vector lengths, channels, and values that fit their 16-bit fields.
      {&kOne, {S("sendcal"), S("igain"), V(9, 1.0)}, "Incorrect calizbration vector length\n", 3},
      // Nothing goes before the keyword that fails.
      {&kOne,
       {S("sendcal"), S("savei"), S("ioff"), V(11, 0.0)},
       "Incorrect calizbration vector length\n",
       4},
      {&kOne, {S("sendcal"), S("idac"), V{1, 1, 0}}, "Incorrect calizbration vector length\n", 3},
      {&kOne, {S("sendcal"), S("output"), kOnes10}, "Incorrect calizbration vector length\n", 3},
      {&kOne,
       {S("sendcal"), S("chan"), 29.0},
       "Quarlo(sendcal,... 29) 3rd argument must be between 1 and 28\n",
       3},
      {&kOne, {S("sendcal"), S("chan"), 5.0, S("igain"), kOnes10}, "invalid input chan for cal", 1},
      {&kOne, {S("sendcal"), S("chan"), 5.0, S("restorei")}, "invalid input chan for cal", 1},
      {&kOne, {S("sendcal"), S("chan"), 3.0, S("saveo")}, "invalid output chan for cal", 1},
      {&kOne,
       {S("sendcal"), S("chan"), 3.0, S("output"), V(18, 1.0)},
       "invalid output chan for cal",
       1},
      {&kTwo,
       {S("sendcal"), S("chan"), 6.0, S("igain"), kOnes10, S("saveo")},
       "invalid output chan for cal",
       1},
      {&kOne,
       {S("sendcal"), S("igain"), V{1, 1, 1, 1, 1, 1, 1, 1, 1, 3}},
       q("sendcal", "3rd argument holds a calibration value that does not fit\n"),
       3},
      {&kOne,
       {S("sendcal"), S("igain"), V{1, 1, 1, 1, 1, 1, 1, 1, NAN, 1}},
       q("sendcal", "3rd argument holds a calibration value that does not fit\n"),
       3},
      {&kOne,
       {S("sendcal"), S("ioff"), V(10, 0.03)},
       q("sendcal", "3rd argument holds a calibration value that does not fit\n"),
       3},
      {&kOne, {S("sendcal"), S("save")}, "Illegal string at 2nd argument\n", 1},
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
    EXPECT_EQ(run.call.run(3), refusedResult(r.cmd));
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

// ---- sample downloads: long vectors, failures, no hardware -------------------------------------

TEST_F(SourceCommands, LongSampleVectors) {
  bringUp(kOne);
  std::vector<int16_t> ramp(40000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i);

  // 32000 samples go in one block; samples 2..32001 of a longer vector too.
  for (const Cmd &cmd :
       {Cmd{S("sendarb"), A(std::vector<int16_t>(ramp.begin(), ramp.begin() + 32000)), 1.0},
        Cmd{S("sendarb"), A(ramp), 1.0, 32002.0, 2.0}}) {
    fresh(kOne);
    const int first = cmd.size() > 3 ? 2 : 0;
    EXPECT_EQ(Runner(cmd).call.run(), 1.0);
    const std::vector<Block> b = blocks();
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].words.size(), 32004u);
    EXPECT_EQ(b[0].words[2], 32000);
    for (size_t i = 0; i < 32000; ++i) ASSERT_EQ(b[0].words[4 + i], uint16_t(first + i)) << i;
  }

  // 32001: refused as too many, nothing sent, the result -1.
  fresh(kOne);
  Runner run({S("sendint"), A(std::vector<int16_t>(ramp.begin(), ramp.begin() + 32001)), 1.0});
  EXPECT_EQ(run.call.run(), -1);
  EXPECT_EQ(test::printed(), "Too many elements to send");
  EXPECT_EQ(blocks(), std::vector<Block>{});
}

// A block the box does not take: the transport's status is the result, and it is reported.
TEST_F(SourceCommands, FailedSampleBlockIsReported) {
  bringUp(kTwo);
  boxsim::active_bus()->add_fault({.target = 2,
                                   .lun = 3,
                                   .times = 0,
                                   .action = boxsim::FaultAction::complete,
                                   .outcome = {.status = 4}});
  Runner run({S("sendarb"), A({1, 2}), 4.0});
  EXPECT_EQ(run.call.run(), 4.0);
  EXPECT_STREQ(g_args.errmsgmem, "SendData failed(sendarb) - Error 4 ( ) target 2\n");
}

// Without hardware the commands are decoded and answer as if sent; packets are only printed
// (debug bit 2), and no sample block goes anywhere.
TEST_F(SourceCommands, NoHardwareSendsNothing) {
  bringUp(kOne);
  quarlo::g_dispatch.m_bNoScsi = true;
  quarlo::g_dispatch.debug = quarlo::kDbgPackets;
  EXPECT_EQ(Runner({S("sendarb"), A({1, 2, 3, 4}), 1.0}).call.run(), 1.0);
  Runner({S("outsine"), 1.0, 1000.0}).call.run();
  EXPECT_EQ(Runner({S("outpulse"), 1.0, 1.0}).call.run(), 1.0);
  EXPECT_EQ(test::printed(),
            "command : 01 00 21 01 : 00 A0 00 00\n"
            "command : 01 00 22 02 : 00 00 C8 00 : 00 00 00 00\n");
  EXPECT_EQ(sent(), std::vector<Sent>{});
  EXPECT_EQ(blocks(), std::vector<Block>{});
}

// The Octave build's samples: scaled, limited to +-32767 before rounding (NaN counts as 0).
TEST(SourceSamples, DoublesBecomeSixteenBitSamples) {
  struct Case {
    double x, scale;
    int32_t sample;
  } const cases[] = {
      {0, 32767, 0},
      {0.5, 32767, 16384},
      {-0.5, 32767, -16383},
      {1, 32767, 32767},
      {-1, 32767, -32767},
      {1.0001, 32767, 32767},
      {-2, 32767, -32767},
      {NAN, 32767, 0},
      {INFINITY, 32767, 32767},
      {-INFINITY, 32767, -32767},
      {1e300, 32767, 32767},
      {-1e300, 32767, -32767},
      {1, 23170 / 2.0, 11585},
      {-1, 23170 / 2.0, -11585},
      {1, 23170 / 1e-10, 32767},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(quarlo::sampleFromDouble(c.x, c.scale), c.sample) << c.x << " x " << c.scale;
  }
}
