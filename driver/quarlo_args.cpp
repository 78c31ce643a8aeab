// Print hook, error record and the argument decoders every handler reads its arguments with.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "qrlinit.h"
#include "quarlo.h"

namespace quarlo {

ArgState g_args;

void argsResetForTests() {
  g_args = ArgState{};
}

const char *const BadChan = "Invalid channel number\n";
const char *const BadCal = "Incorrect calizbration vector length\n";

static const double dumchan = 1.0;

// ---- print hook and error record -------------------------------------------------------------

// Guards the error record alone: a command that cannot take the command mutex records why
// without it, while another thread of this process may hold the mutex and report its own errors.
static std::mutex recordLock;

void Printstr(const char *text) {
  if (g_args.Printfar) g_args.Printfar(text);
}

// Formats into the message buffer, which is never the argument text buffer.
static const char *formatMsg(const char *format, va_list ap) {
  vsnprintf(g_args.msg, sizeof g_args.msg, format, ap);
  return g_args.msg;
}

void PrintText(const char *text) {
  char shown[2 * sizeof g_args.msg];
  escapePercent(text, shown, sizeof shown);
  Printstr(shown);
}

void Printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  PrintText(formatMsg(format, ap));
  va_end(ap);
}

static int dumPrintf(const char *, ...) {
  return 0;
}

void resetPrintf() {
  g_args.Printfar = dumPrintf;
}

void recordError(const char *text) {
  std::lock_guard<std::mutex> lock(recordLock);
  size_t n = strnlen(text, sizeof g_args.errmsgmem - 1);  // the record keeps at most 119
  memcpy(g_args.errmsgmem, text, n);
  g_args.errmsgmem[n] = 0;
}

void err(const char *text) {
  recordError(text);
  char shown[2 * sizeof g_args.msg];
  escapePercent(text, shown, sizeof shown);
  errPrint(shown);
}

void errf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  err(formatMsg(format, ap));
  va_end(ap);
}

void escapePercent(const char *text, char *out, int size) {
  int o = 0;
  for (const char *p = text; *p && o < size - 1; ++p) {
    if (*p == '%') {
      if (o + 2 > size - 1) break;
      out[o++] = '%';
    }
    out[o++] = *p;
  }
  if (size > 0) out[o] = 0;
}

// ---- reading argument values -----------------------------------------------------------------

bool isFullDouble(const matrix *m) {
  return m && !mxIsChar(m) && mxIsDouble(m) && !mxIsSparse(m);
}

void argText(const matrix *m, char *dest, int size) {
  if (size <= 0) return;
  dest[0] = 0;
  if (!m || !mxIsChar(m)) return;
  if (mxGetString(m, dest, size) == 0) {
    dest[size - 1] = 0;
    return;
  }
  dest[0] = 0;
  if (char *whole = mxArrayToString(m)) {
    snprintf(dest, size, "%s", whole);
    mxFree(whole);
  }
}

double *outValues(int nlhs, matrix *plhs[], int k, int rows, int cols) {
  double *p = outNumeric(nlhs, plhs, k, rows, cols);
  if (!p && k < nlhs) {
    errf("Quarlo(%s,...) %s output has room for fewer than %d values\n", g_args.lastcmdarg, th(k),
         rows * cols);
  }
  return p;
}

// ---- argument decoders -----------------------------------------------------------------------

const char *th(int k) {
  static const char *const small[] = {"1st", "2nd", "3rd"};
  static char buf[16];
  int pos = k + 1;
  if (pos >= 1 && pos <= 3) return small[pos - 1];
  snprintf(buf, sizeof buf, "%dth", pos);
  return buf;
}

void err2few() {
  errf("Quarlo(%s,...) Too few arguments!\n", g_args.lastcmdarg);
  g_args.badarg = 1;
}

void errTypeMsg(const char *kind, int k) {
  errf("Quarlo(%s,...) Expect %s at %s argument\n", g_args.lastcmdarg, kind, th(k));
  g_args.badarg = k + 1;
}

// The first element, or NaN when the matrix holds none.
static double firstElement(const matrix *m) {
  const double *pr = mxGetPr(m);
  if (!pr || mxGetNumberOfElements(m) == 0) return NAN;
  return pr[0];
}

// A value for a message: whole numbers as digits while they fit a short text, else "%.6g", so the
// message keeps its position, range and newline however large the value.
static const char *shownValue(double x, char (&buf)[32]) {
  snprintf(buf, sizeof buf, std::fabs(x) < 1e15 || !std::isfinite(x) ? "%.0f" : "%.6g", x);
  return buf;
}

bool ArgString2(Args prhs, int k, int n, char *dest, int size) {
  if (k > n) {
    err2few();
    return false;
  }
  if (!prhs[k] || !mxIsChar(prhs[k])) {
    errTypeMsg("string", k);
    return false;
  }
  argText(prhs[k], dest, size);
  return true;
}

bool ArgString(Args prhs, int k, int n) {
  return ArgString2(prhs, k, n, g_args.str, 120);
}

int ArgDecode(Args prhs, int k, int n, const char *const *table) {
  if (!ArgString(prhs, k, n)) return -1;
  for (char *p = g_args.str; *p; ++p) *p = (char)tolower((unsigned char)*p);
  for (int i = 0; table[i][0]; ++i) {
    if (strcmp(g_args.str, table[i]) == 0) return i;
  }
  errf("Illegal string at %s argument\n", th(k));
  g_args.badarg = 1;
  return -1;
}

double ArgD(Args prhs, int k, int n, double min, double max) {
  if (k > n) {
    err2few();
    return 0;
  }
  if (!isFullDouble(prhs[k])) {
    errTypeMsg("number", k);
    return 0;
  }
  double x = firstElement(prhs[k]);
  if (x >= min && x <= max) return x;
  errf("Quarlo(%s,...) %s argument is out of range\n", g_args.lastcmdarg, th(k));
  g_args.badarg = k + 1;
  return min;
}

// Rounds half up, as the instrument's integer arguments always were. The range test is made on the
// double, so NaN, infinities and values beyond 32 bits are refused before any conversion.
static bool inRange(double x, int32_t min, int32_t max) {
  return x >= min && x <= max;
}

int32_t ArgI(Args prhs, int k, int n, int32_t min, int32_t max) {
  if (k > n) {
    err2few();
    return min;
  }
  if (!isFullDouble(prhs[k])) {
    errTypeMsg("number", k);
    return min;
  }
  double x = 0;
  const double *pr = mxGetPr(prhs[k]);
  if (!pr || mxGetNumberOfElements(prhs[k]) == 0) {
    if (g_args.DBmsgs) {
      Printf("\n(%s)ArgI: (uninitialized variable passed for arg %d) \n", g_args.lastcmdarg, k);
    }
  } else {
    x = std::floor(pr[0] + 0.5);
  }
  if (!inRange(x, min, max)) {
    char shown[32];
    errf("Quarlo(%s,... %s) %s argument must be between %ld and %ld\n", g_args.lastcmdarg,
         shownValue(x, shown), th(k), (long)min, (long)max);
    g_args.badarg = k + 1;
    return min;
  }
  return (int32_t)x;
}

int32_t CheckVi(double value, int32_t min, int32_t max, const char *text) {
  double x = std::floor(value + 0.5);
  if (inRange(x, min, max)) return (int32_t)x;
  errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, text);
  g_args.badarg = 1;
  return min;
}

const double *ArgV(Args prhs, int k, int n, int *length) {
  *length = 1;
  if (k > n) {
    err2few();
    return &dumchan;
  }
  if (!isFullDouble(prhs[k])) {
    errTypeMsg("vector", k);
    return &dumchan;
  }
  // Sizes are read wide: a C caller's may be negative, Octave's are unsigned.
  long long rows = (long long)mxGetM(prhs[k]);
  long long cols = (long long)mxGetN(prhs[k]);
  if (rows < 0 || cols < 0 || (rows != 1 && cols != 1) || rows * cols > INT32_MAX) {
    errf("Quarlo(%s,...) %s argument must be row or col vector\n", g_args.lastcmdarg, th(k));
    g_args.badarg = k + 1;
    return &dumchan;
  }
  const double *pr = mxGetPr(prhs[k]);
  int count = (int)(rows == 1 ? cols : rows);
  if (count == 0) {
    *length = 0;
    return &dumchan;
  }
  if (!pr) {  // a C caller's vector without data
    errTypeMsg("vector", k);
    return &dumchan;
  }
  *length = count;
  return pr;
}

static int findChan(int chan, int *box, const int *base, const int *max) {
  const InstrumentState &s = g_inst;
  for (int b = s.iFirstBox; b <= s.iLastBox && b >= 0 && b < kMaxBoxes; ++b) {
    if (base[b] < chan && chan <= max[b]) {
      *box = b;
      return chan - base[b];
    }
  }
  *box = 0;
  return 0;
}

int getIchan(int chan, int *box) {
  return findChan(chan, box, g_inst.BaseInChan4box, g_inst.MaxInChan4box);
}

int getOchan(int chan, int *box) {
  return findChan(chan, box, g_inst.BaseOutChan4box, g_inst.MaxOutChan4box);
}

}  // namespace quarlo
