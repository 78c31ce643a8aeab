// The command dispatcher: every call of quarlo(...) and of the C API enters here.
#include "quarlo.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lattice.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/spawn.h"
#include "qrlinit.h"
#include "reqstat.h"

namespace quarlo {

const char *const zMatFuncs[kCommandCount + 1] = {
    "ioinit",    "inpgain",        "inpset",     "trigger",
    "datareq",   "datardy",        "dataget",    "dataabort",
    "outlevel",  "outsine",        "outpulse",   "outburst",
    "sendarb",   "compute",        "process",    "event",
    "sendcal",   "debug",          "lattice",    "instatus",
    "delayms",   "capture",        "rawcommand", "playback",
    "capstatus", "help",           "sendint",    "setwindow",
    "setkernel", "settones",       "getstat",    "getstati",
    "outphase",  "statuscallback", "rpmreq",     "get",
    "set",       "statespace",     "exe",        "misc",
    ""};

static const char *const zGetFuncs[] = {"inpgain", "inpset", "trigger", "bias", ""};

DispatchState g_dispatch;

// The command mutex lives from the first command until the process ends; it is never closed.
static qp::NamedMutex *hMutex = nullptr;

void dispatchResetForTests() {
  g_dispatch = DispatchState{};
}

static bool traceOn() {
  return g_dispatch.debug & kDbgTrace;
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
    char digits[400];  // the integer part of the largest double has 309 digits
    snprintf(digits, sizeof digits, "%s%.0f", v < 0 ? "-" : "", whole);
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
      char s[20];
      mxGetString(a, s, sizeof s);
      snprintf(text + len, size - len, "%s", s);
    } else if (mxIsDouble(a)) {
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
  if (!a || !mxIsChar(a)) return false;
  char kw[16];
  mxGetString(a, kw, sizeof kw);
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
  char shown[2 * sizeof text + 8];
  escapePercent(text, shown, sizeof shown - 8);
  if (g_inst.IndyState == 2) strcat(shown, " [Indy]");
  if (g_inst.IndyState == 1) strcat(shown, " [Main]");
  Printstr(shown);
}

// ---- handlers of this module -----------------------------------------------------------------

static void ioinitOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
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
  d.debug = (uint32_t)flags;
  if (flags & kDbgIndy) g_inst.IndyState = 2;
  if (flags & kDbgMain) g_inst.IndyState = 1;
  if (flags & kDbgNoHardware) d.m_bNoScsi = true;

  *result = InitAction(filename);
  if (double *p = outNumeric(nlhs, plhs, 1, 1, 1)) *p = g_inst.nOut;
  if (double *p = outNumeric(nlhs, plhs, 2, 1, 1)) *p = g_inst.g_modeltype == 3 ? 50000 : 20000;
  outString(nlhs, plhs, 3, "01\\23\\01 19:16 ");
  outString(nlhs, plhs, 4, "3.26");
}

static void getOp(int nlhs, matrix *plhs[], int n, Args prhs, double *) {
  int what = ArgDecode(prhs, 1, n, zGetFuncs);
  if (what == 0) {  // inpgain
    int count = 0;
    const double *chans = ArgV(prhs, 2, n, &count);
    if (g_args.badarg) return;
    std::vector<double> ranges;
    for (int i = 0; i < count; ++i) {
      int ch = CheckVi(chans[i], 1, g_inst.nIn, BadChan);
      if (g_args.badarg) return;
      ranges.push_back((double)g_inst.Tscale[ch] * 23170.0);
    }
    if (double *out = outNumeric(nlhs, plhs, 0, (int)ranges.size(), 1)) {
      std::copy(ranges.begin(), ranges.end(), out);
    }
  } else if (what == 3) {  // bias
    if (double *out = outNumeric(nlhs, plhs, 0, 1, 1)) {
      *out = (g_dispatch.debug & kDbgNoHardware) ? 0 : g_status.BiasDetected;
    }
  }
}

static void helpOp(int, matrix *[], int n, Args prhs, double *) {
  DispatchState &d = g_dispatch;
  if (!ArgString2(prhs, 1, n, d.helpFile, sizeof d.helpFile)) return;
  // The desktop's opener gets the name as one argument, never through a shell; a name that starts
  // with '-' is made a relative path so that it cannot pass for an option. The opener hands the
  // document to a viewer and returns, so its answer is awaited for a short while.
  std::string path = d.helpFile[0] == '-' ? std::string("./") + d.helpFile : d.helpFile;
  qp::SpawnResult r = qp::spawn_program({"xdg-open", path}, 5000);
  if (r.started && (!r.finished || r.exit_status == 0)) return;
  char shown[2 * sizeof d.helpFile];
  escapePercent(d.helpFile, shown, sizeof shown);
  errf("Quarlo(%s,...) cannot open %s (%s)\n", g_args.lastcmdarg, shown,
       r.started ? "xdg-open failed" : r.error.c_str());
}

// Debug operations that need nothing but the dispatcher's and the instrument's state.
static void debugOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  DispatchState &d = g_dispatch;
  InstrumentState &s = g_inst;
  int32_t code = ArgI(prhs, 1, n, -400, 32);
  if (g_args.badarg) return;  // a bad code changes nothing and runs nothing
  if (code >= 0) {
    d.debug = (uint32_t)code;
    d.m_bNoScsi = (code & kDbgNoHardware) || s.IOinitDone[addressedGroup()] == -1;
    return;
  }
  switch (code) {
    case -67:
    case -72:
      return;
    case -76:
      s.DBallowMixQA2aAndQA2 = true;
      return;
    case -77:
      *result = s.IndyBox > 0 ? s.IndyBox + 1 : s.nBoxes;
      if (double *p = outNumeric(nlhs, plhs, 1, 1, 1)) *p = s.IndyState;
      return;
    case -91:
      *result = d.debug;
      return;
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
      break;
  }
  if (code < -5 && d.m_bNoScsi && code != -20 && code != -25 && code != -26 && code != -27 &&
      code != -45) {
    *result = 0;
  }
  // The other operations (tables, status, link tests, service work) are not in this driver yet.
}

// Handler per command number; null: the command runs no handler.
static constexpr std::array<Handler, kCommandCount> makeHandlers() {
  std::array<Handler, kCommandCount> h{};
  h[kIoinit] = ioinitOp;
  h[kDebug] = debugOp;
  h[kMisc] = debugOp;
  h[kHelp] = helpOp;
  h[kExe] = helpOp;
  h[kGet] = getOp;
  h[kLattice] = lattice;
  return h;
}
static constexpr std::array<Handler, kCommandCount> kHandlers = makeHandlers();

// ---- the dispatcher --------------------------------------------------------------------------

// Takes the command mutex; false when the command must not run.
static bool takeMutex() {
  if (!hMutex) hMutex = qp::named_mutex_open("/QuarloDLL");
  if (!hMutex) {
    if (traceOn()) Printstr("WAIT_FAILED waiting for Mutex\n");
    return false;
  }
  qp::LockResult r = qp::named_mutex_try_lock(hMutex);
  if (r == qp::LockResult::timed_out) {
    if (traceOn()) Printstr("Waiting for Mutex\n");
    r = qp::named_mutex_lock(hMutex, 5000);
  }
  switch (r) {
    case qp::LockResult::acquired:
      return true;
    case qp::LockResult::abandoned:
      // The previous owner died inside a command; this one is not run, and the mutex that the
      // wait handed over is released so the next command proceeds.
      if (traceOn()) Printstr("WAIT_ABANDONED waiting for Mutex\n");
      qp::named_mutex_unlock(hMutex);
      return false;
    case qp::LockResult::timed_out:
      if (traceOn()) Printstr("Timed Out waiting for Mutex (5 secs)\n");
      return false;
    case qp::LockResult::failed:
      break;
  }
  if (traceOn()) Printstr("WAIT_FAILED waiting for Mutex\n");
  return false;
}

static bool needsInit(int cmd) {
  return cmd != kIoinit && cmd != kDebug && cmd != kLattice && cmd != kRawcommand && cmd != kExe;
}

static void runCommand(int nlhs, matrix *plhs[], int nrhs, Args prhs) {
  DispatchState &d = g_dispatch;
  InstrumentState &s = g_inst;
  int n = nrhs - 1;

  int cmd = ArgDecode(prhs, 0, n, zMatFuncs);
  if (cmd >= 0) snprintf(g_args.lastcmdarg, sizeof g_args.lastcmdarg, "%s", zMatFuncs[cmd]);

  double *result = &d.dummyresult;
  if (cmd != kDataget && cmd != kInstatus && cmd != kGet && nlhs > 0) {
    result = outNumeric(nlhs, plhs, 0, 1, 1);
    if (!result) {
      Printstr("failed to alloc result\n");
      return;
    }
  }

  if (s.timeafterload) {
    while ((int32_t)(qp::tick_count() - s.timeafterload) < 0) qp::sleep_ms(1);
    // Sending each box its channel layout after a download belongs to the bring-up of several
    // boxes, which this driver does not do yet.
  }

  if (needsInit(cmd)) {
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
    }
    bool rearm = g_status.useStatCallBack[0] ? (!g_status.StatusStarted || cmd == kGetstati)
                                             : (cmd != kRawcommand && cmd != kStatuscallback);
    if (rearm) ReqAllStatus(cmd);
  }
  s.timeafterload = 0;

  if (cmd >= 0 && cmd < kCommandCount && kHandlers[cmd]) {
    kHandlers[cmd](nlhs, plhs, n, prhs, result);
  }
}

void dispatch(int nlhs, matrix *plhs[], int nrhs, Args prhs) {
  g_args.lastcmdarg[0] = 0;
  g_args.badarg = 0;
  if (nrhs < 1 || !prhs) return;
  if (!takeMutex()) return;
  // The last error describes this command from here on; emptying it only now keeps the previous
  // command's error readable until a command actually runs.
  g_args.errmsgmem[0] = 0;
  if (g_dispatch.debug & kDbgEcho) {
    echoCommand(nrhs, prhs, isKeyword(prhs[0], "instatus"));
  }
  runCommand(nlhs, plhs, nrhs, prhs);
  qp::named_mutex_unlock(hMutex);
}

}  // namespace quarlo
