// Input, clock and trigger commands: "inpgain", "inpset", "trigger".
#include <cmath>
#include <vector>

#include "quarlo.h"
#include "quarlo_setup.h"

namespace quarlo {

namespace {

// Keywords of "inpgain" options, looked up by ArgDecode, whose loop stops at the empty string. A
// keyword's index is its case value in inpgainOp, so this table and the enum below must keep the
// same order. "dc", "diff" and "fixed" are accepted and leave the settings as they are.
constexpr const char *zInpGain[] = {"ac",   "singleend", "offset", "cal",   "dc",
                                    "diff", "bias",      "auto",   "fixed", ""};
enum { kAc, kSingleEnd, kOffset, kCal, kDc, kDiff, kBias, kAuto, kFixed };

constexpr const char *zInpSet[] = {"sclock",  "cfreq",  "srate",   "bw",   "dfac", "nofilt",
                                   "overlap", "extclk", "icdelay", "filt", ""};
// Indices into zInpSet, in table order. "filt" has no named index and is handled by the default
// case.
enum { kSclock, kCfreq, kSrate, kBw, kDfac, kNofilt, kOverlap, kExtclk, kIcdelay, kFilt };

// Index order matches the enum below. The last five keywords have no named index, so they are
// accepted and fall to the default case.
constexpr const char *zTrigger[] = {
    "every",  "first", "manarm",  "sourcei", "sourceo",  "sourceext", "delay", "level", "negslope",
    "unfilt", "hihys", "freerun", "autoarm", "posslope", "filt",      "lohys", ""};
enum {
  kEvery,
  kFirst,
  kManarm,
  kSourcei,
  kSourceo,
  kSourceext,
  kDelay,
  kLevel,
  kNegslope,
  kUnfilt,
  kHihys
};

// A rate's index in this table is its Sclock code.
constexpr double zSclock[] = {51200, 50000, 44100};
constexpr int kDfacEnd = 32767;
// Decimation factors ending in the end mark. Index m - 1 is the factor a DecCode of m - 1 selects.
// zDfac50 is used for model type 3.
constexpr int zDfac[] = {1, 2, 4, 10, 20, 40, 100, 200, 400, 1000, 2000, 4000, 10000, kDfacEnd};
constexpr int zDfac50[] = {1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, kDfacEnd};

// The decimal value of 2^29. It turns a centre frequency into the zoom frequency word.
constexpr double k2p29 = 536870912.0;  // frequency words: 2^29 per sample clock

// The Sclock code of a clock rate; 0 for a rate the table does not hold (QB1's 128000 Hz).
uint8_t sclockCode(double hz) {
  for (int i = 0; i < 3; ++i) {
    if (zSclock[i] == hz) return uint8_t(i);
  }
  // An unknown rate gets code 0, the same code as 51200 Hz.
  return 0;
}

// The smallest m >= 1 whose table entry satisfies pred; the end mark's index when none does, so
// the decimation code m - 1 always names a factor of the table.
template <typename Pred>
int firstFactor(const int *table, Pred pred) {
  // Index 0 (factor 1) is never tested. When nothing matches, m is the end mark's index 13, so the
  // code is 12 and the factor is 10000 (or 10000 in zDfac50).
  int m = 1;
  while (table[m] != kDfacEnd && !pred(table[m])) ++m;
  return m;
}

void stop(const char *text) {
  err(text);
  // Keeps an earlier bad-argument position and only marks the command failed when none is set.
  if (!g_args.badarg) g_args.badarg = 1;
}

}  // namespace

const int *decimationTable() {
  return g_inst.g_modeltype == 3 ? zDfac50 : zDfac;
}

// ---- "inpgain" -------------------------------------------------------------------------------

void inpgainOp(int, matrix *[], int n, Args prhs, double *result) {
  qInpGain p;
  int count = 0;
  // On a bad argument this returns a dummy with count 1 and sets badarg. An empty vector gives
  // count 0, so no channel is set.
  const double *chans = ArgV(prhs, 1, n, &count);
  const double volts = ArgD(prhs, 2, n, 1e-5, 100);

  // The smallest range that holds the level with a little headroom: 10 V halved up to 9 times.
  const double target = volts * 1.98;
  double range = 10;
  int code = 0;
  while (code <= 8 && target < range) {
    range /= 2;
    ++code;
  }
  p.vrange = uint8_t(code);
  p.diffin = true;

  // Keyword options start at position 3. "offset" and "cal" consume the next argument through ++k.
  for (int k = 3; k <= n; ++k) {
    switch (ArgDecode(prhs, k, n, zInpGain)) {
      case kAc:
        p.ac = true;
        break;
      case kSingleEnd:
        p.diffin = false;
        break;
      case kOffset:
        // The offset in volts becomes rounded microvolts. For example, 0.0015 V gives 1500.
        p.offsetuV = int32_t(std::floor(ArgD(prhs, ++k, n, -10, 10) * 1e6 + 0.5));
        break;
      case kCal:
        // "cal" replaces the range code computed above with 10, 11 or 12, while *result still
        // reports the computed range.
        p.vrange = uint8_t(ArgI(prhs, ++k, n, 10, 12));
        break;
      case kBias:
        p.biason = true;
        break;
      case kAuto:
        p.autorng = true;
        break;
      default:  // defaults, and unknown keywords (reported)
        break;
    }
  }
  *result = range;
  if (g_args.badarg) return;
  if (p.biason) p.ac = true;
  // A header count of 1 sends the offset word (word 1) along with the header.
  if (p.offsetuV != 0 && !p.ac) p.wtf = 1;

  // Every channel is checked before the first packet goes out; each is looked up in the group on
  // its own, so the order of the vector does not matter.
  std::vector<InputChan> targets;
  for (int i = 0; i < count; ++i) {
    InputChan c;
    // If any channel fails, nothing is stored or sent.
    if (!checkInput(chans[i], 1, &c)) return;
    targets.push_back(c);
  }

  g_setup.InpGain = p;
  // Example: range 10 gives a scale of 10/23170, about 4.316e-4 per count.
  for (const InputChan &c : targets) g_inst.Tscale[c.chan] = float(range / 23170);
  for (const InputChan &c : targets) {
    // chan carries the channel number within its box. Each packet goes to the box that owns that
    // channel.
    p.chan = uint8_t(c.inbox);
    SendIt(g_inst.ID4box[c.box], build(p));
  }
}

// ---- "inpset" --------------------------------------------------------------------------------

void inpsetOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  const InstrumentState &s = g_inst;
  const bool qb1 = s.g_modeltype == 3;
  const int *table = decimationTable();
  // Working copies. They reach g_setup only after every argument and channel has passed.
  double sclockHz = g_setup.gSclockHz;
  double mbw = g_setup.g_MBW;
  qInpSet p;
  // Without "sclock" the boxes are told the clock the host converts with.
  p.Sclock = sclockCode(sclockHz);
  double cf = 0;

  int count = 0;
  const double *chans = ArgV(prhs, 1, n, &count);
  if (count < 1) {
    err("No channels specified\n");
    // Position 2 marks the channel vector, unless ArgV already recorded its own error.
    if (!g_args.badarg) g_args.badarg = 2;
    return;
  }
  p.RecSize = uint32_t(ArgI(prhs, 2, n, 1, 8192));
  int m = 1;

  // Options are read in order and reading stops at the first error. An "sclock" given earlier
  // changes the ranges that "cfreq", "srate" and "bw" accept later.
  for (int k = 3; k <= n && !g_args.badarg; ++k) {
    switch (ArgDecode(prhs, k, n, zInpSet)) {
      case kSclock: {
        ++k;
        double hz = 128000;
        if (qb1) {
          // On model type 3 the value is only range-checked. The clock is always 128000 Hz, which
          // has no code in zSclock and so gets code 0.
          ArgI(prhs, k, n, 0, 128001);  // checked, then the QB1 clock is used
        } else {
          // The value must lie in 44100..51200 and then match a zSclock entry exactly.
          hz = ArgI(prhs, k, n, 44100, 51200);
          if (g_args.badarg) break;
          bool known = false;
          for (double z : zSclock) known = known || z == hz;
          if (!known) {
            err("Invalid sample clock frequency");
            g_args.badarg = k + 1;
            break;
          }
        }
        p.Sclock = sclockCode(hz);
        sclockHz = hz;
        // For example, 51200 Hz gives an mbw of 20000, and 128000 Hz gives 50000.
        mbw = hz * 0.390625;
        break;
      }
      case kCfreq:
        cf = ArgD(prhs, ++k, n, 0, mbw);
        break;
      case kSrate: {
        // Example: sclock 51200 and srate 20000 give r = 19800. The factor 2 gives 25600, which is
        // above r; the factor 4 gives 12800, which is not. So m = 2, and the code 1 selects factor
        // 2, the largest factor whose rate stays above r.
        const double r = ArgD(prhs, ++k, n, 4, sclockHz) * 0.99;
        m = firstFactor(table, [&](int f) { return sclockHz / f <= r; });
        break;
      }
      case kBw: {
        const double r = ArgD(prhs, ++k, n, 1, mbw) * 0.99;
        // Example: mbw 20000 and bw 5000 give r = 4950. Factors 2 and 4 fail the test and 10
        // passes, so m = 3 and factor 4 is used.
        m = firstFactor(table, [&](int f) { return mbw / f <= r; });
        break;
      }
      case kDfac: {
        const double v = ArgD(prhs, ++k, n, 1, 10000);
        // The first factor above v, so the code picks the largest factor not above v. For example,
        // v = 10 finds 20 at m = 4, and the code 3 selects 10.
        m = firstFactor(table, [&](int f) { return v < f; });
        break;
      }
      case kNofilt:
        p.NoFilt = true;
        break;
      case kExtclk:
        p.ExtClk = true;
        break;
      case kOverlap: {
        const int32_t v = ArgI(prhs, ++k, n, -1, 101);
        // 0 leaves OverLap as it is. Only 50 and 100 set a code.
        if (g_args.badarg || v == 0) break;
        if (v == 50) {
          p.OverLap = 1;
        } else if (v == 100) {
          p.OverLap = 2;
        } else {
          err("Overlap must be 0, 50, or 100\n");
          g_args.badarg = k + 1;
        }
        break;
      }
      case kIcdelay: {
        int len = 0;
        // The vector is consumed so its errors are reported. The option then always fails.
        ArgV(prhs, ++k, n, &len);
        if (g_args.badarg) break;
        if (len != 2) err("InterChanDly must be 2x1 vector\n");
        err("InterChan Delay not supported yet\n");
        g_args.badarg = k + 1;
        break;
      }
      default:
        break;
    }
  }
  if (g_args.badarg) return;
  // DecCode = m - 1 indexes the factor that *result reports below.
  p.DecCode = uint8_t(m - 1);

  // Zoom: the centre frequency as a frequency word whose low half holds bits 1..15 of itself.
  double cfSet = cf;
  if (cf > 0) {
    double fs = sclockHz;
    if (mbw == 50000 && (p.DecCode == 2 || p.DecCode == 4)) {
      fs = 102400;
      if (cf > 40000) err("Zoom Center Frequency above 40khz may not work at this BW");
    }
    // Example: cf 1000 and fs 51200 give word 10485761 (0xA00001). Its high half 0xA00000 is kept,
    // and bits 1..15 of 0xA00001 are 0, so Cfreq is 0xA00000. Then cfSet = 10485760 × 51200 / 2^29
    // = 1000.
    const double word = cf * k2p29 / fs + 1;  // cf <= mbw < fs: well inside 32 bits
    const uint32_t e = uint32_t(word);
    p.Cfreq = (e & 0xFFFF0000u) | ((e >> 1) & 0x7FFFu);
    // This does not return. The output and *result are still written before the badarg check
    // below.
    if (p.Cfreq != 0 && p.RecSize > 4096) stop("Maximum Zoom Record Size is 4096");
    // Reports the frequency the integer word gives, not the one requested.
    cfSet = double(e - 1) * fs / k2p29;
    if (p.DecCode < 2 && p.Cfreq != 0) {
      stop("Zoom is not possible on the highest two bandwidths\n");
      return;
    }
  }
  // The set centre frequency goes to output 1 when the caller asked for it.
  if (double *out = outNumeric(nlhs, plhs, 1, 1, 1)) *out = cfSet;
  *result = table[p.DecCode];
  if (g_args.badarg) return;

  // Channels strictly ascending; each enables its bit in the group's mask and its box's mask.
  uint32_t mask = 0;
  uint8_t boxMask[kMaxBoxes] = {};
  int prev = 0;
  for (int i = 0; i < count; ++i) {
    InputChan c;
    // The lower bound prev + 1 enforces a strictly ascending order.
    if (!checkInput(chans[i], prev + 1, &c)) return;
    mask |= 1u << (c.chan - 1);
    boxMask[c.box] |= uint8_t(1u << (c.inbox - 1));
    prev = c.chan;
  }
  // A box whose mask stays 0 gets bit 0, so it runs its first channel.
  for (uint8_t &b : boxMask) {
    if (b == 0) b = 1;  // a box with nothing asked for runs its first channel
  }

  SetupState &g = g_setup;
  g.gSclockHz = sclockHz;
  g.g_MBW = mbw;
  g.lEnableChannelMask = mask;
  p.Enable = boxMask[firstBox()];
  g.InpSet = p;
  // Boxes are sent last to first. The stored InpSet keeps the first box's Enable.
  for (int b = lastBox(); b >= firstBox(); --b) {
    p.Enable = boxMask[b];
    SendIt(s.ID4box[b], build(p));
  }
}

// ---- "trigger" -------------------------------------------------------------------------------

void triggerOp(int, matrix *[], int n, Args prhs, double *result) {
  const InstrumentState &s = g_inst;
  qTrigger p;
  p.TrigFilt = true;
  p.Level = 4;
  uint32_t flags = 0, delay = 0;
  int level = 0, ci = 0, co = 0, src = -1;
  bool negslope = false;

  // Every option keyword starts at position 2. Flag bits go into the top byte of DelayEtc: every
  // 8, first 4, manarm 2, and 1 for a non-negative delay.
  for (int k = 2; k <= n; ++k) {  // the channel vector at position 1 is not used
    switch (ArgDecode(prhs, k, n, zTrigger)) {
      case kEvery:
        flags |= 8;
        break;
      case kFirst:
        flags |= 4;
        break;
      case kManarm:
        flags |= 2;
        break;
      case kSourcei:
        ci = ArgI(prhs, ++k, n, 1, s.nIn);
        break;
      case kSourceo:
        co = ArgI(prhs, ++k, n, 1, s.nOut);
        // An output channel's source code is its number plus 3. For example, output 2 gives code
        // 5.
        src = co + 3;
        break;
      case kSourceext:
        src = 12;
        break;
      case kDelay: {
        // A negative delay sends its magnitude without flag bit 1. For example, -500 sends 500
        // with the bit clear.
        const int32_t v = ArgI(prhs, ++k, n, -100000, 100000);
        if (v >= 0) {
          delay = uint32_t(v);
          flags |= 1;
        } else {
          delay = uint32_t(-v);
        }
        break;
      }
      case kLevel:
        // Example: level 100 gives floor(11.31 + 0.5) = 11. The accepted range gives -11..11,
        // which fits the 5-bit field.
        level = int(std::floor(ArgD(prhs, ++k, n, -101, 101) * 0.1131370850516952159 + 0.5));
        break;
      case kNegslope:
        negslope = true;
        break;
      case kUnfilt:
        p.TrigFilt = false;
        break;
      case kHihys:
        p.HiHys = true;
        break;
      default:
        break;
    }
  }

  const bool armed = flags & 12;  // "every" or "first"
  if (armed) {
    // With "every" or "first", either "sourcei" or a source set by "sourceo" or "sourceext" is
    // required.
    if (ci == 0 && src < 0) {
      stop("Must specify trigger source\n");
      return;
    }
    if (ci == 0) p.Source = uint8_t(src);
    // An unfiltered trigger sends the negated level and the inverted slope.
    p.Level = int8_t(p.TrigFilt ? level : -level);
    p.Nslope = p.TrigFilt ? negslope : !negslope;
  }
  // The largest delay, 100000, fits below bit 24, so it never overlaps the flags.
  p.DelayEtc = flags << 24 | delay;
  *result = level * 8.83883476;
  if (g_args.badarg) return;

  const int first = firstBox(), last = lastBox();
  for (int b = last; b >= first; --b) {
    // A single box gets Master 1. Otherwise the first box gets 0, the last 2 and any box between
    // them 3.
    p.Master = first == last ? 1 : b == first ? 0 : b == last ? 2 : 3;
    if (!armed) {
      // When not armed, only the first box uses source 0 and the others get 12.
      p.Source = b == first ? 0 : 12;
    } else if (ci) {
      const bool owns = s.BaseInChan4box[b] < ci && ci <= s.MaxInChan4box[b];
      // The box that owns input ci gets its 0-based channel within the box, and the other boxes
      // get 12. With neither ci nor co, the Source from "sourceext" is kept.
      p.Source = uint8_t(owns ? ci - s.BaseInChan4box[b] - 1 : 12);
    } else if (co) {
      const bool owns = s.BaseOutChan4box[b] < co && co <= s.MaxOutChan4box[b];
      p.Source = uint8_t(owns ? co - s.BaseOutChan4box[b] + 3 : 12);
    }
    SendIt(s.ID4box[b], build(p));
  }
}

}  // namespace quarlo
