// The service operations of "debug" against simulated boxes, under the manual clock: the
// transport up over a bus description, the slots' ready table bound to the transport's flag list
// as the acquisition engine binds it, the boxes' records inquired, and a group of those boxes.
// Commands run through the C API dispatcher, on the test's thread when nothing in them runs out,
// otherwise on the client thread while the test moves the clock (transport_fixture.h).
#pragma once

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "boxsim/boxsim.h"
#include "buflist.h"
#include "capi_call.h"
#include "cloadg.h"
#include "qrlinq.h"
#include "qrlinq_scan.h"
#include "transport_fixture.h"

namespace service_test {

using Arg = std::variant<double, std::string>;

// A dispatcher call's outputs: numbers, or strings where asked for.
struct Outputs {
  double num[4] = {-12345, 0, 0, 0};
  char text[4][64] = {};
  matrix m[4] = {};
  std::string str(int k) const { return text[k]; }
};

inline double call(const std::vector<Arg> &args, int nlhs = 1, unsigned textMask = 0,
                   Outputs *outs = nullptr) {
  test::Call c;
  for (const Arg &a : args) {
    if (auto *s = std::get_if<std::string>(&a)) {
      c.str(*s);
    } else {
      c.num(std::get<double>(a));
    }
  }
  Outputs local;
  Outputs &o = outs ? *outs : local;
  o = Outputs{};
  matrix *plhs[4];
  for (int k = 0; k < 4; ++k) {
    o.m[k] = matrix{};
    o.m[k].dim[0] = 1;
    if (textMask & (1u << k)) {
      o.m[k].dmode = 1;
      o.m[k].dim[1] = int(sizeof o.text[k]);
      o.m[k].pr = o.text[k];
    } else {
      o.m[k].dim[1] = 1;
      o.m[k].pr = &o.num[k];
    }
    plhs[k] = &o.m[k];
  }
  std::vector<const matrix *> prhs = c.prhs();
  quarlo::dispatch(nlhs, plhs, int(prhs.size()), prhs.data());
  return o.num[0];
}

// "debug" with a code and arguments.
inline double debug(double code, std::vector<Arg> more = {}, int nlhs = 1, unsigned textMask = 0,
                    Outputs *outs = nullptr) {
  std::vector<Arg> args{std::string("debug"), code};
  args.insert(args.end(), more.begin(), more.end());
  return call(args, nlhs, textMask, outs);
}

class Service : public transport_test::Transport {
 protected:
  void SetUp() override {
    test::useOwnCommandMutex();
    quarlo::resetForTests();
    quarlo::bufResetForTests();
    Transport::SetUp();
  }

  void TearDown() override {
    Transport::TearDown();
    quarlo::bufResetForTests();
    quarlo::resetForTests();
  }

  // The transport over the bus, the boxes at ids (a group in that order) inquired.
  void boxes(const std::string &description, const std::vector<int> &ids) {
    up(description);
    quarlo::installInquiryDecoding();
    quarlo::bindReadyTable(quarlo::gethandleptr(1));
    quarlo::ReInitBufferFlags();
    quarlo::InstrumentState &s = quarlo::g_inst;
    s.nBoxes = int(ids.size());
    s.IOinitDone[0] = s.nBoxes;
    s.iFirstBox = 0;
    s.iLastBox = s.nBoxes - 1;
    for (int b = 0; b < s.nBoxes; ++b) {
      s.ID4box[b] = s.ID4boxAll[b] = ids[b];
      s.Box4ID[ids[b]] = b;
      ASSERT_EQ(quarlo::inquire(ids[b], 0), 1) << transport_test::printed();
    }
    s.LastDataSlot = 15 - s.nBoxes;
    if (!ids.empty()) quarlo::g_inq.write_target = ids[0];
    bus()->clear_packet_log();
    transport_test::clearPrinted();
  }

  static std::shared_ptr<boxsim::Bus> bus() { return boxsim::active_bus(); }

  // Packets the boxes took on LUN 0, as words, in order.
  struct Sent {
    int target;
    std::vector<uint32_t> words;
  };
  static std::vector<Sent> sent() {
    std::vector<Sent> out;
    bus()->wait_idle();
    for (const boxsim::PacketLogEntry &e : bus()->packet_log()) {
      if (e.lun != 0) continue;
      Sent s{e.target, {}};
      for (size_t i = 0; i + 4 <= e.bytes.size(); i += 4)
        s.words.push_back(boxsim::le32(&e.bytes[i]));
      out.push_back(s);
    }
    return out;
  }
};

}  // namespace service_test
