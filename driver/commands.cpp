// The command table. Each module's handlers are declared in its own header.
#include "commands.h"

#include <array>
#include <iterator>

#include "dataops.h"
#include "lattice.h"
#include "quarlo.h"
#include "quarlo_setup.h"
#include "quarlo_source.h"
#include "reqstat.h"
#include "reqstat_capture.h"

namespace quarlo {
namespace {

// The three names fill the table's boolean columns: kInit and kNoInit go in needsInit and kOwn
// goes in ownResult, so each row reads as words instead of bare true and false.
constexpr bool kInit = true;     // needs "ioinit" first
constexpr bool kNoInit = false;  // runs before initialisation too
constexpr bool kOwn = true;      // the handler makes its own first output

// clang-format off
constexpr CommandRow kRows[] = {
  // command          keyword           handler   needs ioinit  own result
  {kIoinit,           "ioinit",         ioinitOp, kNoInit,      false},
  {kInpgain,          "inpgain",        inpgainOp, kInit,        false},
  {kInpset,           "inpset",         inpsetOp, kInit,        false},
  {kTrigger,          "trigger",        triggerOp, kInit,        false},
  {kDatareq,          "datareq",        DataReqOps, kInit,      false},
  {kDatardy,          "datardy",        DataRdyOps, kInit,      false},
  {kDataget,          "dataget",        DataGetOps, kInit,      kOwn},
  {kDataabort,        "dataabort",      DataAbortOps, kInit,    false},
  {kOutlevel,         "outlevel",       outlevelOp, kInit,        false},
  {kOutsine,          "outsine",        outsineOp, kInit,        false},
  {kOutpulse,         "outpulse",       outpulseOp, kInit,        false},
  {kOutburst,         "outburst",       outburstOp, kInit,        false},
  {kSendarb,          "sendarb",        sendarbOp, kInit,        false},
  {kCompute,          "compute",        computeOp, kInit,        false},
  {kProcess,          "process",        processOp, kInit,        false},
  {kEvent,            "event",          eventOp,  kInit,        false},
  {kSendcal,          "sendcal",        sendcalOp, kInit,        false},
  {kDebug,            "debug",          debugOp,  kNoInit,      false},
  {kLattice,          "lattice",        lattice,  kNoInit,      kOwn},
  {kInstatus,         "instatus",       GetInStatus,  kInit,        kOwn},
  {kDelayms,          "delayms",        delaymsOp, kInit,        false},
  {kCapture,          "capture",        captureOp, kInit,        false},
  {kRawcommand,       "rawcommand",     rawcommandOp, kNoInit,      false},
  {kPlayback,         "playback",       playbackOp, kInit,        false},
  {kCapstatus,        "capstatus",      GetCapStatus, kInit,        false},
  {kHelp,             "help",           helpOp,   kInit,        false},
  {kSendint,          "sendint",        sendintOp, kInit,        false},
  {kSetwindow,        "setwindow",      setwindowOp, kInit,        false},
  {kSetkernel,        "setkernel",      setkernelOp, kInit,        false},
  {kSettones,         "settones",       settonesOp, kInit,        false},
  {kGetstat,          "getstat",        nullptr,  kInit,        false},
  {kGetstati,         "getstati",       nullptr,  kInit,        false},
  {kOutphase,         "outphase",       outphaseOp, kInit,        false},
  {kStatuscallback,   "statuscallback", statuscallbackOp, kInit, false},
  {kRpmreq,           "rpmreq",         rpmreqOp, kInit,        false},
  {kGet,              "get",            getOp,    kInit,        kOwn},
  {kSet,              "set",            nullptr,  kInit,        false},
  {kStatespace,       "statespace",     nullptr,  kInit,        false},
  {kExe,              "exe",            helpOp,   kNoInit,      false},
  {kMisc,             "misc",           debugOp,  kInit,        false},
};
// clang-format on

constexpr bool rowsFollowTheEnum() {
  // commandRow indexes kRows directly with the Command value, so row i must carry command i. This
  // check runs at compile time, so a row added out of place stops the build. It reads only indices
  // below kCommandCount, which the size assertion below guarantees exist.
  for (int i = 0; i < kCommandCount; ++i) {
    if (kRows[i].command != i) return false;
  }
  return true;
}

// Each keyword must be 1 to 15 characters, all in a to z. An empty keyword is refused because the
// empty entry ends zMatFuncs, and a row keyword equal to it would cut the table short.
constexpr bool keywordsAreLowerCaseWords() {
  for (const CommandRow &row : kRows) {
    int len = 0;
    for (const char *p = row.keyword; *p; ++p, ++len) {
      if (*p < 'a' || *p > 'z') return false;
    }
    // The longest keyword now, "statuscallback", has 14 letters and passes.
    if (len == 0 || len > 15) return false;  // lastcmdarg holds 15
  }
  return true;
}

static_assert(std::size(kRows) == kCommandCount, "one row per command");
static_assert(rowsFollowTheEnum(), "rows in the order of the command enum");
static_assert(keywordsAreLowerCaseWords(), "keywords are lower-case words of 1..15 letters");

// Builds the keyword list at compile time: kCommandCount keywords in row order, then "" as the end
// mark that ArgDecode scans for. With the 40 commands of the enum, the array has 41 entries and
// k[40] is "".
constexpr std::array<const char *, kCommandCount + 1> keywords() {
  std::array<const char *, kCommandCount + 1> k{};
  for (int i = 0; i < kCommandCount; ++i) k[i] = kRows[i].keyword;
  k[kCommandCount] = "";
  return k;
}
// Kept at namespace scope, so the pointers that zMatFuncs hands out stay valid for the whole run.
constexpr std::array<const char *, kCommandCount + 1> kKeywords = keywords();

}  // namespace

// There is no range check: the caller must pass a real command (0 to kCommandCount - 1), because
// the value is used as the index as it stands.
const CommandRow &commandRow(Command command) {
  return kRows[command];
}

// The keyword order follows the rows, which the assertions above tie to the enum. An index decoded
// from this table can therefore be used directly as a Command.
const char *const *const zMatFuncs = kKeywords.data();

namespace {
// The words must stay in GetWhat order, with "" as the end mark. The assertion checks only the
// count, not the order.
constexpr const char *kGetWords[] = {"inpgain", "inpset", "trigger", "bias", ""};
static_assert(std::size(kGetWords) == kGetCount + 1, "one word per GetWhat, then the end mark");
}  // namespace

const char *const *const zGetFuncs = kGetWords;

}  // namespace quarlo
