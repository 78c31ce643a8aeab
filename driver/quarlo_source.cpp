// Source (output) commands: "outlevel", "outsine", "outpulse", "outburst", "outphase",
// "sendarb", "sendint", "sendcal".
#include "quarlo_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "quarlo.h"
#include "quarlo_setup.h"

namespace quarlo {

namespace {

constexpr const char *zOutLevel[] = {"offset", "ramptime", ""};
enum { kOffset, kRamptime };

constexpr const char *zOutPulse[] = {"square", "triangle", "sawtooth", "impulse", ""};
enum { kSquare, kTriangle, kSawtooth, kImpulse };

constexpr const char *zOutBurst[] = {"rand",   "arb",  "chirp", "cfreq", "startf",
                                     "nofilt", "filt", "count", ""};
enum { kRand, kArb, kChirp, kCfreqKw, kStartf, kNofilt, kFilt, kCount };
constexpr uint8_t kNoShape = 8;

constexpr const char *zSendCal[] = {"chan",   "igain",    "ioff",     "idac",
                                    "output", "savei",    "factoryi", "restorei",
                                    "saveo",  "factoryo", "restoreo", ""};
enum {
  kChan,
  kIgain,
  kIoff,
  kIdac,
  kOutput,
  kSavei,
  kFactoryi,
  kRestorei,
  kSaveo,
  kFactoryo,
  kRestoreo
};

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

// A time or count of samples as a word: round(x), kept below 2^32 - 1 (which would read as "for
// ever" where -1 means that).
uint32_t sampleWord(double x) {
  return x >= 4294967294.0 ? 4294967294u : roundWord(x);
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

// ---- "outpulse" ------------------------------------------------------------------------------

void outpulseOp(int, matrix *[], int n, Args prhs, double *result) {
  qOutPulse p;
  int box = 0;
  p.chan = uint8_t(outputAt(prhs, 1, n, &box));
  if (g_args.badarg) return;
  double f = ArgD(prhs, 2, n, 0, g_setup.g_MBW);
  if (n >= 3 && !g_args.badarg) {
    const int shape = ArgDecode(prhs, 3, n, zOutPulse);
    if (shape >= 0) p.func = uint8_t(shape);
  }
  if (g_args.badarg) return;
  const double fs = g_setup.gSclockHz;
  f = std::max(f, 1e-30);
  const double limit = p.func == kTriangle ? 131072 : p.func == kSawtooth ? 65536 : 2000000000;
  const double period = std::min(fs / f, limit);
  const uint32_t even = 2 * roundWord(period / 2);
  p.period = std::max(p.func == kSquare || p.func == kTriangle ? even : roundWord(period), 3u);
  *result = fs / p.period;
  SendIt(g_inst.ID4box[box], build(p));
}

// ---- "outburst" ------------------------------------------------------------------------------

void outburstOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result) {
  qOutBurst p;
  int box = 0;
  p.chan = uint8_t(outputAt(prhs, 1, n, &box));
  if (g_args.badarg) return;
  const double mbw = g_setup.g_MBW, sclock = g_setup.gSclockHz;
  const double on = ArgD(prhs, 2, n, 0, 40000);
  const double off = g_args.badarg ? 0 : ArgD(prhs, 3, n, -2, 40000);
  uint8_t shape = kNoShape;
  int d = 1, sign = 1;
  double cf = 0, sf = 0, ef = 0;
  p.RepeatCode = uint32_t(-1);
  p.wtf = 4;

  // The largest factor of the decimation table in force not above v.
  auto factor = [](double v) {
    const int *table = decimationTable();
    int f = table[0];
    for (int m = 1; table[m] <= v && table[m] != 32767; ++m) f = table[m];
    return f;
  };
  for (int k = 4; k <= n && !g_args.badarg; ++k) {
    const int kw = ArgDecode(prhs, k, n, zOutBurst);
    switch (kw) {
      case kRand:
      case kArb:
        d = factor(ArgD(prhs, ++k, n, 1, 10000));
        shape = kw == kRand ? 0 : 1;
        break;
      case kChirp:
        ef = ArgD(prhs, ++k, n, 0, mbw);
        shape = 2;
        break;
      case kCfreqKw:
        cf = ArgD(prhs, ++k, n, 0, mbw);
        break;
      case kStartf:
        sf = ArgD(prhs, ++k, n, 0, mbw);
        break;
      case kNofilt:
        sign = -1;
        break;
      case kFilt:
        sign = 1;
        break;
      case kCount: {
        const int32_t v = ArgI(prhs, ++k, n, -1, 99999999);
        p.wtf = 5;
        p.RepeatCode = uint32_t(v == 0 ? -1 : v);
        break;
      }
      default:
        break;
    }
  }
  if (g_args.badarg) return;

  double fs = sclock;
  if (mbw == 50000 && d == 2) {
    fs = 102400;
    if (cf > 40000) err("Zoom Center Frequency above 40khz may not work at this BW");
  }
  if (cf != 0) {  // cf <= g_MBW < fs: the word is below 2^29 + 2^15
    p.Cfreq = ((uint32_t(cf * k2p29 / fs + 32768) >> 16) & 0x7FFF) * 65536;
  }
  const double rate = fs / d;
  double onSet;
  if (off >= 0 && on + off == 0) {
    p.OnTime = 512;
    p.OffTime = 0;
    onSet = 4294967296.0 / rate;
  } else {
    p.OnTime = std::max(sampleWord(on * rate), 1u);
    p.OffTime = off >= 0 ? sampleWord(off * rate) : uint32_t(-1);
    onSet = p.OnTime / rate;
  }
  if (shape == 2) {
    p.InterpF = roundWord(sf * k2p29 / sclock);
    double step = (ef - sf) / p.OnTime;
    if (step < 3.1247) {
      step *= 65536;
      p.InterpF |= 0x80000000u;
    }
    // A falling chirp has a negative step: two's complement in the word.
    const double word =
        std::clamp(std::trunc(step * k2p29 / sclock + 1), -2147483648.0, 2147483647.0);
    p.Cfreq = uint32_t(int32_t(word));
  } else {
    p.InterpF = uint32_t(d * sign);
    if (shape == kNoShape) err("Must specify function type as Rand, Arb, or Chirp\n");
  }
  p.func = shape;
  *result = onSet;
  if (double *o = outNumeric(nlhs, plhs, 1, 1, 1)) *o = p.OffTime / rate;
  if (double *o = outNumeric(nlhs, plhs, 2, 1, 1)) *o = shape == 2 ? 0 : p.Cfreq * fs / k2p29;
  SendIt(g_inst.ID4box[box], build(p));
}

// ---- "outphase" ------------------------------------------------------------------------------

void outphaseOp(int, matrix *[], int n, Args prhs, double *) {
  qOutPhase p;
  int box = 0;
  p.chan = uint8_t(outputAt(prhs, 1, n, &box));
  if (g_args.badarg) return;
  p.phase = roundWord(ArgD(prhs, 2, n, 0, 359.999999) * k2p29 / 360);
  if (g_args.badarg) return;
  SendIt(g_inst.ID4box[box], build(p));
}

// ---- "sendarb", "sendint" --------------------------------------------------------------------

int32_t sampleFromDouble(double x, double scale) {
  double v = scale * x;
  v = std::isnan(v) ? 0 : std::clamp(v, -32767.0, 32767.0);
  return int32_t(std::floor(v + 0.5));
}

namespace {

// The samples start .. start + count - 1 of the argument as 16-bit values. Octave build: each
// double scaled, clamped (NaN counts as 0) and rounded; C API build: the 16-bit samples that
// follow the 4 reserved words of the argument's storage.
std::vector<int32_t> samplesOf(const double *x, int start, int count, double scale) {
  std::vector<int32_t> out(static_cast<size_t>(count));
  if (capiForm()) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(x);
    for (int i = 0; i < count; ++i) {
      int16_t v;
      std::memcpy(&v, bytes + 2 * (4 + size_t(start) + size_t(i)), sizeof v);
      out[size_t(i)] = v;
    }
    return out;
  }
  for (int i = 0; i < count; ++i) out[size_t(i)] = sampleFromDouble(x[start + i], scale);
  return out;
}

void sendSamples(Args prhs, int n, double *result, bool source) {
  *result = -1;
  int length = 0;
  const double *x = ArgV(prhs, 1, n, &length);
  if (g_args.badarg) return;
  // The channel: an output of the group (source buffer) or an input (input-side buffer).
  const int32_t chan = ArgI(prhs, 2, n, 1, source ? g_inst.nOut : g_inst.nIn);
  if (g_args.badarg) return;
  int box = 0;
  const int inbox = source ? getOchan(chan, &box) : getIchan(chan, &box);
  if (inbox == 0) {
    errf("Quarlo(%s,...) %s\n", g_args.lastcmdarg, BadChan);
    g_args.badarg = 3;
    return;
  }
  // The block carries the samples start .. count - 1: at least two, all within the data.
  if (n < 3 && length < 2) {
    errf("Quarlo(%s,...) %s argument must hold at least 2 samples\n", g_args.lastcmdarg, th(1));
    g_args.badarg = 2;
    return;
  }
  const int32_t count = n >= 3 ? ArgI(prhs, 3, n, 2, length) : length;
  const int32_t start = n >= 4 && !g_args.badarg ? ArgI(prhs, 4, n, 0, count - 2) : 0;
  int32_t extra = 0;  // source: buffer page; input side: repeat count
  if (n >= 5 && !g_args.badarg)
    extra = source ? ArgI(prhs, 5, n, 0, 15) : ArgI(prhs, 5, n, -1, 5000);
  double scale = 32767;
  if (n >= 6 && !g_args.badarg) scale = 23170 / ArgD(prhs, 6, n, 1e-10, 10000);
  if (g_args.badarg) return;
  int N = count - start;
  if (N > kMaxSamples) {
    Printstr("Too many elements to send");
    return;
  }
  if (N % 2 != 0) {
    Printstr("SendArb/Int : Odd number of elements not allowed. ");
    --N;
  }

  const std::vector<int32_t> samples = samplesOf(x, start, N, scale);
  const std::vector<uint8_t> block =
      buildSampleBlock(source ? 0x25 : 0x26, uint8_t(inbox), source ? uint8_t(extra) : 0,
                       source ? 0 : int16_t(extra), samples.data(), N);
  const int target = g_inst.ID4box[box];
  const int status = SendSampleBlock(target, block);  // nothing is sent without hardware
  *result = status;
  if (status != 1) {
    errf("SendData failed(%s) - Error %x (%s) target %d\n", g_args.lastcmdarg, unsigned(status),
         status == 0 ? "SCSI time out" : " ", target);
  }
}

}  // namespace

void sendarbOp(int, matrix *[], int n, Args prhs, double *result) {
  sendSamples(prhs, n, result, true);
}

void sendintOp(int, matrix *[], int n, Args prhs, double *result) {
  sendSamples(prhs, n, result, false);
}

// ---- "sendcal" -------------------------------------------------------------------------------

namespace {

// A calibration vector of want values, or null (reported with BadCal, badarg set).
const double *calVector(Args prhs, int k, int n, int want) {
  int len = 0;
  const double *v = ArgV(prhs, k, n, &len);
  if (g_args.badarg) return nullptr;
  if (len != want) {
    err(BadCal);
    g_args.badarg = k + 1;
    return nullptr;
  }
  return v;
}

// A table entry v (rounded) for a 16-bit field lo..hi; false (reported, badarg set) when it does
// not fit (NaN included).
bool calEntry(double v, double lo, double hi, int k, int32_t *out) {
  if (!(v >= lo && v <= hi)) {
    errf("Quarlo(%s,...) %s argument holds a calibration value that does not fit\n",
         g_args.lastcmdarg, th(k));
    g_args.badarg = k + 1;
    return false;
  }
  *out = int32_t(v);
  return true;
}

struct CalSend {
  int target;
  Packet packet;
};

}  // namespace

void sendcalOp(int, matrix *[], int n, Args prhs, double *) {
  const InstrumentState &s = g_inst;
  // Channel 1 of the group until "chan" selects another; its input and its output each in the box
  // that has it (0: the group has no such channel).
  int inBox = 0, outBox = 0;
  int inChan = getIchan(1, &inBox), outChan = getOchan(1, &outBox);
  std::vector<CalSend> packets;  // sent once every keyword was taken

  auto needInput = [&] {
    if (inChan == 0) {
      err("invalid input chan for cal");
      if (!g_args.badarg) g_args.badarg = 1;
    }
    return inChan != 0;
  };
  auto needOutput = [&] {
    if (outChan == 0) {
      err("invalid output chan for cal");
      if (!g_args.badarg) g_args.badarg = 1;
    }
    return outChan != 0;
  };

  for (int k = 1; k <= n && !g_args.badarg; ++k) {
    const int kw = ArgDecode(prhs, k, n, zSendCal);
    switch (kw) {
      case kChan: {
        const int32_t c = ArgI(prhs, ++k, n, 1, kMaxInChans);
        if (g_args.badarg) break;
        inChan = getIchan(c, &inBox);
        outChan = getOchan(c, &outBox);
        break;
      }
      case kIgain: {
        const double *v = calVector(prhs, ++k, n, 10);
        if (!v || !needInput()) break;
        const double per = s.g_modeltype == 3 ? 25500 : 27940;
        qCALiGain p;
        p.chan = uint8_t(inChan);
        for (int i = 0; i < 10 && !g_args.badarg; ++i) {
          int32_t e = 0;
          if (calEntry(std::floor(v[i] * per + 0.5), 0, 65535, k, &e))
            p.gain[size_t(i)] = uint16_t(e);
        }
        packets.push_back({s.ID4box[inBox], build(p)});
        break;
      }
      case kIoff: {
        const double *v = calVector(prhs, ++k, n, 10);
        if (!v || !needInput()) break;
        qCALiOff p;
        p.chan = uint8_t(inChan);
        for (int i = 0; i < 10 && !g_args.badarg; ++i) {
          int32_t e = 0;
          const double x = v[i] * 2317 * double(1 << i);
          if (calEntry(std::floor(0.5 - x), -32768, 32767, k, &e)) p.off[size_t(i)] = int16_t(e);
        }
        packets.push_back({s.ID4box[inBox], build(p)});
        break;
      }
      case kIdac: {
        const double *v = calVector(prhs, ++k, n, 4);
        if (!v || !needInput()) break;
        int32_t e[4] = {};
        const double x[4] = {(v[0] - 1) * 1e5, (v[1] - 1) * 1e5, v[2] * 1e5, v[3] * 1e5};
        for (int i = 0; i < 4 && !g_args.badarg; ++i) {
          calEntry(std::floor(x[i] + 0.5), -32768, 32767, k, &e[i]);
        }
        qCALiDAC p;
        p.chan = uint8_t(inChan);
        p.DgainH = int16_t(e[0]);
        p.DgainL = int16_t(e[1]);
        p.DoffDC = int16_t(e[2]);
        p.DoffAC = int16_t(e[3]);
        packets.push_back({s.ID4box[inBox], build(p)});
        break;
      }
      case kOutput: {
        const double *v = calVector(prhs, ++k, n, 18);
        if (!v || !needOutput()) break;
        int32_t e[18] = {};
        for (int i = 0; i < 18 && !g_args.badarg; ++i) {
          const double x = i < 17 ? (v[i] - 1) * 1e5 : v[i] * 1e5;
          calEntry(std::floor(x + 0.5), -32768, 32767, k, &e[i]);
        }
        qCALoutput p;
        p.chan = uint8_t(outChan);
        for (int i = 0; i < 16; ++i) p.gain[size_t(i)] = int16_t(e[i]);
        p.Offdg = int16_t(e[16]);
        p.Off = int16_t(e[17]);
        packets.push_back({s.ID4box[outBox], build(p)});
        break;
      }
      case kSavei:
      case kFactoryi:
      case kRestorei:
        if (needInput()) {
          packets.push_back({s.ID4box[inBox], build(qCALsave{uint8_t(kw - kSavei), false})});
        }
        break;
      case kSaveo:
      case kFactoryo:
      case kRestoreo:
        if (needOutput()) {
          packets.push_back({s.ID4box[outBox], build(qCALsave{uint8_t(kw - kSaveo), true})});
        }
        break;
      default:
        break;
    }
  }
  if (g_args.badarg) return;
  for (const CalSend &c : packets) SendIt(c.target, c.packet);
}

}  // namespace quarlo
