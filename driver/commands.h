// The driver's command table: one row per keyword of quarlo(...), in command-number order. The
// dispatcher takes every fact about a command from its row: the keyword (zMatFuncs is made from
// the rows), the handler, whether it needs "ioinit" first, and whether the handler makes its own
// first output. A new handler is one row in commands.cpp.
#pragma once

#include "buildio.h"

namespace quarlo {

using Args = const matrix *const *;

// The command numbers used everywhere (the index of the keyword in zMatFuncs).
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

// A command handler: n is the number of arguments after the keyword; result is the first output
// (a stand-in when the caller asked for none; null for commands that make their own result).
using Handler = void (*)(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

struct CommandRow {
  Command command;
  const char *keyword;  // lower case, at most 15 characters
  Handler handler;      // null: the command runs no handler
  bool needsInit;       // refused with "IOinit must be called first" before initialisation
  bool ownResult;       // the handler makes its first output itself; the dispatcher prepares none
};

const CommandRow &commandRow(Command command);

// The keywords in command order, ending with an empty entry (the table form ArgDecode takes).
extern const char *const *const zMatFuncs;

// "get" sub-keywords, in the order of zGetFuncs.
enum GetWhat { kGetInpgain = 0, kGetInpset, kGetTrigger, kGetBias, kGetCount };
extern const char *const *const zGetFuncs;

}  // namespace quarlo
