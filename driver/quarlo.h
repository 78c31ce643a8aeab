// The driver core's command entry: the print hook, the error record, the argument decoders and the
// dispatcher. One source, compiled for the C API libraries and for the Octave module.
#pragma once

#include <cstdint>

#include "buildio.h"
#include "commands.h"

namespace quarlo {

// Returns every module of the driver core to its state at load (tests and fuzz targets): the
// argument, dispatcher, instrument and status state and the bus library binding. The print hook
// is null afterwards. The command mutex stays open (closeCommandMutex() unmaps it): reopening it
// for every fuzz input would cost more than the input itself.
void resetForTests();

// ---- print hook and error record -------------------------------------------------------------

struct ArgState {
  QuarloPrintf Printfar = nullptr;  // the print hook; null prints nothing
  char str[121] = {};               // argument text (ArgString)
  char msg[256] = {};               // message assembly, kept apart from argument text
  char lastcmdarg[16] = {};         // lower-case keyword of the running command
  int badarg = 0;                   // 0, or 1-based position of the first bad argument
  char errmsgmem[120] = {};         // last error of the current command, as the text reads
  bool DBmsgs = false;              // general diagnostic messages
};
extern ArgState g_args;
void argsResetForTests();

// The hook is a printf-like routine that gets each message as its format. Printstr hands text
// over as it is (the driver's own literal messages); Printf and PrintText show their text as it
// reads, with every '%' doubled for the hook.
void Printstr(const char *text);
void Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void PrintText(const char *text);
// Records text as the command's last error (raw, at most 119 characters) and shows it as it reads
// through errPrint.
void err(const char *text);
// Formats into the message buffer, then err().
void errf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Only records text as the last error. Safe outside the command mutex (for a command that could
// not take it): the record has a lock of its own.
void recordError(const char *text);
void resetPrintf();
// Copies text to out (size bytes) with every '%' doubled, so a printf-like hook shows it as is.
void escapePercent(const char *text, char *out, int size);

// ---- reading argument values -----------------------------------------------------------------

// A numeric argument: a full (not sparse) double matrix, real or complex (its real part is read).
// Anything else (text, integer and logical classes, sparse storage, cells) is the wrong type.
bool isFullDouble(const matrix *m);
// The text of a string argument, cut to size − 1 characters; dest is empty for anything else.
// Octave's mxGetString copies nothing when the text does not fit, so such text is fetched whole.
void argText(const matrix *m, char *dest, int size);

// Storage for output k of rows × cols values. A caller that asked for the output but gave too
// little storage (C API) gets the error "... output has room for fewer than N values".
double *outValues(int nlhs, matrix *plhs[], int k, int rows, int cols);

// ---- argument decoders -----------------------------------------------------------------------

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
  // Written only through setDebug inside a command; read without the mutex by a command that
  // waits for it (whether to trace the wait).
  uint32_t debug = 0;
  bool m_bNoScsi = false;
  bool EnableAutoInit = false;
  bool suppressInstatusEcho = true;  // set at load: "instatus" is never echoed
  double dummyresult = 0;
  char lastEcho[128] = {};
  int echoRepeats = 0;
  char helpFile[120] = {};
  // The thread log (Octave build): the calling threads seen so far, at most 8.
  uint32_t ThreadIDs[8] = {};
  int NumThreads = 0;
  int depth = 0;  // commands running on the stack: above 1 inside a client's notice function
};
extern DispatchState g_dispatch;
// Records thread id tid in the thread log while there is room; a new one is traced with debug
// bit 3 ("New ThreadID = ...").
void logCallingThread(uint32_t tid);
void dispatchResetForTests();
void setDebug(uint32_t flags);

// The dispatcher behind mexFunction of both builds.
void dispatch(int nlhs, matrix *plhs[], int nrhs, Args prhs);

// Unmaps this process's view of the command mutex (module unload); the next command opens it
// again. Never while a command runs.
void closeCommandMutex();

// Handlers of this module.
void ioinitOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void debugOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void helpOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void getOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// The link test behind debug codes -80 to -87 (arguments from position 2).
void linkTestOp(int n, Args prhs, int lun, double *result);

}  // namespace quarlo
