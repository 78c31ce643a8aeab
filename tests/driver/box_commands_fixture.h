// Box commands through the dispatcher against simulated boxes: commands as data, the groups of
// boxes the tests bring up (their channel maps as initialisation leaves them), and the packets the
// boxes took, read from their packet log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "boxsim/boxsim.h"
#include "capi_call.h"
#include "platform/reset.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"

namespace box_commands {

using quarlo::g_args;
using quarlo::g_inst;
using quarlo::g_setup;

// ---- commands as data ------------------------------------------------------------------------

using Arg = std::variant<std::string, double, std::vector<double>>;
using Cmd = std::vector<Arg>;  // the keyword first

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

inline std::string show(const Cmd &cmd) {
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
  int id, in, out;
};
struct Layout {
  const char *name;
  const char *bus;
  int modeltype;
  std::vector<Box> main;
  std::optional<Box> indy;  // set: the independent box is the addressed group
};

inline const Layout kOne{"one box", "sim:QA4@1/state=app", 1, {{1, 4, 2}}, {}};
inline const Layout kTwo{
    "two boxes", "sim:QA4@1/state=app,QA4@2/state=app", 1, {{1, 4, 2}, {2, 4, 2}}, {}};
inline const Layout kMixed{"2-input and 4-input box",
                           "sim:QA2a@1/state=app,QA4@2/state=app",
                           1,
                           {{1, 2, 2}, {2, 4, 2}},
                           {}};
inline const Layout kSingle{"1-input and 4-input box",
                            "sim:QA4@1/state=app/in=1,QA4@2/state=app",
                            1,
                            {{1, 1, 2}, {2, 4, 2}},
                            {}};
inline const Layout kQB1{"QB1 box", "sim:QB1@3/state=app", 3, {{3, 2, 1}}, {}};
inline const Layout kIndy{"independent box",
                          "sim:QA4@1/state=app,QA4@2/state=app,QA4@3/state=app",
                          1,
                          {{1, 4, 2}, {2, 4, 2}},
                          Box{3, 4, 2}};

// The channel map and group as initialisation leaves them.
inline void useLayout(const Layout &l) {
  quarlo::InstrumentState &s = g_inst;
  s = quarlo::InstrumentState{};
  s.nBoxes = int(l.main.size());
  s.IOinitDone[0] = s.nBoxes;
  for (int b = 0; b < s.nBoxes; ++b) {
    s.ID4box[b] = l.main[b].id;
    s.BaseInChan4box[b] = s.nIn;
    s.BaseOutChan4box[b] = s.nOut;
    s.nIn += l.main[b].in;
    s.nOut += l.main[b].out;
    s.MaxInChan4box[b] = s.nIn;
    s.MaxOutChan4box[b] = s.nOut;
  }
  s.iFirstBox = 0;
  s.iLastBox = s.nBoxes - 1;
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
  for (int ch = 1; ch <= s.nIn; ++ch) s.Tscale[ch] = 10.0f / 23170;
  quarlo::setupResetForTests();
  if (l.modeltype == 3) {
    g_setup.gSclockHz = 128000;
    g_setup.g_MBW = 50000;
  }
}

// ---- what reached the boxes ------------------------------------------------------------------

struct Sent {
  int target;
  std::vector<uint32_t> words;
  bool operator==(const Sent &o) const { return target == o.target && words == o.words; }
};

inline void PrintTo(const Sent &s, std::ostream *os) {
  *os << "id " << s.target << ":";
  for (uint32_t w : s.words) {
    char b[16];
    snprintf(b, sizeof b, " %08X", w);
    *os << b;
  }
}

class BoxCommands : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }

  void TearDown() override {
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
  }

  // Brings the transport up over the layout's boxes and sets up its group. The bus library finds
  // its bus in QUARLO_BUS when the transport loads it.
  void bringUp(const Layout &l) {
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    setenv("QUARLO_BUS", l.bus, 1);
    ASSERT_EQ(quarlo::initASPI(), 1) << test::printed();
    quarlo::engineUseReadyTable();  // the slots' ready table, as initialisation binds it
    fresh(l);
  }

  // The state of a newly initialised group, with an empty packet log and no messages.
  void fresh(const Layout &l) {
    useLayout(l);
    quarlo::argsResetForTests();
    g_args.Printfar = test::capturePrintf;
    test::printed().clear();
    if (auto bus = boxsim::active_bus()) bus->clear_packet_log();
  }

  // The command packets the boxes took on LUN 0, in order. The status channel's own packets
  // (0x50 to 0x53), which the dispatcher may send before a command, are not the command's.
  static std::vector<Sent> sent() {
    std::vector<Sent> out;
    auto bus = boxsim::active_bus();
    if (!bus) return out;
    bus->wait_idle();
    for (const boxsim::PacketLogEntry &e : bus->packet_log()) {
      if (e.lun != 0 || e.bytes.size() < 4) continue;
      if (e.bytes[1] >= 0x50 && e.bytes[1] <= 0x53) continue;
      Sent s{e.target, {}};
      for (size_t i = 0; i + 4 <= e.bytes.size(); i += 4)
        s.words.push_back(boxsim::le32(&e.bytes[i]));
      out.push_back(s);
    }
    return out;
  }
};

}  // namespace box_commands
