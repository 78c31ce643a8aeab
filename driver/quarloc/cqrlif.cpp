// The exports of the C API libraries: one per command, each a thin wrapper that fills argument
// matrices with the keyword, its arguments and the caller's result storage, calls the dispatcher
// and copies results back. All checks and messages of a command are the dispatcher's; a wrapper
// refuses only what it would otherwise read through a null pointer.
#include "cqrlif.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "buflist.h"
#include "dataops.h"
#include "qrlinit.h"
#include "qrlinq.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "reqstat_capture.h"

namespace quarlo {

CapiState g_capi;

// Clears only what the exports themselves keep: the dispatcher goes back to the driver's own, and
// the reference count, one-time counter, DummyCall values and version text go to zero. The lock
// and the print hook are left as they are.
void capiResetForTests() {
  g_capi.dispatch = nullptr;
  g_capi.initcount = 0;
  g_capi.initedOnce = 0;
  std::fill(std::begin(g_capi.dummy), std::end(g_capi.dummy), 0);
  g_capi.quarlover[0] = 0;
}

// Each successful or failed QuarloIOinit takes one reference here; the count is the value after
// the increment, so the first call returns 1.
int32_t AddRef() {
  return ++g_capi.initcount;
}

int32_t Release() {
  // The loop retries the compare-exchange until no other thread changed the count in between. A
  // count of 0 or below is never decremented: the caller gets -1 and the count stays. Example:
  // count 1 gives 0, which ExitQuarlo treats as the last reference.
  int32_t n = g_capi.initcount.load();
  do {
    if (n <= 0) return -1;
  } while (!g_capi.initcount.compare_exchange_weak(n, n - 1));
  return n - 1;
}

// The driver's shut-down runs only when something is up: the library init, the transport, or
// either IO init. Otherwise the call does nothing.
void capiShutDown() {
  const InstrumentState &s = g_inst;
  if (s.DLLinitDone || transportUp() || s.IOinitDone[0] || s.IOinitDone[1]) lyzerAtExit();
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The keyword tables the wrappers index (the handlers' own keywords).
constexpr const char *zDCACbias[] = {"DC", "AC", "Bias"};
// The keyword tables are indexed by the callers' numeric codes, so their order is part of the
// interface. Each wrapper maps a code outside its table to a fixed entry, or to "" through word().
constexpr const char *TmodeMap[] = {"freerun", "every", "First"};
constexpr const char *TsrcMap[] = {"SourceI", "SourceO", "SourceExt"};
constexpr const char *zCapstatWords[] = {"done", "bufsize", "discon",   "frames",        "samps",
                                         "wait", "ovld",    "cursamps", "lastsamp4chan", "inpset"};
// Indexed by QuarloDataReq's functionCode; codes 14 and up fall back to entry 0, "timei".
constexpr const char *zDataReqFuncs[] = {"timei", "timea",   "aspeci", "aspeca",  "cspec",
                                         "xfer",  "impulse", "acor",   "ccor",    "coh",
                                         "~",     "~",       "fft",    "whoitone"};
constexpr const char *zEvent[] = {"avgstart", "avgstop",  "avgcont",   "avgwait",
                                  "avgstat",  "trigarm",  "frmreject", "frmaccept",
                                  "feabort",  "teststop", "mastergo",  "acqstop"};
constexpr const char *zOutPulse[] = {"square", "triangle", "sawtooth", "impulse"};
constexpr const char *zOutBurst[] = {"rand", "arb", "chirp"};
constexpr const char *zPlayfuncs[] = {
    "analog",   "memory", "thruput", "nextframe", "getmem",   "sendmem", "stepmode", "flowmode",
    "circmode", "wait",   "getsize", "getstat",   "position", "freebuf", "arbcap",   "getinpset"};
constexpr const char *zProcess[] = {"add", "sub", "peak", "exp", "adapt"};
constexpr const char *zRPM[] = {"nostatus", "status", "ondemand", "update", "get"};

// Entry i of table, or "" (which no keyword table holds, so the command reports it) when i is
// outside it.
template <size_t N>
const char *word(const char *const (&table)[N], long i) {
  // Example: word(zRPM, 4) gives "get", and word(zRPM, 5) or word(zRPM, -1) gives "".
  return i >= 0 && size_t(i) < N ? table[i] : "";
}

// A double as a 16-bit result: rounded, clamped; NaN gives 0.
int16_t toShort(double v) {
  if (std::isnan(v)) return 0;
  // The first clamp keeps lround within range for huge or infinite inputs. Example: 1e12 becomes
  // 40000, then 32767. lround rounds halves away from zero, so -2.5 gives -3.
  return int16_t(std::clamp(std::lround(std::clamp(v, -40000.0, 40000.0)), -32768L, 32767L));
}

int32_t toLong(double v) {
  if (std::isnan(v)) return 0;
  // The conversion truncates toward zero after clamping: 3.9 gives 3, -3.9 gives -3, and 1e20
  // gives 2147483647.
  return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Refuses a call before the dispatcher: the reason (the call's keyword, then why) is the last
// error and is shown through the print hook.
void refuseWith(const char *keyword, const char *why) {
  // The message is cut to 159 characters by snprintf if the keyword and reason are long.
  char text[160];
  snprintf(text, sizeof text, "Quarlo(%s,...) %s\n", keyword, why);
  recordError(text);
  PrintText(text);
}

// Refuses a call that would read through a null pointer.
void refuse(const char *keyword, const char *what) {
  char why[80];
  snprintf(why, sizeof why, "%s is a null pointer", what);
  refuseWith(keyword, why);
}

// The argument matrices of one call (inputs 0..19, outputs 0..3) and the storage they point at.
class Call {
 public:
  // The keyword is always input 0, so every command's arguments start at prhs[1].
  explicit Call(const char *keyword) { text(keyword); }

  // A string input is a 1×strlen row with dmode 1. It points at the caller's characters without
  // copying them, so s must outlive run(). The string literals used here do.
  Call &text(const char *s) {
    matrix &m = nextIn();
    m.dmode = 1;
    m.dim[1] = int32_t(strlen(s));
    m.pr = const_cast<char *>(s);
    return *this;
  }
  // The value is stored in values_, so the matrix points at storage owned by the Call and not at a
  // temporary.
  Call &num(double v) {
    values_.push_back(std::vector<double>{v});
    return vec(values_.back().data(), 1, 1);
  }
  // No copy is made: the input points at the caller's p, which must hold rows × cols doubles until
  // run() returns. Negative sizes become 0.
  Call &vec(const double *p, int rows, int cols) {
    matrix &m = nextIn();
    m.dim[0] = std::max(rows, 0);
    m.dim[1] = std::max(cols, 0);
    m.pr = const_cast<double *>(p);
    return *this;
  }
  // A row of the given values (as doubles).
  template <typename T>
  Call &list(const T *p, int count) {
    // The values are converted and copied, so a count of 0 or less gives an empty 1×0 row whose
    // data pointer need not be dereferenced.
    values_.emplace_back(p, p + std::max(count, 0));
    return vec(values_.back().data(), 1, int(values_.back().size()));
  }
  // The channel numbers b + 1 of the set bits b of bits 0..27, ascending.
  Call &chans(uint32_t bits) {
    // Example: bits 0b101 give the row [1, 3]. Bits 28 to 31 are ignored, and no set bits give an
    // empty 1×0 row.
    std::vector<double> v;
    for (int b = 0; b < 28; ++b) {
      if (bits & (1u << b)) v.push_back(b + 1);
    }
    values_.push_back(std::move(v));
    return vec(values_.back().data(), 1, int(values_.back().size()));
  }

  // Output storage: rows × cols doubles at p (p null: storage of the call's own).
  double *out(double *p, int rows = 1, int cols = 1) {
    // Outputs are positional, like inputs. A wrapper that wants output k must add every output
    // before it, even ones it discards.
    matrix &m = out_[nout_];
    plhs_[nout_] = &m;
    ++nout_;
    if (!p) {
      // The call's own storage holds rows × cols + 1 zeroed doubles, so even a 0×0 or 1×1 request
      // has at least one element to read back after run().
      values_.emplace_back(size_t(std::max(rows, 0) * std::max(cols, 0)) + 1, 0.0);
      p = values_.back().data();
    }
    m.dim[0] = rows;
    m.dim[1] = cols;
    m.pr = p;
    return p;
  }
  // A string output of size bytes at buffer.
  void outText(char *buffer, int size) {
    // The buffer is emptied first, so a command that writes nothing leaves a valid empty string.
    matrix &m = out_[nout_];
    plhs_[nout_] = &m;
    ++nout_;
    m.dmode = 1;
    m.dim[0] = 1;
    m.dim[1] = size;
    m.pr = buffer;
    if (size > 0) buffer[0] = 0;
  }
  matrix &output(int k) { return out_[k]; }

  void run() {
    // A dispatcher set in g_capi takes precedence, which lets a recorder see the exact matrices
    // built. Otherwise the driver's dispatch gets the same arrays as const inputs.
    DispatchFn fn = g_capi.dispatch;
    if (fn) {
      fn(nout_, plhs_, nin_, prhs_);
    } else {
      dispatch(nout_, plhs_, nin_, const_cast<const matrix *const *>(prhs_));
    }
  }

 private:
  // Each input starts as a 1×1 numeric matrix; text() and vec() then override the dims and mode
  // they need.
  matrix &nextIn() {
    if (nin_ >= 20) {  // never reached by the wrappers; the extra input is dropped
      static thread_local matrix spare;
      spare = matrix{};
      return spare;
    }
    matrix &m = in_[nin_];
    prhs_[nin_] = &m;
    ++nin_;
    m.dim[0] = m.dim[1] = 1;
    return m;
  }

  matrix in_[20] = {};
  matrix out_[4] = {};
  matrix *prhs_[20] = {};
  matrix *plhs_[4] = {};
  int nin_ = 0, nout_ = 0;
  std::deque<std::vector<double>> values_;  // a deque: growing it keeps earlier storage in place
};

// Overload bits from a channel list: bit k - 1 for each channel k up to the first 0 entry.
int32_t overloadBits(const double *list, int count) {
  // Example: the list [2, 5, 0] gives bits 1 and 4, which is 18. The scan stops at the first entry
  // outside 1..28, including 0 and NaN, and reads at most 28 entries.
  uint32_t bits = 0;
  for (int i = 0; i < count && i < 28; ++i) {
    const double k = list[i];
    if (!(k >= 1 && k <= 28)) break;
    bits |= 1u << (int(k) - 1);
  }
  return int32_t(bits);
}

void prepareOnce() {
  // Only moves the counter from 0 to 1; a count already raised by initOneTime is kept.
  if (g_capi.initedOnce == 0) g_capi.initedOnce = 1;
}

// What QuarloDataGet finds before it reads: the storage the request's data need, or that the
// request does not exist (the read itself then says so).
struct Shape {
  bool live = false;
  size_t valueBytes = 0;  // per part
  bool complex = false;
  int chans = 0;
};

// A handle is live only if it is within kNumSlots and LastDataSlot, has a positive element count
// and is not kReqNone. Otherwise a default Shape is returned, with live false and sizes 0.
Shape requestShape(int handle) {
  Shape s;
  if (handle < 0 || handle >= kNumSlots || handle > g_inst.LastDataSlot) return s;
  const DataRequest &q = g_buf.req[handle];
  if (q.Dnoe <= 0 || q.ReqDataisRdy == kReqNone) return s;
  s.live = true;
  s.chans = groupChannels(handle);
  // Data types 1 and 3 have two parts.
  s.complex = q.DataType == 1 || q.DataType == 3;
  // Types 0 and 1 use 2-byte values, and any other type uses 4-byte values.
  const size_t esize = q.DataType <= 1 ? 2 : 4;
  // Example: Dnoe 1024, 4 channels, type 2 gives 1024 × 4 × 4 = 16384 bytes per part. A negative
  // channel count counts as 0.
  s.valueBytes = size_t(q.Dnoe) * size_t(std::max(s.chans, 0)) * esize;
  return s;
}

}  // namespace
}  // namespace quarlo

using namespace quarlo;

extern "C" {

// The caller's matrices go to the dispatcher unchanged. Only the lock is added, so calls from
// other exports cannot interleave.
QUARLO_API void mexFunction(int nlhs, matrix **plhs, int nrhs, matrix **prhs) {
  Lock lk(g_capi.lock);
  dispatch(nlhs, plhs, nrhs, const_cast<const matrix *const *>(prhs));
}

QUARLO_API void initPrintf(QuarloPrintf routine) {
  Lock lk(g_capi.lock);
  // The hook that PrintText and refuse() messages go through.
  g_args.Printfar = routine;
}

QUARLO_API void setInitPrintf(QuarloPrintf routine) {
  Lock lk(g_capi.lock);
  g_args.Printfar = routine;
}

QUARLO_API void GetLastQuarloString(char **text) {
  if (!text) return;
  Lock lk(g_capi.lock);
  // "No Error" is a static buffer, and the returned pointer otherwise points into
  // g_args.errmsgmem. Either stays valid after return but reflects the next error recorded.
  static char none[] = "No Error";
  *text = g_args.errmsgmem[0] ? g_args.errmsgmem : none;
}

QUARLO_API void initOneTime(void) {
  Lock lk(g_capi.lock);
  // The counter counts every call, unlike prepareOnce, which only lifts it from 0.
  ++g_capi.initedOnce;
}

QUARLO_API int32_t QuarloIOinit(const char *FileName, uint32_t Debug, int16_t *pInchans,
                                int16_t *pOutChans, int32_t *pBW) {
  Lock lk(g_capi.lock);
  if (!FileName) {
    refuse("ioinit", "FileName");
    return 0;
  }
  // The reference is taken whether or not the open succeeds, so each QuarloIOinit needs one
  // ExitQuarlo to balance it.
  prepareOnce();
  AddRef();
  Call c("IOinit");
  c.text(FileName).num(Debug);
  // All three outputs are zeroed before the call, so any the command leaves unwritten read back as
  // 0. The return value is 1 exactly when a nonzero output-channel count came back.
  double *in = c.out(nullptr), *outs = c.out(nullptr), *bw = c.out(nullptr);
  *in = *outs = *bw = 0;
  c.run();
  if (pInchans) *pInchans = toShort(*in);
  if (pOutChans) *pOutChans = toShort(*outs);
  if (pBW) *pBW = toLong(*bw);
  return *outs != 0 ? 1 : 0;
}

QUARLO_API void QuarloInpGain(uint16_t chan, double FullScale, double DCoffset, int16_t isAC,
                              int16_t isCal, int16_t CalCode, double *FullResult) {
  Lock lk(g_capi.lock);
  Call c("InpGain");
  // isAC indexes zDCACbias: 0 gives "DC", 1 gives "AC", 2 gives "Bias", and any other value gives
  // "", which the command reports.
  c.num(chan).num(FullScale).text("Offset").num(DCoffset).text(word(zDCACbias, isAC));
  // isCal 2 requests "Auto"; any other nonzero value sends "Cal" with CalCode. 0 sends neither.
  if (isCal == 2) {
    c.text("Auto");
  } else if (isCal != 0) {
    c.text("Cal").num(CalCode);
  }
  c.out(FullResult);
  c.run();
}

QUARLO_API void QuarloInpSet(uint32_t chanbits, uint16_t Fsize, double BandWidth, double CenterFreq,
                             int16_t NoFilt, int16_t overlap, int16_t ExtClk, int32_t Sclock,
                             double *Dfac) {
  Lock lk(g_capi.lock);
  Call c("InpSet");
  c.chans(chanbits).num(Fsize);
  // The sample clock is passed only for 1..128000 excluding 51200; any other value leaves the
  // option out.
  if (Sclock >= 1 && Sclock <= 128000 && Sclock != 51200) c.text("Sclock").num(Sclock);
  c.text("BW").num(BandWidth);
  if (CenterFreq > 0) c.text("Cfreq").num(CenterFreq);
  c.text(NoFilt ? "NoFilt" : "Filt");
  if (overlap != 0) c.text("Overlap").num(overlap);
  if (ExtClk != 0) c.text("ExtClk");
  c.out(Dfac);
  c.run();
}

QUARLO_API double QuarloTrigger(uint32_t chanBits, int16_t TrigMode, int16_t SourceTipe,
                                int16_t TrigChan, int16_t IsManTrig, int16_t TrigDelay,
                                int16_t TrigLevel, int16_t IsPosSlope, int16_t IsFilt,
                                int16_t IsLoHyst) {
  Lock lk(g_capi.lock);
  // Out-of-range trigger channels, modes and sources are replaced by channel 1 and entry 0 of
  // their tables instead of being reported.
  if (TrigChan < 1 || TrigChan > 28) TrigChan = 1;
  Call c("Trigger");
  c.chans(chanBits).text(TrigMode >= 0 && TrigMode <= 2 ? TmodeMap[TrigMode] : TmodeMap[0]);
  c.text(IsManTrig ? "ManArm" : "AutoArm").text("Delay").num(TrigDelay);
  c.text("Level").num(TrigLevel).text(IsPosSlope ? "PosSlope" : "NegSlope");
  c.text(IsFilt ? "Filt" : "UnFilt").text(IsLoHyst ? "LoHys" : "HiHys");
  c.text(SourceTipe >= 0 && SourceTipe <= 2 ? TsrcMap[SourceTipe] : TsrcMap[0]).num(TrigChan);
  double *r = c.out(nullptr);
  *r = 0;
  c.run();
  return *r;
}

QUARLO_API int32_t QuarloDataReq(int16_t iNoe, uint32_t chansdesiredbits, int16_t refchan,
                                 uint16_t functionCode, int16_t iFirst, int16_t Immed,
                                 QuarloHwnd hwnd, uint32_t hmsg) {
  Lock lk(g_capi.lock);
  Call c("DataReq");
  // The request always carries "NoWait". Requests with a callback also carry the window handle as
  // a double and the message number.
  c.num(iNoe).chans(chansdesiredbits);
  c.text(functionCode < 14 ? zDataReqFuncs[functionCode] : zDataReqFuncs[0]);
  c.text("First").num(iFirst).text("NoWait");
  if (Immed != 0) c.text("Immed");
  if (refchan != 0) c.text("Ref").num(1);
  if (hwnd) c.text("Callback").num(double(hwnd)).num(hmsg);
  double *r = c.out(nullptr);
  *r = -1;
  c.run();
  return toLong(*r);
}

QUARLO_API double QuarloDataRdy(int16_t ReqId) {
  Lock lk(g_capi.lock);
  Call c("DataRdy");
  c.num(ReqId);
  double *r = c.out(nullptr);
  *r = -1;
  c.run();
  return *r;
}

QUARLO_API int32_t QuarloDataGet(int16_t ReqId, float *Result, int16_t NumChans, int16_t Fsize,
                                 double *Sfactors, int32_t *pseqnum, int32_t *phdr) {
  Lock lk(g_capi.lock);
  // These checks happen before any dispatcher runs: ReqId must be 0..31, NumChans 1..28, and Fsize
  // and Result must be usable.
  if (!Result || Fsize < 1 || ReqId < 0 || ReqId > 31 || NumChans < 1 || NumChans > 28) {
    return QUARLO_DATA_BADARGS;
  }
  // The caller's storage against what the request returns, before anything is read: values
  // (each part), sequence words and header words.
  const size_t valueBytes = size_t(NumChans) * size_t(Fsize) * sizeof(float);
  // With a test dispatcher, no request state is consulted, so the size check is skipped.
  const Shape shape = g_capi.dispatch ? Shape{} : requestShape(ReqId);
  // Header words are one per channel, so a header needs NumChans at least the request's channel
  // count.
  if (shape.live && (shape.valueBytes > valueBytes || (phdr && shape.chans > NumChans))) {
    char why[128];
    snprintf(why, sizeof why,
             "the request returns %zu bytes of values and %d channels: more than the storage given",
             shape.valueBytes, shape.chans);
    refuseWith("dataget", why);
    return QUARLO_DATA_TOOSMALL;
  }
  double ovl[28] = {};
  int32_t seq[2] = {};
  Call c("DataGet");
  c.num(ReqId);
  if (Sfactors) c.text("Scale").vec(Sfactors, NumChans, 1);
  c.out(reinterpret_cast<double *>(Result), NumChans, Fsize);
  // The second part of the values is written starting NumChans × Fsize floats after Result.
  c.output(0).pi = Result + size_t(NumChans) * size_t(Fsize);
  c.out(ovl, 28, 1);
  // The sequence output is added when only phdr is wanted, because the header is output 3 and must
  // have output 2 before it; the local seq then absorbs it.
  if (pseqnum || phdr) c.out(reinterpret_cast<double *>(pseqnum ? pseqnum : seq), 2, 1);
  if (phdr) c.out(reinterpret_cast<double *>(phdr), NumChans, 1);
  // Outputs 0, 2 and 3 are given byte sizes here: output 0 gets valueBytes for both arguments,
  // output 2 gets two int32 words, and output 3 gets two int32 words per channel.
  capiStorageBytes(&c.output(0), valueBytes, valueBytes);
  capiStorageBytes(&c.output(2), 2 * sizeof(int32_t), 0);
  capiStorageBytes(&c.output(3), 2 * sizeof(int32_t) * size_t(NumChans), 0);
  c.run();
  capiStorageClear();
  const matrix &o = c.output(1);
  // A 1×n overload list means the read itself ran. A first entry of -1 signals failure; otherwise
  // the list becomes channel bits.
  if (o.dim[0] == 1 && o.dim[1] >= 1) {  // the read wrote its overload list
    if (ovl[0] == -1) return QUARLO_DATA_FAILED;
    return overloadBits(ovl, o.dim[1]);
  }
  // With no list, the outcome is told apart by the exact last-error text, then by the slot's
  // state. Anything else is QUARLO_DATA_REFUSED.
  if (strcmp(g_args.errmsgmem, "data not ready\n") == 0) return QUARLO_DATA_NOTREADY;
  if (strcmp(g_args.errmsgmem, " DataGet error, bad handle\n") == 0) return QUARLO_DATA_NONE;
  if (!g_args.errmsgmem[0] && ReqId <= g_inst.LastDataSlot &&
      g_buf.req[ReqId].ReqDataisRdy == kReqNone) {
    return QUARLO_DATA_NONE;
  }
  return QUARLO_DATA_REFUSED;
}

QUARLO_API void QuarloDataAbort(int16_t ReqId) {
  Lock lk(g_capi.lock);
  Call c("DataAbort");
  c.num(ReqId);
  c.run();
}

QUARLO_API double QuarloCapStatus(uint16_t OpCode, int16_t bWait, int16_t iBoxNum, QuarloHwnd hwnd,
                                  uint32_t hmsg) {
  Lock lk(g_capi.lock);
  Call c("CapStatus");
  // A box number of 1 or more goes first. 0 or a negative value omits it.
  if (iBoxNum >= 1) c.num(iBoxNum);
  if (hwnd) {
    // The capture-done message is registered with "donecallback" (the result is the done flag).
    c.text("donecallback").num(double(hwnd)).num(hmsg);
  } else {
    // OpCodes of 10 and up ask for "bufsize".
    c.text(OpCode >= 10 ? zCapstatWords[1] : zCapstatWords[OpCode]);
    if (bWait != 0) c.text("Wait");
  }
  double *r = c.out(nullptr);
  *r = 0;
  c.run();
  return *r;
}

QUARLO_API void QuarloCapture(int16_t iFrameCount) {
  Lock lk(g_capi.lock);
  // Capture always addresses boxes 1 and 2, passed as a 1×2 row before the frame count.
  const double both[2] = {1, 2};
  Call c("Capture");
  c.vec(both, 1, 2).num(iFrameCount);
  c.run();
}

QUARLO_API double QuarloCompute(uint32_t AspecBits, int32_t numcross, const int16_t *pResp,
                                const int16_t *pRef) {
  Lock lk(g_capi.lock);
  // 784 is 28 × 28, every response/reference pair.
  if (numcross < 0 || numcross > 28 * 28) {
    refuseWith("compute", "numcross must be between 0 and 784");
    return -1;
  }
  if (numcross != 0 && (!pResp || !pRef)) {
    refuse("compute", !pResp ? "pResp" : "pRef");
    return -1;
  }
  Call c("Compute");
  c.chans(AspecBits);
  // The two int16 lists are copied as doubles, numcross entries each.
  if (numcross != 0) c.list(pResp, numcross).list(pRef, numcross);
  double *r = c.out(nullptr);
  *r = 0;
  c.run();
  return *r;
}

QUARLO_API void QuarloProcess(uint32_t chanBits, int16_t Avgmode, int32_t NumAvg, int16_t IsTimeAvg,
                              int16_t IsZpad, int16_t IsLinesAll, int16_t IsOvldRej,
                              const int16_t *WindowCode) {
  Lock lk(g_capi.lock);
  // One window code is expected per set bit among bits 0..15 of chanBits, though the channel list
  // uses bits 0..27. Example: 0x3 needs two codes.
  const int windows = std::popcount(chanBits & 0xFFFFu);
  if (windows > 0 && !WindowCode) {
    refuse("process", "WindowCode");
    return;
  }
  std::vector<double> codes;
  // Codes are taken up to the first one outside 0..20; the rest are not sent.
  for (int i = 0; i < windows && WindowCode[i] >= 0 && WindowCode[i] <= 20; ++i) {
    codes.push_back(WindowCode[i]);
  }
  Call c("Process");
  c.chans(chanBits).text(Avgmode >= 0 && Avgmode <= 4 ? zProcess[Avgmode] : zProcess[0]);
  c.num(NumAvg).text(IsTimeAvg ? "TimeAvg" : "FreqAvg");
  // IsOvldRej is a bit set: bit 0 selects overload rejection and bit 1 double-hit.
  c.text(IsOvldRej & 1 ? "OvldRej" : "NoReject").text(IsOvldRej & 2 ? "dblhit" : "nodblhit");
  c.text(IsOvldRej & 4 ? "manreject" : "nodblhit");
  c.text(IsZpad ? "ZeroPad" : "NoZpad").text(IsLinesAll ? "LinesAll" : "Lines78%");
  c.text("Window").list(codes.data(), int(codes.size()));
  c.run();
}

QUARLO_API double QuarloEvent(uint32_t chanBits, uint16_t EventCode) {
  Lock lk(g_capi.lock);
  Call c("Event");
  // Event codes of 12 and up send "avgstop", entry 1.
  c.chans(chanBits).text(EventCode >= 12 ? zEvent[1] : zEvent[EventCode]);
  double *r = c.out(nullptr);
  *r = 0;
  c.run();
  return *r;
}

QUARLO_API void QuarloOutLevel(int16_t chan, double level, double offsetv, double ramptime) {
  Lock lk(g_capi.lock);
  Call c("OutLevel");
  c.num(chan).num(level).text("Offset").num(offsetv);
  if (ramptime != 0) c.text("RampTime").num(ramptime);
  c.run();
}

QUARLO_API void QuarloOutSine(int16_t chan, double Freq, double Freq2, double ratio) {
  Lock lk(g_capi.lock);
  Call c("OutSine");
  c.num(chan).num(Freq);
  // A nonzero Freq2 sends both Freq2 and ratio. A zero Freq2 with ratio 1 sends a third argument
  // of 0. Otherwise only channel and frequency go.
  if (Freq2 != 0) {
    c.num(Freq2).num(ratio);
  } else if (ratio == 1) {
    c.num(Freq2);
  }
  c.run();
}

QUARLO_API void QuarloOutPulse(int16_t chan, double Freq, uint16_t FuncCode, double *pdResult) {
  Lock lk(g_capi.lock);
  Call c("OutPulse");
  // FuncCodes of 4 and up send "square".
  c.num(chan).num(Freq).text(FuncCode >= 4 ? zOutPulse[0] : zOutPulse[FuncCode]);
  c.out(pdResult);
  c.run();
}

QUARLO_API void QuarloOutBurst(int16_t chan, double OnTime, double OffTime, uint16_t FuncCode,
                               double dIfacOrEfreq, double cfreqOrSfreq, int32_t isNoFilt,
                               int32_t ArbBlockCount, double *pResult) {
  Lock lk(g_capi.lock);
  // FuncCodes above 2 become 2, "chirp", whose sixth argument is labelled "StartF" rather than
  // "Cfreq".
  const int func = FuncCode > 2 ? 2 : FuncCode;
  Call c("OutBurst");
  c.num(chan).num(OnTime).num(OffTime).text(zOutBurst[func]).num(dIfacOrEfreq);
  c.text(func == 2 ? "StartF" : "Cfreq").num(cfreqOrSfreq);
  if (isNoFilt != 0) c.text("NoFilt");
  if (ArbBlockCount != 0) c.text("Count").num(ArbBlockCount);
  double *r0 = c.out(nullptr), *r1 = c.out(nullptr), *r2 = c.out(nullptr);
  *r0 = *r1 = *r2 = 0;
  c.run();
  // pResult must hold three doubles. The outputs were zeroed first, so unwritten ones copy as 0.
  if (pResult) {
    pResult[0] = *r0;
    pResult[1] = *r1;
    pResult[2] = *r2;
  }
}

QUARLO_API void QuarloOutPhase(int16_t chan, double phase) {
  Lock lk(g_capi.lock);
  Call c("OutPhase");
  c.num(chan).num(phase);
  c.run();
}

static double sendSamples(const char *keyword, const double *dData, int16_t iChan, int16_t iSize,
                          int16_t iOffset, int16_t last) {
  Lock lk(g_capi.lock);
  if (!dData) {
    refuse(keyword, "dData");
    return -1;
  }
  Call c(keyword);
  // The samples go as an iSize × 1 column pointing at the caller's data. A negative iSize gives 0
  // rows, though its raw value is still sent as the size argument.
  c.vec(dData, std::max<int>(iSize, 0), 1).num(iChan).num(iSize).num(iOffset).num(last);
  double *r = c.out(nullptr);
  *r = 0;
  c.run();
  return *r;
}

QUARLO_API double QuarloSendArb(const double *dData, int16_t iChan, int16_t iSize, int16_t iOffset,
                                int16_t iArbcode) {
  return sendSamples("SendArb", dData, iChan, iSize, iOffset, iArbcode);
}

QUARLO_API double QuarloSendInt(const double *dData, int16_t iChan, int16_t iSize, int16_t iOffset,
                                int16_t iFrameNum) {
  return sendSamples("SendInt", dData, iChan, iSize, iOffset, iFrameNum);
}

QUARLO_API void QuarloSendCal(int16_t iChan, const double *dGain, const double *dOff,
                              const double *diDac, const double *dOutput, const char *szFunc) {
  Lock lk(g_capi.lock);
  const struct {
    const void *p;
    const char *name;
  } needed[] = {
      {dGain, "dGain"}, {dOff, "dOff"}, {diDac, "diDac"}, {dOutput, "dOutput"}, {szFunc, "szFunc"}};
  // The first null pointer in list order is the one reported. The vectors are read as fixed
  // lengths: 10 gains, 10 offsets, 4 DAC values and 18 outputs.
  for (const auto &n : needed) {
    if (!n.p) {
      refuse("sendcal", n.name);
      return;
    }
  }
  Call c("SendCal");
  c.text("Chan").num(iChan).text("IGain").vec(dGain, 10, 1).text("Ioff").vec(dOff, 10, 1);
  c.text("Idac").vec(diDac, 4, 1).text("Output").vec(dOutput, 18, 1).text(szFunc);
  c.run();
}

QUARLO_API void QuarloSetWindow(int16_t SlotNumber, const double *coefficients) {
  Lock lk(g_capi.lock);
  if (!coefficients) {
    refuse("setwindow", "coefficients");
    return;
  }
  Call c("SetWindow");
  // coefficients must hold 5 doubles.
  c.num(SlotNumber).vec(coefficients, 5, 1);
  c.run();
}

QUARLO_API void QuarloPlayBack(uint16_t PlayArg, int32_t lPosArg, int16_t iBoxNum, int32_t iOcode) {
  Lock lk(g_capi.lock);
  Call c("PlayBack");
  if (iBoxNum > 0) c.num(iBoxNum);
  // PlayArg of 16 and up sends "analog". A box number appears only when positive.
  c.text(PlayArg >= 16 ? zPlayfuncs[0] : zPlayfuncs[PlayArg]).num(lPosArg).num(iOcode);
  c.run();
}

QUARLO_API void QuarloRPMreq(int32_t mode, int32_t chan, double ppr, int32_t option, double *pRPS) {
  Lock lk(g_capi.lock);
  Call c("RpmReq");
  c.num(mode).num(chan).num(ppr);
  // Options 1..5 map to zRPM entries 0..4. Option 0 sends no keyword, and any other option sends
  // "".
  if (option != 0) c.text(word(zRPM, long(option) - 1));
  // Only option 5, "get", adds an output for the speed.
  if (option == 5) c.out(pRPS);  // null: the speed is read into storage of the call's own
  c.run();
}

QUARLO_API void QuarloRawCommand(const int32_t *pRaw, int16_t iNumlong) {
  Lock lk(g_capi.lock);
  if (!pRaw) {
    refuse("rawcommand", "pRaw");
    return;
  }
  // A count outside 1..6 sends one word, so pRaw must hold at least that many int32 values.
  if (iNumlong < 1 || iNumlong > 6) iNumlong = 1;
  Call c("RawCommand");
  for (int i = 0; i < iNumlong; ++i) c.num(pRaw[i]);
  c.run();
}

QUARLO_API void QuarloLattice(double *dp, double *dq, const double *du, const double *dy,
                              int16_t iOrder, int16_t iNpts, int16_t iDtype, double dLambda,
                              double dEpsilon) {
  Lock lk(g_capi.lock);
  if (!du || !dy) {
    refuse("lattice", !du ? "du" : "dy");
    return;
  }
  const int order = std::max<int>(iOrder, 0);
  Call c("Lattice");
  // Outputs are dp with order rows and dq with order + 1. A null dp or dq gets storage of the
  // call's own, and those results are dropped.
  c.out(dp, order, 1);
  c.out(dq, order + 1, 1);
  c.vec(du, std::max<int>(iNpts, 0), 1).vec(dy, std::max<int>(iNpts, 0), 1);
  c.num(iOrder).num(iNpts).num(iDtype).num(dLambda).num(dEpsilon);
  c.run();
}

QUARLO_API int32_t QuarloInStatus2(int16_t *pErrcodes, int16_t *pOvlpstat) {
  Lock lk(g_capi.lock);
  double ovl[28] = {}, codes[3] = {}, overlap[2] = {};
  char text[30];
  Call c("InStatus");
  c.out(ovl, 28, 1);
  // Outputs 1 and 2, the codes and a discarded 30-byte text, are added whenever either pointer is
  // wanted, because pOvlpstat's values are output 3.
  if (pErrcodes || pOvlpstat) {
    c.out(codes, 3, 1);
    c.outText(text, sizeof text);
  }
  if (pOvlpstat) c.out(overlap, 2, 1);
  c.run();
  if (pErrcodes) {
    for (int i = 0; i < 3; ++i) pErrcodes[i] = toShort(codes[i]);
  }
  if (pOvlpstat) {
    for (int i = 0; i < 2; ++i) pOvlpstat[i] = toShort(overlap[i]);
  }
  const matrix &o = c.output(0);
  // A list that is not a 1×n row counts as empty, giving 0 bits.
  const int count = o.dim[0] == 1 ? o.dim[1] : 0;  // the list the command wrote, if it did
  return overloadBits(ovl, std::min(count, 28));
}

QUARLO_API int32_t QuarloInStatus(void) {
  return QuarloInStatus2(nullptr, nullptr);
}

QUARLO_API void QuarloStatusCallback(QuarloHwnd hwnd, uint32_t hmsg) {
  Lock lk(g_capi.lock);
  Call c("StatusCallback");
  // The window handle is passed as a double.
  c.num(double(hwnd)).num(hmsg);
  c.run();
}

QUARLO_API double QuarloDebugText(int16_t iFunc, int16_t iArg1, int16_t iArg2, int16_t iArg3,
                                  char *text1, char *text2, int32_t size, int16_t *piResult3) {
  Lock lk(g_capi.lock);
  prepareOnce();
  char own1[20], own2[20];
  // Missing text buffers, or a size of 0 or less, are replaced by 20-byte buffers of the call's
  // own, whose text is dropped.
  char *const t1 = text1 && size > 0 ? text1 : own1;
  char *const t2 = text2 && size > 0 ? text2 : own2;
  Call c("Debug");
  c.num(iFunc).num(iArg1).num(iArg2).num(iArg3);
  double *r = c.out(nullptr);
  *r = 0;
  c.outText(t1, t1 == own1 ? int(sizeof own1) : size);
  c.outText(t2, t2 == own2 ? int(sizeof own2) : size);
  double *r3 = c.out(nullptr);
  *r3 = 0;
  c.run();
  if (piResult3) *piResult3 = toShort(*r3);
  return *r;
}

QUARLO_API double QuarloDebug(int16_t iFunc, int16_t iArg1, int16_t iArg2, int16_t iArg3, int16_t,
                              int16_t *piResult1, int16_t *piResult2, int16_t *piResult3) {
  Lock lk(g_capi.lock);
  prepareOnce();
  // Functions -24 and -25 answer with text. They go through QuarloDebugText with its own buffers,
  // so piResult1 and piResult2 are left unchanged.
  if ((iFunc == -24 || iFunc == -25) && piResult1) {
    // The two texts go to storage of their size, never into the 16-bit results.
    return QuarloDebugText(iFunc, iArg1, iArg2, iArg3, nullptr, nullptr, 0, piResult3);
  }
  int16_t *const results[3] = {piResult1, piResult2, piResult3};
  // Outputs are positional: nout reaches the last wanted result. Example: only piResult2 gives
  // nout 3, with results in outputs 1 and 2.
  int nout = 1;
  for (int k = 0; k < 3; ++k) {
    if (results[k]) nout = k + 2;
  }
  Call c("Debug");
  c.num(iFunc).num(iArg1).num(iArg2).num(iArg3);
  double *outs[4];
  for (int k = 0; k < nout; ++k) {
    outs[k] = c.out(nullptr);
    *outs[k] = 0;
  }
  c.run();
  for (int k = 1; k < nout; ++k) {
    // A text output (a query that answers with text) leaves its storage as a string: no number.
    if (results[k - 1] && c.output(k).dmode == 0) *results[k - 1] = toShort(*outs[k]);
  }
  return *outs[0];
}

QUARLO_API void QuarloDelayms(double dmsec) {
  Lock lk(g_capi.lock);
  Call c("DelayMs");
  c.num(dmsec);
  c.run();
}

QUARLO_API float QuarloGetGain(int32_t iChan) {
  Lock lk(g_capi.lock);
  // Channels count from 1 up to the lesser of nIn and kMaxInChans, and Tscale is indexed by that
  // number directly. Any other channel gives 0.
  if (iChan < 1 || iChan > g_inst.nIn || iChan > kMaxInChans) return 0;
  return float(double(g_inst.Tscale[iChan]) * 23170.0);
}

QUARLO_API int32_t QuarloGetBias(void) {
  Lock lk(g_capi.lock);
  return GetBias();
}

QUARLO_API void ExitQuarlo(void) {
  Lock lk(g_capi.lock);
  // Release returns -1 when no reference is held, so an unbalanced ExitQuarlo does nothing. Only
  // the drop to 0 shuts down.
  if (Release() == 0) capiShutDown();
}

QUARLO_API const char *GetQuarloDLLver(void) {
  // A literal returned without taking the lock.
  return "3.26";
}

QUARLO_API const char *GetQuarlover(void) {
  Lock lk(g_capi.lock);
  const char *v = getQrlVerString();
  // At most four characters are kept, and a null version string gives "". The returned buffer is
  // shared and is overwritten by the next call.
  snprintf(g_capi.quarlover, sizeof g_capi.quarlover, "%.4s", v ? v : "");
  return g_capi.quarlover;
}

QUARLO_API int32_t DummyCall(int32_t a, int32_t b, int32_t c, const int32_t *p) {
  Lock lk(g_capi.lock);
  g_capi.dummy[0] = a;
  g_capi.dummy[1] = b;
  g_capi.dummy[2] = c;
  // A null p stores and returns 0.
  g_capi.dummy[3] = p ? *p : 0;
  return g_capi.dummy[3];
}

}  // extern "C"
