// The command dispatcher: every call of quarlo(...) and of the C API enters here.
#include "quarlo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloadg.h"
#include "dataops.h"
#include "debugops.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/spawn.h"
#include "qrlinit.h"
#include "qrlinq.h"
#include "qrlscsi.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "reqstat_capture.h"
#include "srblist.h"
#include "testops.h"

namespace quarlo {

DispatchState g_dispatch;

void dispatchResetForTests() {
  g_dispatch = DispatchState{};
}

void resetForTests() {
  transportResetForTests();  // first: shutting the transport down may still print
  argsResetForTests();
  dispatchResetForTests();
  instResetForTests();
  statusResetForTests();
  bufResetForTests();
  setupResetForTests();
  dataResetForTests();
  aspiResetForTests();
  inqResetForTests();
  loaderResetForTests();
}

// `debug` is read by a command that waits for the mutex, outside it: written and read atomically.
void setDebug(uint32_t flags) {
  std::atomic_ref<uint32_t>(g_dispatch.debug).store(flags, std::memory_order_relaxed);
}

static bool traceOn() {
  return std::atomic_ref<uint32_t>(g_dispatch.debug).load(std::memory_order_relaxed) & kDbgTrace;
}

// ---- command echo ----------------------------------------------------------------------------

// Appends one number: sign, integer part of the magnitude, and up to 7 decimals without trailing
// zeros, then a blank.
static void echoNumber(char *text, size_t size, double v) {
  std::string num;
  if (!std::isfinite(v)) {
    num = std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "Inf");
  } else {
    double mag = std::fabs(v);
    double whole = std::floor(mag);
    long long frac = std::llround((mag - whole) * 1e7);
    if (frac >= 10000000) {  // the fraction rounded up to a whole unit
      whole += 1;
      frac = 0;
    }
    // Whole numbers as digits while they fit a short text; larger ones as "%.6g", so the echo
    // keeps its closing brackets however large the value.
    char digits[32];
    snprintf(digits, sizeof digits, whole < 1e15 ? "%s%.0f" : "%s%.6g", v < 0 ? "-" : "", whole);
    num = digits;
    if (frac != 0) {
      char dec[24];
      snprintf(dec, sizeof dec, "%07lld", frac);
      for (int i = 6; i > 0 && dec[i] == '0'; --i) dec[i] = 0;
      num += std::string(".") + dec;
    }
  }
  size_t len = strlen(text);
  snprintf(text + len, size - len, "%s ", num.c_str());
}

static void buildEcho(int nrhs, Args prhs, char *text, size_t size) {
  snprintf(text, size, "\nquarlo(");
  for (int i = 0; i < nrhs; ++i) {
    size_t len = strlen(text);
    if (len > 78) {
      snprintf(text + len, size - len, " ...");
      break;
    }
    if (i > 0) snprintf(text + len, size - len, ",");
    len = strlen(text);
    const matrix *a = prhs[i];
    if (!a) continue;
    if (mxIsChar(a)) {
      char s[20];  // a string shows at most 19 characters
      argText(a, s, sizeof s);
      snprintf(text + len, size - len, "%s", s);
    } else if (isFullDouble(a)) {
      size_t count = mxGetNumberOfElements(a);
      const double *pr = mxGetPr(a);
      if (!pr) count = 0;
      if (count > 1) snprintf(text + len, size - len, "[");
      for (size_t e = 0; e < count; ++e) {
        echoNumber(text, size, pr[e]);
        if (strlen(text) > 90) break;
      }
      if (count > 1) {
        len = strlen(text);
        snprintf(text + len, size - len, "]");
      }
    }
  }
  size_t len = strlen(text);
  snprintf(text + len, size - len, ")");
}

static bool isKeyword(const matrix *a, const char *keyword) {
  char kw[16];  // keywords have at most 15 characters
  argText(a, kw, sizeof kw);
  for (char *p = kw; *p; ++p) *p = (char)tolower((unsigned char)*p);
  return strcmp(kw, keyword) == 0;
}

static void echoCommand(int nrhs, Args prhs, bool isInstatus) {
  DispatchState &d = g_dispatch;
  char text[sizeof d.lastEcho];
  buildEcho(nrhs, prhs, text, sizeof text);
  if (strcmp(text, d.lastEcho) == 0 && d.echoRepeats < 25) {
    ++d.echoRepeats;
    Printstr("=");
    return;
  }
  if (isInstatus && d.suppressInstatusEcho) return;
  d.echoRepeats = 0;
  snprintf(d.lastEcho, sizeof d.lastEcho, "%s", text);
  const char *group = g_inst.IndyState == 2 ? " [Indy]" : g_inst.IndyState == 1 ? " [Main]" : "";
  char shown[sizeof text + 8];
  snprintf(shown, sizeof shown, "%s%s", text, group);
  PrintText(shown);
}

// ---- handlers of this module -----------------------------------------------------------------

void ioinitOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  char filename[120] = {};
  if (n < 1) {
    err2few();
  } else if (!prhs[1] || !mxIsChar(prhs[1])) {
    err("2nd arg must be filename string\n");
    g_args.badarg = 2;
  } else {
    ArgString2(prhs, 1, n, filename, sizeof filename);
  }
  int32_t flags = n >= 2 ? ArgI(prhs, 2, n, 0, 128) : 0;
  if (g_args.badarg) return;

  DispatchState &d = g_dispatch;
  setDebug((uint32_t)flags);
  if (flags & kDbgIndy) g_inst.IndyState = 2;
  if (flags & kDbgMain) g_inst.IndyState = 1;
  if (flags & kDbgNoHardware) d.m_bNoScsi = true;

  *result = InitAction(filename);
  if (double *p = outNumeric(nlhs, plhs, 1, 1, 1)) *p = g_inst.nOut;
  if (double *p = outNumeric(nlhs, plhs, 2, 1, 1)) *p = g_inst.g_modeltype == 3 ? 50000 : 20000;
  outString(nlhs, plhs, 3, "01\\23\\01 19:16 ");
  outString(nlhs, plhs, 4, "3.26");
}

// "get": the first output is made here. With bad arguments it stays empty (no rows).
void getOp(int nlhs, matrix *plhs[], int n, Args prhs, double *) {
  int what = ArgDecode(prhs, 1, n, zGetFuncs);
  if (what == kGetInpgain) {
    int count = 0;
    const double *chans = ArgV(prhs, 2, n, &count);
    std::vector<double> ranges;
    for (int i = 0; i < count && !g_args.badarg; ++i) {
      int ch = CheckVi(chans[i], 1, g_inst.nIn, BadChan);
      ranges.push_back((double)g_inst.Tscale[ch] * 23170.0);
    }
    if (!g_args.badarg) {
      if (double *out = outValues(nlhs, plhs, 0, (int)ranges.size(), 1)) {
        std::copy(ranges.begin(), ranges.end(), out);
      }
      return;
    }
  } else if (what == kGetBias) {
    if (double *out = outValues(nlhs, plhs, 0, 1, 1)) {
      *out = (g_dispatch.debug & kDbgNoHardware) ? 0 : GetBias();
    }
    return;
  } else if (what == kGetInpset || what == kGetTrigger) {
    return;  // these read nothing back
  }
  if (nlhs > 0) outNumeric(nlhs, plhs, 0, 0, 0);
}

void helpOp(int, matrix *[], int n, Args prhs, double *) {
  DispatchState &d = g_dispatch;
  if (!ArgString2(prhs, 1, n, d.helpFile, sizeof d.helpFile)) return;
  // The desktop's opener gets the name as one argument, never through a shell; a name that starts
  // with '-' is made a relative path so that it cannot pass for an option. The opener hands the
  // document to a viewer and returns, so its answer is awaited for a short while.
  std::string path = d.helpFile[0] == '-' ? std::string("./") + d.helpFile : d.helpFile;
  qp::SpawnResult r = qp::spawn_program({"xdg-open", path}, 5000);
  if (r.started && (!r.finished || r.exit_status == 0)) return;
  errf("Quarlo(%s,...) cannot open %s (%s)\n", g_args.lastcmdarg, d.helpFile,
       r.started ? "xdg-open failed" : r.error.c_str());
}

// Debug operations that need nothing but the dispatcher's and the instrument's state.
void debugOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  DispatchState &d = g_dispatch;
  InstrumentState &s = g_inst;
  int32_t code = ArgI(prhs, 1, n, -400, 32);
  if (g_args.badarg) return;  // a bad code changes nothing and runs nothing
  if (code >= 0) {
    setDebug((uint32_t)code);
    d.m_bNoScsi = (code & kDbgNoHardware) || s.IOinitDone[addressedGroup()] == -1;
    return;
  }
  switch (code) {
    case -67:
    case -72:
      return;
    case -68: {
      int32_t withText = n >= 2 ? ArgI(prhs, 2, n, 0, 1) : 0;
      if (!g_args.badarg) callProbeFunction(withText == 1);
      return;
    }
    case -73:
    case -74:
      lockModule(code == -74);
      return;
    case -70: {
      const int32_t mode = ArgI(prhs, 2, n, 0, 32);
      if (!g_args.badarg) setNoPostingMode(mode != 0);
      return;
    }
    case -76:
      s.DBallowMixQA2aAndQA2 = true;
      return;
    case -77:
      *result = s.IndyBox > 0 ? s.IndyBox + 1 : s.nBoxes;
      if (double *p = outNumeric(nlhs, plhs, 1, 1, 1)) *p = s.IndyState;
      return;
    case -78: {  // a missing or non-text path answers -1 like a path that cannot be measured
      static char path[4096];
      path[0] = 0;
      if (n >= 2 && prhs[2] && mxIsChar(prhs[2])) argText(prhs[2], path, sizeof path);
      *result = freeBytesFor(path);
      return;
    }
    case -79:
      lyzerAtExit();
      return;
    case -91:
      *result = d.debug;
      return;
    case -93: {
      int32_t state = ArgI(prhs, 2, n, 0, 2);
      if (!g_args.badarg) setIndyBox(state);
      return;
    }
    case -94:
      d.EnableAutoInit = true;
      return;
    case -97:
      g_args.DBmsgs = true;
      return;
    case -98:
      g_args.DBmsgs = false;
      return;
    default:
      if (statusDebugOp(code, nlhs, plhs, n, prhs, result)) return;
      break;
  }
  // Without hardware only the queries that a script makes to learn what it runs on answer: box
  // records and channel counts (-20), build times (-25), bus and adapter names (-26), the
  // driver's build and version (-27) and the adapter numbers (-45). They read what the driver
  // holds, so a script written for a box runs unchanged without one; every other service
  // operation would talk to a box and answers 0.
  if (code < -5 && d.m_bNoScsi && code != -20 && code != -25 && code != -26 && code != -27 &&
      code != -45) {
    *result = 0;
    return;
  }
  if (code <= -80 && code >= -87) {
    linkTestOp(n, prhs, -80 - code, result);
    return;
  }
  if (code < -5) debugops(code, nlhs, plhs, n + 1, prhs, result);
}

// -80 to -87: the link test on LUN -80 - code with 24 bytes. The receive count is bounded so that
// the last LUN stays within 0..7.
void linkTestOp(int n, Args prhs, int lun, double *result) {
  const int32_t delay = n >= 2 ? ArgI(prhs, 2, n, -1000, 1000) : 0;
  const int32_t receives = n >= 3 ? ArgI(prhs, 3, n, 1, std::min(6, 8 - lun)) : 1;
  const int32_t box = n >= 4 ? ArgI(prhs, 4, n, 0, 6) : 0;
  if (g_args.badarg) return;
  TestReceive(lun, 24, result, delay, box, receives);
}

// ---- the dispatcher --------------------------------------------------------------------------

// The command mutex: opened by the first command that runs (by whichever thread comes first) and
// kept until the module is unloaded. A mutex that cannot be opened is reported with its reason
// once (no command can run without it) and recorded as each refused command's last error.
static std::mutex mutexOpenLock;
static qp::NamedMutex *hMutex = nullptr;  // guarded by mutexOpenLock
static std::string mutexReported;         // the reason printed last; guarded by mutexOpenLock

static qp::NamedMutex *commandMutex() {
  std::lock_guard<std::mutex> lock(mutexOpenLock);
  if (hMutex) return hMutex;
  std::string why;
  hMutex = qp::named_mutex_open("/QuarloDLL", &why);
  if (hMutex) {
    if (!why.empty() && traceOn()) PrintText((why + "\n").c_str());
    mutexReported.clear();
    return hMutex;
  }
  char text[sizeof g_args.msg];
  snprintf(text, sizeof text, "Quarlo: no command runs without the command mutex: %s\n",
           why.c_str());
  recordError(text);
  if (why != mutexReported) {
    mutexReported = why;
    char shown[2 * sizeof text];
    escapePercent(text, shown, sizeof shown);
    errPrint(shown);
  }
  return nullptr;
}

void closeCommandMutex() {
  std::lock_guard<std::mutex> lock(mutexOpenLock);
  qp::named_mutex_close(hMutex);
  hMutex = nullptr;
  mutexReported.clear();
}

// Holds the command mutex for one command and releases it on every way out of the command,
// including an Octave error (mexErrMsgTxt, a failing mexCallMATLAB) that leaves by an exception.
class CommandLock {
 public:
  CommandLock() : mutex_(commandMutex()) { held_ = mutex_ && take(); }
  ~CommandLock() {
    if (held_) qp::named_mutex_unlock(mutex_);
  }
  CommandLock(const CommandLock &) = delete;
  CommandLock &operator=(const CommandLock &) = delete;
  bool held() const { return held_; }

 private:
  // A command that does not get the mutex is not run; why is traced with debug bit 3 and is
  // always the last error, so a C caller does not read an earlier command's.
  static void refuse(const char *why) {
    if (traceOn()) Printstr(why);
    recordError(why);
  }

  bool take() {
    qp::LockResult r = qp::named_mutex_try_lock(mutex_);
    if (r == qp::LockResult::timed_out) {
      if (traceOn()) Printstr("Waiting for Mutex\n");
      r = qp::named_mutex_lock(mutex_, 5000);
    }
    switch (r) {
      case qp::LockResult::acquired:
        return true;
      case qp::LockResult::abandoned:
        // The previous owner died inside a command; this one is not run, and the mutex that the
        // wait handed over is released so the next command proceeds.
        refuse("WAIT_ABANDONED waiting for Mutex\n");
        qp::named_mutex_unlock(mutex_);
        return false;
      case qp::LockResult::timed_out:
        refuse("Timed Out waiting for Mutex (5 secs)\n");
        return false;
      case qp::LockResult::failed:
        break;
    }
    refuse("WAIT_FAILED waiting for Mutex\n");
    return false;
  }

  qp::NamedMutex *mutex_;
  bool held_ = false;
};

void logCallingThread(uint32_t tid) {
  DispatchState &d = g_dispatch;
  for (int i = 0; i < d.NumThreads; ++i) {
    if (d.ThreadIDs[i] == tid) return;
  }
  if (d.NumThreads >= int(std::size(d.ThreadIDs))) return;
  d.ThreadIDs[d.NumThreads++] = tid;
  if (traceOn()) {
    Printf("New ThreadID = %x, NumThreads = %d [%s]\n", tid, d.NumThreads, g_args.lastcmdarg);
  }
}

static void runCommand(int nlhs, matrix *plhs[], int nrhs, Args prhs) {
  DispatchState &d = g_dispatch;
  InstrumentState &s = g_inst;
  int n = nrhs - 1;

  int cmd = ArgDecode(prhs, 0, n, zMatFuncs);
  const CommandRow *row = cmd >= 0 ? &commandRow(Command(cmd)) : nullptr;
  if (row) snprintf(g_args.lastcmdarg, sizeof g_args.lastcmdarg, "%s", row->keyword);
  commandStarted();  // Octave: the thread log, then the notices waiting for this thread

  double *result = &d.dummyresult;
  if (!(row && row->ownResult) && nlhs > 0) {
    result = outNumeric(nlhs, plhs, 0, 1, 1);
    if (!result) {
      Printstr("failed to alloc result\n");
      return;
    }
  }

  if (s.timeafterload) {
    while ((int32_t)(qp::tick_count() - s.timeafterload) < 0) qp::sleep_ms(1);
    if (s.iLastBox > s.iFirstBox) setchanum(0);  // a group of several boxes: the channel layout
  }

  if (!row || row->needsInit) {  // an unknown keyword is checked too
    if (s.IOinitDone[addressedGroup()] == 0) {
      if (d.EnableAutoInit && s.WasInited) {
        if (g_args.DBmsgs) Printstr("Quarlo: AutoInit\n");
        InitAction("");
      } else if (!(d.debug & kDbgNoHardware)) {
        err("IOinit must be called first\n");
        return;
      }
    }
    if (d.debug & kDbgNoHardware) {
      s.nIn = 16;
      s.nOut = 8;
    } else {
      // Reported, and the command still runs.
      DoneFlag *list = nullptr;
      getisAspiDos(&list);
      if (!readyTableUp()) err("Drdy not Accessible\n");
      if (!list) err("Dunplist == NULL before ReqNewstatus\n");
    }
    bool rearm = g_status.useStatCallBack[0] ? (!g_status.StatusStarted || cmd == kGetstati)
                                             : (cmd != kRawcommand && cmd != kStatuscallback);
    if (rearm) ReqAllStatus(cmd);
  }
  s.timeafterload = 0;

  if (row && row->handler) row->handler(nlhs, plhs, n, prhs, result);
}

// A command run by a client's notice function inside another command (a nested call on the same
// thread, which the recursive mutex lets in) leaves the outer command's keyword and argument state
// as it found it, on every way out.
class NestedState {
 public:
  NestedState() : nested_(++g_dispatch.depth > 1) {
    if (!nested_) return;
    memcpy(lastcmdarg_, g_args.lastcmdarg, sizeof lastcmdarg_);
    badarg_ = g_args.badarg;
  }
  ~NestedState() {
    --g_dispatch.depth;
    if (!nested_) return;
    memcpy(g_args.lastcmdarg, lastcmdarg_, sizeof lastcmdarg_);
    g_args.badarg = badarg_;
  }
  NestedState(const NestedState &) = delete;
  NestedState &operator=(const NestedState &) = delete;

 private:
  bool nested_;
  char lastcmdarg_[sizeof g_args.lastcmdarg] = {};
  int badarg_ = 0;
};

void dispatch(int nlhs, matrix *plhs[], int nrhs, Args prhs) {
  if (nrhs < 1 || !prhs) return;  // no inputs: nothing is touched, not even the mutex
  CommandLock lock;
  if (!lock.held()) return;
  NestedState nested;
  // Everything below belongs to this command and is touched only under the mutex. The last error
  // describes this command from here on: emptying it only now keeps the previous command's error
  // readable until a command actually runs.
  g_args.lastcmdarg[0] = 0;
  g_args.badarg = 0;
  recordError("");
  if (g_dispatch.debug & kDbgEcho) {
    echoCommand(nrhs, prhs, isKeyword(prhs[0], "instatus"));
  }
  runCommand(nlhs, plhs, nrhs, prhs);
  fillMissingOutputs(nlhs, plhs);
}

}  // namespace quarlo
