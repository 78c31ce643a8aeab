// The status channel.
#include "reqstat.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/window.h"
#include "qrlinit.h"

namespace quarlo {

// Shared by every function below; statusResetForTests puts both back to their default-constructed
// values.
StatusState g_status;
CaptureState g_capture;

void statusResetForTests() {
  g_status = StatusState{};
  g_capture = CaptureState{};
}

// The first little-endian word packs wtf in bits 0-7, cmnd in 8-15, reqstatID in 16-19, boxID in
// 20-23, ovld in 24-27 and four flags in 28-31. Four more words follow at bytes 4-19. For example,
// 0x83540201 gives wtf 1, cmnd 2, reqstatID 4, boxID 5, ovld 3 and testDone set.
qGetStatus getStatusBlock(const uint8_t *p) {
  qGetStatus b;
  uint32_t w = getLE32(p);
  b.wtf = uint8_t(w);
  b.cmnd = uint8_t(w >> 8);
  b.reqstatID = uint8_t((w >> 16) & 0xF);
  b.boxID = uint8_t((w >> 20) & 0xF);
  b.ovld = uint8_t((w >> 24) & 0xF);
  b.externalPwr = (w >> 28) & 1;
  b.PowerOK = (w >> 29) & 1;
  b.triggerd = (w >> 30) & 1;
  b.testDone = (w >> 31) & 1;
  for (int i = 0; i < 4; ++i) b.MoLongs[i] = getLE32(p + 4 + 4 * i);
  return b;
}

// The command goes in bits 8-15 and the bias wish in bit 16, so asking for bias adds 0x10000.
uint32_t statusRequestWord(bool immediate, bool reqbias) {
  return uint32_t(immediate ? kCmdStatusNow : kCmdStatus) << 8 | uint32_t(reqbias) << 16;
}

static uint32_t channelCommand(uint8_t cmnd) {
  return uint32_t(cmnd) << 8;
}

static bool validBox(int box) {
  return box >= 0 && box < kMaxBoxes;
}

static const StatusPort *port() {
  return g_status.statusPort;
}

// True only when a port is installed and its hook says so. In that mode a request's status byte is
// read through the slot's pSRBstat, not the ready table.
static bool noPosting() {
  const StatusPort *p = port();
  return p && p->noPosting && p->noPosting(p->ctx);
}

static int targetOf(int box) {
  const StatusPort *p = port();
  return p && p->targetOf ? p->targetOf(p->ctx, box) : -1;
}

// Consumes box b's record: the next block of the box overwrites the stamp, a record that still
// holds it was not written.
static void stampRecord(int box) {
  // The first word is checked by decodeBlock; zeroing first means a stale tail of an older block
  // is never decoded.
  uint8_t *rec = g_status.statbuf[box];
  std::memset(rec, 0, kStatusBytes);
  putLE32(rec, kStatusPrimed);
}

// ---- set-up ----------------------------------------------------------------------------------

void assignStatusSlot(int box) {
  if (!validBox(box)) return;
  DataSlot &s = g_buf.slot[statusSlotOf(box)];
  // Both buffer pointers of the box's status slot are aimed at its own record. hasStatbuf then
  // lets DecodeStatus and KillReqStatus use it.
  s.InterBuf = s.InterBufRM = g_status.statbuf[box];
  s.SlotNumbytes = kStatusBytes;
  g_status.hasStatbuf[box] = true;
}

void dropStatusSlot(int box) {
  if (!validBox(box)) return;
  DataSlot &s = g_buf.slot[statusSlotOf(box)];
  s.InterBuf = s.InterBufRM = nullptr;
  s.pSRBstat = nullptr;
  g_status.hasStatbuf[box] = false;
}

void primeStatus(int box) {
  // While a request or a killed receive is outstanding, the ready word is the transport's done
  // flag, so it is left alone.
  if (!validBox(box) || g_status.statreqpending[box] || g_status.killedOutstanding[box]) return;
  setReadyWord(statusSlotOf(box), kStatNoStatus);
  putLE32(g_status.statbuf[box], kStatusPrimed);
}

void requestBiasAndImmediate(int box) {
  if (!validBox(box)) return;
  g_status.reqBias[box] = 1;
  g_status.reqstatImmediate[box] = 1;
}

// ---- requests --------------------------------------------------------------------------------

uint8_t statusSlotStat(int box) {
  // From DecodeStatus's handling: 0 is still outstanding, 1 is completed, kStatNoStatus is idle,
  // and any other value is a failure.
  if (!validBox(box)) return kStatNoStatus;
  int slot = statusSlotOf(box);
  if (noPosting()) {
    const uint8_t *sb = g_buf.slot[slot].pSRBstat;
    return sb ? __atomic_load_n(sb, __ATOMIC_ACQUIRE) : kStatNoStatus;
  }
  return slotStat(slot);
}

// A failed send keeps the bias and immediate wishes. Only after a good send is the slot marked
// outstanding (0), the request time stamped and the receive posted.
void ReqandRcvstatus(int box) {
  StatusState &st = g_status;
  const StatusPort *p = port();
  if (!validBox(box) || !p || !p->send || !p->post) return;
  bool immediate = st.reqstatImmediate[box];
  if ((g_dispatch.debug & kDbgTrace) && immediate) {
    Printstr("\nReqandRcvstatus: sending getstati\n");
  }
  if (p->send(p->ctx, box, statusRequestWord(immediate, st.reqBias[box])) != 1) {
    if (g_args.DBmsgs) Printstr("Reqstatus failed\n");
    return;  // the bias and immediate wishes stay for the next request
  }
  st.reqBias[box] = 0;
  st.reqstatImmediate[box] = 0;
  const int slot = statusSlotOf(box);
  // Kept so that a failed post can put the flush deadline back as it was.
  const uint32_t prevTics = st.lastStatTics, prevTarget = st.StatFlushTicTarget;
  setReadyWord(slot, 0);
  st.statreqpending[box] = 1;
  ++st.DBreqstatcnt;
  st.lastStatTics = qp::tick_count();
  st.StatFlushTicTarget = st.lastStatTics + kStatFlushMs;
  // For example, a tick count of 0xFFFFFFF0 plus kStatFlushMs can wrap to exactly 0, which would
  // read as no deadline.
  if (st.StatFlushTicTarget == 0) st.StatFlushTicTarget = 1;  // 0 means none
  // Debug state: the request is sent but no receive is posted for this box.
  if (box == st.DBwhichnoDo && st.DBdoBox == 0) return;
  const bool notify = st.useStatCallBack[box] != 0;
  // Mode 2 marks a receive posted with a completion notice; ReqNewstatus posts nothing more until
  // StatCallBack sets it back to 1.
  if (notify) st.useStatCallBack[box] = 2;
  int r = p->post(p->ctx, box, st.statbuf[box], kStatusBytes, notify);
  // Results 0 and 1 are accepted; anything larger undoes every step of this request except the
  // send.
  if (r > 1) {
    errf("ReqData Failed for status  Error %x, Target %d\n", r, targetOf(box));
    // Nothing is outstanding: the next pass asks again.
    setReadyWord(slot, kStatNoStatus);
    g_buf.slot[slot].pSRBstat = nullptr;
    st.statreqpending[box] = 0;
    if (notify) st.useStatCallBack[box] = 1;
    st.lastStatTics = prevTics;
    st.StatFlushTicTarget = prevTarget;
  }
}

// ---- decoding --------------------------------------------------------------------------------

const char *geterrorstr(unsigned code) {
  // Codes 0-3 are named; others print as code + 1, so code 5 reads "Error 6". The static buffer is
  // overwritten by the next call.
  static const char *const named[] = {"", "MultiBox Sync Cable Error", "MultiBox Sync Failed",
                                      "Failed to load filter microcode"};
  static char text[24];
  if (code < 4) return named[code];
  snprintf(text, sizeof text, "Error %u", code + 1);
  return text;
}

static void decodeEvent(int box, const qGetStatus &blk, const uint8_t *rec) {
  StatusState &st = g_status;
  const uint32_t m0 = blk.MoLongs[0];
  // The low byte is the event code, byte 1 goes to errbyte2 and the upper half to errhiword, and
  // all three are kept whatever the code.
  const uint8_t code = uint8_t(m0);
  st.errcode = code;
  st.errbyte2 = uint8_t(m0 >> 8);
  st.errhiword = uint16_t(m0 >> 16);
  switch (code) {
    case 4:
      for (int i = 0; i < 3; ++i) st.lStatReturn[i] = blk.MoLongs[i + 1];
      break;
    case 7:
      st.l_bNewSpeed = 1;
      // The word's bits are reinterpreted as a float, not converted; takeNewSpeed reads it once.
      st.RPS = std::bit_cast<float>(blk.MoLongs[1]);
      break;
    case 8: {  // input gain codes, 4 bits per input of the box from bit 8 up
      int base = g_inst.BaseInChan4box[box];
      for (int j = 0; j < inputsOfBox(box); ++j) {
        int ch = base + j + 1;
        if (ch < 1 || ch > kMaxInChans) continue;
        unsigned g = (m0 >> (8 + 4 * j)) & 0xF;
        // Channels are numbered from 1, and out-of-range ones are skipped. Gain nibble g divides
        // the scale by 2^g, so g = 3 gives one eighth of the g = 0 value.
        g_inst.Tscale[ch] = 0.00043159258f / float(1u << g);
      }
      break;
    }
    case 9:
      st.BiasDetected = int8_t(st.errbyte2);
      break;
    case 11:
      Printstr("Failed to Download Output microcode!\n");
      break;
    case 12:
      if (const StatusPort *p = port(); p && p->inquiryData) p->inquiryData(p->ctx, box, rec);
      break;
    default:
      // Only box 0 reports overlap: the factor is the low 15 bits of word 1, and the error flag is
      // bit 16.
      if (box == 0 && blk.wtf > 1) {
        st.OverLapFactor = uint16_t(blk.MoLongs[1] & 0x7FFF);
        st.OverLapError = uint8_t((blk.MoLongs[1] >> 16) & 1);
        if (g_args.DBmsgs && st.OverLapError) {
          Printf("OverlapError at OverlapFactor 1/%d. [%lx]\n", st.OverLapFactor,
                 (unsigned long)blk.MoLongs[1]);
        }
      }
      break;
  }
}

// Decodes the block in box b's record, then consumes it.
static void decodeBlock(int box) {
  StatusState &st = g_status;
  CaptureState &tc = g_capture;
  const uint8_t *rec = st.statbuf[box];
  if (getLE32(rec) == kStatusPrimed) return;  // the box wrote nothing
  const qGetStatus blk = getStatusBlock(rec);
  st.lastOvld[box] = blk.ovld;
  if (blk.ovld & 1) ++st.DBreqstatovldcnt;
  if (blk.testDone) st.testdone = 1;
  if (g_args.DBmsgs) {
    st.DBgotstat = true;
    if (blk.cmnd == 0) {
      // The record ends after word 4; nothing beyond it is read.
      Printf("Reqnew Null? %x %x %x %x %x %x\n", getLE32(rec), blk.MoLongs[0], blk.MoLongs[1],
             blk.MoLongs[2], blk.MoLongs[3], 0u);
    }
    Printf("\nReqNewstatus: cmnd=%x,ovld =%x,tstdone=%d,MoLongs=%lx %lx %lx\n", blk.cmnd, blk.ovld,
           blk.testDone, (unsigned long)blk.MoLongs[0], (unsigned long)blk.MoLongs[1],
           (unsigned long)blk.MoLongs[2]);
  }
  // The raw bytes of the four words; the copies below read at most these 16 bytes.
  const uint8_t *mo = rec + 4;
  switch (blk.cmnd) {
    case 0x52:
    case 0x53:
      // 0x52 gives TCDiscon 0 and 0x53 gives 1. Both then share 0x54's buffer-size update and
      // clear the capture request.
      tc.TCDiscon = uint8_t(blk.cmnd - 0x52);
      tc.TCovld[box] = blk.ovld;
      tc.TCframes = blk.MoLongs[1];
      tc.TCsamps = blk.MoLongs[2];
      tc.TCcursamps = blk.MoLongs[3];
      [[fallthrough]];
    case 0x54:
      tc.TCbufsizewds = blk.MoLongs[0];
      tc.TCbswds[box] = blk.MoLongs[0];
      st.capreqpending[box] = 0;
      break;
    case 0x55:
      std::memcpy(tc.TCInpSet, mo, 12);
      // TCresp collects one bit per answer: 1 input set, 2 gains 0-1, 4 gains 2-3, 8 trigger.
      // linkInputSetupStale zeroes it.
      tc.TCresp |= 1;
      break;
    case 0x56:
    case 0x57: {
      int first = blk.cmnd == 0x56 ? 0 : 2;
      std::memcpy(tc.TCinpGain[first], mo, 8);
      std::memcpy(tc.TCinpGain[first + 1], mo + 8, 8);
      tc.TCresp |= blk.cmnd == 0x56 ? 2 : 4;
      break;
    }
    case 0x58:
      std::memcpy(tc.TCtrig, mo, 8);
      tc.TCresp |= 8;
      break;
    default:
      // A block with wtf 0 and no capture command carries no event.
      if (blk.wtf != 0) decodeEvent(box, blk, rec);
      break;
  }
}

static void describeFailure(int box, uint8_t s) {
  Printf("mystat = %x\n", s);
  using namespace std::chrono;
  auto now = system_clock::now();
  time_t t = system_clock::to_time_t(now);
  struct tm lt {};
  localtime_r(&t, &lt);
  int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  Printf("   Time = %2d:%d:%d + %d ms \n", lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
  if (const StatusPort *p = port(); p && p->lastError) p->lastError(p->ctx, box);
  long since = long(qp::tick_count() - g_status.lastStatTics);
  Printf("Tics since last status req =%ld, ", since);
  // Tics are counted as milliseconds here: 5,400,000 prints 1 hrs, 30 mins.
  Printf(" = %ld hrs, %ld mins\n", since / 3600000, since / 60000 % 60);
}

void DecodeStatus(int box) {
  StatusState &st = g_status;
  if (!validBox(box)) return;
  if (st.DBnoSTAT[addressedGroup()] || !st.hasStatbuf[box]) {
    if (g_args.DBmsgs) Printstr("Skipping ReqNewstatus\n");
    return;
  }
  if (g_dispatch.m_bNoScsi) return;
  if (!readyTableUp()) {
    Printstr("Drdy NULL in ReqNewstatus\n");
    return;
  }
  const int slot = statusSlotOf(box);
  // A receive a kill left with the transport ends on its ready word, whatever the mode.
  const bool killed = st.killedOutstanding[box];
  // A killed receive is judged by its ready word even in no-posting mode, as KillReqStatus left
  // that word in place.
  const uint8_t s = killed ? slotStat(slot) : statusSlotStat(box);
  if (s == 0) return;
  st.killedOutstanding[box] = false;
  if (s == 1) {
    // The box's empty answer to the kill carries nothing; a block it sent instead is decoded.
    if (!killed || getStatusBlock(st.statbuf[box]).cmnd != 0) decodeBlock(box);
    stampRecord(box);
    st.statreqpending[box] = 0;
    if (!noPosting()) setReadyWord(slot, kStatNoStatus);
  } else if (s != kStatNoStatus && g_args.DBmsgs) {
    describeFailure(box, s);
  }
  // Any final result, completed or failed, ends the command in no-posting mode; kStatNoStatus
  // means nothing was outstanding.
  if (noPosting() && s != kStatNoStatus) {
    if (const StatusPort *p = port(); p->finish) p->finish(p->ctx, box);
    g_buf.slot[slot].pSRBstat = nullptr;  // the command is finished: its status byte is gone
  }
}

void ReqNewstatus(int box) {
  if (!boxInGroup(box)) return;
  DecodeStatus(box);
  const StatusState &st = g_status;
  // KillStatPending holds one bit per box while a kill or LUN 6 hold is in progress; no request is
  // posted then.
  if ((st.KillStatPending >> box) & 1) return;
  if (st.useStatCallBack[box] == 2) return;
  if (st.killedOutstanding[box]) return;  // its old receive has not ended yet
  // One receive per record: a request still outstanding is not posted twice.
  if (readyTableUp() && statusSlotStat(box) == 0) return;
  ReqandRcvstatus(box);
}

// Boxes whose slot is not outstanding are decoded and asked again. Outstanding ones after a load
// get the restore command instead.
void ReqAllStatus(int command) {
  StatusState &st = g_status;
  st.StatusStarted = true;
  if (!readyTableUp()) return;                // the transport is not up: there is no channel
  if (st.DBnoSTAT[addressedGroup()]) return;  // switched off (debug -99) until resumed
  bool any = false;
  for (int b = g_inst.iFirstBox; b <= g_inst.iLastBox; ++b) {
    if (!validBox(b)) continue;
    if (command == kGetstati) st.reqstatImmediate[b] = 1;
    uint8_t s = statusSlotStat(b);
    if (s != 0) {
      any = true;
      ReqNewstatus(b);
      if (g_dispatch.debug & kDbgTrace) Printf("\nAfter ReqNewstatus for box %d\n", b);
    } else if (g_inst.timeafterload && !st.killedOutstanding[b]) {
      if (const StatusPort *p = port(); p && p->send) {
        p->send(p->ctx, b, channelCommand(kCmdStatusRestore));
        restoreNotice();
      }
    }
  }
  // The flush deadline is checked only when every box is still outstanding, so a stuck channel is
  // killed once the deadline passes.
  if (!any) CheckStatFlushTicTarget();
}

// ---- notices ---------------------------------------------------------------------------------

int overloadedChannels(double out[kMaxInChans]) {
  // Fills 1-based channel numbers, never more than kMaxInChans, in box and input order.
  int n = 0;
  for (int b = g_inst.iFirstBox; b <= g_inst.iLastBox; ++b) {
    if (!validBox(b)) continue;
    for (int j = 0; j < inputsOfBox(b); ++j) {
      int ch = g_inst.BaseInChan4box[b] + j + 1;
      if (((g_status.lastOvld[b] >> j) & 1) && ch >= 1 && ch <= kMaxInChans && n < kMaxInChans) {
        out[n++] = ch;
      }
    }
  }
  return n;
}

// Bit base + j is set for an overloaded input j. A box with base 4 and flags 0b0101 sets bits 4
// and 6, cut to the box's own mask. fromStatus picks the status or the capture overload flags.
uint32_t getovlinfo(int fromStatus) {
  uint32_t mask = 0;
  for (int b = g_inst.iFirstBox; b <= g_inst.iLastBox; ++b) {
    if (!validBox(b)) continue;
    uint32_t own = boxInputMask(b);  // zero unless the box's base lies within 0..27
    if (!own) continue;
    uint32_t flags = fromStatus ? g_status.lastOvld[b] : g_capture.TCovld[b];
    mask |= (flags << g_inst.BaseInChan4box[b]) & own;
  }
  return mask;
}

// Window posts go out first. The wparam is 2 × newSpeed + testdone, so a new speed with a finished
// test posts 3.
static void sendNotices() {
  StatusState &st = g_status;
  if (st.testdone && st.cbcap.wnd &&
      !qp::post_message(st.cbcap.wnd, st.cbcap.msg, st.testdone, st.testdone)) {
    Printstr("Capstatus Post failed\n");
  }
  if (st.cbstat.wnd &&
      !qp::post_message(st.cbstat.wnd, st.cbstat.msg, 2 * st.l_bNewSpeed + st.testdone,
                        intptr_t(getovlinfo(1)))) {
    Printstr("Status Post failed\n");
  }
  if (!st.noticeCaller) return;
  // A capture-done notice clears testdone and returns, so this pass sends no status notice to a
  // function.
  if (st.testdone && st.cbcap.func[0]) {
    const double done = st.testdone;
    st.noticeCaller(st.cbcap, &done, 1);
    st.testdone = 0;
    return;
  }
  if (st.cbstat.func[0]) {
    double chans[kMaxInChans];
    int n = overloadedChannels(chans);
    // A single 0 is passed when no channel is overloaded, so the function always receives at least
    // one value.
    if (n == 0) chans[n++] = 0;
    st.noticeCaller(st.cbstat, chans, n);
  }
}

// The notified receive has ended, so the mode returns from 2 to 1 before the record is decoded and
// asked for again.
void StatCallBack(uint32_t box) {
  StatusState &st = g_status;
  if (box >= uint32_t(kMaxBoxes)) return;  // not one of ours
  const int b = int(box);
  st.useStatCallBack[b] = 1;
  ++st.DBsCBcnt;
  // A box of the group not now selected keeps its block until its group's next pass.
  if (!boxInGroup(b)) return;
  ReqNewstatus(b);
  if ((st.KillStatPending >> b) & 1) return;
  sendNotices();
}

void notifyFromNowOn(int box) {
  StatusState &st = g_status;
  if (!validBox(box) || st.useStatCallBack[box] != 0) return;
  st.useStatCallBack[box] = 1;
  // A polled request has no completion routine: it is taken back and the box asked again with
  // the routine (a block already there is decoded first). Before the channel has started, the
  // dispatcher's next pass asks.
  if (!st.StatusStarted || !readyTableUp() || !boxInGroup(box)) return;
  // The outstanding polled receive is killed first, as ReqNewstatus would not post a second one on
  // the record.
  if (statusSlotStat(box) == 0) KillReqStatus(box);
  ReqNewstatus(box);
}

// ---- kill and flush --------------------------------------------------------------------------

void KillReqStatus(int box) {
  StatusState &st = g_status;
  if (!boxInGroup(box)) return;
  if (!readyTableUp()) {
    Printf("KillReqStatus: pthisDrdy null for box %d\n", box);
    return;
  }
  const int slot = statusSlotOf(box);
  if (st.DBnoSTAT[addressedGroup()] || readyWord(slot) == kStatNoStatus) {
    if (g_args.DBmsgs) Printstr("Skipping KillReqStatus\n");
    return;
  }
  const StatusPort *p = port();
  // The pending bit blocks ReqNewstatus during the kill and is cleared at the end, so it covers
  // only this call.
  st.KillStatPending |= 1u << box;
  // The kill command goes out only for an outstanding request, unless debug -3 turned it off
  // through DBnoKillStat.
  if (!st.DBnoKillStat && statusSlotStat(box) == 0 && p && p->send) {
    p->send(p->ctx, box, channelCommand(kCmdStatusKill));
  }
  if (!g_dispatch.m_bNoScsi) {
    if (p && p->takeBack) p->takeBack(p->ctx, box);
    st.statreqpending[box] = st.capreqpending[box] = 0;
    if (st.useStatCallBack[box] == 2) st.useStatCallBack[box] = 1;
    // Nothing is outstanding any more, so the flush deadline is dropped.
    st.StatFlushTicTarget = 0;
    // The ready word is the transport's done flag while the receive is outstanding: a receive
    // that could not be taken back keeps it (and the record) until it ends, when the channel
    // retires it (DecodeStatus). Marked idle now, its late end would overwrite the mark and land
    // on the next request of the record.
    st.killedOutstanding[box] = p && p->outstanding && p->outstanding(p->ctx, box);
    if (!st.killedOutstanding[box]) {
      setReadyWord(slot, kStatNoStatus);
      g_buf.slot[slot].pSRBstat = nullptr;
      if (st.hasStatbuf[box]) {
        putLE32(st.statbuf[box], kStatusPrimed);
      } else {
        Printf("statbuf[%d]==NULL\n", box);
      }
    }
  }
  st.KillStatPending &= ~(1u << box);
}

void KillAllStatus() {
  for (int b = g_inst.iFirstBox; b <= g_inst.iLastBox; ++b) KillReqStatus(b);
  g_status.StatusStarted = false;
}

// Returns the held box, -1 when nothing is pending on the target, or -2 when a box cannot be held.
// A held box's pending bit stays set until resumeStatusAfterLun6.
int holdStatusForLun6(int target) {
  StatusState &st = g_status;
  for (int b = 0; b < kMaxBoxes; ++b) {
    if (!st.hasStatbuf[b] || g_inst.ID4boxAll[b] != target) continue;
    if (st.killedOutstanding[b]) return -2;
    if (!st.statreqpending[b] || statusSlotStat(b) != 0) continue;  // nothing on LUN 6 now
    if (!boxInGroup(b)) return -2;
    KillReqStatus(b);
    if (st.killedOutstanding[b]) return -2;
    st.KillStatPending |= 1u << b;
    return b;
  }
  return -1;
}

void resumeStatusAfterLun6(int box) {
  if (!validBox(box)) return;
  g_status.KillStatPending &= ~(1u << box);
  ReqNewstatus(box);
}

void CheckStatFlushTicTarget() {
  StatusState &st = g_status;
  // The signed difference survives tick wraparound: with the target at 0xFFFFFFF0 and now at 0x10,
  // it is 0x20, so the deadline counts as reached.
  if (!st.StatFlushTicTarget || int32_t(qp::tick_count() - st.StatFlushTicTarget) < 0) return;
  if (g_args.DBmsgs) Printstr("Reached StatFlushTicTarget\n");
  KillAllStatus();
}

void print96() {
  const StatusState &st = g_status;
  Printf("DBreqstatcnt=%d,DBreqstatovldcnt=%d,*statbuf=%lx\n", st.DBreqstatcnt, st.DBreqstatovldcnt,
         (unsigned long)getLE32(st.statbuf[0]));
  Printf("useStatCallBack[0..1]= %d,%d  DBsCBcnt=%d\n", st.useStatCallBack[0],
         st.useStatCallBack[1], st.DBsCBcnt);
  Printf("statreqpending[0]=%d, capreqpending= %d,DBcapreqcnt=%d.\n", st.statreqpending[0],
         st.capreqpending[0], st.DBcapreqcnt);
}

// ---- registration ----------------------------------------------------------------------------

static constexpr int32_t kNoticeMin = -2147483647, kNoticeMax = 2130706432;
static constexpr int kNoticeText = 32;

bool ArgNoticeText(Args prhs, int k, int n, char *dest) {
  // Text longer than 32 characters is refused before copying; dest must hold 33 bytes.
  if (k <= n && prhs[k] && mxIsChar(prhs[k]) && mxGetNumberOfElements(prhs[k]) > kNoticeText) {
    errf("Quarlo(%s,...) %s argument is longer than %d characters\n", g_args.lastcmdarg, th(k),
         kNoticeText);
    g_args.badarg = k + 1;
    return false;
  }
  return ArgString2(prhs, k, n, dest, kNoticeText + 1);
}

bool ArgNoticeTarget(Args prhs, int k, int n, NoticeForm form, NoticeTarget *target) {
  NoticeTarget t;
  if (form == NoticeForm::window) {
    int32_t wnd = ArgI(prhs, k, n, kNoticeMin, kNoticeMax);
    if (g_args.badarg) return false;
    int32_t msg = ArgI(prhs, k + 1, n, kNoticeMin, kNoticeMax);
    if (g_args.badarg) return false;
    // Going through intptr_t sign-extends wnd, so a negative handle keeps its value on 64-bit
    // builds.
    t.wnd = uintptr_t(intptr_t(wnd));
    t.msg = uint32_t(msg);
  } else {
    if (!ArgNoticeText(prhs, k, n, t.func)) return false;
    if (k + 1 <= n && prhs[k + 1] && mxIsChar(prhs[k + 1])) {
      if (!ArgNoticeText(prhs, k + 1, n, t.argText)) return false;
    } else {
      t.argNum = ArgI(prhs, k + 1, n, kNoticeMin, kNoticeMax);
      if (g_args.badarg) return false;
    }
  }
  *target = t;
  return true;
}

void SetStatCallback(int n, Args prhs, NoticeForm form) {
  StatusState &st = g_status;
  NoticeTarget target;
  // With no arguments the default target is stored, which clears the notice. Every status is
  // killed first so no outstanding receive keeps the old mode.
  if (n >= 1 && !ArgNoticeTarget(prhs, 1, n, form, &target)) return;
  KillAllStatus();
  st.cbstat = target;
  if (n == 0) {
    if (!st.cbcap.isSet()) {
      for (int &mode : st.useStatCallBack) mode = st.defaultStatCallBack;
    }
  } else if (!noPosting()) {
    for (int &mode : st.useStatCallBack) mode = 1;
  }
  // The restart asks each box immediately, under the new mode.
  ReqAllStatus(kGetstati);
}

static void noticeThroughBuild(const NoticeTarget &t, const double *values, int n) {
  callNoticeFunction(t.func, t.argText, t.argNum, values, n);
}

NoticeForm clientNoticeForm() {
  const bool byFunction = noticesByFunction();
  // An existing notice caller is kept; this one is installed only when none is set.
  if (byFunction && !g_status.noticeCaller) g_status.noticeCaller = noticeThroughBuild;
  return byFunction ? NoticeForm::function : NoticeForm::window;
}

void statuscallbackOp(int, matrix *[], int n, Args prhs, double *) {
  SetStatCallback(n, prhs, clientNoticeForm());
}

// ---- what the channel gives the rest of the driver ---------------------------------------------

double takeNewSpeed() {
  StatusState &st = g_status;
  // The new speed is read once and then cleared; -1 means none has arrived since the last read.
  if (!st.l_bNewSpeed) return -1;
  st.l_bNewSpeed = 0;
  return st.RPS;
}

namespace {

double linkNewSpeed(void *) {
  return takeNewSpeed();
}

void linkClearCaptureDone(void *) {
  g_status.testdone = 0;
}

void linkCaptureRequestSent(void *, int box) {
  if (box < 0 || box >= kMaxBoxes) return;
  g_status.capreqpending[box] = 1;
  ++g_status.DBcapreqcnt;
  if (g_dispatch.debug & kDbgTrace) {
    Printf("getsize/stat: Drdy[].stat =%x,capreqpending=%d.\n", statusSlotStat(box),
           g_status.capreqpending[box]);
  }
}

void linkInputSetupStale(void *) {
  g_capture.TCresp = 0;
}

void linkStopAllStatus(void *) {
  KillAllStatus();
}

}  // namespace

const SetupLinks &statusSetupLinks() {
  // Built on the first call only; every later call returns the same table.
  static const SetupLinks links = [] {
    SetupLinks l;
    l.takeNewSpeed = linkNewSpeed;
    l.clearCaptureDone = linkClearCaptureDone;
    l.captureRequestSent = linkCaptureRequestSent;
    l.inputSetupStale = linkInputSetupStale;
    l.stopAllStatus = linkStopAllStatus;
    // abortAllData is the data requests' (qrlinit_engine).
    return l;
  }();
  return links;
}

// ---- debug operations --------------------------------------------------------------------------

bool statusDebugOp(int code, int, matrix *[], int n, Args prhs, double *result) {
  // Codes: -1/-2 pinter, -3 kill all or one box, -71 new speed, -89 resume, -99 stop, -95 ask one
  // box, -96 counters. Any other code returns false.
  StatusState &st = g_status;
  switch (code) {
    case -1:
    case -2:
      pinter(code == -2);
      return true;
    case -3: {
      if (n < 2) {
        KillAllStatus();
        return true;
      }
      const int32_t box = ArgI(prhs, 2, n, 0, 16);
      const int32_t noKill = n >= 3 ? ArgI(prhs, 3, n, 0, 1) : 0;
      if (g_args.badarg) return true;
      if (!boxInGroup(box)) {
        errf("Quarlo(%s,...) No box with index %d\n", g_args.lastcmdarg, int(box));
        g_args.badarg = 2;
        return true;
      }
      const bool saved = st.DBnoKillStat;
      // The optional third argument overrides DBnoKillStat for this one kill only.
      if (n >= 3) st.DBnoKillStat = noKill != 0;
      KillReqStatus(box);
      st.DBnoKillStat = saved;
      return true;
    }
    case -71:
      *result = takeNewSpeed();
      return true;
    case -89:
      st.DBnoSTAT[addressedGroup()] = false;
      return true;
    case -99:
      KillAllStatus();
      st.DBnoSTAT[addressedGroup()] = true;
      return true;
    case -95: {
      const int32_t box = ArgI(prhs, 2, n, 0, 16);
      if (g_args.badarg) return true;
      if (!boxInGroup(box)) {
        errf("Quarlo(%s,...) No box with index %d\n", g_args.lastcmdarg, int(box));
        g_args.badarg = 2;
        return true;
      }
      ReqNewstatus(box);
      return true;
    }
    case -96:
      print96();
      return true;
    default:
      return false;
  }
}

}  // namespace quarlo
