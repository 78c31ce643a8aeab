// Data requests ("datareq"), their readiness ("datardy"), reads ("dataget") and aborts
// ("dataabort"), and the ready notice of a group's receives.
#include "dataops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "doyield.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "srblist.h"
#include "testops.h"

namespace quarlo {

// State that lives between calls: the wait mode last sent, where takeId last found an id, the ids
// whose receive was taken back unanswered, the abort ring, and the read bookkeeping used by
// DataGetOps.
DataState g_data;

// Buffers are reset before the state that refers to them. g_data goes back to its
// default-constructed values, so a test starts from a known state.
void dataResetForTests() {
  bufResetForTests();
  g_data = DataState{};
}

// ---- function codes --------------------------------------------------------------------------

namespace {

struct FuncInfo {
  int8_t dataType;
  bool twoChannel;
};
// Indexed by function code: the data type, and whether the function pairs each channel with a
// reference channel (two channel bytes per channel). For example, code 12 ("fft") gives {3,
// false}, a complex result with one byte per channel. Types 1 and 3 are read as complex.
constexpr FuncInfo kFuncs[kNumDataFuncs] = {
    {0, false}, {2, false}, {2, false}, {2, false}, {3, true},  {3, true},  {2, true},  {2, false},
    {2, true},  {2, true},  {1, false}, {3, false}, {3, false}, {2, false}, {2, false},
};

// The keyword table of "datareq"; a function keyword at index k selects code k - 9.
const char *const zDataReq[] = {
    "first", "noe",   "wait",   "nowait", "ref",      "immed",     "callback", "speed", "~",
    "timei", "timea", "aspeci", "aspeca", "cspec",    "xfer",      "impulse",  "acor",  "ccor",
    "coh",   "~",     "~",      "fft",    "whoitone", "decimtime", ""};
// The indices of the value-less and valued keywords in zDataReq. Function keywords start at
// kKwFuncBase: "timei" at index 9 is code 0, "coh" at index 18 is code 9, and "decimtime" at index
// 23 is code 14, the last entry of kFuncs.
enum {
  kKwFirst = 0,
  kKwNoe,
  kKwWait,
  kKwNowait,
  kKwRef,
  kKwImmed,
  kKwCallback,
  kKwSpeed,
  kKwFuncBase = 9
};

const char *const zScale[] = {"scale", ""};

// Bounds for "noe" and "first" as ArgI reads them. The channel-byte limit counts both the channel
// and the reference byte.
constexpr int kMaxNoe = 1048576;
constexpr int kMaxChanBytes = 31;  // the channel bytes, so that their zero byte fits the field
constexpr int32_t kCbMin = -2147483647, kCbMax = 2130706432;

}  // namespace

// Codes outside the table give -1 instead of reading past kFuncs.
int dataTypeOf(int func) {
  return func >= 0 && func < kNumDataFuncs ? kFuncs[func].dataType : -1;
}

bool isTwoChannel(int func) {
  return func >= 0 && func < kNumDataFuncs && kFuncs[func].twoChannel;
}

// Picks the LUN that the receive is posted on: timei uses 1; aspeci, fft and decimtime use 4;
// every other code, including unknown ones, uses 5.
int lunOf(int func) {
  if (func == kFuncTimei) return 1;
  if (func == kFuncAspeci || func == kFuncFft || func == kFuncDecimtime) return 4;
  return 5;
}

// A whoitone request also takes blocks tagged with the zoomed timea code. Every other request
// needs an exact code match.
bool funcMatches(int reqFunc, int blockFunc) {
  return reqFunc == blockFunc || (reqFunc == kFuncWhoitone && blockFunc == kFuncZoomTimea);
}

// Clamps to the 16-bit element count: -5 gives 0 and 70000 gives 65535.
uint16_t numelFor(int32_t noe) {
  return uint16_t(std::clamp<int32_t>(noe, 0, 0xFFFF));
}

// Counts the channel bits. Dchan is set only on the handle's request (later box ids are reset to
// empty), so a non-handle id counts 0.
int groupChannels(int handle) {
  if (handle < 0 || handle >= kNumRequests) return 0;
  return std::popcount(g_buf.req[handle].Dchan);
}

// ---- helpers ---------------------------------------------------------------------------------

namespace {

bool dbg8() {
  return g_dispatch.debug & kDbgTrace;
}

// Releases a request id and, when it is free of an outstanding receive, its slot.
void releaseId(int r) {
  // Dnoe 0 is what takeId and every "live request" scan test for. The slot is left to its ready
  // word, so takeId reuses the id only once slotStat also reports the slot free.
  g_buf.req[r].Dnoe = 0;
  g_buf.req[r].ReqDataisRdy = kReqNone;
}

// Undoes what one "datareq" call took before it failed: buffers, slots and ids.
void releaseTaken(const int *ids, int count) {
  // count is the number of ids already filled in. Each one has its slot freed before its id is
  // cleared.
  for (int i = 0; i < count; ++i) {
    const int r = ids[i];
    freeoldslot(r);
    releaseId(r);
  }
}

// The next free id for a request: Dnoe 0 and its slot free. The scan continues after the
// previous find; an id whose receive was taken back before its data came is taken only when no
// other id is free.
int takeId(const bool *takenNow) {
  // A negative LastDataSlot means there are no ids at all. The scan starts just after the last
  // find and wraps: with last 3 and lastIdFound 2 it tries 3, 0, 1, 2.
  const int last = g_inst.LastDataSlot;
  if (last < 0) return -1;
  int quarantined = -1;
  for (int i = 1; i <= last + 1; ++i) {
    const int r = (g_data.lastIdFound + i) % (last + 1);
    if (r < 0 || takenNow[r] || g_buf.req[r].Dnoe != 0 || slotStat(r) != kStatFree) continue;
    // An id whose receive was taken back without an answer is remembered here, but only the first
    // one seen. It is handed out, with its flag cleared, only when no other id is free.
    if (g_data.killedUnanswered[r]) {
      if (quarantined < 0) quarantined = r;
      continue;
    }
    g_data.lastIdFound = r;
    return r;
  }
  if (quarantined >= 0) {
    g_data.killedUnanswered[quarantined] = false;
    g_data.lastIdFound = quarantined;
  }
  return quarantined;
}

// A group's ids, from the handle along Dlink2NextBox, at most one per data slot.
int groupIds(int handle, int *ids) {
  // Follows the links from the handle. It stops at a negative link (-1 for the end, -2 for the
  // dummy mark), at an index out of range, or at an id already seen, so a cycle in the links
  // cannot loop for ever.
  int n = 0;
  for (int r = handle; r >= 0 && r < kNumRequests && n < kNumRequests;
       r = g_buf.req[r].Dlink2NextBox) {
    bool seen = false;
    for (int i = 0; i < n; ++i) seen |= ids[i] == r;
    if (seen) break;
    ids[n++] = r;
  }
  return n;
}

// One packet per box that has channels. nchans counts channels, not channel bytes: a two-channel
// function puts two bytes in the packet for each channel.
struct BoxPacket {
  qDataReq pkt;
  int box = 0;
  int nchans = 0;
};

}  // namespace

// ---- "datareq" -------------------------------------------------------------------------------

void DataReqOps(int, matrix *[], int n, Args prhs, double *result) {
  InstrumentState &s = g_inst;
  *result = -1.0;
  // badarg is checked only after both reads, so one check catches an error in either argument.
  const int32_t noe = ArgI(prhs, 1, n, 1, kMaxNoe);
  int nch = 0;
  const double *chans = ArgV(prhs, 2, n, &nch);
  if (g_args.badarg) return;
  if (nch > s.nIn) {
    err("size of channel vector > # of channels\n");
    return;
  }
  if (nch <= 0) {
    err("No channels requested\n");
    return;
  }

  // Keywords.
  qDataReqWord0 w0;
  uint32_t first = 0;
  int func = kFuncTimei;
  bool wait = false;
  const double *refs = nullptr;
  int nref = 0;
  bool haveCallback = false;
  ReqCallback cb;
  // k moves past the keyword and then past each value that keyword reads. The loop ends once the
  // arguments run out.
  for (int k = 3; k <= n;) {
    if (g_args.badarg) return;
    const int kw = ArgDecode(prhs, k, n, zDataReq);
    if (g_args.badarg) return;
    ++k;
    switch (kw) {
      case kKwFirst:
        first = uint32_t(ArgI(prhs, k++, n, 0, kMaxNoe));
        break;
      case kKwNoe:
      // "noe" takes no value and changes nothing here; "nowait" clears wait.
      case kKwNowait:
        if (kw == kKwNowait) wait = false;
        break;
      case kKwWait:
        wait = true;
        break;
      case kKwRef:
        refs = ArgV(prhs, k++, n, &nref);
        break;
      case kKwImmed:
        w0.OldisOK = true;
        break;
      case kKwCallback:
        // In the window form the callback is a window number and a message number. Otherwise it is
        // a name, then either a text argument or, when the next argument is a full double, a
        // number with the text argument left empty.
        if (capiForm()) {
          const int32_t wnd = ArgI(prhs, k++, n, kCbMin, kCbMax);
          const int32_t msg = ArgI(prhs, k++, n, kCbMin, kCbMax);
          cb.CBwnd = uintptr_t(uint32_t(wnd));
          cb.CBmsg = uint32_t(msg);
        } else {
          if (!ArgNoticeText(prhs, k++, n, cb.CBname)) break;
          if (k <= n && !isFullDouble(prhs[k])) {
            ArgNoticeText(prhs, k++, n, cb.CBarg);
          } else {
            cb.CBarglong = ArgI(prhs, k++, n, kCbMin, kCbMax);
            cb.CBarg[0] = 0;
          }
        }
        // With NoPosting the callback arguments are still consumed, so parsing stays in step, but
        // the callback is not kept.
        if (g_thread.NoPosting) {
          Printstr("Callbacks not allowed with NoPosting");
        } else {
          haveCallback = true;
        }
        break;
      case kKwSpeed:
        w0.rpmreq = true;
        break;
      default:
        // Any index from 9 up that is inside kFuncs and is not a "~" placeholder selects code
        // index - 9. A "~" or an unknown word is refused at that argument.
        if (kw >= kKwFuncBase && kw - kKwFuncBase < kNumDataFuncs && zDataReq[kw][0] != '~') {
          func = kw - kKwFuncBase;
        } else {
          errf("Illegal string at %s argument\n", th(k - 1));
          g_args.badarg = k;
        }
        break;
    }
    if (g_args.badarg) return;
  }

  // References, checked once every keyword is known: the function may follow "ref".
  int groupRef = 0;
  // The first reference becomes the group reference. The count must match the channel count only
  // for two-channel functions, and a single reference is always accepted.
  if (refs) {
    if (nref < 1) {
      errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadChan);
      g_args.badarg = 1;
      return;
    }
    groupRef = CheckVi(refs[0], 1, s.nIn, BadChan);
    if (g_args.badarg) return;
    if (nref != nch && isTwoChannel(func) && nref != 1) {
      err("size(Ref) must equal size(Chan)\n");
      return;
    }
  }

  // The wait mode is sent only when it changes from the last setting.
  if (wait != (g_data.waitSetting != 0)) {
    g_data.waitSetting = wait;
    SetWaitMode(wait);
  }

  const int lun = lunOf(func);
  int recFunc = func;
  // With a centre frequency set, timei and timea are zoomed. The packet keeps the asked code, but
  // the request records code + 10, and that code sets the type and size. For example, timea (code
  // 1) records 11: {3, false}, complex instead of {2, false}.
  if (g_setup.InpSet.Cfreq != 0 && (func == kFuncTimei || func == kFuncTimea)) {
    w0.ZoomTime = true;
    recFunc = func + 10;
  }
  w0.func = uint8_t(func);
  const int dataType = dataTypeOf(recFunc);
  // A negative byte count means the type has no size. It is acted on only after the channel loop,
  // so channel errors are reported first.
  const int32_t bpf = bytesPerFunc(noe, dataType);

  // Channels, box by box.
  BoxPacket packets[kMaxBoxes];
  int m = 0;
  int box = firstBox();
  bool dummy = false;
  uint32_t mask = 0;
  const bool two = isTwoChannel(func);
  packets[0].box = box;
  for (int i = 0; i < nch; ++i) {
    const int c = CheckVi(chans[i], 1, s.nIn, BadChan);
    if (g_args.badarg) return;
    if (!(g_setup.lEnableChannelMask >> (c - 1) & 1)) {
      Printf("Warning: Channel %d is not Enabled! Need to set 'inpset'\n", c);
      *result = -2.0;
      return;
    }
    if (func == kFuncAspeca && !(g_setup.Compute.Aspecs >> (c - 1) & 1)) {
      Printf("Warning: Aspec %d is not Enabled! Need to set 'Compute'\n", c);
      *result = -2.0;
      return;
    }
    if (mask >> (c - 1) & 1) {
      errf("Quarlo(%s,...) channel %d requested twice\n", g_args.lastcmdarg, c);
      g_args.badarg = 3;
      return;
    }
    // A channel at or below the current box's base channel belongs to an earlier box, so channels
    // must come box by box in ascending order.
    if (box < kMaxBoxes && c <= s.BaseInChan4box[box]) {
      errf("Quarlo(%s,...) channels must be given box by box in ascending order\n",
           g_args.lastcmdarg);
      g_args.badarg = 3;
      return;
    }
    // Moves to the box that holds c. A box with channels closes its packet. An empty first box,
    // when "immed" was not given, makes the call send a dummy request there later.
    while (box <= lastBox() && c > s.MaxInChan4box[box]) {
      if (packets[m].nchans > 0) {
        ++m;
      } else if (box == firstBox() && !w0.OldisOK) {
        dummy = true;
      }
      ++box;
      if (box <= lastBox()) {
        packets[m] = BoxPacket{};
        packets[m].box = box;
      }
    }
    if (box > lastBox()) {  // not a channel of the group
      errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadChan);
      g_args.badarg = 3;
      return;
    }
    BoxPacket &bp = packets[m];
    mask |= 1u << (c - 1);
    // Two-channel functions add two bytes per channel. With the limit of 31, a box takes at most
    // 15 such channels, and the terminating zero byte still fits.
    if (bp.pkt.nchanbytes + (two ? 2 : 1) > kMaxChanBytes) {
      Printstr("Too many functions requested per box\n");
      return;
    }
    bp.pkt.chansrqd[bp.pkt.nchanbytes++] = uint8_t(c);
    ++bp.nchans;
    if (two) {
      int r;
      // Reference choice: one reference serves every channel; several are taken per channel, with
      // the group reference past their end; with none, each channel is paired with its partner, so
      // 3 gives 4 and 4 gives 3.
      if (nref == 1) {
        r = groupRef;
      } else if (nref > 1) {
        r = i < nref ? CheckVi(refs[i], 1, s.nIn, BadChan) : groupRef;
        if (g_args.badarg) return;
      } else {
        r = (c & 1) ? c + 1 : c - 1;
      }
      // The whole group shares one reference. A different one is warned about and then replaced by
      // the group reference.
      if (groupRef == 0) groupRef = r;
      if (r != groupRef)
        Printf("Illegal MultiBox cross function(i=%d)! Use default ref(iRef=%d)\n", r, groupRef);
      bp.pkt.chansrqd[bp.pkt.nchanbytes++] = uint8_t(groupRef);
      const qCompute &cp = g_setup.Compute;
      if (g_args.DBmsgs)
        Printf("Compute.wtf= %d, iShorts = %d\n", 1 + (cp.npairs + 1) / 2, cp.npairs);
      bool enabled = false;
      // A cross function is enabled when an entry's low byte is the channel and its high byte is
      // the reference. For example, 0x0403 enables channel 3 against reference 4.
      for (int j = 0; j < cp.npairs && j < int(cp.sRespRef.size()); ++j) {
        if (g_args.DBmsgs)
          Printf("Compute.sRespRef[%d] = %x, iChan =%x, iRef=%x\n", j, cp.sRespRef[j], c, groupRef);
        enabled |= (cp.sRespRef[j] & 0xFF) == c && (cp.sRespRef[j] >> 8) == groupRef;
      }
      if (!enabled) {
        Printf("Cross function [%d %d] not enabled\n", c, groupRef);
        *result = -2.0;
        return;
      }
    }
  }
  // m was the index of the last packet; from here it is the number of packets.
  m += 1;
  if (bpf < 0) return;

  // Ids, slots and buffers, one per box request.
  int ids[kMaxBoxes];
  // Marks the ids this call has already taken, so takeId cannot return the same id twice within
  // one call.
  bool takenNow[kNumRequests] = {};
  int handle = -1;
  for (int i = 0; i < m; ++i) {
    const int r = takeId(takenNow);
    if (r < 0) {
      err("Too many simultaneous DataReqs\n");
      releaseTaken(ids, i);
      *result = -4.0;
      return;
    }
    takenNow[r] = true;
    ids[i] = r;
    DataRequest &q = g_buf.req[r];
    BoxPacket &bp = packets[i];
    // The first id becomes the handle, and each later id is linked from the previous one. The
    // chain is closed with -1 after the loop.
    if (i == 0) {
      handle = r;
    } else {
      g_buf.req[ids[i - 1]].Dlink2NextBox = int8_t(r);
    }
    // The request is cleared whole, so no link, callback or slot list from an earlier use carries
    // over.
    q = DataRequest{};
    bp.pkt.w0 = w0;
    bp.pkt.w0.ID = uint8_t(r);
    bp.pkt.noe = uint32_t(noe);
    bp.pkt.first = first;
    g_buf.slot[r].Srid = uint8_t(r);
    q.Dslot = uint8_t(r);
    q.Dslotmode = addressedGroup() == 1;
    q.ReqDataisRdy = kReqNotReady;
    q.Dnoe = noe;
    q.bGetRPS = w0.rpmreq;
    q.Dfunc = int16_t(recFunc);
    q.DataType = uint8_t(dataType);
    q.bIsImmed = w0.OldisOK;
    // The product is computed in 64 bits, so a channels × bytes-per-function value too large for
    // 32 bits is refused with -3 instead of wrapping.
    const int64_t bytes = int64_t(bp.nchans) * bpf;
    if (bytes > INT32_MAX) {
      err("Too many simultaneous DataReqs\n");
      releaseTaken(ids, i + 1);
      *result = -3.0;
      return;
    }
    // The two words of an abort packet are stored now. sendKills later rewrites the low half of
    // word 0 and sends them to the same target.
    const Packet kill = build(qDataAbort{bp.pkt.w0, uint32_t(bytes)});
    q.Reqmem[0] = kill.w[0];
    q.Reqmem[1] = kill.w[1];
    bool fail = false;
    // Under NoPosting a buffer of 64 KiB or more is refused. It then takes the same release path
    // as a failed allocation.
    if (g_thread.NoPosting && bytes >= 65536) {
      Printf(" DataReq error: requested buffer too big(%ld. bytes), #ch=%d\n", long(bytes),
             bp.nchans);
      fail = true;
    }
    bp.pkt.totalbytes = uint32_t(bytes);
    q.l_lBytesPerFunc = bpf;
    g_buf.slot[r].Slun = uint8_t(lun);
    q.DtargetID = int8_t(s.ID4box[bp.box]);
    q.Dbox4ID = int8_t(bp.box);
    q.ReqNumbytes = g_buf.slot[r].SlotNumbytes = uint32_t(bytes);
    g_buf.slot[r].InterBuf = fail ? nullptr : allocbuf(uint32_t(bytes), &g_buf.slot[r].InterBufRM);
    if (!g_buf.slot[r].InterBuf) {
      if (g_args.DBmsgs) {
        Printf("allocbuf fail:func %d,ks=%d ibytes=%d,noe=%d\n", func, r, int(bytes), noe);
        pinter(0);
      }
      releaseTaken(ids, i + 1);
      *result = -3.0;
      return;
    }
    // The slot is taken from here: its ready word leaves "free" before anything is posted.
    setReadyWord(r, 0);
    prefillSlot(r, bp.nchans, bpf);
  }
  if (g_args.DBmsgs && nch > 4) Printstr("NumChanReqed > 4\n");
  // The last box ends the chain. A dummy request below marks it -2 instead, so that sendKills also
  // reaches the first box.
  g_buf.req[ids[m - 1]].Dlink2NextBox = -1;
  g_buf.req[handle].Dchan = mask;
  // The callback is kept only on the handle, because the receives report the handle to
  // ReceiveCallback.
  g_buf.req[handle].CB = haveCallback ? cb : ReqCallback{};
  *result = handle;

  // Send, last box first; a box whose packet did not go gets no receive and its slot shows the
  // failure, so the group fails instead of waiting for ever.
  for (int i = m - 1; i >= 0; --i) {
    const int r = ids[i];
    DataRequest &q = g_buf.req[r];
    const int sent = SendIt(q.DtargetID, build(packets[i].pkt));
    // With no SCSI the packets are still sent, but no receive is posted.
    if (g_dispatch.m_bNoScsi) continue;
    if (sent != 1) {
      Printf("ReqData failed - Error %x (%s) target %d, lun %d\n", sent, " ", q.DtargetID, lun);
      setReadyWord(r, 4);
      continue;
    }
    // The receive lands in the slot's buffer, and its completion shows in Drdy[r]. Return codes 0
    // and 1 both count as posted.
    const int rc =
        recrec(q.DtargetID, lun, g_buf.slot[r].InterBufRM, g_buf.slot[r].SlotNumbytes,
               &g_buf.Drdy[r], wait, haveCallback ? ReceiveCallback : nullptr, uint32_t(handle));
    if (g_thread.NoPosting) g_buf.slot[r].pSRBstat = getSRBstatusPtrfrompFlag(&g_buf.Drdy[r]);
    if (rc != 0 && rc != 1) {
      Printf("ReqData failed - Error %x (%s) target %d, lun %d\n", rc, " ", q.DtargetID, lun);
      if (rc == 230) Printf("Buffer Too Big (%u. bytes)\n", g_buf.slot[r].SlotNumbytes);
      // Only a slot still pending (status 0) is marked failed: with the low byte of the code, or 4
      // when that byte is 0. For example, 230 marks 230, while 0x100 marks 4.
      if (slotStat(r) == 0) setReadyWord(r, uint16_t(rc & 0xFF ? rc & 0xFF : 4));
    }
  }
  if (dummy) {
    // The dummy is a copy of the first packet with the handle's id, the dummy flag and the single
    // channel byte 1, sent to the first box.
    qDataReq d = packets[0].pkt;
    d.w0.ID = uint8_t(handle);
    d.w0.DummyReq = true;
    d.chansrqd = {};
    d.chansrqd[0] = 1;
    d.nchanbytes = 1;
    SendIt(s.ID4box[firstBox()], build(d));
    g_buf.req[ids[m - 1]].Dlink2NextBox = -2;
  }
  if (g_dispatch.debug & kDbgEcho) Printf(" -> %d ", handle);
}

// ---- ready notice ----------------------------------------------------------------------------

void ReceiveCallback(uint32_t arg) {
  // Any argument above 15 is taken as handle 0.
  const int handle = arg > 15 ? 0 : int(arg);
  double r = 0;
  const int status = findslots(handle, &r);
  g_buf.req[handle].ReqDataisRdy = int8_t(status);
  // While the group is not ready, no notice goes out, and the callback stays armed for a later
  // call.
  if (status == kReqNotReady) return;
  ReqCallback &cb = g_buf.req[handle].CB;
  if (capiForm()) {
    if (!cb.CBwnd) return;
    const uintptr_t wnd = cb.CBwnd;
    // CBwnd is cleared before posting, so each request posts at most one message. The value is
    // truncated to 32 bits and sent as 0 when out of range, so 3.9 is sent as 3.
    cb.CBwnd = 0;
    const double t = std::trunc(r);
    const intptr_t l = t >= INT32_MIN && t <= INT32_MAX ? intptr_t(int32_t(t)) : 0;
    if (!qp::post_message(wnd, cb.CBmsg, uintptr_t(handle), l)) Printstr("Post failed\n");
    return;
  }
  if (!cb.CBname[0]) return;
  char name[sizeof cb.CBname];
  // The name is copied because the stored one is cleared before the call.
  memcpy(name, cb.CBname, sizeof name);
  cb.CBname[0] = 0;  // at most one notice per request, even when the call fails
  callDataNotice(name, cb.CBarg, cb.CBarglong, r, handle);
}

// A slot whose receive has ended and whose request is gone (aborted, or read from other slots)
// may still hold bytes: of a request aborted before they were read, or of a live request. It is
// freed once no live request on its LUN could still need it.
static void sweepOrphanSlots() {
  // Skips empty slots, slots whose receive is still pending (status 0), and slots of live
  // requests. Frees the slot when no live request uses its LUN.
  for (int k = 0; k <= g_inst.LastDataSlot && k < kNumSlots; ++k) {
    DataSlot &sl = g_buf.slot[k];
    if (!sl.InterBuf || slotStat(k) == 0) continue;
    if (sl.Srid < kNumRequests && g_buf.req[sl.Srid].Dnoe != 0) continue;
    bool needed = false;
    for (int r = 0; r < kNumRequests && !needed; ++r)
      needed = g_buf.req[r].Dnoe != 0 && g_buf.slot[r].Slun == sl.Slun;
    if (!needed) freeoldslot(k);
  }
}

// A group whose data waited behind another request's unread data in a shared slot can be found
// only once that data is read: its ready notice, if it still owes one, is given now.
static void raiseWaitingNotices() {
  for (int h = 0; h <= g_inst.LastDataSlot && h < kNumRequests; ++h) {
    const DataRequest &q = g_buf.req[h];
    // Only live requests that are not yet ready and still hold a window or named callback are
    // checked again.
    if (q.Dnoe == 0 || q.ReqDataisRdy != kReqNotReady || (!q.CB.CBwnd && !q.CB.CBname[0])) continue;
    ReceiveCallback(uint32_t(h));
  }
}

// ---- "datardy" -------------------------------------------------------------------------------

void DataRdyOps(int, matrix *[], int n, Args prhs, double *result) {
  // The max keeps the ArgI range valid when there are no slots. That case is then refused by the
  // LastDataSlot test that follows.
  const int handle = ArgI(prhs, 1, n, 0, std::max(g_inst.LastDataSlot, 0));
  if (handle < 0 || g_args.badarg || g_inst.LastDataSlot < 0) {
    err(" DataRdy error, invalid handle\n");
    *result = -1.0;
    return;
  }
  // findslots writes the call's result value and gives the status, which is stored for later
  // calls.
  const int status = findslots(handle, result);
  g_buf.req[handle].ReqDataisRdy = int8_t(status);
  if (status == kReqFailed) Printf(" DataRdy error: %x\n", slotStat(handle));
  if (dbg8()) {
    // The trace shows only the first three slots. The fourth word is printed only when the buffer
    // holds at least 16 bytes.
    for (int k = 0; k < 3; ++k) {
      qHdr h;
      const DataSlot &sl = g_buf.slot[k];
      if (!readHdr(sl.InterBuf, sl.SlotNumbytes, 0, &h) || hdrIsEmpty(h)) continue;
      const uint8_t *p = sl.InterBuf;
      Printf("...InterBuf[%d] aDataRdy = %lx %lx %lx %lx ID:%d, f:%d, %d./%d. \n", k,
             (unsigned long)getLE32(p), (unsigned long)getLE32(p + 4),
             (unsigned long)getLE32(p + 8),
             (unsigned long)(sl.SlotNumbytes >= 16 ? getLE32(p + 12) : 0), h.reqID, h.func,
             h.chan + 1, h.refchan + 1);
    }
    if (status == kReqNotReady && slotStat(handle) != 0 && g_args.DBmsgs) {
      Printf("ReqDataisRdy[%d] ==0, but Drdy[].stat:seq = %x:%x,lnk2=%d\n", handle,
             slotStat(handle), readyWord(handle) >> 8, g_buf.req[handle].Dlink2NextBox);
      pinter(0);
    }
  }
}

// ---- "dataget" -------------------------------------------------------------------------------

namespace {

// The outputs of a read of a failed group: zeros, and the overload list [-1].
void DummyData(int nlhs, matrix *plhs[], int handle) {
  // The zeros have the same shape as a real read: Dnoe by channels, complex for types 1 and 3, and
  // elements of 2 or 4 bytes in the window form or 8 otherwise. The overload output is set to -1.
  const DataRequest &q = g_buf.req[handle];
  const int chans = groupChannels(handle);
  const bool complex = q.DataType == 1 || q.DataType == 3;
  const int esize = capiForm() ? (q.DataType <= 1 ? 2 : 4) : 8;
  void *re = nullptr, *im = nullptr;
  if (outDataMatrix(nlhs, plhs, 0, q.Dnoe, chans, complex, esize, &re, &im)) {
    const size_t bytes = size_t(q.Dnoe) * size_t(chans) * size_t(esize);
    memset(re, 0, bytes);
    if (im) memset(im, 0, bytes);
  }
  // Outputs 3 and 4, when asked for, are zero matrices of 2 by 1 and 2 by channels.
  for (int k = 2; k < std::min(nlhs, 4); ++k) {
    const int cols = k == 2 ? 1 : chans;
    if (capiForm()) {
      void *p = nullptr;
      if (outDataMatrix(nlhs, plhs, k, 2, cols, false, 4, &p, nullptr))
        memset(p, 0, size_t(2 * cols) * 4);
    } else if (double *d = outNumeric(nlhs, plhs, k, 2, cols)) {
      std::fill(d, d + 2 * cols, 0.0);
    }
  }
  if (double *o = outNumeric(nlhs, plhs, 1, 1, 1)) o[0] = -1.0;
}

// Writes outputs 2 to 4 of a completed read.
void finishOutputs(int nlhs, matrix *plhs[], const DataDest &d) {
  // The overload list, then the sequence pair, then the headers as 2 by nhdrs, each only when that
  // output was asked for.
  if (double *o = outNumeric(nlhs, plhs, 1, 1, d.novl)) {
    std::copy(d.ovl, d.ovl + d.novl, o);
  } else if (capiForm() && nlhs > 1) {
    Printstr("pdd == NULL in ToDouble\n");
  }
  if (nlhs > 2) {
    if (capiForm()) {
      void *p = nullptr;
      if (outDataMatrix(nlhs, plhs, 2, 2, 1, false, 4, &p, nullptr)) {
        const int32_t v[2] = {int32_t(d.seq[0]), int32_t(d.seq[1])};
        memcpy(p, v, sizeof v);
      }
    } else if (double *o = outNumeric(nlhs, plhs, 2, 2, 1)) {
      o[0] = d.seq[0];
      o[1] = d.seq[1];
    }
  }
  if (nlhs > 3) {
    if (capiForm()) {
      void *p = nullptr;
      if (outDataMatrix(nlhs, plhs, 3, 2, d.nhdrs, false, 4, &p, nullptr))
        memcpy(p, d.hdrs, size_t(2 * d.nhdrs) * 4);
    } else if (double *o = outNumeric(nlhs, plhs, 3, 2, d.nhdrs)) {
      for (int i = 0; i < 2 * d.nhdrs; ++i) o[i] = d.hdrs[i];
    }
  }
}

}  // namespace

void DataGetOps(int nlhs, matrix *plhs[], int n, Args prhs, double *) {
  // Two outputs are the minimum because the second one carries the overload list.
  if (nlhs < 2) {
    err("DataGet must have at least 2 output arguments\n");
    return;
  }
  const int handle = ArgI(prhs, 1, n, 0, std::max(g_inst.LastDataSlot, 0));
  if (handle < 0 || g_args.badarg || g_inst.LastDataSlot < 0) {
    err(" DataGet error, bad handle\n");
    return;
  }
  // The scale is reset to 1 on every call, so a scale given on an earlier read does not carry
  // over. It is given as "scale" at argument 2 with the values at argument 3.
  for (float &x : g_buf.Dscale) x = 1.0f;
  if (n >= 2) {
    ArgDecode(prhs, 2, n, zScale);
    int count = 0;
    const double *f = ArgV(prhs, 3, n, &count);
    if (g_args.badarg) return;
    if (count > kMaxInChans) {
      err("size(Scale) too big\n");
      return;
    }
    for (int i = 0; i < count; ++i) g_buf.Dscale[i] = float(f[i]);
  }
  DataRequest &q = g_buf.req[handle];
  int status = q.ReqDataisRdy;
  // The stored status is reused only when it is not "not ready" and the handle is the last one
  // read. Any other case is recomputed.
  if (status == kReqNotReady || handle != g_data.l_iLastSlot) {
    double r = 0;
    status = findslots(handle, &r);
    q.ReqDataisRdy = int8_t(status);
  }
  switch (status) {
    case kReqNotReady:
      err("data not ready\n");
      break;
    case kReqReady: {
      const int chans = groupChannels(handle);
      const bool complex = q.DataType == 1 || q.DataType == 3;
      const int esize = capiForm() ? (q.DataType <= 1 ? 2 : 4) : 8;
      DataDest d;
      d.capi = capiForm();
      if (!outDataMatrix(nlhs, plhs, 0, q.Dnoe, chans, complex, esize, &d.re,
                         complex ? &d.im : nullptr)) {
        if (complex)
          Printstr("pw == NULL in ToDouble\n");
        else
          err("InterBuf not Accessible\n");
        return;
      }
      // The read may consume data that other requests waited behind. So orphan slots are swept and
      // the waiting notices are raised only after it succeeds.
      if (ToDouble(handle, &d)) {
        finishOutputs(nlhs, plhs, d);
        sweepOrphanSlots();
        raiseWaitingNotices();
      }
      break;
    }
    case kReqFailed:
      DummyData(nlhs, plhs, handle);
      // Under NoPosting the failed transfer's SRB is completed here, once its zeros are written.
      if (g_thread.NoPosting) scsiComplete(&g_buf.Drdy[handle]);
      Printf(" DataGet error: %x\n", slotStat(handle));
      break;
    default:
      Printstr("data not requested \n");
      break;
  }
}

// ---- abort -----------------------------------------------------------------------------------

namespace {

// Fills the current entry without moving on. abortRequest updates the same entry as it goes, and
// ringAdvance moves on; with 16 entries, the 17th abort reuses the first.
void ring(int id, int slot, int stat) {
  g_data.aboringid[g_data.aboIndex] = id;
  g_data.aboringslot[g_data.aboIndex] = slot;
  g_data.aboringstat[g_data.aboIndex] = stat;
}
void ringAdvance() {
  g_data.aboIndex = (g_data.aboIndex + 1) % 16;
}

// Whether the unread data of slot j begin with a block of a live request outside the group.
bool holdsOthersData(int j, const int *ids, int nids) {
  const DataSlot &sl = g_buf.slot[j];
  qHdr h;
  // The header at HdrOff is the next unread block. An unreadable, empty or malformed header counts
  // as no other request's data.
  if (!readHdr(sl.InterBuf, sl.SlotNumbytes, sl.HdrOff, &h) || hdrIsEmpty(h) || !hdrIndicesValid(h))
    return false;
  for (int i = 0; i < nids; ++i)
    if (ids[i] == h.reqID) return false;
  const DataRequest &o = g_buf.req[h.reqID];
  // A block of a group member is not another request's data. Otherwise the owner must be live and
  // expect that function code.
  return o.Dnoe != 0 && funcMatches(o.Dfunc, h.func);
}

// The data of the group have all arrived: they are discarded. Returns the code.
int discardReady(int handle, bool killed) {
  DataRequest &base = g_buf.req[handle];
  // The first slot-list entry must belong to the handle. If not, nothing is discarded and 0 is
  // returned.
  if (base.Dslotreq[0] != handle) {
    Printf("*pslotreq (%d) != basereqid (%d) in abortreq\n", base.Dslotreq[0], handle);
    return 0;
  }
  ring(handle, base.Dslotlist[0], kReqReady);
  ringAdvance();
  int code = 1;
  // The slot list ends at the first entry of kNumSlots or more. The code stays 1 unless some
  // slot's status differs, in which case the last such status is kept.
  for (int e = 0; e < kMaxSlotList && base.Dslotlist[e] < kNumSlots; ++e) {
    const int j = base.Dslotlist[e];
    const int q = base.Dslotreq[e];
    if (e > 0 && g_args.DBmsgs) {
      Printstr("NumSlotsDB > 1 in AbortRequest\n");
      Printf("basereqid = %d, jslot = %d\n", handle, j);
    }
    const uint8_t st = slotStat(j);
    if (st != 1) {
      code = st;
      if (dbg8()) Printstr("&");
    }
    DataSlot &sl = g_buf.slot[j];
    if (base.Dslotdone[e]) {
      // A fully used slot is freed, and its owner's remaining byte count drops by what the slot
      // held past HdrOff, floored at 0. For example, 1000 remaining and a 600-byte slot with
      // HdrOff 100 leave 500.
      const int64_t left =
          int64_t(g_buf.req[q].ReqNumbytes) - (int64_t(sl.SlotNumbytes) - int64_t(sl.HdrOff));
      if (g_thread.NoPosting) scsiComplete(&g_buf.Drdy[j]);
      freeoldslot(j);
      if (g_args.DBmsgs && left != 0)
        Printf("abo reqid %d, freeing slot %d, need %d. bytes more\n", q, j, int(left));
      g_buf.req[q].ReqNumbytes = uint32_t(std::max<int64_t>(left, 0));
    } else {
      // Shared: only this group's bytes are passed over; the rest stays for its owner.
      sl.HdrOff += uint32_t(base.Dslotbytes[e]);
      if (g_args.DBmsgs) Printf("abo reqid %d, slot %d,HdrOff=%d.\n", q, j, int(sl.HdrOff));
    }
  }
  int ids[kNumRequests];
  const int nids = groupIds(handle, ids);
  for (int i = 0; i < nids; ++i) {
    g_buf.req[ids[i]].ReqNumbytes = 0;
    releaseId(ids[i]);
  }
  // 16 is added when kills were sent, so a ready status 1 reported after a kill returns 17.
  return killed ? code + 16 : code;
}

void sendKills(int handle) {
  int ids[kNumRequests];
  const int nids = groupIds(handle, ids);
  for (int i = 0; i < nids; ++i) {
    DataRequest &q = g_buf.req[ids[i]];
    // Only the low half of word 0 is replaced; the upper half built at request time is kept. The
    // kill goes to the same target as the request.
    q.Reqmem[0] = (q.Reqmem[0] & 0xFFFF0000u) | 0x1401u;
    if (dbg8()) Printf("sending kill request for %d. \n", ids[i]);
    SendIt(q.DtargetID, q.Reqmem, 2);
  }
  // A group that sent a dummy (last link -2) is also killed at the first box.
  if (nids > 0 && g_buf.req[ids[nids - 1]].Dlink2NextBox == -2)
    SendIt(g_inst.ID4box[firstBox()], g_buf.req[ids[nids - 1]].Reqmem, 2);
}

}  // namespace

// A receive still posted into a slot whose request is gone (read from other slots, or aborted)
// would carry the data of a later request of its box and LUN. Once no live request of that box
// and LUN is left, nothing can read it: it is taken back (the slot kept while that fails).
static void takeBackOrphanReceives() {
  for (int k = 0; k <= g_inst.LastDataSlot && k < kNumSlots; ++k) {
    DataSlot &sl = g_buf.slot[k];
    // Only pending receives (status 0) that are not kept and whose request is gone are candidates.
    if (!sl.InterBuf || slotStat(k) != 0 || sl.kept) continue;
    if (sl.Srid < kNumRequests && g_buf.req[sl.Srid].Dnoe != 0) continue;
    // The slot's request gives the box. When Srid is out of range, the box is unknown, and a live
    // request on the same LUN in any box keeps the receive.
    const int target = sl.Srid < kNumRequests ? g_buf.req[sl.Srid].DtargetID : -1;
    bool needed = false;
    for (int r = 0; r < kNumRequests && !needed; ++r)
      needed = g_buf.req[r].Dnoe != 0 && g_buf.slot[r].Slun == sl.Slun &&
               (target < 0 || g_buf.req[r].DtargetID == target);
    if (needed) continue;
    if (g_args.DBmsgs) Printf("taking back the receive of slot %d: no request left for it\n", k);
    killReqData(&g_buf.Drdy[k]);
    g_buf.slot[k].pSRBstat = nullptr;
    releaseSlot(k);
  }
}

int abortRequest(int handle) {
  // The deadline is tested through a signed difference of ticks, so it still holds when the tick
  // count wraps.
  const uint32_t deadline = qp::tick_count() + 400;
  if (handle < 0 || handle > g_inst.LastDataSlot) {
    Printstr(" invalid index in abortRequest !\n");
    return 0;
  }
  ring(handle, -1, 0);
  if (!readyTableUp()) {
    Printstr("Drdy not accessible in abortRequest\n");
    return 0;
  }
  // Only a group's handle aborts it: a later box's id is part of another handle's group.
  for (int r = 0; r < kNumRequests; ++r) {
    // A live request that links to this id means the id is a later box of another group.
    if (r != handle && g_buf.req[r].Dnoe != 0 && g_buf.req[r].Dlink2NextBox == handle) {
      if (g_args.DBmsgs) Printf("DataAbort(%d): not a group's handle\n", handle);
      ringAdvance();
      return 0;
    }
  }
  // Both callback forms are cleared first, so an aborted group raises no notice.
  g_buf.req[handle].CB.CBwnd = 0;
  g_buf.req[handle].CB.CBname[0] = 0;
  bool killed = false;
  // Polls every 10 ms: ready data are discarded; no request ends the abort. Kills are sent once,
  // on the first not-ready pass, and the loop runs until the deadline unless forceloop4debug is
  // set.
  for (;;) {
    double x = 0;
    const int status = findslots(handle, &x);
    g_data.aboringstat[g_data.aboIndex] = status;
    if (status == kReqReady) return discardReady(handle, killed);
    if (status == kReqNone) {
      if (dbg8() && g_buf.slot[handle].InterBuf && slotStat(handle) != kRecTimedOut)
        Printf("DataAbort(%d): no req, but InterBuf[%d], Drdy =%x\n", handle, handle,
               readyWord(handle));
      ringAdvance();
      return 0;
    }
    qp::sleep_ms(10);
    if (!killed) {
      sendKills(handle);
      killed = true;
    }
    if (!g_data.forceloop4debug && int32_t(qp::tick_count() - deadline) >= 0) break;
  }

  // The boxes did not answer in time: take the receives back.
  if (g_args.DBmsgs) {
    Printf("need to do a real abort for basereqid=%d,jslot=%d\n", handle, handle);
    pinter(0);
  }
  int ids[kNumRequests];
  const int nids = groupIds(handle, ids);
  int code = 0;
  for (int i = 0; i < nids; ++i) {
    const int q = ids[i];
    const int j = g_buf.req[q].Dslot;
    if (g_data.SlotSwapped[j]) {
      Printf("doing real abort on swapped slot %d\n", j);
      pinter(0);
    }
    int s = slotStat(j);
    g_data.aboringslot[g_data.aboIndex] = s;
    bool tookBack = false;
    // Pending or timed-out receives are taken back. A slot still at 0 afterwards counts in
    // DBabofail, and its id stays taken.
    if (s == 0 || s == kRecTimedOut) {
      killReqData(&g_buf.Drdy[j]);
      s = slotStat(j);
      code = s;
      tookBack = s != 0;
      g_buf.slot[j].pSRBstat = nullptr;
      if (g_args.DBmsgs) Printf(" Drdy =%x after\n", readyWord(j));
    } else {
      if (g_thread.NoPosting) scsiComplete(&g_buf.Drdy[j]);
      if (dbg8()) Printf("xfer done(%x), no need to kill %d.\n", s, q);
    }
    if (s == 0) {
      ++g_data.DBabofail;
      continue;
    }
    // An id whose receive was taken back is flagged, so takeId hands it out last.
    if (tookBack) g_data.killedUnanswered[q] = true;
    // A completed slot that still holds another request's data stays for that request: it frees
    // the slot once it has read them.
    if (s == 1 && holdsOthersData(j, ids, nids)) {
      g_buf.slot[j].Srid = kNoRequest;
    } else {
      freeoldslot(j);
    }
    releaseId(q);
  }
  // With the group's ids released, receives of other gone requests that no live request of their
  // box and LUN could use are taken back.
  takeBackOrphanReceives();
  ringAdvance();
  return code;
}

void AbortAll() {
  // Aborts only requests made in the current addressing mode. Ids that are later boxes of a group
  // return 0 from abortRequest without effect.
  const uint8_t mode = addressedGroup() == 1;
  for (int r = 0; r <= g_inst.LastDataSlot && r < kNumRequests; ++r)
    if (g_buf.req[r].Dslotmode == mode) abortRequest(r);
}

void DataAbortOps(int, matrix *[], int n, Args prhs, double *result) {
  *result = 0.0;
  // With LastDataSlot below 1, the call returns 0 and aborts nothing.
  if (g_inst.LastDataSlot < 1) return;
  const int handle = ArgI(prhs, 1, n, 0, g_inst.LastDataSlot);
  if (handle < 0 || g_args.badarg) {
    err(" DataAbort error, invalid handle\n");
    return;
  }
  *result = abortRequest(handle);
  // The abort can leave slots with no request; those no live request on their LUN needs are freed.
  sweepOrphanSlots();
}

}  // namespace quarlo
