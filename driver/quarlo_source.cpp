// Source (output) commands: "outlevel", "outsine", "outpulse", "outburst", "outphase",
// "sendarb", "sendint", "sendcal".
#include "quarlo_source.h"

#include <algorithm>
#include <cmath>

#include "quarlo.h"
#include "quarlo_setup.h"

namespace quarlo {

namespace {

constexpr const char *zOutLevel[] = {"offset", "ramptime", ""};
enum { kOffset, kRamptime };

constexpr double k2p29 = 536870912.0;  // frequency and phase words: 2^29 per clock or per turn

// round(x) of the packets: the integer part of x + 0.5 (x is not negative), as a word.
uint32_t roundWord(double x) {
  return uint32_t(std::floor(x + 0.5));
}

// Frequency word of f Hz: 2^29 per sample clock (f <= g_MBW keeps it below 2^28).
uint32_t freqWord(double f) {
  return roundWord(f * k2p29 / g_setup.gSclockHz);
}

// Output channel at position k (1..nOut) owned by a box of the group: its number within the box,
// with the box. 0 (reported, badarg set) otherwise.
int outputAt(Args prhs, int k, int n, int *box) {
  const int32_t c = ArgI(prhs, k, n, 1, g_inst.nOut);
  if (g_args.badarg) return 0;
  const int inbox = getOchan(c, box);
  if (inbox == 0) {  // within nOut, but no box of the group has it
    errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadChan);
    g_args.badarg = k + 1;
  }
  return inbox;
}

}  // namespace

// ---- "outlevel" ------------------------------------------------------------------------------

void outlevelOp(int, matrix *[], int n, Args prhs, double *) {
  qOutLevel p;
  int box = 0;
  p.chan = uint8_t(outputAt(prhs, 1, n, &box));
  if (g_args.badarg) return;
  p.level = roundWord(ArgD(prhs, 2, n, 0, 10) * 1e6);
  for (int k = 3; k <= n && !g_args.badarg; ++k) {
    switch (ArgDecode(prhs, k, n, zOutLevel)) {
      case kOffset:
        p.offset = int32_t(std::floor(ArgD(prhs, ++k, n, -10, 10) * 1e6 + 0.5));
        break;
      case kRamptime:
        p.ramptime = roundWord(ArgD(prhs, ++k, n, 0, 32) * g_setup.gSclockHz);
        break;
      default:
        break;
    }
  }
  if (g_args.badarg) return;
  p.wtf = p.ramptime != 0 ? 3 : p.offset != 0 ? 2 : 1;  // a ramp time carries the offset word too
  SendIt(g_inst.ID4box[box], build(p));
}

// ---- "outsine" -------------------------------------------------------------------------------

void outsineOp(int, matrix *[], int n, Args prhs, double *) {
  qOutSine p;
  int box = 0;
  p.chan = uint8_t(outputAt(prhs, 1, n, &box));
  if (g_args.badarg) return;
  const double mbw = g_setup.g_MBW;
  p.freq1 = freqWord(ArgD(prhs, 2, n, 0, mbw));
  if (n >= 3 && !g_args.badarg) {
    const double f2 = ArgD(prhs, 3, n, 0, mbw);
    // The ratio is 16.16 fixed point: at most 65535 and a little.
    const double ratio = n >= 4 && !g_args.badarg ? ArgD(prhs, 4, n, 0, 65535) : 1.0;
    if (f2 != 0) {
      p.wtf = 3;
      p.freq2 = freqWord(f2);
      p.ratio = roundWord(ratio * 65536);
    } else {
      p.func = 1;  // the second frequency given as 0: header and freq1 only
    }
  }
  if (g_args.badarg) return;
  SendIt(g_inst.ID4box[box], build(p));
}

}  // namespace quarlo
