// Measurement set-up commands: "compute", "process", "event", "setwindow", "setkernel",
// "settones", "rpmreq", "capture", "playback", "rawcommand", "delayms"; and the set-up state.
#include "quarlo_setup.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "doyield.h"
#include "platform/clock.h"
#include "quarlo.h"

namespace quarlo {

// Set-up state shared by the handlers below: computeOp stores its last qCompute here, captureOp
// takes its chunk size from InpSet.RecSize, and links holds the callbacks into the rest of the
// driver, which may be null.
SetupState g_setup;

// Resets everything to its defaults, including both saved group slots and the links pointer.
void setupResetForTests() {
  g_setup = SetupState{};
}

// Only groups 0 and 1 have a slot; any other number is ignored without a report.
void saveGroupSetup(int group) {
  if (group < 0 || group > 1) return;
  g_setup.saved[group] = {g_setup.Compute, g_setup.lEnableChannelMask};
}

// Restores what saveGroupSetup copied for the group; an out-of-range group leaves the current
// set-up unchanged.
void loadGroupSetup(int group) {
  if (group < 0 || group > 1) return;
  g_setup.Compute = g_setup.saved[group].svCompute;
  g_setup.lEnableChannelMask = g_setup.saved[group].svEnableChans;
}

// Rounds to the nearest channel (2.5 gives 3, 2.49 gives 2) and accepts min up to the smaller of
// nIn and kMaxInChans; on success fills the channel, its box and its 1-based number within that
// box.
bool checkInput(double v, int min, InputChan *out) {
  const int max = g_inst.nIn < kMaxInChans ? g_inst.nIn : kMaxInChans;
  const double x = std::floor(v + 0.5);
  // Written as a negated range test so that a NaN also fails and is reported by CheckVi.
  if (!(x >= min && x <= max)) {
    CheckVi(v, min, max, BadChan);
    return false;
  }
  out->chan = int(x);
  out->inbox = getIchan(out->chan, &out->box);
  if (out->inbox == 0) {  // within nIn, but no box of the group has it
    errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadChan);
    g_args.badarg = 1;
    return false;
  }
  return true;
}

// SendIt is evaluated before the && so a failed box does not stop the sends to the remaining
// boxes; the result is true only if every box returned 1.
bool sendToGroup(const Packet &packet) {
  bool all = true;
  for (int b = lastBox(); b >= firstBox(); --b) all = SendIt(g_inst.ID4box[b], packet) == 1 && all;
  return all;
}

namespace {

// ArgDecode returns a keyword's index in this table, which ends with an empty string; the enum
// below must match the positions of the first 13 entries.
constexpr const char *zProcess[] = {"add",       "sub",        "peak",     "exp",     "adapt",
                                    "timeavg",   "window",     "ovldrej",  "zeropad", "linesall",
                                    "manreject", "trigreject", "dblhit",   "freqavg", "noreject",
                                    "nozpad",    "lines78%",   "nodblhit", ""};
// kAdd..kAdapt (0..4) double as the AvgMd values written into the packet.
enum {
  kAdd,
  kSub,
  kPeak,
  kExp,
  kAdapt,
  kTimeavg,
  kWindow,
  kOvldrej,
  kZeropad,
  kLinesall,
  kManreject,
  kTrigreject,
  kDblhit
};

// The decoded index is sent unchanged as qEvent's func, so the order of this table is the order of
// the box's event codes.
constexpr const char *zEvent[] = {"avgstart", "avgstop",   "avgcont",   "avgwait", "avgstat",
                                  "trigarm",  "frmreject", "frmaccept", "feabort", "teststop",
                                  "mastergo", "acqstop",   ""};

constexpr const char *zCapture[] = {"function", "isthruput", ""};
enum { kFunction, kIsthruput };

// The decoded index becomes capfunc directly; the enum below names only the positions that get
// special handling here (getmem is 4, getinpset 15).
constexpr const char *zPlayfuncs[] = {"analog",    "memory",   "thruput",  "nextframe", "getmem",
                                      "sendmem",   "stepmode", "flowmode", "circmode",  "wait",
                                      "getsize",   "getstat",  "position", "freebuf",   "arbcap",
                                      "getinpset", ""};
enum {
  kPlayGetmem = 4,
  kPlayGetsize = 10,
  kPlayGetstat = 11,
  kPlayPosition = 12,
  kPlayArbcap = 14,
  kPlayGetinpset = 15
};

// In the numeric form of rpmreq the low two bits of a keyword's index are the InstantStatus, so
// nostatus, status and ondemand give 0, 1 and 2.
constexpr const char *zRPM[] = {"nostatus", "status", "ondemand", "update", "get", ""};
enum { kRpmUpdate = 3, kRpmGet = 4 };

const char *const BadWindow = "Invalid window number";

// An error code already set is kept; only the first error sets badarg.
void stop(const char *text, int badarg = 1) {
  err(text);
  if (!g_args.badarg) g_args.badarg = badarg;
}

// Values that travel as 32-bit floats: finite and within float range, else reported with text.
bool toFloats(const double *v, int count, float *out, const char *text) {
  for (int i = 0; i < count; ++i) {
    // The test fails for NaN, infinities and values beyond float range; values converted before
    // the bad one stay in out.
    if (!(std::fabs(v[i]) <= FLT_MAX)) {
      errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, text);
      g_args.badarg = 1;
      return false;
    }
    out[i] = float(v[i]);
  }
  return true;
}

// Callers test both this pointer and each callback before calling it.
const SetupLinks *links() {
  return g_setup.links;
}

// Reads a window number (0..19) and gives its code, the number plus 1.
int windowCode(double v) {
  // Window 0 gives code 1, window 19 gives code 20.
  return CheckVi(v, 0, 19, BadWindow) + 1;
}

}  // namespace

// ---- "compute" -------------------------------------------------------------------------------

void computeOp(int, matrix *[], int n, Args prhs, double *result) {
  *result = -1;
  // The packet is built locally and stored in g_setup only after every check has passed, so a
  // rejected call leaves the previous set-up in place.
  qCompute c;
  int nAuto = 0, nResp = 0, nRef = 0;
  const double *autos = nullptr, *resp = nullptr, *ref = nullptr;
  if (n >= 1) autos = ArgV(prhs, 1, n, &nAuto);
  if (n >= 2) {
    resp = ArgV(prhs, 2, n, &nResp);
    ref = ArgV(prhs, 3, n, &nRef);
    // badarg is tested first so that an error from reading the vectors is not replaced by the
    // length message.
    if (!g_args.badarg && nResp != nRef) {
      stop("Response & Ref vectors are not the same length\n");
      return;
    }
  }
  if (g_args.badarg) return;

  // Auto channels must be strictly ascending: each one's minimum is the previous channel plus 1,
  // so [1 3 2] fails at 2 because its minimum is 4. Channel 3 sets bit 2 (0x4) of Aspecs.
  int prev = 0;
  for (int i = 0; i < nAuto; ++i) {
    InputChan ch;
    if (!checkInput(autos[i], prev + 1, &ch)) return;
    c.Aspecs |= 1u << (ch.chan - 1);
    prev = ch.chan;
  }
  // 64 is the size of sRespRef.
  if (nResp > 64) {
    stop("Too many Cross functions requested\n");
    return;
  }
  for (int i = 0; i < nResp; ++i) {
    InputChan r, f;
    if (!checkInput(resp[i], 1, &r) || !checkInput(ref[i], 1, &f)) return;
    if (r.chan == f.chan) {
      stop("Resp =Ref Chan\n");
      return;
    }
    // Reference in the high byte, response in the low: response 2 with reference 5 gives 0x0502.
    c.sRespRef[i] = uint16_t(f.chan << 8 | r.chan);
  }
  c.npairs = nResp;

  // Stored before sending, so the stored set-up reflects the request even if a box then fails; the
  // result is 0 only if every box took the packet.
  g_setup.Compute = c;
  *result = sendToGroup(build(c)) ? 0 : -1;
}

// ---- "process" -------------------------------------------------------------------------------

void processOp(int, matrix *[], int n, Args prhs, double *) {
  const InstrumentState &s = g_inst;
  qProcess p;
  // Defaults: one average, and window code 1, which is window 0.
  p.NumAvg = 1;
  int W = 1;
  std::vector<int> chanCodes;  // codes of the per-channel windows (after the first)

  int k = 1;
  // A numeric first argument is read, so a malformed one still sets badarg, but its values are
  // dropped and keywords start at argument 2.
  if (n >= 1 && prhs[1] && !mxIsChar(prhs[1])) {  // a channel vector: not used
    int len = 0;
    ArgV(prhs, 1, n, &len);
    k = 2;
  }
  // Parsing stops at the first error; later keywords override earlier ones.
  for (; k <= n && !g_args.badarg; ++k) {
    const int w = ArgDecode(prhs, k, n, zProcess);
    switch (w) {
      case kAdd:
      case kSub:
      case kPeak:
      case kExp:
      case kAdapt:
        p.AvgMd = uint8_t(w);
        // The averaging keyword consumes the next argument as the count, 1 to 2000000000.
        p.NumAvg = uint32_t(ArgI(prhs, ++k, n, 1, 2000000000));
        break;
      case kTimeavg:
        p.TimeAvg = true;
        break;
      // The first value of the vector is the group's window; any further values are per-channel
      // codes, and a later "window" keyword replaces the earlier list.
      case kWindow: {
        int len = 0;
        const double *v = ArgV(prhs, ++k, n, &len);
        if (g_args.badarg) break;
        if (len < 1) {
          errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadWindow);
          g_args.badarg = 1;
          break;
        }
        W = windowCode(v[0]);
        chanCodes.clear();
        for (int i = 1; i < len && !g_args.badarg; ++i) chanCodes.push_back(windowCode(v[i]));
        break;
      }
      case kOvldrej:
        p.OvldRej = true;
        break;
      case kZeropad:
        p.ZeroPad = true;
        break;
      case kLinesall:
        p.LinesAll = true;
        break;
      case kManreject:
        p.RejMode = 1;
        break;
      case kTrigreject:
        p.RejMode = 2;
        break;
      case kDblhit:
        p.DblHitRej = true;
        break;
      // The keywords after dblhit in zProcess name the defaults, so they change nothing here.
      default:  // defaults
        break;
    }
  }
  // Window code 6 gives WinLow 2 and WindowEtc 6.
  p.WinLow = uint8_t(W & 3);
  p.WindowEtc = uint32_t(W);
  if (g_args.badarg) return;

  // Without per-channel codes one packet goes to every box of the group.
  if (chanCodes.empty()) {
    SendIt2All(build(p));
    return;
  }
  // One code per input channel of the group: the first channel takes W, each later one the next
  // code of the vector, the last code repeating. Each box gets its own channels' codes, 8 bits
  // apart from bit 0, in ascending box order; a box without inputs gets W.
  size_t next = 0;
  // Example: box 0 with channels 1-4, box 1 with channels 5-8, window [2 3 4]: W is 3 and the
  // codes are 4 and 5, so box 0 gets 0x05050403 and box 1 gets 0x05050505, since code carries over
  // between boxes.
  int code = W;
  bool firstChannel = true;
  for (int b = firstBox(); b <= lastBox(); ++b) {
    uint32_t codes = 0;
    int shift = 0;
    // At most four channels fit in the 32-bit word; further channels of a box are not given a
    // code.
    for (int ch = s.BaseInChan4box[b] + 1; ch <= s.MaxInChan4box[b] && shift < 32; ++ch) {
      if (!firstChannel && next < chanCodes.size()) code = chanCodes[next++];
      firstChannel = false;
      codes |= uint32_t(code & 0x7F) << shift;
      shift += 8;
    }
    // A box whose channel range is empty leaves shift at 0 and gets W.
    p.WindowEtc = shift ? codes : uint32_t(W);
    // Each box gets its own packet; send results are not checked.
    SendIt(s.ID4box[b], build(p));
  }
}

// ---- "event" ---------------------------------------------------------------------------------

void eventOp(int, matrix *[], int n, Args prhs, double *) {
  // The keyword is read from argument 2; argument 1 is never read.
  const int func = ArgDecode(prhs, 2, n, zEvent);  // the channel vector is not used
  if (g_args.badarg) return;
  SendIt2All(build(qEvent{uint8_t(func)}));
}

// ---- "setwindow", "setkernel", "settones" ----------------------------------------------------

void setwindowOp(int, matrix *[], int n, Args prhs, double *) {
  qUserWindow p;
  // Windows 0..16 are the standard ones and get a warning; 17..19 are changed without one.
  p.WinNum = uint8_t(ArgI(prhs, 1, n, 0, 19));
  if (!g_args.badarg && p.WinNum < 17) Printstr("Warning: Modifying standard FFT window\n");
  int count = 0;
  const double *coefs = ArgV(prhs, 2, n, &count);
  if (g_args.badarg) return;
  if (count > 5) {
    // Error code 3 marks the coefficient vector as the bad argument.
    stop("Coefficient vector too long", 3);
    return;
  }
  if (!toFloats(coefs, count, p.coefs.data(), "Invalid window coefficient")) return;
  // A count of 0 is accepted and sends no coefficients.
  p.count = count;
  SendIt2All(build(p));
}

void setkernelOp(int, matrix *[], int n, Args prhs, double *) {
  qToneKernel p;
  // whoiDec is limited to 0..20000.
  p.whoiDec = uint32_t(ArgI(prhs, 1, n, 0, 20000));
  int count = 0;
  const double *kernel = ArgV(prhs, 2, n, &count);
  if (g_args.badarg) return;
  if (count < 1 || count > 100) {
    stop("Invalid kernel length", 3);
    return;
  }
  if (count == 1) {
    // A single value is sent in the header's 8 bits, truncated to an integer.
    const double k = std::trunc(kernel[0]);
    // 7.9 is sent as 7; NaN fails the test and is rejected.
    if (!(k >= 0 && k <= 255)) {
      errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, "Invalid kernel value");
      g_args.badarg = 3;
      return;
    }
    p.oneskernel = uint8_t(k);
  } else {
    // Two or more values travel as floats; oneskernel stays 0.
    p.kernel.resize(size_t(count));
    if (!toFloats(kernel, count, p.kernel.data(), "Invalid kernel value")) return;
  }
  Printf("SetKernel i = %d\n", count);
  if (count == 1) Printf("/t/t k = %d\n", int(p.oneskernel));
  SendIt2All(build(p));
}

void settonesOp(int, matrix *[], int n, Args prhs, double *) {
  qToneTones p;
  // Channel 1..28.
  p.chan = uint8_t(ArgI(prhs, 1, n, 1, 28));
  int count = 0;
  const double *tones = ArgV(prhs, 2, n, &count);
  if (g_args.badarg) return;
  if (count < 1 || count > 16) {
    stop("Invalid number of tones", 3);
    return;
  }
  if (!toFloats(tones, count, p.tones.data(), "Invalid tone frequency")) return;
  p.count = count;
  SendIt2All(build(p));
}

// ---- "rpmreq" --------------------------------------------------------------------------------

void rpmreqOp(int, matrix *[], int n, Args prhs, double *result) {
  // A keyword first is a subcommand: update sends the header-only tachometer packet to the group's
  // first box only, get returns the newest speed from the links or -1 without one, and other
  // keywords send nothing.
  if (n >= 1 && prhs[1] && mxIsChar(prhs[1])) {
    const int w = ArgDecode(prhs, 1, n, zRPM);
    if (w == kRpmUpdate) {
      SendIt(g_inst.ID4box[firstBox()], build(qTachUpdate{}));
    } else if (w == kRpmGet) {
      const SetupLinks *l = links();
      *result = l && l->takeNewSpeed ? l->takeNewSpeed(l->ctx) : -1;
    }
    return;
  }
  // Numeric form: mode 0..7, channel 0..28, pulses per revolution 0..1e6 sent as a float.
  RPMreq p;
  p.rpmMode = uint8_t(ArgI(prhs, 1, n, 0, 7));
  p.chan = uint8_t(ArgI(prhs, 2, n, 0, 28));
  p.ppr = float(ArgD(prhs, 3, n, 0, 1e6));
  // The last decodable keyword sets InstantStatus; the loop stops at the first that does not
  // decode.
  for (int k = 4; k <= n; ++k) {
    const int w = ArgDecode(prhs, k, n, zRPM);
    if (w < 0) break;
    p.InstantStatus = uint8_t(w & 3);
  }
  if (g_args.badarg) return;
  SendIt2All(build(p));
}

// ---- "capture" -------------------------------------------------------------------------------

void captureOp(int, matrix *[], int n, Args prhs, double *) {
  qCaptorReq p;
  // The chunk size comes from the last stored input set-up.
  p.chunksize = g_setup.InpSet.RecSize;
  int count = 0;
  const double *chans = ArgV(prhs, 1, n, &count);
  // Error code 2 is set, but parsing goes on so later arguments are still checked.
  if (!g_args.badarg && count < 1) stop("No channels requested\n", 2);
  // -1 becomes 0xFFFFFFFF in the packet through the unsigned conversion.
  p.framecount = uint32_t(ArgI(prhs, 2, n, -1, 65535));
  for (int k = 3; k <= n; ++k) {
    switch (ArgDecode(prhs, k, n, zCapture)) {
      case kFunction:
        p.fmt = uint8_t(ArgI(prhs, ++k, n, 0, 3));
        break;
      case kIsthruput:
        p.mode = true;
        break;
      default:
        break;
    }
  }
  if (g_args.badarg) return;

  // Every channel is checked before any box is told.
  uint8_t boxMask[kMaxBoxes] = {};
  // Channels must be ascending, as in computeOp.
  int prev = 0;
  for (int i = 0; i < count; ++i) {
    InputChan c;
    if (!checkInput(chans[i], prev + 1, &c)) return;
    // In-box channel 3 sets bit 2 (0x04) of its box's mask.
    boxMask[c.box] |= uint8_t(1u << (c.inbox - 1));
    prev = c.chan;
  }
  // Cleared before any box is sent the request.
  if (const SetupLinks *l = links(); l && l->clearCaptureDone) l->clearCaptureDone(l->ctx);
  for (int b = firstBox(); b <= lastBox(); ++b) {
    // A box with no requested channel still gets the request, with mask 1.
    p.capchans = boxMask[b] ? boxMask[b] : 1;
    SendIt(g_inst.ID4box[b], build(p));
  }
}

// ---- "playback" ------------------------------------------------------------------------------

void playbackOp(int, matrix *[], int n, Args prhs, double *) {
  const InstrumentState &s = g_inst;
  int first = firstBox(), last = lastBox();
  int k = 1;
  // A numeric first argument picks one box index, limited to the group's first to last box.
  if (n >= 1 && prhs[1] && !mxIsChar(prhs[1])) {  // one box of the group
    first = last = ArgI(prhs, 1, n, first, last);
    k = 2;
  }
  qCaptorCmds p;
  const int func = ArgDecode(prhs, k, n, zPlayfuncs);
  // A negative decode result is sent as function 0.
  p.capfunc = uint8_t(func < 0 ? 0 : func);
  uint32_t mask = 0;
  if (func == kPlayPosition || func == kPlayGetmem || func == kPlayArbcap) {
    p.position = uint32_t(ArgI(prhs, ++k, n, -65535, 36000000));
    // For getmem an optional 17-bit channel mask may follow the position.
    if (func == kPlayGetmem && k < n) mask = uint32_t(ArgI(prhs, ++k, n, 0, 131071));
  }
  if (g_args.badarg) return;

  // The links are told the input set-up is stale before the boxes are sent the request.
  if (func == kPlayGetinpset) {
    if (g_dispatch.debug & kDbgTrace) Printstr("SendInpSetCap\n");
    if (const SetupLinks *l = links(); l && l->inputSetupStale) l->inputSetupStale(l->ctx);
  }
  for (int b = first; b <= last; ++b) {
    if (func == kPlayGetmem) {
      const int base = s.BaseInChan4box[b];
      // Four mask bits from the box's base channel, plus 16 when mask bit 16 is set: base 4 with
      // mask 0x100F0 gives 0x1F. A base outside 0..31 gives no channel bits.
      const uint32_t chans = base >= 0 && base < 32 ? (mask >> base) & 0xF : 0;
      p.capovld = uint8_t(chans | (mask & 0x10000 ? 16 : 0));
    }
    const int sent = SendIt(s.ID4box[b], build(p));
    // The box answers only what it was told: the answer is awaited only after a good send.
    if (sent == 1 && (func == kPlayGetsize || func == kPlayGetstat)) {
      if (const SetupLinks *l = links(); l && l->captureRequestSent) {
        l->captureRequestSent(l->ctx, b);
      }
    }
  }
}

// ---- "rawcommand" ----------------------------------------------------------------------------

void rawcommandOp(int, matrix *[], int n, Args prhs, double *) {
  constexpr int kMaxWords = 10;
  constexpr int kAllBoxes = 8;
  if (n < 1) {
    err2few();
    return;
  }
  Packet p;
  int target = kAllBoxes;
  int k = 1;
  // A first value of 0..8 is a box index (8 meaning every box), not a word; any other value is
  // word 0. So "rawcommand 2 0x300" sends 0x300 to box 2.
  const int32_t firstValue = ArgI(prhs, 1, n, -2147483647, 2147483647);
  if (!g_args.badarg && firstValue >= 0 && firstValue <= kAllBoxes) {
    target = firstValue;  // not a word: the box to send to
    k = 2;
  }
  const int given = n - k + 1;
  if (given < 1) {
    err2few();
    return;
  }
  if (given > kMaxWords) {
    errf("Quarlo(%s,...) At most %d words\n", g_args.lastcmdarg, kMaxWords);
    g_args.badarg = 1;
    return;
  }
  for (int i = 0; i < given; ++i) {
    // Negative values keep their 32-bit pattern; the first value is reused as word 0 when it was
    // not a box index.
    p.w[i] =
        uint32_t(k == 1 && i == 0 ? firstValue : ArgI(prhs, k + i, n, -2147483647, 2147483647));
  }
  if (g_args.badarg) return;
  // The header's wtf + 1 may not exceed the words given; header 0x0203 claims 4 words. Extra words
  // beyond the claim are not sent.
  if (int(p.words()) > given) {
    errf("Quarlo(%s,...) Packet header claims %d words, %d given\n", g_args.lastcmdarg,
         int(p.words()), given);
    g_args.badarg = 1;
    return;
  }
  // Only boxes of the addressed group are sent to, and only once it has boxes.
  const InstrumentState &s = g_inst;
  // Without hardware the group check is skipped.
  if (s.IOinitDone[addressedGroup()] == 0 && !g_dispatch.m_bNoScsi) {
    errf("Quarlo(%s,...) No box to send to\n", g_args.lastcmdarg);
    g_args.badarg = 1;
    return;
  }
  if (target != kAllBoxes && (target < firstBox() || target > lastBox())) {
    errf("Quarlo(%s,...) No box with index %d\n", g_args.lastcmdarg, target);
    g_args.badarg = 2;
    return;
  }

  if (target == kAllBoxes) {
    // Only the all-boxes form stops status and aborts data first; a restart sent to one box does
    // not.
    if (p.w[0] == 0x300) {  // restart every box: nothing may stay outstanding
      if (g_args.DBmsgs) Printstr("Reboot: KillAllStatus\n");
      if (const SetupLinks *l = links()) {
        if (l->stopAllStatus) l->stopAllStatus(l->ctx);
        if (l->abortAllData) l->abortAllData(l->ctx);
      }
    }
    SendIt2All(p);
  } else {
    SendIt(s.ID4box[target], p);
  }
}

// ---- "delayms" -------------------------------------------------------------------------------

void delaymsOp(int, matrix *[], int n, Args prhs, double *) {
  // 1 to 1000000 milliseconds.
  const int32_t ms = ArgI(prhs, 1, n, 1, 1000000);
  if (g_args.badarg) return;
  // Any second argument turns on yielding; its value is not read.
  const bool yield = n >= 2;
  if (yield) Printstr("Yield\n");
  // The wait is published as the transport's waits are (doyield.h): limit, deadline, then its
  // number; a test's manual clock ends it. The thread sleeps rather than spins, however long.
  const uint64_t deadline = qp::now_ms() + uint64_t(ms);
  g_yield.waitLimit.store(uint32_t(ms));
  g_yield.waitDeadline.store(deadline);
  // seq is the number after the increment, so waitEndedSeq equal to it marks this wait as ended.
  const uint32_t seq = g_yield.waitSeq.fetch_add(1) + 1;
  for (uint64_t now = qp::now_ms(); now < deadline; now = qp::now_ms()) {
    if (yield) {
      // Letting window messages through (completion routines run) while the time passes.
      uint32_t handled;
      // DoYield repeats until a pass handles no new message.
      do {
        handled = g_yield.messagesHandled.load();
        DoYield();
      } while (g_yield.messagesHandled.load() != handled);
      now = qp::now_ms();
      if (now >= deadline) break;
    }
    // Yielding sleeps 1 ms between passes; otherwise it sleeps the remaining time at once, and the
    // loop re-reads the clock in case it woke early.
    qp::sleep_ms(uint32_t(yield ? 1 : deadline - now));
  }
  g_yield.waitEndedSeq.store(seq);
}

}  // namespace quarlo
