// Data requests against the simulated bus through the C API build's dispatcher: the group set up
// as initialisation leaves it, "datareq", "datardy", "dataget" and "dataabort" calls, the boxes
// answering on the manual clock, and the pattern oracle of what every read must deliver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/pattern.h"
#include "capi_call.h"
#include "dataops.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"

namespace test {

using quarlo::g_buf;
using quarlo::g_inst;
using quarlo::g_setup;

// The overload list of a request whose channels (and references) are given.
inline std::vector<double> expectOverloads(int func,
                                           const std::vector<std::pair<int, int>> &chanReq,
                                           const std::vector<int> &refs) {
  std::vector<double> out;
  const bool two = boxsim::two_channel(func);
  uint32_t mask = 0;
  for (size_t k = 0; k < chanReq.size(); ++k) {
    const auto [c, r] = chanReq[k];
    const int ref = k < refs.size() ? refs[k] : 0;
    if (two) {
      if (boxsim::pattern_overload(r, c)) mask |= 1u << (c - 1);
      if (ref && boxsim::pattern_overload(r, ref)) mask |= 1u << (ref - 1);
    } else if (boxsim::pattern_overload(r, c)) {
      out.push_back(c);
    }
  }
  for (int b = 0; b < 28; ++b)
    if (mask >> b & 1) out.push_back(b + 1);
  if (out.empty()) out.push_back(0);
  return out;
}

struct BoxSpec {
  int id, inputs;
};

// What one data read through the C API delivered.
struct Read {
  double result = 0;
  std::vector<double> re, im, ovl;
  int32_t seq[2] = {};
  std::vector<uint32_t> hdrs;
};

// One request of a group as the test made it: its channels and the id that serves each.
struct Made {
  int handle = 0;
  int func = 0;
  int noe = 0;
  std::vector<int> chans;  // ascending
  std::vector<int> reqOf;  // the request id of each channel's box
};

class DataOnBus : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }
  void TearDown() override {
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
  }

  // The transport over the described boxes, and a group as initialisation leaves it, every input
  // enabled, every auto spectrum and every cross pair with reference 1 computed.
  void bringUp(const std::string &bus, const std::vector<BoxSpec> &boxes, bool manual = true) {
    if (manual) qp::manual_clock_install(1000);
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    // The boxes answer with their data pattern, so every value the driver delivers is known.
    const std::string patterned = bus + ";data=pattern";
    setenv("QUARLO_BUS", patterned.c_str(), 1);
    ASSERT_EQ(quarlo::initASPI(), 1) << test::printed();
    quarlo::InstrumentState &s = g_inst;
    s.nBoxes = int(boxes.size());
    s.nIn = 0;
    for (int b = 0; b < s.nBoxes; ++b) {
      s.ID4box[b] = boxes[b].id;
      s.BaseInChan4box[b] = s.nIn;
      s.nIn += boxes[b].inputs;
      s.MaxInChan4box[b] = s.nIn;
    }
    s.iFirstBox = 0;
    s.iLastBox = s.nBoxes - 1;
    s.IOinitDone[0] = s.nBoxes;
    s.LastDataSlot = 15 - s.nBoxes;
    for (int c = 1; c <= s.nIn; ++c) s.Tscale[c] = 10.0f / 23170;
    quarlo::setupResetForTests();
    g_setup.lEnableChannelMask = (1u << s.nIn) - 1;
    g_setup.Compute.Aspecs = (1u << s.nIn) - 1;
    for (int c = 1; c <= s.nIn; ++c) g_setup.Compute.sRespRef[c - 1] = uint16_t(c | 1 << 8);
    g_setup.Compute.npairs = s.nIn;
    quarlo::engineUseReadyTable();
    quarlo::ReInitBufferFlags();
    bus_ = boxsim::active_bus();
    ASSERT_TRUE(bus_);
  }

  double datareq(int noe, const std::vector<double> &chans, const std::string &func,
                 std::function<void(test::Call &)> more = nullptr) {
    test::Call c;
    c.str("datareq").num(noe).row(chans).str(func);
    if (more) more(c);
    return c.run();
  }
  double datardy(int h) { return test::Call().str("datardy").num(h).run(); }
  double dataabort(int h) { return test::Call().str("dataabort").num(h).run(); }

  // "dataget" with outputs of room for noe x chans values in each part.
  Read dataget(int h, int noe, int chans) {
    Read out;
    std::vector<double> re(size_t(noe) * chans + 1), im(size_t(noe) * chans + 1),
        ovl(quarlo::kMaxInChans), seq(2), hdrs(2 * quarlo::kMaxInChans);
    matrix m[4]{};
    m[0].dim[0] = noe;
    m[0].dim[1] = chans;
    m[0].pr = re.data();
    m[0].pi = im.data();
    m[1].dim[0] = 1;
    m[1].dim[1] = quarlo::kMaxInChans;
    m[1].pr = ovl.data();
    m[2].dim[0] = 2;
    m[2].dim[1] = 1;
    m[2].pr = seq.data();
    m[3].dim[0] = 2;
    m[3].dim[1] = quarlo::kMaxInChans;
    m[3].pr = hdrs.data();
    matrix *plhs[4] = {&m[0], &m[1], &m[2], &m[3]};
    test::Call c;
    c.str("dataget").num(h);
    auto prhs = c.prhs();
    quarlo::dispatch(4, plhs, int(prhs.size()), prhs.data());
    out.re = re;
    out.im = im;
    const int m1 = m[1].dim[0] * m[1].dim[1];
    out.ovl.assign(ovl.begin(), ovl.begin() + std::min(m1, quarlo::kMaxInChans));
    memcpy(out.seq, seq.data(), sizeof out.seq);
    const uint32_t *hw = reinterpret_cast<const uint32_t *>(hdrs.data());
    out.hdrs.assign(hw, hw + 2 * m[3].dim[1]);
    return out;
  }

  // "datareq" of func (named name) for noe elements on a random set of the group's channels
  // (reference 1 for a two-channel function), as an immediate request. Its handle; when it is
  // not negative, *m tells what was requested and which id serves each channel.
  double randomRequest(std::mt19937 &rng, int func, const std::string &name, int noe, Made *m) {
    std::vector<double> chans;
    for (int c = 1; c <= g_inst.nIn; ++c)
      if (rng() % 3 == 0) chans.push_back(c);
    if (chans.empty()) chans.push_back(1 + int(rng() % g_inst.nIn));
    const bool two = boxsim::two_channel(func);
    const double h = datareq(noe, chans, name, [&](test::Call &c) {
      if (two) c.str("ref").row({1});
      c.str("immed");
    });
    if (h < 0) return h;
    *m = Made{int(h), func, noe, {}, {}};
    std::vector<int> ids;
    for (int r = m->handle; r >= 0 && ids.size() < 16; r = g_buf.req[r].Dlink2NextBox)
      ids.push_back(r);
    for (double c : chans) {
      m->chans.push_back(int(c));
      int box = 0;
      while (c > g_inst.MaxInChan4box[box]) ++box;
      for (int r : ids)  // the group's ids follow its boxes in order
        if (g_buf.req[r].Dbox4ID == box) m->reqOf.push_back(r);
    }
    return h;
  }

  // Lets the boxes answer (the manual clock passes their answer time) and, unless told not to
  // (receives held back by faults), waits until every posted receive has ended.
  void letBoxesAnswer(uint64_t ms = 1, bool untilEveryReceiveEnded = true) {
    if (qp::manual_clock_active()) qp::manual_clock_advance(ms);
    bus_->wait_idle();
    if (!untilEveryReceiveEnded) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int r = 0; r <= g_inst.LastDataSlot; ++r) {
      while (g_buf.slot[r].InterBuf && quarlo::slotStat(r) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "slot " << r << " never ended";
        std::this_thread::yield();
      }
    }
  }

  std::shared_ptr<boxsim::Bus> bus_;
};

// C API values of one channel element, as the pattern says.
inline double capiValue(int func, int r, int c, uint32_t i, int part) {
  const int type = boxsim::data_type_of(func);
  if (type <= 1) return boxsim::pattern_int(r, c, i, part);
  return double(boxsim::pattern_float(r, c, i, part));
}

inline void expectRead(const Made &m, const Read &got) {
  const int type = boxsim::data_type_of(m.func);
  const bool complex = type == 1 || type == 3;
  for (size_t j = 0; j < m.chans.size(); ++j) {
    for (int i = 0; i < m.noe; ++i) {
      const size_t at = j * size_t(m.noe) + size_t(i);
      for (int part = 0; part < (complex ? 2 : 1); ++part) {
        const std::vector<double> &v = part ? got.im : got.re;
        double value;
        if (type <= 1) {
          value = reinterpret_cast<const int16_t *>(v.data())[at];
        } else {
          value = reinterpret_cast<const float *>(v.data())[at];
        }
        ASSERT_EQ(value, capiValue(m.func, m.reqOf[j], m.chans[j], uint32_t(i), part))
            << "handle " << m.handle << " channel " << m.chans[j] << " element " << i;
      }
    }
  }
  std::vector<std::pair<int, int>> cr;
  for (size_t j = 0; j < m.chans.size(); ++j) cr.emplace_back(m.chans[j], m.reqOf[j]);
  std::vector<int> refs(m.chans.size(), boxsim::two_channel(m.func) ? 1 : 0);
  EXPECT_EQ(got.ovl, expectOverloads(m.func, cr, refs));
  EXPECT_EQ(got.seq[0], boxsim::pattern_seq(m.handle) + 1);
  EXPECT_EQ(uint32_t(got.seq[1]), boxsim::pattern_hdrlong(m.handle, m.chans[0]));
}

// The request ids of a group, from the handle along the links, before it is read.
inline std::vector<int> idsOf(int handle) {
  std::vector<int> ids;
  for (int r = handle; r >= 0 && ids.size() < 16; r = g_buf.req[r].Dlink2NextBox) ids.push_back(r);
  return ids;
}

// Runs fn while a second thread moves the manual clock on, a millisecond at a time.
template <class F>
auto whileTimePasses(const std::shared_ptr<boxsim::Bus> &bus, F fn) {
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      qp::manual_clock_advance(1);
      bus->wait_idle();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto result = fn();
  done = true;
  ticker.join();
  return result;
}

}  // namespace test
