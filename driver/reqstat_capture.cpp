// Capture and input status.
#include "reqstat_capture.h"

#include <vector>

#include "buflist.h"
#include "doyield.h"
#include "quarlo_setup.h"
#include "reqstat.h"

namespace quarlo {

namespace {

// The keywords in the order of CapstatWhat, since the index ArgDecode returns is compared with
// those enum values.
const char *const zCapstatTable[] = {"done",          "bufsize", "discon",       "frames",
                                     "samps",         "wait",    "ovld",         "cursamps",
                                     "lastsamp4chan", "inpset",  "donecallback", ""};

// Decimation divisors indexed by the 4-bit DecCode; codes 14 and 15 fall outside both tables and
// decimationDivisor gives 0 for them. Example: code 4 gives 20 here and 25 in zDfac50, which is
// used for model type 3.
constexpr int zDfac[14] = {1, 2, 4, 10, 20, 40, 100, 200, 400, 1000, 2000, 4000, 10000, 32767};
constexpr int zDfac50[14] = {1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 32767};

// A polled wait first gives the box 2000 ms, then one more 1000 ms when the block that arrived
// left the capture answer still pending.
constexpr uint32_t kFirstWaitMs = 2000, kSecondWaitMs = 1000;

bool tracing() {
  return g_dispatch.debug & kDbgTrace;
}

bool noPostingMode() {
  const StatusPort *p = g_status.statusPort;
  return p && p->noPosting && p->noPosting(p->ctx);
}

// Whether the box's status slot has a status byte to read: its record on the slot, and in
// NoPosting mode the status byte of its receive.
bool hasStatusByte(int box) {
  // Without the ready table or without the record assigned to the slot there is nothing to wait
  // on.
  if (!readyTableUp() || !g_status.hasStatbuf[box]) return false;
  // In NoPosting mode post stores the receive's SRB status byte pointer, or null when the receive
  // was not posted, so a null pointer means no byte.
  return !noPostingMode() || g_buf.slot[statusSlotOf(box)].pSRBstat != nullptr;
}

// Waits up to limit ms on the slot's status byte and returns the value it then holds; 1 means a
// block arrived.
uint8_t waitStatusByte(int box, uint32_t limit) {
  const int slot = statusSlotOf(box);
  if (noPostingMode() && g_buf.slot[slot].pSRBstat)
    return waitonbyte(g_buf.slot[slot].pSRBstat, limit);
  return waitonbyte(&g_buf.Drdy[slot], limit);
}

// "wait": the box's capture answer, while it is pending.
void waitForCaptureAnswer(int box) {
  StatusState &st = g_status;
  if (!st.capreqpending[box]) return;
  // A notified box is decoded by StatCallBack, so only capreqpending is watched; the captureless
  // lambda gets the box through the void pointer.
  if (st.useStatCallBack[box]) {
    // The status notices run inside this wait (they are window messages of this thread).
    int b = box;
    waitYieldUntil([](void *p) { return g_status.capreqpending[*static_cast<int *>(p)] == 0; }, &b,
                   kFirstWaitMs);
    return;
  }
  // Polled box: a value of 1 means a block arrived, and ReqNewstatus takes it up here because no
  // notification will.
  uint8_t v = waitStatusByte(box, kFirstWaitMs);
  if (v != 1 && tracing()) {
    Printf("Capstatus: Drdy[].stat =%x,capreqpending=%d.\n", v, st.capreqpending[box]);
  }
  if (v == 1) ReqNewstatus(box);
  // The block taken up may have been a plain status answer rather than the capture answer, hence
  // the second, shorter wait.
  if (!st.capreqpending[box]) return;
  if (tracing()) Printstr("statresp while waiting 4 capstat\n");
  if (waitStatusByte(box, kSecondWaitMs) == 1) ReqNewstatus(box);
}

void inpsetAnswer(int nlhs, matrix *plhs[], double *result) {
  CaptureState &tc = g_capture;
  // Bit 0 of TCresp marks an input set-up echo not yet read; without it every output is 0.
  if (!(tc.TCresp & 1)) {
    *result = 0;
    for (int k = 1; k < 4; ++k) {
      if (double *p = outNumeric(nlhs, plhs, k, 1, 1)) *p = 0;
    }
    return;
  }
  // Word 0 holds DecCode in bits 16-19 and the input enable mask in bits 26-29; word 1 is the main
  // result and word 2 output 2.
  const uint32_t w0 = getLE32(tc.TCInpSet);
  const unsigned decCode = (w0 >> 16) & 0xF, enable = (w0 >> 26) & 0xF;
  *result = getLE32(tc.TCInpSet + 4);
  const int div = decimationDivisor(decCode, g_inst.g_modeltype == 3);
  // A divisor of 0 reports 0 instead of dividing; code 3 on a non-3 model gives g_MBW / 10.
  if (double *p = outNumeric(nlhs, plhs, 1, 1, 1)) *p = div ? g_setup.g_MBW / div : 0;
  if (double *p = outNumeric(nlhs, plhs, 2, 1, 1)) *p = getLE32(tc.TCInpSet + 8);
  std::vector<double> inputs;
  for (int j = 0; j < 4; ++j) {
    // Enable mask 0b0101 yields the input list [1, 3].
    if ((enable >> j) & 1) inputs.push_back(j + 1);
  }
  if (nlhs > 3) {
    if (double *p = outValues(nlhs, plhs, 3, 1, int(inputs.size()))) {
      for (size_t j = 0; j < inputs.size(); ++j) p[j] = inputs[j];
    }
  }
  // Clearing bit 0 reports each echo once; later calls return zeros until a new echo sets it.
  tc.TCresp &= uint8_t(~1u);
}

}  // namespace

const char *const *const zCapstat = zCapstatTable;

int decimationDivisor(unsigned decCode, bool model3) {
  if (decCode >= 14) return 0;
  return model3 ? zDfac50[decCode] : zDfac[decCode];
}

void GetCapStatus(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  StatusState &st = g_status;
  CaptureState &tc = g_capture;
  int box = 0, k = 1;
  if (n >= 1 && isFullDouble(prhs[1])) {
    box = ArgI(prhs, 1, n, 0, g_inst.nBoxes - 1);
    if (g_args.badarg) return;
    k = 2;
  }
  if (!hasStatusByte(box)) g_args.badarg = 1;
  const int what = ArgDecode(prhs, k, n, zCapstat);
  if (what == kCapLastsamp4chan) {
    // Channel numbers run 1..16 and index TClastchansamps from 0.
    const int32_t c = ArgI(prhs, k + 1, n, 1, 16);
    if (!g_args.badarg) *result = tc.TClastchansamps[c - 1];
    return;
  }
  // Installing a done notice switches the box to notification mode so the notice can run; the
  // answer is testdone, which this path leaves set, unlike "done".
  if (what == kCapDonecallback) {
    if (k + 1 <= n) {
      if (!ArgNoticeTarget(prhs, k + 1, n, clientNoticeForm(), &st.cbcap)) return;
      notifyFromNowOn(box);
    }
    *result = st.testdone;
    return;
  }
  if (g_args.badarg || what < 0) return;
  // Only "wait" as the second keyword does anything; any other valid keyword is accepted and
  // ignored.
  if (k + 1 <= n) {
    const int then = ArgDecode(prhs, k + 1, n, zCapstat);
    if (g_args.badarg) return;
    if (then == kCapWait) waitForCaptureAnswer(box);
  }
  if (what == kCapInpset) {
    inpsetAnswer(nlhs, plhs, result);
    return;
  }
  // While the capture answer is still pending, after any wait, every keyword but inpset answers
  // -1.
  if (st.capreqpending[box]) {
    *result = -1.0;
    if (tracing()) Printstr("GetCapStatus timeout\n");
    return;
  }
  switch (what) {
    case kCapDone:
      *result = st.testdone ? 1.0 : 0.0;
      st.testdone = 0;
      break;
    case kCapBufsize:
      if (tracing()) Printf("pTC->TCbswds[%d] = %lx\n", box, (unsigned long)tc.TCbswds[box]);
      *result = tc.TCbswds[box];
      break;
    case kCapDiscon:
      *result = tc.TCDiscon;
      break;
    case kCapFrames:
      *result = tc.TCframes;
      break;
    case kCapSamps:
      *result = tc.TCsamps;
      break;
    case kCapOvld:
      *result = getovlinfo(0);
      break;
    case kCapCursamps:
      *result = tc.TCcursamps;
      break;
    default:  // wait
      break;
  }
}

void GetInStatus(int nlhs, matrix *plhs[], int, Args, double *) {
  StatusState &st = g_status;
  CheckStatFlushTicTarget();
  double chans[kMaxInChans];
  int count = overloadedChannels(chans);
  // An empty overload list is reported as [0], never as an empty output.
  if (count == 0) chans[count++] = 0;
  if (double *p = outValues(nlhs, plhs, 0, 1, count)) {
    for (int i = 0; i < count; ++i) p[i] = chans[i];
  }
  if (nlhs >= 2) {
    double codes[4];
    int ncodes;
    // An event 4 report carries the code and the first three lStatReturn words; any other event
    // carries code, byte 2 and the high word.
    if (st.errcode == 4) {
      codes[0] = st.errcode;
      for (int i = 0; i < 3; ++i) codes[i + 1] = st.lStatReturn[i];
      ncodes = 4;
    } else {
      codes[0] = st.errcode;
      codes[1] = st.errbyte2;
      codes[2] = st.errhiword;
      ncodes = 3;
    }
    // The C API's error-code output holds three values: an event 4 report fills it and stops.
    const size_t room = plhs[1] ? mxGetNumberOfElements(plhs[1]) : size_t(ncodes);
    // A numeric output that already holds 3 elements cuts the 4 codes of an event 4 report to 3.
    if (plhs[1] && !mxIsChar(plhs[1]) && room >= 3 && room < size_t(ncodes)) ncodes = int(room);
    if (double *p = outValues(nlhs, plhs, 1, ncodes, 1)) {
      for (int i = 0; i < ncodes; ++i) p[i] = codes[i];
    }
    if (st.errcode != 4 && nlhs >= 3) outString(nlhs, plhs, 2, geterrorstr(st.errcode));
    // errcode is cleared once read, so each event report goes out once; the same holds for
    // OverLapError below, while OverLapFactor is kept.
    st.errcode = 0;
  }
  if (nlhs >= 4) {
    if (double *p = outValues(nlhs, plhs, 3, 2, 1)) {
      p[0] = st.OverLapError;
      p[1] = st.OverLapFactor;
    }
    st.OverLapError = 0;
  }
}

int16_t GetBias() {
  // -1 means not yet known; one DoYield lets a notice already posted set it, and -1 can still be
  // returned.
  if (g_status.BiasDetected < 0) DoYield();
  return g_status.BiasDetected;
}

}  // namespace quarlo
