// The driver core's command entry: the print hook, the error record, the argument decoders and the
// dispatcher. One source, compiled for the C API libraries and for the Octave module.
#pragma once

#include <cstdint>

#include "buildio.h"

namespace quarlo {

// ---- print hook and error record -------------------------------------------------------------

struct ArgState {
  QuarloPrintf Printfar = nullptr;  // the print hook; null prints nothing
  char str[121] = {};               // argument text (ArgString)
  char msg[256] = {};               // message assembly, kept apart from argument text
  char lastcmdarg[16] = {};         // lower-case keyword of the running command
  int badarg = 0;                   // 0, or 1-based position of the first bad argument
  char errmsgmem[120] = {};         // last error of the current command
  bool DBmsgs = false;              // general diagnostic messages
};
extern ArgState g_args;
void argsResetForTests();

void Printstr(const char *text);
// Formats into the message buffer and prints it through the hook.
void Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void err(const char *text);
// Formats into the message buffer, then err().
void errf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void resetPrintf();
// Copies text to out (size bytes) with every '%' doubled, so a printf-like hook shows it as is.
void escapePercent(const char *text, char *out, int size);

// ---- argument decoders -----------------------------------------------------------------------

using Args = const matrix *const *;

extern const char *const BadChan;
extern const char *const BadCal;

const char *th(int k);  // ordinal of position k + 1: "1st", "2nd", ...
void err2few();
void errTypeMsg(const char *kind, int k);
bool ArgString(Args prhs, int k, int n);
bool ArgString2(Args prhs, int k, int n, char *dest, int size);
int ArgDecode(Args prhs, int k, int n, const char *const *table);
double ArgD(Args prhs, int k, int n, double min, double max);
int32_t ArgI(Args prhs, int k, int n, int32_t min, int32_t max);
int32_t CheckVi(double value, int32_t min, int32_t max, const char *text);
const double *ArgV(Args prhs, int k, int n, int *length);
int getIchan(int chan, int *box);
int getOchan(int chan, int *box);

// ---- dispatcher ------------------------------------------------------------------------------

enum Command {
  kIoinit = 0,
  kInpgain,
  kInpset,
  kTrigger,
  kDatareq,
  kDatardy,
  kDataget,
  kDataabort,
  kOutlevel,
  kOutsine,
  kOutpulse,
  kOutburst,
  kSendarb,
  kCompute,
  kProcess,
  kEvent,
  kSendcal,
  kDebug,
  kLattice,
  kInstatus,
  kDelayms,
  kCapture,
  kRawcommand,
  kPlayback,
  kCapstatus,
  kHelp,
  kSendint,
  kSetwindow,
  kSetkernel,
  kSettones,
  kGetstat,
  kGetstati,
  kOutphase,
  kStatuscallback,
  kRpmreq,
  kGet,
  kSet,
  kStatespace,
  kExe,
  kMisc,
  kCommandCount
};
extern const char *const zMatFuncs[kCommandCount + 1];

// A command handler: n is the number of arguments after the keyword; result is the first output.
using Handler = void (*)(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

// Bits of `debug`.
enum DebugBits : uint32_t {
  kDbgNoHardware = 1,
  kDbgEcho = 2,
  kDbgPackets = 4,
  kDbgTrace = 8,
  kDbgIndy = 16,
  kDbgMain = 32
};

struct DispatchState {
  uint32_t debug = 0;
  bool m_bNoScsi = false;
  bool EnableAutoInit = false;
  bool suppressInstatusEcho = true;  // set at load: "instatus" is never echoed
  double dummyresult = 0;
  char lastEcho[128] = {};
  int echoRepeats = 0;
  char helpFile[120] = {};
};
extern DispatchState g_dispatch;
void dispatchResetForTests();

// The dispatcher behind mexFunction of both builds.
void dispatch(int nlhs, matrix *plhs[], int nrhs, Args prhs);

}  // namespace quarlo
