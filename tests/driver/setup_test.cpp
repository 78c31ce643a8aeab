// The input, clock, trigger and measurement set-up commands through the dispatcher, against
// simulated boxes: the packets each command leaves in the boxes' packet log (words in send order,
// with their targets) for one box, two boxes, a 2-input with a 4-input box, a QB1 box and the
// independent box; every refused command with its message and badarg, nothing sent and nothing
// kept; the state the acquisition reads; and what the commands ask of the status channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "boxsim/boxsim.h"
#include "capi_call.h"
#include "doyield.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"

namespace {

using quarlo::g_args;
using quarlo::g_inst;
using quarlo::g_setup;

// ---- commands as data ------------------------------------------------------------------------

using Arg = std::variant<std::string, double, std::vector<double>>;
using Cmd = std::vector<Arg>;  // the keyword first

// Builds a test::Call from a command, in order, so the keyword stays first. Strings become string
// arguments, scalars become numbers, and vectors become row arguments.
struct Runner {
  test::Call call;
  explicit Runner(const Cmd &cmd) {
    for (const Arg &a : cmd) {
      if (auto *s = std::get_if<std::string>(&a)) {
        call.str(*s);
      } else if (auto *d = std::get_if<double>(&a)) {
        call.num(*d);
      } else {
        call.row(std::get<std::vector<double>>(a));
      }
    }
  }
};

// Renders a command for the trace messages. Strings are quoted, numbers use %g, and vectors are
// bracketed; each item is followed by a space. For example, {"inpgain", [1 3], 5} gives "'inpgain'
// [1 3 ] 5 ".
std::string show(const Cmd &cmd) {
  std::string text;
  for (const Arg &a : cmd) {
    if (auto *s = std::get_if<std::string>(&a)) {
      text += "'" + *s + "' ";
    } else if (auto *d = std::get_if<double>(&a)) {
      char b[32];
      snprintf(b, sizeof b, "%g ", *d);
      text += b;
    } else {
      text += "[";
      for (double v : std::get<std::vector<double>>(a)) {
        char b[32];
        snprintf(b, sizeof b, "%g ", v);
        text += b;
      }
      text += "] ";
    }
  }
  return text;
}

// ---- groups of boxes -------------------------------------------------------------------------

struct Box {
  // A box by SCSI id, with how many inputs and outputs it adds to the channel map.
  int id, in, out;
};
// A simulated group. The bus text goes into QUARLO_BUS, modeltype becomes g_modeltype, and the
// main boxes are numbered in the order listed.
struct Layout {
  const char *name;
  const char *bus;
  int modeltype;
  std::vector<Box> main;
  std::optional<Box> indy;  // set: the independent box is the addressed group
};

// One box gives inputs 1-4 and outputs 1-2 by useLayout's running counts.
const Layout kOne{"one box", "sim:QA4@1/state=app", 1, {{1, 4, 2}}, {}};
const Layout kTwo{
    "two boxes", "sim:QA4@1/state=app,QA4@2/state=app", 1, {{1, 4, 2}, {2, 4, 2}}, {}};
const Layout kMixed{"2-input and 4-input box",
                    "sim:QA2a@1/state=app,QA4@2/state=app",
                    1,
                    {{1, 2, 2}, {2, 4, 2}},
                    {}};
// Its first box is entered with one input, matching the /in=1 in its bus text, so the second box's
// inputs are 2-5.
const Layout kSingle{"1-input and 4-input box",
                     "sim:QA4@1/state=app/in=1,QA4@2/state=app",
                     1,
                     {{1, 1, 2}, {2, 4, 2}},
                     {}};
// Model type 3, which useLayout also gives a 128 kHz clock and a 50 kHz bandwidth.
const Layout kQB1{"QB1 box", "sim:QB1@3/state=app", 3, {{3, 2, 1}}, {}};
// Three boxes are on the bus. Ids 1 and 2 are the main group, and id 3 becomes the independent box
// at index 2.
const Layout kIndy{"independent box",
                   "sim:QA4@1/state=app,QA4@2/state=app,QA4@3/state=app",
                   1,
                   {{1, 4, 2}, {2, 4, 2}},
                   Box{3, 4, 2}};

// The channel map and group as initialisation leaves them.
void useLayout(const Layout &l) {
  quarlo::InstrumentState &s = g_inst;
  // Starts from a default state, so nothing of the previous layout's map or group survives.
  s = quarlo::InstrumentState{};
  s.nBoxes = int(l.main.size());
  // Records the main group as initialised, with the box count, as initialisation would.
  s.IOinitDone[0] = s.nBoxes;
  for (int b = 0; b < s.nBoxes; ++b) {
    s.ID4box[b] = l.main[b].id;
    // Channel ranges run on from box to box: the base is the count before the box and the max is
    // the count after it. For kMixed, box 0 has inputs 0..2 and box 1 has inputs 2..6, so box 1
    // answers to inputs 3-6.
    s.BaseInChan4box[b] = s.nIn;
    s.BaseOutChan4box[b] = s.nOut;
    s.nIn += l.main[b].in;
    s.nOut += l.main[b].out;
    s.MaxInChan4box[b] = s.nIn;
    s.MaxOutChan4box[b] = s.nOut;
  }
  s.iFirstBox = 0;
  s.iLastBox = s.nBoxes - 1;
  // The independent box takes the index after the main boxes. Its channels restart at 0, and
  // nIn/nOut become its own counts, so channel 1 is its first input. First and last box both point
  // at it, which makes it the addressed group.
  if (l.indy) {
    const int b = s.nBoxes;
    s.IndyBox = b;
    s.IndyState = 2;
    s.IOinitDone[1] = 1;
    s.ID4box[b] = l.indy->id;
    s.BaseInChan4box[b] = s.BaseOutChan4box[b] = 0;
    s.MaxInChan4box[b] = s.nIn = l.indy->in;
    s.MaxOutChan4box[b] = s.nOut = l.indy->out;
    s.iFirstBox = s.iLastBox = b;
  }
  s.g_modeltype = l.modeltype;
  // Channels are 1-based. Each input starts with the scale that the acquisition test later expects
  // to be unchanged on channel 1.
  for (int ch = 1; ch <= s.nIn; ++ch) s.Tscale[ch] = 10.0f / 23170;
  // The model-3 clock and bandwidth are written after the set-up reset, so the reset cannot
  // overwrite them.
  quarlo::setupResetForTests();
  if (l.modeltype == 3) {
    g_setup.gSclockHz = 128000;
    g_setup.g_MBW = 50000;
  }
}

// ---- what reached the boxes ------------------------------------------------------------------

struct Sent {
  // A packet as its target and its little-endian 32-bit words. Equality needs both to match, so
  // comparing vectors also checks the send order.
  int target;
  std::vector<uint32_t> words;
  bool operator==(const Sent &o) const { return target == o.target && words == o.words; }
};

// Lets gtest print a packet in failure messages, as its id and its words in 8-digit hex.
void PrintTo(const Sent &s, std::ostream *os) {
  *os << "id " << s.target << ":";
  for (uint32_t w : s.words) {
    char b[16];
    snprintf(b, sizeof b, " %08X", w);
    *os << b;
  }
}

class SetupCommands : public ::testing::Test {
 protected:
  // Each test starts from a reset driver.
  void SetUp() override { test::resetDriver(); }

  void TearDown() override {
    // Tears down the simulated bus, the transport, the driver and the platform, so the next test
    // has no bus.
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
  }

  // Brings the transport up over the layout's boxes and sets up its group. The bus library finds
  // its bus in QUARLO_BUS when the transport loads it.
  void bringUp(const Layout &l) {
    // The bus and transport are reset before the variable is replaced, so initASPI loads a new bus
    // built from this layout's text rather than reusing the last one.
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    setenv("QUARLO_BUS", l.bus, 1);
    // On failure, the captured messages are shown.
    ASSERT_EQ(quarlo::initASPI(), 1) << test::printed();
    // The ready table is bound before fresh() so that the packet log is emptied after anything the
    // binding may send.
    quarlo::engineUseReadyTable();  // the slots' ready table, as initialisation binds it
    fresh(l);
  }

  // The state of a newly initialised group, with an empty packet log and no messages.
  void fresh(const Layout &l) {
    // The channel map is rebuilt, the argument state (badarg, the last error) is cleared, and
    // messages are routed to the capture buffer. The log is then emptied, so sent() sees only the
    // packets of the commands that follow.
    useLayout(l);
    quarlo::argsResetForTests();
    g_args.Printfar = test::capturePrintf;
    test::printed().clear();
    if (auto bus = boxsim::active_bus()) bus->clear_packet_log();
  }

  // The command packets the boxes took on LUN 0, in order. The status channel's own packets
  // (0x50 to 0x53), which the dispatcher may send before a command, are not the command's.
  static std::vector<Sent> sent() {
    // Without an active bus, there is nothing to report.
    std::vector<Sent> out;
    auto bus = boxsim::active_bus();
    if (!bus) return out;
    // Waits for the bus to go idle, so packets still in flight are logged before they are read.
    bus->wait_idle();
    for (const boxsim::PacketLogEntry &e : bus->packet_log()) {
      // Entries shorter than one word are skipped, which also guarantees byte 1 exists for the
      // check below.
      if (e.lun != 0 || e.bytes.size() < 4) continue;
      if (e.bytes[1] >= 0x50 && e.bytes[1] <= 0x53) continue;
      Sent s{e.target, {}};
      // Only whole 4-byte groups become words; any trailing bytes are dropped.
      for (size_t i = 0; i + 4 <= e.bytes.size(); i += 4)
        s.words.push_back(boxsim::le32(&e.bytes[i]));
      out.push_back(s);
    }
    return out;
  }
};

// ---- golden packet tables --------------------------------------------------------------------

struct Golden {
  // The layout the commands run on; rows of the same layout share one bring-up.
  const Layout *layout;
  std::vector<Cmd> cmds;  // run in order; the outputs are those of the last
  std::vector<Sent> expected;
  // Checked to 1e-9 only when set. This is the first output of the last command.
  std::optional<double> result = {};
  // The second output of the last command, checked only when set.
  std::optional<double> out2 = {};
  // The exact captured message text; empty means the commands print nothing.
  std::string printed = "";
};

using V = std::vector<double>;
using S = std::string;

// Words by the layouts of the box command packets; targets are SCSI ids.
const Golden kGolden[] = {
    // ---- one box (QA4 at id 1: inputs 1-4) ----
    // 5 V with an offset on a DC-coupled input: the offset word goes too.
    {&kOne,
     {{S("inpgain"), V{1, 3}, 5.0, S("offset"), 0.1}},
     {{1, {0x21011001, 100000}}, {1, {0x21031001, 100000}}},
     5.0},
    {&kOne, {{S("inpgain"), V{2}, 5.1, S("ac"), S("auto")}}, {{1, {0x70021000}}}, 10.0},
    {&kOne, {{S("inpgain"), V{4}, 1e-5, S("cal"), 11.0}}, {{1, {0x2B041000}}}, 10.0 / 512},
    {&kOne,
     {{S("inpset"), V{1, 2, 4}, 1024.0, S("bw"), 5000.0}},
     {{1, {0x2C021102, 1024, 0}}},
     4.0,
     0.0},
    {&kOne,
     {{S("inpset"), V{1}, 2048.0, S("dfac"), 15.0, S("cfreq"), 1234.5, S("overlap"), 50.0}},
     {{1, {0x05031102, 2048, 0x00C5428F}}},
     10.0,
     1234.4999313354492},
    // A clock keeps its code in later set-ups that do not name one.
    {&kOne,
     {{S("inpset"), V{1}, 100.0, S("sclock"), 44100.0, S("nofilt"), S("extclk")},
      {S("inpset"), V{3}, 100.0, S("srate"), 4.0}},
     {{1, {0x04D01102, 100, 0}}, {1, {0x104C1102, 100, 0}}},
     10000.0},
    {&kOne,
     {{S("trigger"), V{1}, S("every"), S("sourcei"), 3.0, S("level"), 50.0, S("delay"), 100.0}},
     {{1, {0x0C491201, 0x09000064}}},
     6 * 8.83883476},
    {&kOne,
     {{S("trigger"), V{1}, S("first"), S("manarm"), S("sourceext"), S("delay"), -7.0, S("hihys")}},
     {{1, {0x01711201, 0x06000007}}},
     0.0},
    {&kOne, {{S("compute"), V{1, 2}, V{3}, V{1}}}, {{1, {0x3002, 3, 0x00000103}}}, 0.0},
    {&kOne, {{S("compute")}}, {{1, {0x3001, 0}}}, 0.0},
    {&kOne,
     {{S("process"), S("exp"), 10.0, S("window"), V{0, 1}}},
     {{1, {0x40033102, 10, 0x02020201}}}},
    {&kOne,
     {{S("process"), V{1, 2}, S("timeavg"), S("ovldrej"), S("zeropad"), S("linesall"),
       S("trigreject"), S("lines78%"), S("window"), V{17}}},
     {{1, {0x97803102, 1, 18}}}},
    {&kOne, {{S("event"), V{1}, S("trigarm")}}, {{1, {0x00053200}}}},
    {&kOne, {{S("event"), V{1}, S("acqstop")}}, {{1, {0x000B3200}}}},
    {&kOne,
     {{S("setwindow"), 17.0, V{0.5, 0.25, 1}}},
     {{1, {0x110B0403, 0x3F000000, 0x3E800000, 0x3F800000}}}},
    {&kOne,
     {{S("setkernel"), 2.0, V{4}}},
     {{1, {0x04100401, 2}}},
     {},
     {},
     "SetKernel i = 1\n/t/t k = 4\n"},
    {&kOne,
     {{S("setkernel"), 300.0, V{1, -2.5}}},
     {{1, {0x00100403, 300, 0x3F800000, 0xC0200000}}},
     {},
     {},
     "SetKernel i = 2\n"},
    {&kOne, {{S("settones"), 5.0, V{100}}}, {{1, {0x05110401, 0x42C80000}}}},
    {&kOne, {{S("rpmreq"), 2.0, 1.0, 60.0, S("status")}}, {{1, {0x12013501, 0x42700000}}}},
    {&kOne,
     {{S("rpmreq"), 7.0, 28.0, 1.0, S("update"), S("ondemand")}},
     {{1, {0x271C3501, 0x3F800000}}}},
    {&kOne, {{S("rpmreq"), S("update")}}, {{1, {0x00230400}}}},
    {&kOne, {{S("rpmreq"), S("get")}}, {}, -1.0},
    // The capture's chunk is the record size of the input set-up in force.
    {&kOne,
     {{S("inpset"), V{2}, 512.0}, {S("capture"), V{2}, 100.0, S("function"), 2.0, S("isthruput")}},
     {{1, {0x08001102, 512, 0}}, {1, {0x01223302, 100, 512}}}},
    {&kOne, {{S("capture"), V{1, 3}, -1.0}}, {{1, {0x00053302, 0xFFFFFFFF, 0}}}},
    {&kOne, {{S("playback"), S("getmem"), 1000.0, double(0x10006)}}, {{1, {0x16043401, 1000}}}},
    {&kOne, {{S("playback"), S("position"), -5.0}}, {{1, {0x000C3401, 0xFFFFFFFB}}}},
    {&kOne, {{S("playback"), S("stepmode"), 1.0, 2.0}}, {{1, {0x00063401, 0}}}},
    {&kOne, {{S("rawcommand"), 0.0, double(0x1000)}}, {{1, {0x00001000}}}},
    {&kOne,
     {{S("rawcommand"), double(0x1001), 9.0, 10.0}},
     {{1, {0x00001001, 9}}}},  // a word past the packet's length is not sent
    {&kOne, {{S("rawcommand"), double(0x300)}}, {{1, {0x00000300}}}},

    // ---- two boxes (QA4 at ids 1 and 2: inputs 1-4 and 5-8, outputs 1-2 and 3-4) ----
    {&kTwo, {{S("inpgain"), V{2, 6}, 1.0}}, {{1, {0x23021000}}, {2, {0x23021000}}}, 1.25},
    {&kTwo,
     {{S("inpset"), V{2, 5, 7}, 4096.0}},
     {{2, {0x14001102, 4096, 0}}, {1, {0x08001102, 4096, 0}}},
     1.0,
     0.0},
    {&kTwo,
     {{S("inpset"), V{1}, 1024.0}},
     {{2, {0x04001102, 1024, 0}}, {1, {0x04001102, 1024, 0}}}},
    {&kTwo,
     {{S("trigger"), V{1}, S("every"), S("sourcei"), 6.0}},
     {{2, {0x00461201, 0x08000000}}, {1, {0x00701201, 0x08000000}}},
     0.0},
    {&kTwo, {{S("trigger"), V{1}}}, {{2, {0x08721201, 0}}, {1, {0x08401201, 0}}}},
    {&kTwo,
     {{S("trigger"), V{1}, S("first"), S("sourceo"), 3.0, S("negslope"), S("unfilt"), S("level"),
       -20.0}},
     {{2, {0x04121201, 0x04000000}}, {1, {0x04301201, 0x04000000}}},
     -2 * 8.83883476},
    {&kTwo,
     {{S("compute"), V{1, 5}, V{6, 2}, V{5, 1}}},
     {{2, {0x3002, 0x11, 0x01020506}}, {1, {0x3002, 0x11, 0x01020506}}},
     0.0},
    {&kTwo,
     {{S("process"), S("window"), V{2, 3, 4}, S("peak"), 5.0, S("dblhit")}},
     {{1, {0xE0023102, 5, 0x05050403}}, {2, {0xE0023102, 5, 0x05050505}}}},
    {&kTwo, {{S("process"), S("add"), 8.0}}, {{2, {0x40003102, 8, 1}}, {1, {0x40003102, 8, 1}}}},
    {&kTwo, {{S("event"), V{}, S("avgstart")}}, {{2, {0x00003200}}, {1, {0x00003200}}}},
    {&kTwo,
     {{S("setwindow"), 5.0, V{1, 2, 3}}},
     {{2, {0x050B0403, 0x3F800000, 0x40000000, 0x40400000}},
      {1, {0x050B0403, 0x3F800000, 0x40000000, 0x40400000}}},
     {},
     {},
     "Warning: Modifying standard FFT window\n"},
    {&kTwo,
     {{S("settones"), 8.0, V{1, 2}}},
     {{2, {0x08110402, 0x3F800000, 0x40000000}}, {1, {0x08110402, 0x3F800000, 0x40000000}}}},
    {&kTwo, {{S("rpmreq"), S("update")}}, {{1, {0x00230400}}}},
    {&kTwo, {{S("capture"), V{2}, 100.0}}, {{1, {0x00023302, 100, 0}}, {2, {0x00013302, 100, 0}}}},
    {&kTwo, {{S("playback"), S("getsize")}}, {{1, {0x000A3401, 0}}, {2, {0x000A3401, 0}}}},
    {&kTwo, {{S("playback"), 1.0, S("getmem"), 0.0, double(0xF0)}}, {{2, {0x0F043401, 0}}}},
    {&kTwo, {{S("rawcommand"), 1.0, double(0x1000)}}, {{2, {0x00001000}}}},
    {&kTwo, {{S("rawcommand"), 8.0, double(0x5900)}}, {{2, {0x00005900}}, {1, {0x00005900}}}},

    // ---- a 2-input box (QA2a at id 1: inputs 1-2) and a 4-input box (id 2: inputs 3-6) ----
    {&kMixed,
     {{S("inpset"), V{2, 3, 6}, 256.0, S("srate"), 10000.0}},
     {{2, {0x24021102, 256, 0}}, {1, {0x08021102, 256, 0}}},
     4.0},
    // Channels in any order are each sent to the box that has them.
    {&kMixed,
     {{S("inpgain"), V{3, 1}, 0.5, S("singleend"), S("bias")}},
     {{2, {0x94011000}}, {1, {0x94011000}}},
     0.625},
    {&kMixed,
     {{S("trigger"), V{1}, S("every"), S("sourcei"), 3.0}},
     {{2, {0x00421201, 0x08000000}}, {1, {0x00701201, 0x08000000}}}},
    {&kMixed,
     {{S("trigger"), V{1}, S("every"), S("sourceo"), 2.0}},
     {{2, {0x00721201, 0x08000000}}, {1, {0x00541201, 0x08000000}}}},
    {&kMixed,
     {{S("process"), S("window"), V{1, 7}}},
     {{1, {0x80003102, 1, 0x0802}}, {2, {0x80003102, 1, 0x08080808}}}},
    {&kMixed,
     {{S("compute"), V{2, 3}, V{6}, V{1}}},
     {{2, {0x3002, 6, 0x0106}}, {1, {0x3002, 6, 0x0106}}}},
    {&kMixed,
     {{S("capture"), V{1, 4, 5}, 7.0, S("function"), 1.0}},
     {{1, {0x00113302, 7, 0}}, {2, {0x00163302, 7, 0}}}},
    {&kMixed,
     {{S("playback"), S("getmem"), 5.0, double(0x3C)}},
     {{1, {0x0C043401, 5}}, {2, {0x0F043401, 5}}}},

    // ---- a 1-input box (id 1: input 1) and a 4-input box (id 2: inputs 2-5) ----
    // Per-channel windows reach a box with a single input too.
    {&kSingle,
     {{S("process"), S("window"), V{2, 3}}},
     {{1, {0xC0003102, 1, 0x03}}, {2, {0xC0003102, 1, 0x04040404}}}},
    {&kSingle,
     {{S("inpset"), V{2, 5}, 128.0}},
     {{2, {0x24001102, 128, 0}}, {1, {0x04001102, 128, 0}}}},

    // ---- a QB1 box (id 3: inputs 1-2; 128 kHz clock, 50 kHz bandwidth, zDfac50) ----
    {&kQB1, {{S("inpset"), V{1, 2}, 1024.0, S("bw"), 5000.0}}, {{3, {0x0C031102, 1024, 0}}}, 10.0},
    // Decimation 5 on a 50 kHz box runs at 102.4 kHz; above 40 kHz zoom is only warned about.
    {&kQB1,
     {{S("inpset"), V{1}, 1024.0, S("dfac"), 5.0, S("cfreq"), 41000.0}},
     {{3, {0x04021102, 1024, 0x0CD00000}}},
     5.0,
     41000.0,
     "Zoom Center Frequency above 40khz may not work at this BW"},
    {&kQB1,
     {{S("inpset"), V{2}, 64.0, S("sclock"), 1.0, S("srate"), 100.0}},
     {{3, {0x08091102, 64, 0}}},
     1000.0},
    {&kQB1,
     {{S("trigger"), V{1}, S("every"), S("sourcei"), 2.0, S("hihys")}},
     {{3, {0x01451201, 0x08000000}}}},
    {&kQB1, {{S("compute"), V{2}}}, {{3, {0x3001, 2}}}, 0.0},
    {&kQB1, {{S("rpmreq"), S("update")}}, {{3, {0x00230400}}}},

    // ---- the independent box (box index 2, id 3) while boxes 0 and 1 form the main group ----
    {&kIndy, {{S("inpset"), V{1, 3}, 100.0}}, {{3, {0x14001102, 100, 0}}}},
    {&kIndy, {{S("trigger"), V{1}}}, {{3, {0x08411201, 0}}}},
    {&kIndy, {{S("rpmreq"), S("update")}}, {{3, {0x00230400}}}},
    {&kIndy, {{S("playback"), S("getstat")}}, {{3, {0x000B3401, 0}}}},
    {&kIndy, {{S("playback"), 2.0, S("analog")}}, {{3, {0x00003401, 0}}}},
    {&kIndy, {{S("rawcommand"), 2.0, double(0x1000)}}, {{3, {0x00001000}}}},
    {&kIndy, {{S("event"), V{1}, S("avgstart")}}, {{3, {0x00003200}}}},
    {&kIndy, {{S("capture"), V{4}, 10.0}}, {{3, {0x00083302, 10, 0}}}},
    {&kIndy, {{S("process"), S("window"), V{3, 4}}}, {{3, {0x00003102, 1, 0x05050504}}}},
    {&kIndy, {{S("compute"), V{1}, V{2}, V{4}}}, {{3, {0x3002, 1, 0x0402}}}, 0.0},
};

// Consecutive rows with the same layout reuse the running bus and only get a fresh state. A change
// of layout brings the transport up again, which is why kGolden is grouped by layout.
TEST_F(SetupCommands, GoldenPackets) {
  const Layout *up = nullptr;
  for (const Golden &g : kGolden) {
    std::string what = std::string(g.layout->name) + ": ";
    for (const Cmd &c : g.cmds) what += "quarlo(" + show(c) + ") ";
    SCOPED_TRACE(what);
    // Layouts are compared by address, so each must be one of the named constants.
    if (g.layout != up) {
      bringUp(*g.layout);
      up = g.layout;
    } else {
      fresh(*g.layout);
    }
    // Only the last command's outputs are kept. run(2) asks for two outputs, so out(1) is the
    // second.
    double result = 0, out2 = 0;
    for (const Cmd &c : g.cmds) {
      Runner r(c);
      result = r.call.run(2);
      out2 = r.call.out(1);
    }
    EXPECT_EQ(sent(), g.expected);
    if (g.result) {
      EXPECT_NEAR(result, *g.result, 1e-9);
    }
    if (g.out2) {
      EXPECT_NEAR(out2, *g.out2, 1e-9);
    }
    EXPECT_EQ(test::printed(), g.printed);
    // A zero badarg means no argument of any command was refused.
    EXPECT_EQ(g_args.badarg, 0);
  }
}

// ---- refused commands ------------------------------------------------------------------------

struct Refused {
  const Layout *layout;
  Cmd cmd;
  // Compared with errmsgmem exactly.
  std::string error;  // the last error, exactly
  // The argument number the command reports as bad.
  int badarg;
  std::string printed = "";  // when more than the last error is printed
};

// Ends in two newlines, unlike the other messages.
const std::string kBadChan = "Invalid channel number\n\n";

std::vector<Refused> refusedCases() {
  // Prefixes a message as the refused command reports it, for example "Quarlo(inpgain,...) Invalid
  // channel number\n\n".
  auto q = [](const char *cmd, const std::string &text) {
    return std::string("Quarlo(") + cmd + ",...) " + text;
  };
  // 65 response and reference pairs, which "compute" must refuse as too many.
  std::vector<double> many(65, 2), ones(65, 1);
  return {
      {&kOne, {S("inpgain"), V{1, 5}, 1.0}, q("inpgain", kBadChan), 1},
      {&kOne, {S("inpgain"), V{NAN}, 1.0}, q("inpgain", kBadChan), 1},
      {&kOne, {S("inpgain"), V{1}, 200.0}, q("inpgain", "3rd argument is out of range\n"), 3},
      {&kOne,
       {S("inpgain"), V{1}, 1.0, S("offset"), 11.0},
       q("inpgain", "5th argument is out of range\n"),
       5},
      {&kOne,
       {S("inpgain"), V{1}, 1.0, S("cal"), 9.0},
       "Quarlo(inpgain,... 9) 5th argument must be between 10 and 12\n",
       5},
      {&kOne, {S("inpgain"), V{1}, 1.0, S("dx")}, "Illegal string at 4th argument\n", 1},
      {&kOne, {S("inpset"), V{}, 100.0}, "No channels specified\n", 2},
      {&kOne, {S("inpset"), V{3, 2}, 100.0}, q("inpset", kBadChan), 1},
      {&kOne, {S("inpset"), V{1, 5}, 100.0}, q("inpset", kBadChan), 1},
      {&kOne,
       {S("inpset"), V{1}, 9000.0},
       "Quarlo(inpset,... 9000) 3rd argument must be between 1 and 8192\n",
       3},
      {&kOne,
       {S("inpset"), V{1}, 100.0, S("sclock"), 48000.0},
       "Invalid sample clock frequency",
       5},
      // A clock set before a bad argument is not kept.
      {&kOne,
       {S("inpset"), V{1}, 100.0, S("sclock"), 44100.0, S("dfac"), 0.0},
       q("inpset", "7th argument is out of range\n"),
       7},
      {&kOne, {S("inpset"), V{1}, 100.0, S("overlap"), 25.0}, "Overlap must be 0, 50, or 100\n", 5},
      {&kOne,
       {S("inpset"), V{1}, 100.0, S("icdelay"), V{1, 2, 3}},
       "InterChan Delay not supported yet\n",
       5,
       "InterChanDly must be 2x1 vector\nInterChan Delay not supported yet\n"},
      {&kOne,
       {S("inpset"), V{1}, 8192.0, S("cfreq"), 1000.0, S("dfac"), 4.0},
       "Maximum Zoom Record Size is 4096",
       1},
      {&kOne,
       {S("inpset"), V{1}, 1024.0, S("cfreq"), 1000.0, S("dfac"), 1.0},
       "Zoom is not possible on the highest two bandwidths\n",
       1},
      {&kOne,
       {S("inpset"), V{1}, 100.0, S("cfreq"), 30000.0},
       q("inpset", "5th argument is out of range\n"),
       5},
      {&kOne, {S("trigger"), V{1}, S("every")}, "Must specify trigger source\n", 1},
      {&kOne,
       {S("trigger"), V{1}, S("sourcei"), 5.0},
       "Quarlo(trigger,... 5) 4th argument must be between 1 and 4\n",
       4},
      {&kOne,
       {S("trigger"), V{1}, S("level"), 102.0},
       q("trigger", "4th argument is out of range\n"),
       4},
      {&kOne,
       {S("compute"), V{1}, V{2, 3}, V{1}},
       "Response & Ref vectors are not the same length\n",
       1},
      {&kOne, {S("compute"), V{2, 1}}, q("compute", kBadChan), 1},
      {&kOne, {S("compute"), V{1}, V{2}, V{2}}, "Resp =Ref Chan\n", 1},
      {&kOne, {S("compute"), V{1}, V{2}, V{9}}, q("compute", kBadChan), 1},
      {&kOne, {S("compute"), V{}, many, ones}, "Too many Cross functions requested\n", 1},
      {&kOne, {S("compute"), V{1}, V{2}}, q("compute", "Too few arguments!\n"), 1},
      {&kOne, {S("process"), S("window"), V{20}}, q("process", "Invalid window number\n"), 1},
      {&kOne, {S("process"), S("window"), V{1, NAN}}, q("process", "Invalid window number\n"), 1},
      {&kOne, {S("process"), S("window"), V{}}, q("process", "Invalid window number\n"), 1},
      {&kOne,
       {S("process"), S("exp"), 0.0},
       "Quarlo(process,... 0) 3rd argument must be between 1 and 2000000000\n",
       3},
      {&kOne, {S("process"), S("bogus")}, "Illegal string at 2nd argument\n", 1},
      {&kOne, {S("event"), V{1}, S("nosuch")}, "Illegal string at 3rd argument\n", 1},
      {&kOne, {S("event"), V{1}}, q("event", "Too few arguments!\n"), 1},
      {&kOne, {S("setwindow"), 17.0, V{1, 2, 3, 4, 5, 6}}, "Coefficient vector too long", 3},
      {&kOne,
       {S("setwindow"), 20.0, V{1}},
       "Quarlo(setwindow,... 20) 2nd argument must be between 0 and 19\n",
       2},
      {&kOne, {S("setwindow"), 18.0, V{NAN}}, q("setwindow", "Invalid window coefficient\n"), 1},
      {&kOne, {S("setwindow"), 18.0, V{1e39}}, q("setwindow", "Invalid window coefficient\n"), 1},
      {&kOne, {S("setkernel"), 2.0, std::vector<double>(101, 1)}, "Invalid kernel length", 3},
      {&kOne, {S("setkernel"), 2.0, V{}}, "Invalid kernel length", 3},
      {&kOne,
       {S("setkernel"), 20001.0, V{1}},
       "Quarlo(setkernel,... 20001) 2nd argument must be between 0 and 20000\n",
       2},
      {&kOne, {S("setkernel"), 2.0, V{NAN}}, q("setkernel", "Invalid kernel value\n"), 3},
      {&kOne, {S("setkernel"), 2.0, V{256}}, q("setkernel", "Invalid kernel value\n"), 3},
      {&kOne, {S("setkernel"), 2.0, V{1, INFINITY}}, q("setkernel", "Invalid kernel value\n"), 1},
      {&kOne, {S("settones"), 1.0, std::vector<double>(17, 1)}, "Invalid number of tones", 3},
      {&kOne, {S("settones"), 1.0, V{}}, "Invalid number of tones", 3},
      {&kOne,
       {S("settones"), 29.0, V{100}},
       "Quarlo(settones,... 29) 2nd argument must be between 1 and 28\n",
       2},
      {&kOne, {S("settones"), 1.0, V{NAN}}, q("settones", "Invalid tone frequency\n"), 1},
      {&kOne,
       {S("rpmreq"), 8.0, 1.0, 60.0},
       "Quarlo(rpmreq,... 8) 2nd argument must be between 0 and 7\n",
       2},
      {&kOne, {S("rpmreq"), 1.0, 1.0, NAN}, q("rpmreq", "4th argument is out of range\n"), 4},
      {&kOne, {S("rpmreq"), 1.0, 1.0, 60.0, S("bogus")}, "Illegal string at 5th argument\n", 1},
      {&kOne, {S("rpmreq"), S("bogus")}, "Illegal string at 2nd argument\n", 1},
      {&kOne, {S("capture"), V{}, 10.0}, "No channels requested\n", 2},
      {&kOne, {S("capture"), V{1, 5}, 10.0}, q("capture", kBadChan), 1},
      {&kOne,
       {S("capture"), V{1}, 70000.0},
       "Quarlo(capture,... 70000) 3rd argument must be between -1 and 65535\n",
       3},
      {&kOne,
       {S("capture"), V{1}, 10.0, S("function"), 4.0},
       "Quarlo(capture,... 4) 5th argument must be between 0 and 3\n",
       5},
      {&kOne, {S("playback"), S("nosuch")}, "Illegal string at 2nd argument\n", 1},
      {&kOne,
       {S("playback"), S("position"), 4e7},
       "Quarlo(playback,... 40000000) 3rd argument must be between -65535 and 36000000\n",
       3},
      {&kOne,
       {S("playback"), S("getmem"), 0.0, 200000.0},
       "Quarlo(playback,... 200000) 4th argument must be between 0 and 131071\n",
       4},
      {&kOne,
       {S("playback"), 1.0, S("analog")},
       "Quarlo(playback,... 1) 2nd argument must be between 0 and 0\n",
       2},
      {&kOne,
       {S("rawcommand"), double(0x1004), 1.0},
       q("rawcommand", "Packet header claims 5 words, 2 given\n"),
       1},
      {&kOne, {S("rawcommand"), 3.0, double(0x1000)}, q("rawcommand", "No box with index 3\n"), 2},
      {&kOne, {S("rawcommand"), 7.0, double(0x1000)}, q("rawcommand", "No box with index 7\n"), 2},
      {&kOne,
       {S("rawcommand"), double(0x100A), 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0},
       q("rawcommand", "At most 10 words\n"),
       1},
      {&kOne, {S("rawcommand"), 0.0}, q("rawcommand", "Too few arguments!\n"), 1},
      {&kOne, {S("rawcommand"), S("x")}, q("rawcommand", "Expect number at 2nd argument\n"), 2},
      {&kOne,
       {S("delayms"), 0.0},
       "Quarlo(delayms,... 0) 2nd argument must be between 1 and 1000000\n",
       2},
      // Nothing reaches a box before the channel that fails, whichever box has it.
      {&kTwo, {S("capture"), V{5, 2}, 10.0}, q("capture", kBadChan), 1},
      {&kTwo, {S("inpgain"), V{5, 9}, 1.0}, q("inpgain", kBadChan), 1},
      {&kTwo, {S("compute"), V{1, 5}, V{9}, V{1}}, q("compute", kBadChan), 1},
      {&kMixed,
       {S("trigger"), V{1}, S("sourceo"), 5.0},
       "Quarlo(trigger,... 5) 4th argument must be between 1 and 4\n",
       4},
      // The independent box is the group: box indices of the main group are not in it.
      {&kIndy, {S("rawcommand"), 0.0, double(0x1000)}, q("rawcommand", "No box with index 0\n"), 2},
      {&kIndy,
       {S("playback"), 0.0, S("analog")},
       "Quarlo(playback,... 0) 2nd argument must be between 2 and 2\n",
       2},
      {&kIndy, {S("inpset"), V{5}, 100.0}, q("inpset", kBadChan), 1},
  };
}

// What a refused command must leave as it was.
struct Kept {
  // The values a refused command could disturb: clock, bandwidth, channel mask, spectra, first
  // channel pair, pair count, record size and two input scales. The defaulted == compares them
  // all.
  double clock, mbw;
  uint32_t mask, aspecs;
  uint16_t pair;
  int pairs;
  uint32_t recsize;
  float tscale1, tscale4;
  bool operator==(const Kept &) const = default;
};

// Takes a snapshot of those values from the global set-up and instrument state.
Kept kept() {
  return {g_setup.gSclockHz,
          g_setup.g_MBW,
          g_setup.lEnableChannelMask,
          g_setup.Compute.Aspecs,
          g_setup.Compute.sRespRef[0],
          g_setup.Compute.npairs,
          g_setup.InpSet.RecSize,
          g_inst.Tscale[1],
          g_inst.Tscale[4]};
}

// Each case runs on a fresh group, with a set-up in force, and must leave the exact error, the bad
// argument number, no packets and the unchanged set-up.
TEST_F(SetupCommands, RefusedCommandsSendAndKeepNothing) {
  const Layout *up = nullptr;
  for (const Refused &r : refusedCases()) {
    SCOPED_TRACE(std::string(r.layout->name) + ": quarlo(" + show(r.cmd) + ")");
    if (r.layout != up) {
      bringUp(*r.layout);
      up = r.layout;
    } else {
      fresh(*r.layout);
    }
    // A set-up in force that a refused command must not touch.
    g_setup.lEnableChannelMask = 0x5;
    // Non-default values, so any write by the command shows up as a difference.
    g_setup.Compute.Aspecs = 0x9;
    g_setup.Compute.sRespRef[0] = 0x0201;
    g_setup.Compute.npairs = 1;
    g_setup.InpSet.RecSize = 77;
    g_inst.Tscale[1] = g_inst.Tscale[4] = 0.25f;
    // The snapshot is taken only after the values are planted.
    const Kept before = kept();

    Runner run(r.cmd);
    run.call.run(2);
    EXPECT_STREQ(g_args.errmsgmem, r.error.c_str());
    EXPECT_EQ(g_args.badarg, r.badarg);
    // The captured text is the error alone, unless the case lists everything it prints.
    EXPECT_EQ(test::printed(), r.printed.empty() ? r.error : r.printed);
    // Nothing is sent, even when the failing channel belongs to a later box than ones already
    // checked.
    EXPECT_EQ(sent(), std::vector<Sent>{});
    EXPECT_TRUE(kept() == before);
  }
}

// Before initialisation, "rawcommand" (which needs none) has no box to send to.
TEST_F(SetupCommands, RawCommandBeforeInitialisationSendsNothing) {
  bringUp(kOne);
  // The transport stays up but the instrument state is emptied, so no box is known.
  g_inst = quarlo::InstrumentState{};
  Runner run({S("rawcommand"), 0.0, double(0x1000)});
  run.call.run();
  EXPECT_STREQ(g_args.errmsgmem, "Quarlo(rawcommand,...) No box to send to\n");
  EXPECT_EQ(sent(), std::vector<Sent>{});
}

// ---- state the acquisition reads -------------------------------------------------------------

TEST_F(SetupCommands, AcceptedCommandsKeepWhatTheAcquisitionReads) {
  bringUp(kTwo);
  // Gain 1.0 on channels 2 and 6, one in each box, gives each the scale matching the 1.25 that the
  // golden row answers. Channel 1 keeps its starting scale.
  Runner({S("inpgain"), V{2, 6}, 1.0}).call.run();
  EXPECT_FLOAT_EQ(g_inst.Tscale[2], float(1.25 / 23170));
  EXPECT_FLOAT_EQ(g_inst.Tscale[6], float(1.25 / 23170));
  EXPECT_FLOAT_EQ(g_inst.Tscale[1], 10.0f / 23170);
  EXPECT_EQ(g_setup.InpGain.vrange, 3);

  // Channel n sets bit n-1 of the mask, so channels 2, 5 and 7 give 0x52.
  Runner({S("inpset"), V{2, 5, 7}, 2048.0, S("sclock"), 50000.0, S("dfac"), 4.0}).call.run();
  EXPECT_EQ(g_setup.lEnableChannelMask, 0x52u);
  EXPECT_EQ(g_setup.gSclockHz, 50000);
  // 50000 * 0.390625 = 19531.25.
  EXPECT_EQ(g_setup.g_MBW, 50000 * 0.390625);
  EXPECT_EQ(g_setup.InpSet.RecSize, 2048u);
  EXPECT_EQ(g_setup.InpSet.DecCode, 2);
  EXPECT_EQ(g_setup.InpSet.Sclock, 1);

  // Spectra are kept as channel bits: channels 1 and 8 give 0x81. The first pair packs its two
  // channel numbers, one per byte, into 0x0102.
  Runner({S("compute"), V{1, 8}, V{2}, V{1}}).call.run();
  EXPECT_EQ(g_setup.Compute.Aspecs, 0x81u);
  EXPECT_EQ(g_setup.Compute.npairs, 1);
  EXPECT_EQ(g_setup.Compute.sRespRef[0], 0x0102);

  // Each group keeps its own spectra and enabled channels while the other is addressed.
  quarlo::saveGroupSetup(0);
  // Group 1 was never set up, so loading it shows zeros. Reloading group 0 must bring back what
  // was saved.
  quarlo::loadGroupSetup(1);
  EXPECT_EQ(g_setup.Compute.Aspecs, 0u);
  EXPECT_EQ(g_setup.lEnableChannelMask, 0u);
  quarlo::loadGroupSetup(0);
  EXPECT_EQ(g_setup.Compute.Aspecs, 0x81u);
  EXPECT_EQ(g_setup.lEnableChannelMask, 0x52u);
}

// "compute" answers 0 only when every box took the spectra.
TEST_F(SetupCommands, ComputeAnswersMinusOneWhenABoxMissedIt) {
  bringUp(kTwo);
  // Box 2 completes the spectra packet with status 4 instead of taking it. Only box 1's packet
  // reaches the log.
  boxsim::active_bus()->add_fault({.target = 2,
                                   .lun = 0,
                                   .code = 0x30,
                                   .times = 0,
                                   .action = boxsim::FaultAction::complete,
                                   .outcome = {.status = 4}});
  Runner run({S("compute"), V{1}});
  // The command answers -1, and the error names the failing target and status.
  EXPECT_EQ(run.call.run(), -1);
  EXPECT_STREQ(g_args.errmsgmem, "SendIcmd failed(compute) - Error 4 ( ) target 2\n");
  EXPECT_EQ(sent(), (std::vector<Sent>{{1, {0x3001, 1}}}));
}

// ---- what the commands ask of the status channel ---------------------------------------------

struct Recorder {
  // Link calls in order, each tagged with the packet-log size when it came, showing whether it
  // came before or after a command's packets.
  std::vector<std::string> calls;
  // The speed the next takeNewSpeed returns; -1 means none.
  double speed = -1;
  static Recorder &of(void *ctx) { return *static_cast<Recorder *>(ctx); }
  // The call, with how many packets the boxes had taken when it came.
  static std::string at(const char *what) {
    return std::string(what) + "@" + std::to_string(logSize());
  }
  // Counts every logged packet, status-channel ones included, after the bus goes idle.
  static size_t logSize() {
    auto bus = boxsim::active_bus();
    if (!bus) return 0;
    bus->wait_idle();
    return bus->packet_log().size();
  }
};

quarlo::SetupLinks recordingLinks(Recorder *r) {
  quarlo::SetupLinks l;
  l.ctx = r;
  // Hands over the stored speed and clears it, so a second read gets -1.
  l.takeNewSpeed = [](void *ctx) {
    double s = Recorder::of(ctx).speed;
    Recorder::of(ctx).speed = -1;  // read once
    return s;
  };
  l.clearCaptureDone = [](void *ctx) { Recorder::of(ctx).calls.push_back(Recorder::at("done")); };
  // Records which box index a capture request reached.
  l.captureRequestSent = [](void *ctx, int box) {
    Recorder::of(ctx).calls.push_back(Recorder::at(("pending" + std::to_string(box)).c_str()));
  };
  l.inputSetupStale = [](void *ctx) { Recorder::of(ctx).calls.push_back(Recorder::at("stale")); };
  l.stopAllStatus = [](void *ctx) { Recorder::of(ctx).calls.push_back(Recorder::at("stop")); };
  l.abortAllData = [](void *ctx) { Recorder::of(ctx).calls.push_back(Recorder::at("abort")); };
  return l;
}

TEST_F(SetupCommands, StatusChannelIsToldWhatItNeeds) {
  bringUp(kTwo);
  Recorder rec;
  const quarlo::SetupLinks links = recordingLinks(&rec);
  // Each command re-points the links, empties the call list and empties the log, so each "@n"
  // counts only that command's packets.
  auto run = [&](const Cmd &c) {
    g_setup.links = &links;
    rec.calls.clear();
    if (auto bus = boxsim::active_bus()) bus->clear_packet_log();
    return Runner(c).call.run();
  };

  // The capture-done flag is cleared before the boxes are told to capture.
  run({S("capture"), V{1}, 5.0});
  // "done@0": the flag is cleared before any capture packet is logged.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"done@0"}));
  run({S("playback"), S("getinpset")});
  // Asking for the input set-up marks the stored input set-up stale, before any packet.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"stale@0"}));

  // A capture status answer is awaited only from a box that took the request.
  boxsim::active_bus()->add_fault({.target = 2,
                                   .lun = 0,
                                   .code = 0x34,
                                   .times = 0,
                                   .action = boxsim::FaultAction::complete,
                                   .outcome = {.status = 4}});
  run({S("playback"), S("getstat")});
  // Only box 0 (id 1) took the status request, so it alone is awaited. One packet was logged when
  // that was recorded.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"pending0@1"}));

  rec.speed = 1234.5;
  EXPECT_EQ(run({S("rpmreq"), S("get")}), 1234.5);
  // The speed is consumed by the first read.
  EXPECT_EQ(run({S("rpmreq"), S("get")}), -1);

  // Last, since the boxes reboot into their PROMs: a restart of every box ends status and data
  // requests first.
  g_args.DBmsgs = true;
  test::printed().clear();
  run({S("rawcommand"), double(0x300)});
  // Both calls come at 0, before the restart packet is logged.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"stop@0", "abort@0"}));
  EXPECT_EQ(test::printed(), "Reboot: KillAllStatus\n");
  run({S("rawcommand"), 1.0, double(0x300)});  // one box: no restart of the group
  EXPECT_TRUE(rec.calls.empty());
}

// ---- waiting ---------------------------------------------------------------------------------

TEST_F(SetupCommands, DelayWaitsOnTheClock) {
  // Installs the manual clock at 1000 ms; from here only this thread moves it.
  qp::manual_clock_install(1000);
  quarlo::g_dispatch.debug = quarlo::kDbgNoHardware;
  // Runs the delay twice: once plain, and once with a third argument of 1, which also prints
  // "Yield\n".
  for (bool yield : {false, true}) {
    SCOPED_TRACE(yield ? "letting messages through" : "plain");
    test::printed().clear();
    Cmd cmd = {S("delayms"), 50.0};
    if (yield) cmd.push_back(1.0);
    Runner run(cmd);
    // The sequence before the client starts, so only a wait published after it counts.
    const uint32_t seen = quarlo::g_yield.waitSeq.load();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> endedAt{0};
    // The command runs on its own thread, which records the clock time when it returns.
    std::thread client([&] {
      run.call.run();
      endedAt = qp::now_ms();
      done = true;
    });
    // The client publishes the wait it is in (limit, deadline); the clock moves only here.
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A 20-second real-time bound, so a client that never publishes a wait fails the assert
    // instead of hanging.
    while (!waiting && !done && std::chrono::steady_clock::now() < until) {
      const uint32_t seq = quarlo::g_yield.waitSeq.load();
      // A wait has begun and not yet ended.
      waiting = seq > seen && quarlo::g_yield.waitEndedSeq.load() < seq;
      std::this_thread::yield();
    }
    ASSERT_TRUE(waiting);
    // The clock has not moved yet, so the deadline must be the current time plus the 50 ms limit:
    // 1000 + 50 = 1050.
    const uint64_t deadline = quarlo::g_yield.waitDeadline.load();
    EXPECT_EQ(quarlo::g_yield.waitLimit.load(), 50u);
    EXPECT_EQ(deadline, qp::now_ms() + 50);
    EXPECT_FALSE(done);
    // A millisecond at a time, as a real clock goes, until the command returns: not before the
    // deadline.
    while (!done) {
      // One millisecond per step, with a yield, so the client sees each tick. It must not return
      // before the published deadline.
      qp::manual_clock_advance(1);
      std::this_thread::yield();
    }
    // The join comes before endedAt is compared.
    client.join();
    EXPECT_GE(endedAt.load(), deadline);
    EXPECT_EQ(test::printed(), yield ? "Yield\n" : "");
  }
}

}  // namespace
