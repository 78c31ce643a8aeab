// The signals of a simulated box: what its source outputs make from their packets, and what each
// input sees through its wiring.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "measure_impl.h"

namespace boxsim::measure {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kOutputLimit = 10.0;  // volts

// Reads the low 32 bits of a decoded field as a signed value. Fields are decoded unsigned, so a
// word of 4294967295 becomes -1, which the burst code takes as no off time or, for repeat, no end.
int64_t sgn32(int64_t v) {
  return int64_t(int32_t(uint32_t(v)));
}

double frac(double x) {
  return x - std::floor(x);
}

// A value of a key (0..1).
double uniform(uint64_t key) {
  // Takes the top 53 bits of the key. The half step keeps the result strictly between 0 and 1, so
  // gauss never takes the log of 0.
  return (double(key >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

}  // namespace

// Hashes two words into one well-spread key. Calls are nested to build keys from the seed, a
// channel or term number and a sample index, so each sample gets its own draw, yet the same
// arguments always give the same value.
uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Box–Muller transform on two uniform values drawn from the key with the tags 1 and 2.
double gauss(uint64_t key) {
  const double u1 = uniform(mix(key, 1)), u2 = uniform(mix(key, 2));
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// Wiring from the configuration wins. Otherwise input 1 and input 2 each get a single wire term
// from the output of the same number, if the box has that output; other inputs keep their
// default-constructed wiring.
Signals::Signals(const BoxConfig &c) : cfg(c) {
  for (int k = 0; k < 4; ++k) {
    if (c.wiring[size_t(k)]) {
      wiring[size_t(k)] = *c.wiring[size_t(k)];
    } else if (k < c.outputs && k < 2) {
      InputTerm t;
      t.kind = InputTerm::wire;
      t.output = k + 1;
      wiring[size_t(k)] = {t};
    }
  }
}

// Packets with any decoding error are ignored. out_of yields null for channel 0, for channels
// above the box's output count and for channels above 2, so such packets change nothing.
void Signals::apply(const DecodedPacket &d, double now) {
  if (!d.valid) return;
  auto out_of = [&](const FieldKey &key) -> Output * {
    const int64_t ch = d.get(key).value_or(0);
    return ch >= 1 && ch <= cfg.outputs && ch <= 2 ? &outs[size_t(ch - 1)] : nullptr;
  };
  switch (d.code) {
    case code::kOutLevel:
      if (Output *o = out_of(field::kLevelChan)) {
        // Level and offset arrive in microvolts, the level unsigned and the offset signed, so
        // 1000000 gives 1 V.
        o->level = double(uint32_t(d.get(field::kLevel).value_or(0))) * 1e-6;
        o->offset = double(d.get(field::kLevelOffset).value_or(0)) * 1e-6;
        o->ramp = double(uint32_t(d.get(field::kLevelRamp).value_or(0)));
        o->ramp_start = now;
      }
      break;
    case code::kOutSine:
      if (Output *o = out_of(field::kSineChan)) {
        o->shape = Output::sine;
        o->f1 = double(uint32_t(d.get(field::kSineFreq1).value_or(0))) / kFreqUnit;
        const auto f2 = d.get(field::kSineFreq2);
        // A second tone plays only with func 0 and a non-zero freq2. Its ratio is a fraction of
        // 65536 that defaults to 1.0, so 32768 plays the second tone at half the level.
        o->two = d.get(field::kSineFunc).value_or(0) == 0 && f2 && *f2 != 0;
        o->f2 = o->two ? double(uint32_t(*f2)) / kFreqUnit : 0;
        o->ratio = o->two ? double(uint32_t(d.get(field::kSineRatio).value_or(65536))) / 65536 : 0;
      }
      break;
    case code::kOutPulse:
      if (Output *o = out_of(field::kPulseChan)) {
        o->shape = Output::periodic;
        o->pulse = int(d.get(field::kPulseFunc).value_or(0) & 3);
        o->period = std::max(3.0, double(uint32_t(d.get(field::kPulsePeriod).value_or(3))));
      }
      break;
    case code::kOutBurst:
      if (Output *o = out_of(field::kBurstChan)) {
        const int f = int(d.get(field::kBurstFunc).value_or(8));
        if (f > 2) break;  // no shape given: the output keeps what it made
        o->shape = Output::bursts;
        o->burst = f;
        o->burst_start = now;
        const int64_t interp = sgn32(d.get(field::kBurstInterp).value_or(1));
        const uint32_t cf = uint32_t(d.get(field::kBurstCfreq).value_or(0));
        if (f == 2) {
          o->interp = 1;
          // For a chirp the InterpF word is reused: its low 31 bits give the start frequency, and
          // its top bit divides the step taken from Cfreq by 65536. A Cfreq of 1 gives step 0, a
          // steady tone.
          const uint32_t w = uint32_t(d.get(field::kBurstInterp).value_or(0));
          o->chirp_start = double(w & 0x7FFFFFFF) / kFreqUnit;
          o->chirp_step = (double(cf) - 1) / kFreqUnit / ((w >> 31) ? 65536.0 : 1.0);
        } else {
          o->interp = double(std::max<int64_t>(1, std::llabs(interp)));
        }
        // On and off times arrive in burst samples and are stored in clock samples, so on 512 with
        // interp 4 gives 2048.
        o->on = std::max(1.0, double(uint32_t(d.get(field::kBurstOn).value_or(512)))) * o->interp;
        const int64_t off = sgn32(d.get(field::kBurstOff).value_or(0));
        o->off = off < 0 ? -1 : double(off) * o->interp;
        const int64_t rep = sgn32(d.get(field::kBurstRepeat).value_or(-1));
        o->repeat = rep <= 0 ? -1 : rep;
      }
      break;
    case code::kOutPhase:
      if (Output *o = out_of(field::kPhaseChan))
        o->phase = double(uint32_t(d.get(field::kPhase).value_or(0))) / kFreqUnit;
      break;
    case code::kSourceSamples: {
      const int64_t ch = d.get(field::kSampleChan).value_or(0);
      const int64_t page = d.get(field::kSamplePage).value_or(0);
      // Pages are kept for outputs 1 and 2, pages 0 to 15, whatever the box's output count;
      // output() plays only page 0.
      if (ch >= 1 && ch <= 2 && page >= 0 && page < 16)
        pages[size_t(ch - 1)][size_t(page)] = d.samples;
      break;
    }
    case code::kInputSamples: {
      const int64_t ch = d.get(field::kInputSampleChan).value_or(0);
      if (ch >= 1 && ch <= 4) injected[size_t(ch - 1)] = d.samples;
      break;
    }
    default:
      break;
  }
}

double Signals::output(int k, double t, double cutoff) const {
  if (k < 0 || k >= cfg.outputs || k > 1) return 0;
  const Output &o = outs[size_t(k)];
  double amp = o.level;
  // The amplitude ramps linearly from the level packet. With ramp 100 and t 25 samples after the
  // packet the amplitude is a quarter; before the packet it is 0.
  if (o.ramp > 0) amp *= std::clamp((t - o.ramp_start) / o.ramp, 0.0, 1.0);
  double s = 0;
  switch (o.shape) {
    case Output::none:
      break;
    case Output::sine:
      // Tones above the cutoff are left out, which band-limits the signal; both tones share the
      // output's phase.
      if (o.f1 <= cutoff) s += std::sin(kTwoPi * frac(o.f1 * t + o.phase));
      if (o.two && o.f2 <= cutoff) s += o.ratio * std::sin(kTwoPi * frac(o.f2 * t + o.phase));
      break;
    case Output::periodic: {
      const double x = frac(t / o.period + o.phase);
      switch (o.pulse) {
        case 0:
          s = x < 0.5 ? 1 : -1;
          break;
        case 1:
          s = 4 * std::abs(x - 0.5) - 1;
          break;
        case 2:
          s = 2 * x - 1;
          break;
        default:
          // Impulse: the value is 1 on each sample where the rounded time is a multiple of the
          // period, and phase is ignored. Period 4 gives 1 at t 8 and 0 at t 9.
          s = std::fmod(std::floor(t + 0.5), o.period) == 0 ? 1 : 0;
          break;
      }
      break;
    }
    case Output::bursts: {
      const double u = t - o.burst_start;
      if (u < 0) break;
      // Without an off time the cycle length is 0, and the whole time is one endless burst. With
      // on 512 and off 256 the cycle is 768: u 1000 gives burst n 1 at w 232, which sounds; u 1300
      // gives w 532, which is silent.
      const double cycle = o.off < 0 ? 0 : o.on + o.off;
      const double n = cycle > 0 ? std::floor(u / cycle) : 0;
      if (o.repeat > 0 && n >= double(o.repeat)) break;
      const double w = u - n * cycle;
      if (cycle > 0 && w >= o.on) break;
      const double m = std::floor(w / o.interp);
      if (o.burst == 0) {
        // The key mixes the seed, the output and a position built from n and m, so a random burst
        // repeats exactly when asked for again.
        s = gauss(mix(cfg.seed, mix(uint64_t(k) + 100, uint64_t(int64_t(n * o.on + m)))));
      } else if (o.burst == 1) {
        const auto &p = pages[size_t(k)][0];
        if (!p.empty()) s = double(p[size_t(std::fmod(m, double(p.size())))]) / 32767.0;
      } else {
        // The instantaneous frequency grows linearly with w, and the phase below is its integral,
        // start·w + step·w²/2. The burst falls silent once that frequency passes the cutoff.
        const double f = o.chirp_start + o.chirp_step * w;
        if (f <= cutoff)
          s = std::sin(kTwoPi * frac(o.chirp_start * w + 0.5 * o.chirp_step * w * w + o.phase));
      }
      break;
    }
  }
  return std::clamp(o.offset + amp * s, -kOutputLimit, kOutputLimit);
}

double Signals::output_dc(int k) const {
  return k >= 0 && k < cfg.outputs && k < 2 ? outs[size_t(k)].offset : 0;
}

// A negative box means this box. Otherwise the peer callback finds the box, and a null result
// drops the term.
const Signals *Signals::source_of(const InputTerm &x) const {
  if (x.box < 0) return this;
  return peer ? peer(x.box) : nullptr;
}

double Signals::terms(const InputWiring &w, uint64_t key, double t, double cutoff,
                      double noise_step) const {
  double v = 0;
  uint64_t term = 0;
  for (const InputTerm &x : w) {
    ++term;
    switch (x.kind) {
      case InputTerm::wire:
        if (const Signals *s = source_of(x))
          v += x.gain * s->output(x.output - 1, t - x.delay, cutoff);
        break;
      case InputTerm::sine: {
        // Converts Hz to cycles per clock sample: 1000 Hz at 51200 samples per second gives about
        // 0.0195. The phase is given in degrees.
        const double f = x.freq / sample_clock_hz;
        if (f <= cutoff) v += x.gain * std::sin(kTwoPi * frac(f * t + x.phase / 360.0));
        break;
      }
      case InputTerm::noise: {
        // Noise is held for noise_step clock samples and scaled by the inverse square root of that
        // step, so with step 4 the standard deviation is gain/2. The key mixes the input's key and
        // the term number.
        const double idx = std::floor(t / noise_step);
        v += x.gain / std::sqrt(noise_step) *
             gauss(mix(cfg.seed, mix(key * 16 + term, uint64_t(int64_t(idx)))));
        break;
      }
      case InputTerm::dc:
        v += x.gain;
        break;
    }
  }
  return v;
}

double Signals::input(int k, double t, double cutoff, double noise_step) const {
  return terms(wiring[size_t(k)], uint64_t(k), t, cutoff, noise_step);
}

double Signals::external(double t, double cutoff) const {
  return terms(cfg.ext, 15, t, cutoff, 1);
}

// Only dc terms and the offsets of wired outputs count here, each times its gain; sine terms,
// noise terms and delays do not.
double Signals::input_dc(int k) const {
  double v = 0;
  for (const InputTerm &x : wiring[size_t(k)]) {
    if (x.kind == InputTerm::dc) v += x.gain;
    if (x.kind == InputTerm::wire)
      if (const Signals *s = source_of(x)) v += x.gain * s->output_dc(x.output - 1);
  }
  return v;
}

}  // namespace boxsim::measure
