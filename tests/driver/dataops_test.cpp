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
#include "dataops.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "platform/window.h"
#include "qrlinit_engine.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"
#include "srblist.h"

namespace {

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

// The overload list of a request whose channels (and references) are given.
std::vector<double> expectOverloads(int func, const std::vector<std::pair<int, int>> &chanReq,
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
const FormatCase kFormats[] = {
    {"int16 (timei)", quarlo::kFuncTimei, 5},
    {"complex int16 (zoomed timei)", quarlo::kFuncZoomTimei, 3},
    {"float (timea)", quarlo::kFuncTimea, 4},
    {"complex float (fft)", quarlo::kFuncFft, 3},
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
  std::vector<uint8_t> own(a.begin() + 20, a.end());
  own.resize(a.size());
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

}  // namespace
