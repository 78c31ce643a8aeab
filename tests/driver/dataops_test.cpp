// Data requests end to end and in pieces: assembly and conversion on hand-built slots (every
// element format, both output forms, every split position), a seeded property test against the
// simulated box's pattern, abort codes on the manual clock, ready notices, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/pattern.h"
#include "capi_call.h"
#include "data_on_bus.h"
#include "dataops.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "platform/window.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"
#include "srblist.h"

namespace {

using namespace test;

using quarlo::g_buf;
using quarlo::g_inst;
using quarlo::g_setup;

// ---- the oracle ------------------------------------------------------------------------------

// What the driver must deliver for element i of channel c of request r (doubles form).
double expectDouble(int func, int r, int c, uint32_t i, int part, float x, float tscale) {
  const int type = boxsim::data_type_of(func);
  if (type <= 1) return double(boxsim::pattern_int(r, c, i, part)) * double(x * tscale);
  return double(x) * double(boxsim::pattern_float(r, c, i, part));
}

// ---- hand-built slots ------------------------------------------------------------------------

// One box of four inputs at SCSI id 1, tables as initialisation leaves them, no transport.
void handBuiltGroup() {
  test::resetDriver();
  g_inst.nBoxes = 1;
  g_inst.nIn = 4;
  g_inst.iFirstBox = g_inst.iLastBox = 0;
  g_inst.MaxInChan4box[0] = 4;
  g_inst.ID4box[0] = 1;
  g_inst.LastDataSlot = 14;
  for (int c = 1; c <= 4; ++c) g_inst.Tscale[c] = 10.0f / 23170;
  quarlo::bindReadyTable(quarlo::privateReadyTable());
  quarlo::ReInitBufferFlags();
}

// A request as "datareq" leaves it, with its slot holding `bytes` (receive complete).
void placeRequest(int r, int func, int noe, uint32_t chanMask, int nchans, bool base,
                  const std::vector<uint8_t> &bytes, int lun) {
  quarlo::DataRequest &q = g_buf.req[r];
  q = quarlo::DataRequest{};
  q.Dnoe = noe;
  q.Dfunc = int16_t(func);
  q.DataType = uint8_t(quarlo::dataTypeOf(func));
  q.l_lBytesPerFunc = quarlo::bytesPerFunc(noe, q.DataType);
  q.ReqNumbytes = uint32_t(nchans * q.l_lBytesPerFunc);
  q.ReqDataisRdy = quarlo::kReqNotReady;
  q.Dslot = uint8_t(r);
  q.DtargetID = 1;
  q.Dlink2NextBox = -1;
  q.Dchan = base ? chanMask : 0;
  quarlo::DataSlot &s = g_buf.slot[r];
  s.InterBuf = quarlo::allocbuf(uint32_t(bytes.size()), &s.InterBufRM);
  ASSERT_NE(s.InterBuf, nullptr);
  memcpy(s.InterBuf, bytes.data(), bytes.size());
  s.SlotNumbytes = uint32_t(bytes.size());
  s.HdrOff = 0;
  s.Srid = uint8_t(r);
  s.Slun = uint8_t(lun);
  quarlo::setReadyWord(r, 1);
}

struct Output {
  std::vector<double> re, im;  // doubles, whatever the form delivered
  quarlo::DataDest d;
};

// Runs ToDouble into storage of the given form; converts what it wrote to doubles.
bool convert(int handle, bool capi, Output *out) {
  const quarlo::DataRequest &q = g_buf.req[handle];
  const int type = q.DataType;
  const size_t n = size_t(q.Dnoe) * size_t(quarlo::groupChannels(handle));
  std::vector<uint8_t> re(n * 8), im(n * 8);
  out->d = quarlo::DataDest{};
  for (float &x : g_buf.Dscale) x = 1.0f;
  out->d.capi = capi;
  out->d.re = re.data();
  out->d.im = (type == 1 || type == 3) ? im.data() : nullptr;
  if (!quarlo::ToDouble(handle, &out->d)) return false;
  out->re.resize(n);
  out->im.resize(out->d.im ? n : 0);
  for (size_t i = 0; i < n; ++i) {
    auto get = [&](const std::vector<uint8_t> &b) -> double {
      if (!capi) return reinterpret_cast<const double *>(b.data())[i];
      if (type <= 1) return reinterpret_cast<const int16_t *>(b.data())[i];
      return reinterpret_cast<const float *>(b.data())[i];
    };
    out->re[i] = get(re);
    if (out->d.im) out->im[i] = get(im);
  }
  return true;
}

// Checks every value of a read of request r's channels against the pattern.
void expectValues(const Output &o, int func, int noe, const std::vector<int> &chans,
                  const std::vector<int> &reqOf, bool capi, int numelPadFrom = -1) {
  const int type = boxsim::data_type_of(func);
  for (size_t j = 0; j < chans.size(); ++j) {
    for (int i = 0; i < noe; ++i) {
      const size_t at = j * size_t(noe) + size_t(i);
      for (int part = 0; part < (o.im.empty() ? 1 : 2); ++part) {
        double want;
        if (numelPadFrom >= 0 && i >= numelPadFrom) {
          want = 0;
        } else if (capi && type <= 1) {
          want = boxsim::pattern_int(reqOf[j], chans[j], uint32_t(i), part);
        } else if (capi) {
          want = boxsim::pattern_float(reqOf[j], chans[j], uint32_t(i), part);
        } else {
          want = expectDouble(func, reqOf[j], chans[j], uint32_t(i), part, 1.0f,
                              g_inst.Tscale[chans[j]]);
        }
        const double got = part ? o.im[at] : o.re[at];
        ASSERT_EQ(got, want) << "channel " << chans[j] << " element " << i << " part " << part;
      }
    }
  }
}

boxsim::PatternRequest patternOf(int r, int func, int noe, std::vector<int> chans,
                                 std::vector<int> refs = {}) {
  boxsim::PatternRequest p;
  p.id = r;
  p.func = func;
  p.noe = uint32_t(noe);
  p.chans = std::move(chans);
  p.refs = std::move(refs);
  return p;
}

struct FormatCase {
  const char *name;
  int func;
  int noe;
};
// Long enough that the conversion's vector steps (up to 16 elements) run as well as its tails.
const FormatCase kFormats[] = {
    {"int16 (timei)", quarlo::kFuncTimei, 21},
    {"complex int16 (zoomed timei)", quarlo::kFuncZoomTimei, 19},
    {"float (timea)", quarlo::kFuncTimea, 20},
    {"complex float (fft)", quarlo::kFuncFft, 11},
};

// Request A (id 0, channels 1 and 3) whose stream starts in slot 2 (another request's receive,
// complete, exactly `split` bytes long) and continues at the start of its own slot, which after
// A's bytes holds the data of request B (id 2). Every split position of A's bytes, every format,
// both output forms: the slot list, the values, the overload list, and what stays for B.
TEST(DataAssembly, EverySplitPositionOfEveryFormat) {
  for (const FormatCase &f : kFormats) {
    for (bool capi : {false, true}) {
      const std::vector<uint8_t> a = boxsim::pattern_blocks(patternOf(0, f.func, f.noe, {1, 3}));
      const std::vector<uint8_t> b = boxsim::pattern_blocks(patternOf(2, f.func, f.noe, {2, 4}));
      for (size_t split = 0; split < a.size(); ++split) {
        SCOPED_TRACE(std::string(f.name) + (capi ? ", C API" : ", doubles") + ", split " +
                     std::to_string(split));
        handBuiltGroup();
        const int lun = quarlo::lunOf(f.func >= 10 ? f.func - 10 : f.func);
        // A's own slot: A's rest, then B's first bytes up to A's receive length.
        std::vector<uint8_t> own(a.begin() + long(split), a.end());
        own.insert(own.end(), b.begin(), b.begin() + long(split));
        placeRequest(0, f.func, f.noe, 0x5, 2, true, own, lun);
        if (split > 0) {
          placeRequest(2, f.func, f.noe, 0xA, 2, true,
                       std::vector<uint8_t>(a.begin(), a.begin() + long(split)), lun);
          g_buf.req[2].ReqNumbytes = uint32_t(b.size());
        }
        double r = 0;
        ASSERT_EQ(quarlo::findslots(0, &r), quarlo::kReqReady);
        EXPECT_EQ(r, boxsim::pattern_numavgs(0));
        const auto &q = g_buf.req[0];
        if (split > 0) {
          EXPECT_EQ(q.Dslotlist[0], 2);
          EXPECT_EQ(q.Dslotbytes[0], int(split));
          EXPECT_EQ(q.Dslotdone[0], 1);
          EXPECT_EQ(q.Dslotlist[1], 0);
          EXPECT_EQ(q.Dslotbytes[1], int(a.size() - split));
          EXPECT_EQ(q.Dslotdone[1], 0);
          EXPECT_EQ(q.Dslotlist[2], quarlo::kSlotListEnd);
        } else {
          EXPECT_EQ(q.Dslotlist[0], 0);
          EXPECT_EQ(q.Dslotdone[0], 1);
          EXPECT_EQ(q.Dslotlist[1], quarlo::kSlotListEnd);
        }
        Output o;
        ASSERT_TRUE(convert(0, capi, &o)) << test::printed();
        expectValues(o, f.func, f.noe, {1, 3}, {0, 0}, capi);
        const auto want = expectOverloads(f.func, {{1, 0}, {3, 0}}, {});
        EXPECT_EQ(std::vector<double>(o.d.ovl, o.d.ovl + o.d.novl), want);
        EXPECT_EQ(o.d.seq[0], boxsim::pattern_seq(0) + 1);
        EXPECT_EQ(o.d.seq[1], boxsim::pattern_hdrlong(0, 1));
        EXPECT_EQ(o.d.nhdrs, 2);
        // A's ids are free; the foreign slot is used up and free; A's own keeps B's bytes.
        EXPECT_EQ(q.Dnoe, 0);
        EXPECT_EQ(q.ReqDataisRdy, quarlo::kReqNone);
        if (split > 0) {
          EXPECT_EQ(quarlo::slotStat(2), quarlo::kStatFree);
          EXPECT_EQ(g_buf.slot[2].InterBuf, nullptr);
          EXPECT_EQ(g_buf.slot[0].HdrOff, a.size() - split);
          EXPECT_NE(g_buf.slot[0].InterBuf, nullptr);
        } else {
          EXPECT_EQ(quarlo::slotStat(0), quarlo::kStatFree);
        }
      }
    }
  }
  quarlo::resetForTests();
}

// Rows of single scenarios on hand-built slots: one request in its own slot.
struct Row {
  const char *what;
  int func;
  int noe;
  std::vector<int> chans;
  std::vector<int> refs;
  std::vector<boxsim::HeaderFault> faults;
  std::function<void(const Output &, bool capi)> check;
  bool speed = false;
};

const std::vector<Row> &rows() {
  using HF = boxsim::HeaderFault;
  static const std::vector<Row> r = {
      {"numel below noe pads every channel with zeros",
       quarlo::kFuncTimea,
       8,
       {1, 2},
       {},
       {HF{-1, 1, 0, 0xFFFF, 5, 0}},
       [](const Output &o, bool capi) {
         expectValues(o, quarlo::kFuncTimea, 8, {1, 2}, {0, 0}, capi, 5);
         EXPECT_NE(test::printed().find("NOE mismatch: k=0, numel=5., uReqdEl= 8.\n"),
                   std::string::npos);
       }},
      {"two-channel overloads on response and reference",
       quarlo::kFuncXfer,
       4,
       {1, 2},
       {2, 1},
       {HF{-1, 2, 0, 0xE0000000u, 0xA0000000u, 0}},  // block of channel 2: Ovld, Ovldref
       [](const Output &o, bool) {
         // Channel 2's block names its reference (channel 1) as overloaded.
         std::vector<double> got(o.d.ovl, o.d.ovl + o.d.novl);
         EXPECT_EQ(got, (std::vector<double>{1}));
       }},
      {"sequence value with the disconnect flag",
       quarlo::kFuncTimei,
       2,
       {3},
       {},
       {HF{-1, -1, 1, 0x83E0u, 0x80C0u, 0}},  // seqNum 6, inDiscon
       [](const Output &o, bool) { EXPECT_EQ(o.d.seq[0], 1792); }},
      {"speed in the third header word",
       quarlo::kFuncTimea,
       2,
       {1},
       {},
       {HF{-1, -1, 2, 0xFFFFFFFFu, 0x41480000u, 0}},  // 12.5
       [](const Output &o, bool capi) { EXPECT_EQ(o.d.seq[1], capi ? 12.0 : 12.5); },
       true},
      {"more elements than numel can tell: 65535 stands for a full block",
       quarlo::kFuncTimei,
       70000,
       {2},
       {},
       {},
       [](const Output &o, bool capi) {
         expectValues(o, quarlo::kFuncTimei, 70000, {2}, {0}, capi);
         EXPECT_EQ(test::printed().find("NOE mismatch"), std::string::npos);
       }},
      {"whoitone answered by blocks marked 11",
       quarlo::kFuncWhoitone,
       3,
       {2, 4},
       {},
       {HF{-1, -1, 0, 0x1F0000u, 0xB0000u, 0}},
       [](const Output &o, bool capi) {
         expectValues(o, quarlo::kFuncWhoitone, 3, {2, 4}, {0, 0}, capi);
       }},
  };
  return r;
}

TEST(DataConversion, ScenarioRows) {
  for (const Row &row : rows()) {
    for (bool capi : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (capi ? ", C API" : ", doubles"));
      handBuiltGroup();
      boxsim::PatternRequest p = patternOf(0, row.func, row.noe, row.chans, row.refs);
      const auto bytes = boxsim::pattern_blocks(p, row.faults);
      uint32_t mask = 0;
      for (int c : row.chans) mask |= 1u << (c - 1);
      placeRequest(0, row.func, row.noe, mask, int(row.chans.size()), true, bytes,
                   quarlo::lunOf(row.func));
      g_buf.req[0].bGetRPS = row.speed;
      double r = 0;
      ASSERT_EQ(quarlo::findslots(0, &r), quarlo::kReqReady);
      Output o;
      ASSERT_TRUE(convert(0, capi, &o)) << test::printed();
      row.check(o, capi);
    }
  }
  quarlo::resetForTests();
}

// Assembly refuses what it must not trust.
TEST(DataAssembly, UntrustedSlots) {
  const std::vector<uint8_t> a =
      boxsim::pattern_blocks(patternOf(0, quarlo::kFuncTimea, 4, {1, 2}));
  const int lun = quarlo::lunOf(quarlo::kFuncTimea);
  // Own receive still outstanding: not ready, list marked incomplete.
  handBuiltGroup();
  placeRequest(0, quarlo::kFuncTimea, 4, 0x3, 2, true, a, lun);
  quarlo::setReadyWord(0, 0);
  double r = -5;
  EXPECT_EQ(quarlo::findslots(0, &r), quarlo::kReqNotReady);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(g_buf.req[0].Dslotlist[0], quarlo::kSlotListMiss);
  // Own receive failed: failed.
  quarlo::setReadyWord(0, 4);
  EXPECT_EQ(quarlo::findslots(0, &r), quarlo::kReqFailed);
  EXPECT_EQ(r, -2.0);
  // A foreign slot holding the first part, whose receive failed, is never taken.
  handBuiltGroup();
  const std::vector<uint8_t> b = boxsim::pattern_blocks(patternOf(2, quarlo::kFuncTimea, 4, {3}));
  std::vector<uint8_t> own(a.begin() + 20, a.end());
  own.insert(own.end(), b.begin(), b.begin() + 20);
  placeRequest(0, quarlo::kFuncTimea, 4, 0x3, 2, true, own, lun);
  placeRequest(2, quarlo::kFuncTimea, 4, 0x4, 1, true,
               std::vector<uint8_t>(a.begin(), a.begin() + 20), lun);
  quarlo::setReadyWord(2, 4);
  EXPECT_EQ(quarlo::findslots(0, &r), quarlo::kReqNotReady);
  quarlo::setReadyWord(2, 1);
  EXPECT_EQ(quarlo::findslots(0, &r), quarlo::kReqReady);
  // A slot whose 8 last bytes would be a header is not read as one.
  handBuiltGroup();
  std::vector<uint8_t> tiny(a.begin(), a.begin() + 8);
  placeRequest(0, quarlo::kFuncTimea, 4, 0x3, 2, true, tiny, lun);
  g_buf.req[0].ReqNumbytes = uint32_t(a.size());
  EXPECT_EQ(quarlo::findslots(0, &r), quarlo::kReqNotReady);
  quarlo::resetForTests();
}

// Two requests of one box and LUN split at once. Requests 0, 1 and 2 (one channel each, 2, 10
// and 6 elements) are answered in that order into receives filled last posted first, each as
// long as its own request: slot 2 holds request 0 and the head of 1, slot 1 the 36-byte tail of 1
// and the head of 2, slot 0 the 20-byte tail of 2. Request 1's tail also fits slot 0 (it is
// longer than the slot, and slot 0 comes first), which leads nowhere; the assembly takes that
// choice back and every request is read with its own values, in the order the box's stream
// allows.
TEST(DataAssembly, TwoRequestsOfOneBoxAndLunSplitAtOnce) {
  const int func = quarlo::kFuncTimea, lun = quarlo::lunOf(func);
  const int noe[3] = {2, 10, 6};
  std::vector<uint8_t> stream;
  std::vector<size_t> size;
  for (int r = 0; r < 3; ++r) {
    const auto b = boxsim::pattern_blocks(patternOf(r, func, noe[r], {r + 1}));
    stream.insert(stream.end(), b.begin(), b.end());
    size.push_back(b.size());
  }
  for (bool capi : {false, true}) {
    SCOPED_TRACE(capi ? "C API" : "doubles");
    handBuiltGroup();
    size_t at = 0;
    for (int k : {2, 1, 0}) {
      placeRequest(k, func, noe[k], 1u << k, 1, true,
                   std::vector<uint8_t>(stream.begin() + long(at),
                                        stream.begin() + long(at + size[size_t(k)])),
                   lun);
      at += size[size_t(k)];
    }
    const std::vector<std::vector<int>> slotsOf = {{2}, {2, 1}, {1, 0}};
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      double result = 0;
      ASSERT_EQ(quarlo::findslots(r, &result), quarlo::kReqReady) << test::printed();
      for (size_t e = 0; e < slotsOf[size_t(r)].size(); ++e)
        EXPECT_EQ(g_buf.req[r].Dslotlist[e], slotsOf[size_t(r)][e]) << "entry " << e;
      EXPECT_EQ(g_buf.req[r].Dslotlist[slotsOf[size_t(r)].size()], quarlo::kSlotListEnd);
      Output o;
      ASSERT_TRUE(convert(r, capi, &o)) << test::printed();
      ASSERT_NO_FATAL_FAILURE(expectValues(o, func, noe[r], {r + 1}, {r}, capi));
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(quarlo::slotStat(k), quarlo::kStatFree) << "slot " << k;
    EXPECT_EQ(quarlo::buffersInUse(), 0);
  }
  quarlo::resetForTests();
}

// ---- against the simulated bus ---------------------------------------------------------------

// Random channel sets, sizes, functions, boxes and serve orders against the pattern: every value
// exact, every group read once, nothing left taken afterwards.
TEST_F(DataOnBus, SeededPropertyAgainstThePattern) {
  struct Bus {
    std::string desc;
    std::vector<BoxSpec> boxes;
  };
  const Bus buses[] = {
      {"sim:QA4@1/state=app/answer=1;order=lifo", {{1, 4}}},
      {"sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1;order=random:11", {{1, 4}, {2, 4}}},
      {"sim:QA2@1/state=app/answer=1,QA4@3/state=app/answer=1,QA4@5/state=app/answer=1;"
       "order=script:2.0.1",
       {{1, 2}, {3, 4}, {5, 4}}},
      {"sim:QA4@2/state=app/answer=1,QA4@4/state=app/answer=1;order=fifo", {{2, 4}, {4, 4}}},
  };
  const std::pair<int, std::string> funcs[] = {
      {quarlo::kFuncTimei, "timei"},   {quarlo::kFuncTimea, "timea"},
      {quarlo::kFuncAspeci, "aspeci"}, {quarlo::kFuncCspec, "cspec"},
      {quarlo::kFuncXfer, "xfer"},     {quarlo::kFuncFft, "fft"},
      {quarlo::kFuncCoh, "coh"},       {quarlo::kFuncDecimtime, "decimtime"},
  };
  std::mt19937 rng(20261216);
  int requests = 0, split = 0, foreign = 0;
  for (const Bus &bus : buses) {
    SCOPED_TRACE(bus.desc);
    bringUp(bus.desc, bus.boxes);
    for (int round = 0; round < 150; ++round) {
      std::vector<Made> made;
      const int k = 1 + int(rng() % 6);
      // Several functions share one LUN: same-LUN requests of a box mix in its serve order. At
      // most two per LUN: with more, two requests can be split at once, and which slot holds
      // whose tail may then be undecidable from the headers (see the assembly's notes).
      int perLun[8] = {};
      for (int q = 0; q < k; ++q) {
        const auto &[func, name] = funcs[rng() % std::size(funcs)];
        if (++perLun[quarlo::lunOf(func)] > 2) continue;
        const int noe = 1 + int(rng() % 150);
        Made m;
        const double h = randomRequest(rng, func, name, noe, &m);
        if (h == -4.0) continue;  // out of ids: checked below that nothing stayed taken
        ASSERT_GE(h, 0) << test::printed();
        made.push_back(m);
        ++requests;
      }
      letBoxesAnswer();
      // Read in a random order; a group whose data wait behind another's unread data becomes
      // ready once that is read.
      std::shuffle(made.begin(), made.end(), rng);
      std::vector<bool> done(made.size());
      for (size_t left = made.size(); left > 0;) {
        bool progress = false;
        for (size_t i = 0; i < made.size(); ++i) {
          if (done[i]) continue;
          const Made &m = made[i];
          const double rdy = datardy(m.handle);
          ASSERT_GE(rdy, 0) << test::printed();
          if (rdy == 0) continue;
          EXPECT_EQ(rdy, boxsim::pattern_numavgs(idsOf(m.handle).back()));
          const auto &list = g_buf.req[m.handle];
          split += list.Dslotlist[1] != quarlo::kSlotListEnd;
          foreign += list.Dslotlist[0] != m.handle;
          const Read got = dataget(m.handle, m.noe, int(m.chans.size()));
          ASSERT_NO_FATAL_FAILURE(expectRead(m, got)) << test::printed();
          done[i] = true;
          progress = true;
          --left;
        }
        ASSERT_TRUE(progress) << "groups ready never: " << test::printed();
      }
      for (int r = 0; r <= g_inst.LastDataSlot; ++r) {
        ASSERT_EQ(quarlo::slotStat(r), quarlo::kStatFree) << "slot " << r;
        ASSERT_EQ(g_buf.req[r].Dnoe, 0);
      }
      ASSERT_EQ(quarlo::buffersInUse(), 0);
      test::printed().clear();
    }
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    qp::platform_reset_for_tests();
  }
  EXPECT_GT(requests, 1500);
  EXPECT_GT(split, 100);    // groups read from more than one slot
  EXPECT_GT(foreign, 100);  // groups whose data began in another request's slot
}

// Requests of more than one transfer piece beside others on the same LUN, in every serve order:
// each receive in pieces takes a contiguous part of the box's stream, so every value is exact.
TEST_F(DataOnBus, RequestsInPiecesBesideOthersOnOneLun) {
  for (const char *order : {"fifo", "lifo", "random:5", "script:1.0.2"}) {
    SCOPED_TRACE(order);
    bringUp(std::string("sim:QA4@1/state=app/answer=1;order=") + order, {{1, 4}});
    struct Req {
      int noe;
      std::vector<double> chans;
    };
    const Req reqs[] = {{12000, {1, 2, 3, 4}}, {40, {2}}, {9000, {1, 3, 4}}, {17000, {2, 4}}};
    std::vector<Made> made;
    for (const Req &q : reqs) {
      const double h = datareq(q.noe, q.chans, "timei");
      ASSERT_GE(h, 0) << test::printed();
      Made m{int(h), quarlo::kFuncTimei, q.noe, {}, {}};
      for (double c : q.chans) {
        m.chans.push_back(int(c));
        m.reqOf.push_back(int(h));
      }
      made.push_back(m);
    }
    letBoxesAnswer();
    for (const Made &m : made) {
      ASSERT_GT(datardy(m.handle), 0) << test::printed();
      const Read got = dataget(m.handle, m.noe, int(m.chans.size()));
      ASSERT_NO_FATAL_FAILURE(expectRead(m, got)) << test::printed();
    }
    EXPECT_EQ(quarlo::buffersInUse(), 0);
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    qp::platform_reset_for_tests();
  }
}

// "dataabort" codes on the manual clock: nothing requested, all data there, data that come after
// the kill, a box that never answers.
TEST_F(DataOnBus, AbortCodes) {
  struct Case {
    const char *what;
    std::string bus;
    bool letAnswerFirst;
    double code;
  };
  const Case cases[] = {
      {"all data there", "sim:QA4@1/state=app/answer=1", true, 1},
      {"data after the kill (the box never sees it)",
       "sim:QA4@1/state=app/answer=100;fault=complete=1,code=0x14,times=0", false, 17},
      {"the box never answers", "sim:QA4@1/state=app;fault=hang,lun=1,times=0", false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bringUp(c.bus, {{1, 4}});
    EXPECT_EQ(dataabort(3), 0.0);  // never used
    const double h = datareq(16, {1, 2}, "timei");
    ASSERT_GE(h, 0) << test::printed();
    if (c.letAnswerFirst) letBoxesAnswer();
    const double code = whileTimePasses(bus_, [&] { return dataabort(int(h)); });
    EXPECT_EQ(code, c.code) << test::printed();
    EXPECT_EQ(g_buf.req[int(h)].Dnoe, 0);
    EXPECT_EQ(quarlo::slotStat(int(h)), quarlo::kStatFree);
    EXPECT_EQ(quarlo::buffersInUse(), 0);
    EXPECT_EQ(datardy(int(h)), -1.0);
    EXPECT_EQ(quarlo::g_data.killedUnanswered[int(h)], c.code == 2);
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    qp::platform_reset_for_tests();
  }
}

// "rawcommand" restarting every box stops the status requests and ends every data request: none
// stays pending for a box that forgot it.
TEST_F(DataOnBus, ARestartOfEveryBoxEndsTheDataRequests) {
  bringUp("sim:QA4@1/state=app;fault=hang,lun=1,times=0", {{1, 4}});
  quarlo::engineInstallStatusChannel();
  const double h = datareq(16, {1, 2}, "timei");
  ASSERT_GE(h, 0) << test::printed();
  whileTimePasses(bus_, [&] { return test::Call().str("rawcommand").num(0x300).run(); });
  EXPECT_EQ(g_buf.req[int(h)].Dnoe, 0);
  EXPECT_EQ(quarlo::slotStat(int(h)), quarlo::kStatFree);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  EXPECT_EQ(datardy(int(h)), -1.0);
}

// A later box's id is not a handle: aborting it leaves the group whole.
TEST_F(DataOnBus, AbortOfANonBaseIdFreesNothing) {
  bringUp("sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1", {{1, 4}, {2, 4}});
  const double h = datareq(8, {2, 6}, "timea");
  ASSERT_GE(h, 0);
  const int second = g_buf.req[int(h)].Dlink2NextBox;
  ASSERT_GE(second, 0);
  letBoxesAnswer();
  EXPECT_EQ(dataabort(second), 0.0);
  EXPECT_NE(g_buf.req[second].Dnoe, 0);
  EXPECT_GT(datardy(int(h)), 0);
  const Read got = dataget(int(h), 8, 2);
  expectRead({int(h), quarlo::kFuncTimea, 8, {2, 6}, {int(h), second}}, got);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
}

// B's start waits in a shared slot behind A's unread data (the box fills the last posted receive
// first). Aborting B keeps A's data; once A is read every slot and buffer is free again.
TEST_F(DataOnBus, AbortBehindAnotherRequestsDataKeepsIt) {
  bringUp("sim:QA4@1/state=app/answer=1;order=lifo", {{1, 4}});
  const double a = datareq(10, {2}, "timei");
  const double b = datareq(40, {2}, "timei");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  letBoxesAnswer();
  EXPECT_EQ(datardy(int(b)), 0.0);
  const double code = whileTimePasses(bus_, [&] { return dataabort(int(b)); });
  EXPECT_EQ(code, 0.0);
  EXPECT_EQ(g_buf.req[int(b)].Dnoe, 0);
  const Read ra = dataget(int(a), 10, 1);
  expectRead({int(a), quarlo::kFuncTimei, 10, {2}, {int(a)}}, ra);
  for (int r = 0; r <= g_inst.LastDataSlot; ++r) EXPECT_EQ(quarlo::slotStat(r), quarlo::kStatFree);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
}

// Ready notices to a window: once per group, when its last receive has come; a group whose data
// waited behind another request's unread data gets its notice once that data is read.
struct Notices {
  std::vector<std::pair<uintptr_t, intptr_t>> got;
  static void proc(qp::Hwnd, uint32_t msg, uintptr_t w, intptr_t l, void *user) {
    if (msg == 0x4567) static_cast<Notices *>(user)->got.emplace_back(w, l);
  }
};

TEST_F(DataOnBus, ReadyNoticesThroughAWindow) {
  bringUp("sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1;order=lifo", {{1, 4}, {2, 4}});
  Notices n;
  const qp::Hwnd wnd = qp::window_create("test", "notices", Notices::proc, &n);
  const auto withNotice = [&](test::Call &c) { c.str("callback").num(double(wnd)).num(0x4567); };
  // Two boxes: one notice with wParam = handle, lParam = numavgs.
  const double h = datareq(10, {1, 5}, "timea", withNotice);
  ASSERT_GE(h, 0);
  letBoxesAnswer();
  qp::pump_messages();
  qp::pump_messages();
  ASSERT_EQ(n.got.size(), 1u);
  EXPECT_EQ(n.got[0].first, uintptr_t(h));
  EXPECT_EQ(n.got[0].second, boxsim::pattern_numavgs(g_buf.req[int(h)].Dlink2NextBox));
  dataget(int(h), 10, 2);
  n.got.clear();
  // A (no notice) lands in B's slot, which the box fills last first; B's start then waits behind
  // A's unread bytes.
  const double a = datareq(10, {1}, "timei");
  const double b = datareq(40, {1}, "timei", withNotice);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  letBoxesAnswer();
  qp::pump_messages();
  qp::pump_messages();
  EXPECT_TRUE(n.got.empty());
  EXPECT_EQ(datardy(int(b)), 0.0);
  const Read ra = dataget(int(a), 10, 1);
  expectRead({int(a), quarlo::kFuncTimei, 10, {1}, {int(a)}}, ra);
  qp::pump_messages();
  qp::pump_messages();
  ASSERT_EQ(n.got.size(), 1u);
  EXPECT_EQ(n.got[0].first, uintptr_t(b));
  const Read rb = dataget(int(b), 40, 1);
  expectRead({int(b), quarlo::kFuncTimei, 40, {1}, {int(b)}}, rb);
  qp::window_destroy(wnd);
}

// NoPosting mode (debug -70): readiness comes from each receive's own status byte and conversion
// finishes the receives it reads. Groups over two boxes, the box filling the last posted receive
// first so that groups start in other requests' slots, deliver the pattern's values and leave
// every slot and buffer free.
TEST_F(DataOnBus, NoPostingDeliversThePattern) {
  bringUp("sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1;order=lifo", {{1, 4}, {2, 4}});
  test::Call().str("debug").num(-70).num(1).run();
  ASSERT_TRUE(quarlo::g_thread.NoPosting);
  struct Req {
    int func;
    const char *name;
    int noe;
    std::vector<double> chans;
  };
  const Req reqs[] = {{quarlo::kFuncTimea, "timea", 50, {2, 6}},
                      {quarlo::kFuncTimei, "timei", 30, {1, 5, 8}},
                      {quarlo::kFuncTimea, "timea", 20, {3, 7}},
                      {quarlo::kFuncTimea, "timea", 70, {4}}};
  for (int round = 0; round < 3; ++round) {
    std::vector<Made> made;
    for (const Req &q : reqs) {
      const double h = datareq(q.noe, q.chans, q.name);
      ASSERT_GE(h, 0) << test::printed();
      Made m{int(h), q.func, q.noe, {}, {}};
      const std::vector<int> ids = idsOf(int(h));
      for (double c : q.chans) {
        m.chans.push_back(int(c));
        m.reqOf.push_back(ids[c > 4 && ids.size() > 1 ? 1 : 0]);
      }
      made.push_back(m);
    }
    letBoxesAnswer();
    for (bool progress = true; progress && !made.empty();) {
      progress = false;
      for (size_t i = 0; i < made.size(); ++i) {
        const double rdy = datardy(made[i].handle);
        ASSERT_GE(rdy, 0) << test::printed();
        if (rdy == 0) continue;
        const Read got = dataget(made[i].handle, made[i].noe, int(made[i].chans.size()));
        ASSERT_NO_FATAL_FAILURE(expectRead(made[i], got)) << test::printed();
        made.erase(made.begin() + std::ptrdiff_t(i));
        progress = true;
        break;
      }
    }
    ASSERT_TRUE(made.empty()) << "never ready: handle " << made[0].handle << test::printed();
    for (int r = 0; r <= g_inst.LastDataSlot; ++r)
      ASSERT_EQ(quarlo::slotStat(r), quarlo::kStatFree) << "slot " << r;
    ASSERT_EQ(quarlo::buffersInUse(), 0);
  }
}

// Refusals and failures of "datareq" leave nothing taken.
TEST_F(DataOnBus, RequestRefusalsAndFailures) {
  bringUp(
      "sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1;"
      "fault=complete=4,t=2,code=0x13,times=2",
      {{1, 4}, {2, 4}});
  struct Refused {
    const char *what;
    std::vector<double> chans;
    std::function<void(test::Call &)> more;
    double result;
    const char *message;
  };
  const Refused refused[] = {
      {"a channel twice", {1, 2, 1}, nullptr, -1, "channel 1 requested twice"},
      {"boxes out of order", {5, 1}, nullptr, -1, "box by box in ascending order"},
      {"ref size checked after a later function keyword",
       {1, 2, 3},
       [](test::Call &c) {
         c.str("ref").row({1, 2}).str("xfer");
       },
       -1,
       "size(Ref) must equal size(Chan)"},
      {"ref out of range",
       {1},
       [](test::Call &c) { c.str("ref").row({9}).str("xfer"); },
       -1,
       "Invalid channel number"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.what);
    test::printed().clear();
    EXPECT_EQ(datareq(4, r.chans, "timea", r.more), r.result);
    EXPECT_NE(test::printed().find(r.message), std::string::npos) << test::printed();
    EXPECT_EQ(quarlo::buffersInUse(), 0);
  }
  // The second box's packet fails (the fault completes it with status 4): the group fails
  // instead of waiting for ever, and an abort frees it.
  const double h = datareq(4, {1, 5}, "timea");
  ASSERT_GE(h, 0);
  EXPECT_NE(test::printed().find("ReqData failed"), std::string::npos);
  letBoxesAnswer();
  EXPECT_EQ(datardy(int(h)), -2.0);
  const Read dummy = dataget(int(h), 4, 2);
  EXPECT_EQ(dummy.ovl, (std::vector<double>{-1}));
  whileTimePasses(bus_, [&] { return dataabort(int(h)); });
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  // Out of ids for the second box: what the first took is given back.
  std::vector<int> held;
  for (int i = 0; i < g_inst.LastDataSlot; ++i) {
    const double x = datareq(4, {1}, "timea");
    ASSERT_GE(x, 0) << test::printed();
    held.push_back(int(x));
  }
  const int inUse = quarlo::buffersInUse();
  EXPECT_EQ(datareq(4, {1, 5}, "timea"), -4.0);
  EXPECT_EQ(quarlo::buffersInUse(), inUse);
  letBoxesAnswer();
  for (int x : held) dataget(x, 4, 1);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
}

}  // namespace

namespace {

// A channel that "inpset" did not enable: -2 with the warning, nothing taken or sent. Out of
// buffers for the second box of a group: -3, and what the first box took is given back.
TEST_F(DataOnBus, NotEnabledAndOutOfBuffers) {
  bringUp("sim:QA4@1/state=app/answer=1,QA4@2/state=app/answer=1", {{1, 4}, {2, 4}});
  g_setup.lEnableChannelMask = 0x1;
  bus_->clear_packet_log();
  test::printed().clear();
  EXPECT_EQ(datareq(4, {1, 2}, "timea"), -2.0);
  EXPECT_EQ(test::printed(), "Warning: Channel 2 is not Enabled! Need to set 'inpset'\n");
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  bus_->wait_idle();
  EXPECT_TRUE(bus_->packet_log().empty());

  g_setup.lEnableChannelMask = 0xFF;
  std::vector<uint8_t *> held;
  while (uint8_t *p = quarlo::allocbuf(64, nullptr)) held.push_back(p);
  quarlo::freebuf(held.back());  // room for one box's buffer
  held.pop_back();
  const int inUse = quarlo::buffersInUse();
  EXPECT_EQ(datareq(4, {1, 5}, "timea"), -3.0);
  EXPECT_EQ(quarlo::buffersInUse(), inUse);
  for (int r = 0; r <= g_inst.LastDataSlot; ++r) {
    EXPECT_EQ(quarlo::slotStat(r), quarlo::kStatFree) << r;
    EXPECT_EQ(g_buf.req[r].Dnoe, 0) << r;
  }
  bus_->wait_idle();
  EXPECT_TRUE(bus_->packet_log().empty());
  for (uint8_t *p : held) quarlo::freebuf(p);
  // With buffers again the same request is served.
  const double h = datareq(4, {1, 5}, "timea");
  ASSERT_GE(h, 0);
  letBoxesAnswer();
  EXPECT_GT(datardy(int(h)), 0);
  dataget(int(h), 4, 2);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
}

}  // namespace
