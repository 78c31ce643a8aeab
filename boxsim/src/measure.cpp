// The measurement engine of a simulated box: acquisition of records with the box's set-up, and
// the functions of the data request table computed from them (FFTW), answered as headed function
// blocks on the function's data LUN. Units: docs/boxsim-measurements.md.
#include "boxsim/measure.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>

#include "boxsim/pattern.h"
#include "measure_impl.h"

namespace boxsim {

double range_volts(int code) {
  return 10.0 / double(1 << std::clamp(code, 0, 9));
}

std::vector<double> window_of(int number, size_t n, const std::map<int, std::vector<float>> &user) {
  std::vector<double> a;
  if (auto it = user.find(number); it != user.end() && !it->second.empty()) {
    a.assign(it->second.begin(), it->second.end());
  } else {
    switch (number) {
      case 1:
        a = {1};
        break;
      case 2:
        a = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};
        break;
      case 3:
        a = {0.54, 0.46};
        break;
      case 4:
        a = {0.35875, 0.48829, 0.14128, 0.01168};
        break;
      case 5:
        a = {0.42, 0.5, 0.08};
        break;
      default:
        a = {0.5, 0.5};
        break;
    }
  }
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    double v = 0, sign = 1;
    for (size_t k = 0; k < a.size(); ++k, sign = -sign)
      v += sign * a[k] * std::cos(2 * std::numbers::pi * double(k) * double(i) / double(n));
    w[i] = v;
  }
  return w;
}

namespace {

using cd = std::complex<double>;
using measure::Signals;

// ---- FFTW: plans made once per kind and size (the planner is not thread-safe) ----------------

enum class Kind : int { r2c, c2r, fwd, bwd };

std::mutex &planner_mutex() {
  static std::mutex mu;
  return mu;
}

// The kept plans. They go, with FFTW's own planner memory, when the library is unloaded (the bus
// library is loaded and unloaded by name) or the process ends.
struct PlanCache {
  std::map<std::pair<int, int>, fftw_plan> plans;
  ~PlanCache() {
    std::lock_guard<std::mutex> lk(planner_mutex());
    for (auto &kept : plans) fftw_destroy_plan(kept.second);
    plans.clear();
    fftw_cleanup();
  }
};

// A plan of a kind and size: kept for later calls while fewer than kMaxPlans are kept, else made
// for this transform and destroyed after it.
constexpr size_t kMaxPlans = 256;
class Plan {
 public:
  Plan(Kind kind, int n) {
    std::mutex &mu = planner_mutex();  // made first, so it outlives the cache
    static PlanCache cache;
    auto *plans = &cache.plans;
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = plans->find({int(kind), n}); it != plans->end()) {
      p_ = it->second;
      return;
    }
    p_ = make(kind, n);
    if (plans->size() < kMaxPlans) {
      (*plans)[{int(kind), n}] = p_;
    } else {
      owned_ = true;
    }
  }
  ~Plan() {
    if (!owned_) return;
    std::lock_guard<std::mutex> lk(planner_mutex());
    fftw_destroy_plan(p_);
  }
  Plan(const Plan &) = delete;
  Plan &operator=(const Plan &) = delete;
  fftw_plan get() const { return p_; }

 private:
  static fftw_plan make(Kind kind, int n) {
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    double *r = fftw_alloc_real(size_t(n));
    fftw_complex *c = fftw_alloc_complex(size_t(n));
    fftw_complex *c2 = fftw_alloc_complex(size_t(n));
    fftw_plan p = nullptr;
    switch (kind) {
      case Kind::r2c:
        p = fftw_plan_dft_r2c_1d(n, r, c, flags);
        break;
      case Kind::c2r:
        p = fftw_plan_dft_c2r_1d(n, c, r, flags);
        break;
      case Kind::fwd:
        p = fftw_plan_dft_1d(n, c, c2, FFTW_FORWARD, flags);
        break;
      case Kind::bwd:
        p = fftw_plan_dft_1d(n, c, c2, FFTW_BACKWARD, flags);
        break;
    }
    fftw_free(r);
    fftw_free(c);
    fftw_free(c2);
    return p;
  }
  fftw_plan p_ = nullptr;
  bool owned_ = false;
};

fftw_complex *fc(cd *p) {
  return reinterpret_cast<fftw_complex *>(p);
}

std::vector<cd> r2c(std::vector<double> x) {
  std::vector<cd> out(x.size() / 2 + 1);
  fftw_execute_dft_r2c(Plan(Kind::r2c, int(x.size())).get(), x.data(), fc(out.data()));
  return out;
}
std::vector<double> c2r(std::vector<cd> half, size_t n) {  // unnormalised
  std::vector<double> out(n);
  half.resize(n / 2 + 1);
  fftw_execute_dft_c2r(Plan(Kind::c2r, int(n)).get(), fc(half.data()), out.data());
  return out;
}
std::vector<cd> c2c(std::vector<cd> x, bool forward) {  // unnormalised
  std::vector<cd> out(x.size());
  fftw_execute_dft(Plan(forward ? Kind::fwd : Kind::bwd, int(x.size())).get(), fc(x.data()),
                   fc(out.data()));
  return out;
}

// ---- the box's set-up as the engine uses it ---------------------------------------------------

constexpr double kSclock[] = {51200, 50000, 44100, 51200};
constexpr int kDfac[] = {1, 2, 4, 10, 20, 40, 100, 200, 400, 1000, 2000, 4000, 10000};
constexpr int kDfac50[] = {1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
constexpr size_t kMaxRecord = 8192;
constexpr size_t kMaxZoomSamples = size_t(1) << 22;      // clock samples of one zoomed record
constexpr size_t kMaxAveragedSamples = size_t(1) << 22;  // samples of all records of a request
constexpr double kAdcNoise = 0.5;                        // counts RMS of every input
constexpr size_t kTriggerSearch = size_t(1) << 20;       // samples a request searches for triggers

struct Params {
  size_t n = 1024;   // record size
  size_t nt = 1024;  // transform size: n, or 2n with zero padding
  double d = 1;      // decimation (clock samples per sample)
  double fs = 51200;
  bool zoom = false;
  double fc = 0;  // zoom centre, cycles per clock sample
  bool filter = true;
  double advance = 1;  // records advance by this part of a record (overlap)
  size_t lines = 400;  // the last line that carries data
  size_t navg = 1;
  int avg_mode = 0;
  bool time_avg = false, zero_pad = false, ovld_reject = false;
  std::array<int, 4> window{};
  std::array<double, 4> range{};
  std::array<double, 4> offset{};  // volts subtracted before the ADC
  std::array<bool, 4> ac{};
};

Params params_of(const BoxSetup &s, const BoxConfig &cfg) {
  Params p;
  p.n = std::clamp<size_t>(s.record_size ? s.record_size : 1024, 1, kMaxRecord);
  const int code = std::min<int>(s.decimation_code, 12);
  p.d = cfg.model == Model::QB1 ? kDfac50[code] : kDfac[code];
  p.fs = cfg.model == Model::QB1 ? 128000 : kSclock[s.sample_clock & 3];
  p.zoom = s.centre_freq != 0;
  // The word carries e = cf * 2^29 / fs + 1 with its low 16 bits replaced by e's bits 1..15.
  const uint32_t e = (s.centre_freq & 0xFFFF0000u) | (s.centre_freq & 0x7FFFu) << 1;
  p.fc = double(e) / measure::kFreqUnit;
  p.filter = !s.no_filter;
  p.advance = s.overlap == 1 ? 0.5 : s.overlap == 2 ? 0.25 : 1;
  p.nt = s.zero_pad ? 2 * p.n : p.n;
  p.lines = s.lines_all ? p.nt / 2 - 1 : size_t(double(p.nt) * 0.390625);
  if (p.nt < 4) p.lines = p.nt / 2;
  const size_t per_record = p.n * (p.zoom ? size_t(p.d) : 1);
  const size_t cap = std::max<size_t>(1, kMaxAveragedSamples / std::max<size_t>(1, per_record));
  p.navg = std::clamp<size_t>(s.num_avg, 1, std::min<size_t>(cap, 65535));
  p.avg_mode = s.avg_mode;
  p.time_avg = s.time_avg;
  p.zero_pad = s.zero_pad;
  p.ovld_reject = s.overload_reject;
  for (int k = 0; k < 4; ++k) {
    // Window codes (number + 1) 8 bits apart, the box's first channel lowest; a 0 byte: the first.
    int code = int((s.window_etc >> (8 * k)) & 0x7F);
    if (code == 0) code = int(s.window_etc & 0x7F);
    p.window[size_t(k)] = std::max(0, code - 1);
    const InputSetup &in = s.inputs[size_t(k)];
    p.range[size_t(k)] = range_volts(in.range);
    p.ac[size_t(k)] = in.ac || in.bias;
    p.offset[size_t(k)] = in.ac ? 0 : double(in.offset_uv) * 1e-6;
  }
  return p;
}

// ---- acquisition --------------------------------------------------------------------------------

int16_t adc(double v, double range, bool *over) {
  const double c = std::isfinite(v) ? std::round(v * kCountsPerRange / range) : 0.0;
  if (c > kAdcLimit || c < -kAdcLimit) {
    *over = true;
    return int16_t(c > 0 ? kAdcLimit : -kAdcLimit);
  }
  return int16_t(c);
}

struct Record {
  std::array<std::vector<double>, 4> x;  // volts after the ADC (the real part when zoomed)
  std::array<std::vector<double>, 4> y;  // zoomed: the imaginary part
  std::array<bool, 4> over{};
  double t0 = 0;   // clock time of the first sample
  double mix = 0;  // zoomed: the frequency mixed down to 0 Hz, cycles per clock sample
};

// What a trigger watches: a value in counts at a clock time, its level, hysteresis and slope.
struct Watch {
  bool at_once = true;  // fires where it is asked to (nothing to watch)
  std::function<double(double)> value;
  double level = 0, hysteresis = 0;
  bool negative = false;
  double step = 1;  // clock samples between looks
};

// Hysteresis bands in counts of the source's scale: the source must pass the level by this much
// the other way before a crossing counts.
constexpr double kLowHysteresis = kCountsPerRange / 256;
constexpr double kHighHysteresis = kCountsPerRange / 16;

double cutoff_of(const Params &p) {
  return p.filter ? 0.5 / p.d : 0.5;
}

// The watch of a box's own trigger source (0..3 an input, 4..5 an output) with its set-up.
Watch watch_of(const TriggerSetup &t, const Params &p, const Signals &sig) {
  Watch w;
  w.at_once = false;
  const int src = t.source;
  const int level = t.filter ? t.level : -t.level;
  w.negative = t.filter ? t.negative_slope : !t.negative_slope;
  w.level = double(level) * kCountsPerRange / 8;
  w.hysteresis = t.high_hysteresis ? kHighHysteresis : kLowHysteresis;
  w.step = p.d;
  w.value = [&sig, p, src](double time) {
    if (src >= 4) return sig.output(src - 4, time, cutoff_of(p)) * kCountsPerRange / 10.0;
    bool o = false;
    return double(adc(sig.input(src, time, cutoff_of(p), p.d) - p.offset[size_t(src)],
                      p.range[size_t(src)], &o));
  };
  return w;
}

class Engine {
 public:
  Engine(Signals &sig, const Params &p, double &clock) : sig_(sig), p_(p), clock_(clock) {}

  // The volts an input shows after coupling, offset and the ADC (quantised), at clock time t.
  double sample(int k, double t, double cutoff, double step, bool *over) const {
    double v = sig_.input(k, t, cutoff, step);
    if (!sig_.injected[size_t(k)].empty()) {
      const auto &inj = sig_.injected[size_t(k)];
      const int64_t size = int64_t(inj.size());
      const int64_t i = ((int64_t(std::floor(t / p_.d)) % size) + size) % size;
      v = double(inj[size_t(i)]) * p_.range[size_t(k)] / kCountsPerRange;
    } else if (p_.ac[size_t(k)]) {
      v -= sig_.input_dc(k);
    }
    v -= p_.offset[size_t(k)];
    // The input's own noise, kAdcNoise counts RMS over the band that is kept.
    const double lsb = p_.range[size_t(k)] / kCountsPerRange;
    v += kAdcNoise * lsb / std::sqrt(step) *
         measure::gauss(
             measure::mix(sig_.cfg.seed ^ 0xADC0ADC0ull,
                          measure::mix(uint64_t(k), uint64_t(int64_t(std::floor(t / step))))));
    return double(adc(v, p_.range[size_t(k)], over)) * lsb;
  }

  // Where the trigger fires from clock time `from` on (empty: it does not within the search).
  // `budget` counts the samples a request may still search. A crossing counts once the source
  // has been past the level by the hysteresis the other way.
  static std::optional<double> fire(const Watch &w, double from, size_t &budget) {
    if (w.at_once) return from;
    auto back = [&](double v) {  // past the level the other way, by the hysteresis
      return w.negative ? v >= w.level + w.hysteresis : v <= w.level - w.hysteresis;
    };
    auto crossed = [&](double v) { return w.negative ? v <= w.level : v >= w.level; };
    bool armed = back(w.value(from));
    for (size_t i = 1; budget > 0; ++i, --budget) {
      const double time = from + double(i) * w.step;
      const double v = w.value(time);
      if (armed && crossed(v)) return time;
      armed = armed || back(v);
    }
    return std::nullopt;
  }

  double cutoff() const { return cutoff_of(p_); }

  // One record of the inputs in `need` from clock time t0.
  Record record(double t0, const std::array<bool, 4> &need) const {
    Record r;
    for (int k = 0; k < 4; ++k) {
      if (!need[size_t(k)]) continue;
      bool over = false;
      if (!p_.zoom) {
        std::vector<double> &x = r.x[size_t(k)];
        x.resize(p_.n);
        const double step = p_.filter ? p_.d : 1;
        for (size_t i = 0; i < p_.n; ++i)
          x[i] = sample(k, t0 + double(i) * p_.d, cutoff(), step, &over);
      } else {
        zoom_record(k, t0, r, &over);
      }
      r.over[size_t(k)] = over;
    }
    r.t0 = t0;
    if (p_.zoom) {
      const size_t s = zoom_stride(), m = p_.n * size_t(p_.d) / s;
      r.mix = double(zoom_bin(s, m)) / double(s * m);
    }
    return r;
  }

  // A zoomed record takes every s-th clock sample, so that it holds at most kMaxZoomSamples.
  size_t zoom_stride() const {
    size_t s = 1;
    while (p_.n * size_t(p_.d) / s > kMaxZoomSamples) ++s;
    return s;
  }
  // The line of the centre in the transform of m samples taken every s-th clock sample.
  int64_t zoom_bin(size_t s, size_t m) const {
    return int64_t(std::llround(p_.fc * double(s) * double(m)));
  }

  // A zoomed record: the band of n lines about the centre, from the input at the clock rate (or
  // every s-th clock sample when a record would take more than kMaxZoomSamples), mixed down
  // and scaled so that a sine of peak volts A shows |z| = A.
  void zoom_record(int k, double t0, Record &r, bool *over) const {
    const size_t n = p_.n;
    const size_t s = zoom_stride(), m = n * size_t(p_.d) / s;
    std::vector<double> full(m);
    for (size_t i = 0; i < m; ++i)
      full[i] = sample(k, t0 + double(i * s), 0.5 / double(s), double(s), over);
    const std::vector<cd> X = r2c(std::move(full));
    const int64_t kc = zoom_bin(s, m);
    std::vector<cd> band(n);  // FFT order about the centre
    for (size_t j = 0; j < n; ++j) {
      int64_t b = (kc + (j < n / 2 ? int64_t(j) : int64_t(j) - int64_t(n))) % int64_t(m);
      if (b < 0) b += int64_t(m);
      band[j] = size_t(b) <= m / 2 ? X[size_t(b)] : std::conj(X[m - size_t(b)]);
    }
    const std::vector<cd> z = c2c(std::move(band), false);
    auto &x = r.x[size_t(k)], &y = r.y[size_t(k)];
    x.resize(n);
    y.resize(n);
    const double range = p_.range[size_t(k)];
    for (size_t i = 0; i < n; ++i) {
      const cd v = z[i] * (2.0 / double(m));
      bool o = false;  // the zoom filter's output is held to the ADC's scale as well
      x[i] = double(adc(v.real(), range, &o)) * range / kCountsPerRange;
      y[i] = double(adc(v.imag(), range, &o)) * range / kCountsPerRange;
    }
  }

  // The records of one request; empty when the trigger does not fire.
  std::optional<std::vector<Record>> acquire(const TriggerSetup &t, const Watch &watch,
                                             const std::array<bool, 4> &need) {
    std::vector<Record> out;
    const bool every = t.delay_mode & 8, first = t.delay_mode & 4;
    size_t budget = kTriggerSearch;
    for (size_t a = 0; a < p_.navg; ++a) {
      double start = clock_;
      if (every || (first && a == 0)) {
        auto at = fire(watch, clock_, budget);
        if (!at) return std::nullopt;
        const double delay = double(t.delay) * p_.d;
        start = (t.delay_mode & 1) ? *at + delay : *at - delay;
      }
      out.push_back(record(start, need));
      clock_ = std::max(clock_, start) + double(p_.n) * p_.d * p_.advance;
    }
    return out;
  }

 private:
  Signals &sig_;
  const Params &p_;
  double &clock_;
};

// ---- the functions ----------------------------------------------------------------------------

struct Request {
  int id = 0;
  int func = 0;  // the code of its blocks (zoom applied)
  uint32_t noe = 0, first = 0;
  std::vector<int> chans, refs;
  bool speed = false;
};

// Phasors of a record's channel: a sine of peak volts A at a line shows |P| = A (window
// corrected), a DC level V shows P = V at line 0. The windowed record is padded with zeros to
// the transform size nt (2n with zero padding: lines fs / 2n apart). Real records: lines
// 0..nt/2; zoomed: nt lines from the centre - nt/2 up.
std::vector<cd> phasors(const Record &r, int k, const Params &p, const BoxSetup &s) {
  const std::vector<double> w = window_of(p.window[size_t(k)], p.n, s.user_windows);
  double sum = 0;
  for (double v : w) sum += v;
  if (sum == 0) sum = 1;
  const auto &x = r.x[size_t(k)];
  if (!p.zoom) {
    std::vector<double> xw(p.nt);
    for (size_t i = 0; i < p.n; ++i) xw[i] = x[i] * w[i];
    std::vector<cd> X = r2c(std::move(xw));
    for (size_t i = 0; i < X.size(); ++i) X[i] *= (i == 0 ? 1.0 : 2.0) / sum;
    return X;
  }
  std::vector<cd> z(p.nt);
  for (size_t i = 0; i < p.n; ++i) z[i] = cd(x[i], r.y[size_t(k)][i]) * w[i];
  const std::vector<cd> Z = c2c(std::move(z), true);
  std::vector<cd> out(p.nt);
  for (size_t i = 0; i < p.nt; ++i) out[i] = Z[(i + p.nt - p.nt / 2) % p.nt] / sum;
  return out;
}

// Power scale of a line: |P|^2 times this is volts squared (RMS) per line.
double power_of_line(size_t i, const Params &p) {
  return (!p.zoom && i == 0) ? 1.0 : 0.5;
}

bool line_valid(size_t i, const Params &p) {
  if (!p.zoom) return i <= p.lines;
  const int64_t off = int64_t(i) - int64_t(p.nt / 2);
  return std::llabs(off) <= int64_t(p.lines);
}

// Circular correlation of resp against ref (lag l: mean of ref[i] resp[i + l]), averaged over the
// records; element l for lags 0..n/2-1, element n + l for lags -n/2..-1. With zero padding the
// records are padded to 2n first, so no lag wraps round.
std::vector<double> correlation(const std::vector<Record> &recs, int resp, int ref,
                                const Params &p) {
  const size_t np = p.zero_pad ? 2 * p.n : p.n;
  std::vector<double> acc(p.n);
  for (const Record &r : recs) {
    auto transform = [&](int k) {
      std::vector<cd> v(np);
      for (size_t i = 0; i < p.n; ++i)
        v[i] = cd(r.x[size_t(k)][i], p.zoom ? r.y[size_t(k)][i] : 0.0);
      return c2c(std::move(v), true);
    };
    const std::vector<cd> A = transform(ref), B = transform(resp);
    std::vector<cd> prod(np);
    for (size_t i = 0; i < np; ++i) prod[i] = std::conj(A[i]) * B[i];
    const std::vector<cd> c = c2c(std::move(prod), false);
    for (size_t l = 0; l < p.n; ++l) {
      const size_t src = l < p.n / 2 ? l : np - (p.n - l);
      acc[l] += c[src].real() / double(np) / double(p.n);
    }
  }
  for (double &v : acc) v /= double(std::max<size_t>(1, recs.size()));
  return acc;
}

// The elements of one block as (real, imaginary) values.
struct Values {
  std::vector<double> re, im;
  bool over_resp = false, over_ref = false;
  int64_t navg = -1;  // the records in the block's average; -1: the request's records
};

// What a box keeps of an average between requests: the mean per line and the records in it.
struct Kept {
  std::vector<cd> mean;
  double count = 0;
};
using KeptAverages = std::map<std::pair<int, int>, Kept>;  // (channel, reference; -1 for auto)

// The tone analysis set-up: the kernel (FIR, normalised to a DC gain of 1), the decimation of
// its output, and the tones of each group channel (Hz; NaN: a tone sent as no number).
struct ToneSetup {
  std::vector<double> kernel{1.0};
  size_t dec = 1;
  std::map<int, std::vector<double>> tones;
};

class Functions {
 public:
  Functions(const std::vector<Record> &recs, const Params &p, const BoxSetup &s, KeptAverages &kept,
            const ToneSetup &tones)
      : recs_(recs), p_(p), s_(s), kept_(kept), tones_(tones) {}

  // The block of channel k (0-based in the box; `chan` its group channel) against ref.
  Values compute(int func, int k, int ref, int chan) {
    Values v;
    for (const Record &r : recs_) {
      v.over_resp |= r.over[size_t(k)];
      if (ref >= 0) v.over_ref |= r.over[size_t(ref)];
    }
    switch (func) {
      case 0:
      case 1:
      case 14:
      case 10:
      case 11: {
        const bool avg = p_.time_avg && (func == 1 || func == 11);
        v.re.assign(p_.n, 0);
        if (p_.zoom || func >= 10) v.im.assign(p_.n, 0);
        const size_t from = avg ? 0 : recs_.size() - 1;
        for (size_t a = from; a < recs_.size(); ++a)
          for (size_t i = 0; i < p_.n; ++i) {
            v.re[i] += recs_[a].x[size_t(k)][i];
            if (!v.im.empty() && p_.zoom) v.im[i] += recs_[a].y[size_t(k)][i];
          }
        const double cnt = double(recs_.size() - from);
        for (double &x : v.re) x /= cnt;
        for (double &x : v.im) x /= cnt;
        if (func == 0 || func == 10) {  // counts
          const double c = kCountsPerRange / p_.range[size_t(k)];
          for (double &x : v.re) x = std::round(x * c);
          for (double &x : v.im) x = std::round(x * c);
        }
        return v;
      }
      case 2:
      case 3: {
        if (func == 2) {
          v.re = single_auto(k);
        } else {
          v.re = auto_of(k);
          v.navg = int64_t(auto_count_[size_t(k)]);
        }
        return limit_lines(v);
      }
      case 12: {
        const std::vector<cd> &P = last_phasors(k);
        for (const cd &c : P) {
          v.re.push_back(c.real());
          v.im.push_back(c.imag());
        }
        return limit_lines(v);
      }
      case 4:
      case 5:
      case 9:
      case 6: {
        if (ref < 0) return zeros(v);
        const std::vector<cd> &G = cross_of(k, ref);
        v.navg = int64_t(cross_count_[{k, ref}]);
        const std::vector<double> &gr = auto_of(ref), &gk = auto_of(k);
        std::vector<cd> out(G.size());
        for (size_t i = 0; i < G.size(); ++i) {
          if (func == 4) out[i] = G[i];
          if (func == 5 || func == 6) out[i] = gr[i] > 0 ? G[i] / gr[i] : cd(0);
          if (func == 9) out[i] = gr[i] > 0 && gk[i] > 0 ? std::norm(G[i]) / (gr[i] * gk[i]) : 0;
        }
        if (func == 6) {  // impulse response: the inverse transform of the transfer function
          std::vector<double> h;
          const size_t nt = p_.nt;
          if (!p_.zoom) {
            h = c2r(out, nt);
          } else {
            std::vector<cd> un(nt);
            for (size_t i = 0; i < nt; ++i) un[(i + nt - nt / 2) % nt] = out[i];
            for (const cd &c : c2c(std::move(un), false)) h.push_back(c.real());
          }
          for (double &x : h) x /= double(nt);
          v.re = std::move(h);
          return v;
        }
        for (const cd &c : out) {
          v.re.push_back(c.real());
          if (func != 9) v.im.push_back(c.imag());
        }
        return limit_lines(v);
      }
      case 7:
        v.re = correlation(recs_, k, k, p_);
        return v;
      case 8:
        if (ref < 0) return zeros(v);
        v.re = correlation(recs_, k, ref, p_);
        return v;
      case 13:
        return tone_block(v, k, chan);
      default:
        return zeros(v);
    }
  }

 private:
  Values &zeros(Values &v) {
    v.re.assign(p_.n, 0);
    return v;
  }
  Values &limit_lines(Values &v) {
    for (size_t i = 0; i < v.re.size(); ++i)
      if (!line_valid(i, p_)) {
        v.re[i] = 0;
        if (i < v.im.size()) v.im[i] = 0;
      }
    return v;
  }

  // Tone analysis: each tone of the channel as its phasor in peak volts, element 2i the real
  // and 2i + 1 the imaginary part of tone i, the phase referred to the box's clock time 0 (a
  // sine output of phase 0 shows -90 degrees). The record is mixed down by the tone, filtered by
  // the kernel, decimated, and the mean taken; records average as vectors (peak: the largest).
  Values &tone_block(Values &v, int k, int chan) {
    const auto it = tones_.tones.find(chan);
    if (it == tones_.tones.end()) return zeros(v);
    v.re.assign(2 * it->second.size(), 0);
    for (size_t t = 0; t < it->second.size(); ++t) {
      const double f = it->second[t];
      if (!std::isfinite(f)) continue;
      cd acc = 0;
      for (const Record &r : recs_) {
        const cd ph = tone_phasor(r, k, f);
        if (p_.avg_mode == 2) {
          if (std::abs(ph) > std::abs(acc)) acc = ph;
        } else {
          acc += ph / double(recs_.size());
        }
      }
      v.re[2 * t] = acc.real();
      v.re[2 * t + 1] = acc.imag();
    }
    return v;
  }
  cd tone_phasor(const Record &r, int k, double hz) const {
    const size_t n = p_.n;
    const double f = hz / p_.fs;                          // cycles per clock sample
    const double w = (f - (p_.zoom ? r.mix : 0)) * p_.d;  // cycles per record sample
    const std::vector<double> &h = tones_.kernel;
    const size_t len = std::clamp<size_t>(h.size(), 1, n), dec = std::max<size_t>(1, tones_.dec);
    const size_t outs = (n - len) / dec + 1;  // filter outputs that lie wholly in the record
    // q[i] = d[i] + d[i - dec] + ...: sums of the mixed record with the decimation's stride.
    std::vector<cd> q(n);
    for (size_t i = 0; i < n; ++i) {
      const double y = p_.zoom ? r.y[size_t(k)][i] : 0.0;
      const double a = -2 * std::numbers::pi * frac_of(w * double(i));
      q[i] = cd(r.x[size_t(k)][i], y) * cd(std::cos(a), std::sin(a)) + (i >= dec ? q[i - dec] : 0);
    }
    cd sum = 0;
    double hsum = 0;
    for (size_t j = 0; j < len; ++j) {
      const cd s = q[j + (outs - 1) * dec] - (j >= dec ? q[j - dec] : cd(0));
      sum += h[j] * s;
      hsum += h[j];
    }
    if (hsum == 0) hsum = 1;
    const double a = -2 * std::numbers::pi * frac_of(f * r.t0);
    return sum / (hsum * double(outs)) * (p_.zoom ? 1.0 : 2.0) * cd(std::cos(a), std::sin(a));
  }
  static double frac_of(double x) { return x - std::floor(x); }

  const std::vector<std::vector<cd>> &phasors_of(int k) {
    auto &ph = ph_[size_t(k)];
    if (ph.empty())
      for (const Record &r : recs_) ph.push_back(phasors(r, k, p_, s_));
    return ph;
  }
  const std::vector<cd> &last_phasors(int k) { return phasors_of(k).back(); }
  std::vector<double> single_auto(int k) {
    const auto &P = last_phasors(k);
    std::vector<double> g(P.size());
    for (size_t i = 0; i < P.size(); ++i) g[i] = std::norm(P[i]) * power_of_line(i, p_);
    return g;
  }

  // Folds the records' values of a line into the kept average under the averaging mode: "add" a
  // fresh mean of the records; "sub" takes the records out of the kept sum; "peak" the largest
  // (by magnitude); "exp" moves the kept mean by 1/N of each record's difference from it (from
  // a cleared mean of 0); "adapt" by 1/min(k, N), k counting the records since it was cleared,
  // so it starts as a linear average and goes on as an exponential one.
  const Kept &fold(std::pair<int, int> key, const std::vector<std::vector<cd>> &x) {
    Kept &kept = kept_[key];
    const size_t size = x[0].size();
    if (kept.mean.size() != size) kept = Kept{std::vector<cd>(size), 0};
    const double navg = double(p_.navg), count = double(x.size());
    switch (p_.avg_mode) {
      case 1: {
        for (size_t i = 0; i < size; ++i) {
          cd sum = kept.mean[i] * kept.count;
          for (const auto &r : x) sum -= r[i];
          kept.mean[i] = kept.count > count ? sum / (kept.count - count) : cd(0);
        }
        kept.count = std::max(0.0, kept.count - count);
        break;
      }
      case 2:
        kept.mean.assign(size, 0);
        for (const auto &r : x)
          for (size_t i = 0; i < size; ++i)
            if (std::abs(r[i]) > std::abs(kept.mean[i])) kept.mean[i] = r[i];
        kept.count = count;
        break;
      case 3:
      case 4:
        for (const auto &r : x) {
          kept.count += 1;
          const double step = 1 / (p_.avg_mode == 3 ? navg : std::min(kept.count, navg));
          for (size_t i = 0; i < size; ++i) kept.mean[i] += (r[i] - kept.mean[i]) * step;
        }
        break;
      default:
        kept.mean.assign(size, 0);
        for (const auto &r : x)
          for (size_t i = 0; i < size; ++i) kept.mean[i] += r[i] / count;
        kept.count = count;
        break;
    }
    return kept;
  }
  const std::vector<double> &auto_of(int k) {
    auto &g = auto_[size_t(k)];
    if (!g.empty()) return g;
    const auto &ph = phasors_of(k);
    std::vector<std::vector<cd>> x;
    for (const auto &P : ph) {
      std::vector<cd> line(P.size());
      for (size_t i = 0; i < P.size(); ++i) line[i] = std::norm(P[i]) * power_of_line(i, p_);
      x.push_back(std::move(line));
    }
    const Kept &kept = fold({k, -1}, x);
    for (const cd &c : kept.mean) g.push_back(c.real());
    auto_count_[size_t(k)] = kept.count;
    return g;
  }
  const std::vector<cd> &cross_of(int k, int ref) {
    auto &g = cross_[{k, ref}];
    if (!g.empty()) return g;
    const auto &a = phasors_of(k), &b = phasors_of(ref);
    std::vector<std::vector<cd>> x;
    for (size_t r = 0; r < a.size(); ++r) {
      std::vector<cd> line(a[r].size());
      for (size_t i = 0; i < line.size(); ++i)
        line[i] = a[r][i] * std::conj(b[r][i]) * power_of_line(i, p_);
      x.push_back(std::move(line));
    }
    const Kept &kept = fold({k, ref}, x);
    g = kept.mean;
    cross_count_[{k, ref}] = kept.count;
    return g;
  }

  const std::vector<Record> &recs_;
  const Params &p_;
  const BoxSetup &s_;
  KeptAverages &kept_;
  const ToneSetup &tones_;
  std::array<std::vector<std::vector<cd>>, 4> ph_;
  std::array<std::vector<double>, 4> auto_;
  std::array<double, 4> auto_count_{};
  std::map<std::pair<int, int>, std::vector<cd>> cross_;
  std::map<std::pair<int, int>, double> cross_count_;
};

constexpr uint32_t kMaxElements = 1048576;
constexpr size_t kMaxAnswerBytes = 64u << 20;

void put16(uint8_t *p, double v) {
  const int16_t x = std::isfinite(v) ? int16_t(std::clamp(v, -32768.0, 32767.0)) : int16_t(0);
  p[0] = uint8_t(uint16_t(x));
  p[1] = uint8_t(uint16_t(x) >> 8);
}
void putf(uint8_t *p, double v) {
  put_le32(p, std::bit_cast<uint32_t>(float(v)));
}

class MeasureSource;

}  // namespace

// The measuring boxes of one bus by SCSI id, for wires and triggers from box to box. Touched
// only on the bus's thread with the bus locked (or once its thread has ended).
struct MeasureGroup {
  std::array<MeasureSource *, kTargets> boxes{};
};

namespace {

constexpr uint8_t kEventAvgStart = 0, kEventTrigArm = 5;

// One box's engine. Calls come on the bus's thread with the bus locked.
class MeasureSource final : public DataSource, public std::enable_shared_from_this<MeasureSource> {
 public:
  MeasureSource(const BoxConfig &c, uint8_t id, std::shared_ptr<MeasureGroup> group)
      : sig_(c), id_(id), group_(std::move(group)) {
    if (!group_ || id_ >= kTargets) return;
    group_->boxes[id_] = this;
    sig_.peer = [g = group_.get()](int id) -> const Signals * {
      const MeasureSource *m = id >= 0 && id < int(kTargets) ? g->boxes[size_t(id)] : nullptr;
      return m ? &m->sig_ : nullptr;
    };
  }
  ~MeasureSource() override {
    if (group_ && id_ < kTargets && group_->boxes[id_] == this) group_->boxes[id_] = nullptr;
  }
  MeasureSource(const MeasureSource &) = delete;
  MeasureSource &operator=(const MeasureSource &) = delete;

  void on_packet(DataPort &port, const DecodedPacket &d) override {
    if (!d.sample_block) keep_setup(port.setup(), d);
    if (d.code == code::kEvent && !d.sample_block) {
      const auto f = d.get(field::kEventFunc);
      if (f == kEventAvgStart) kept_.clear();
      if (f == kEventTrigArm) {
        ++arms_;
        retry_waiting(port);
      }
      return;
    }
    if (d.code == code::kAuxiliary && !d.sample_block && tone_packet(d)) return;
    if (d.code == code::kSetBoxes && !d.sample_block) {
      base_ = int(d.get(field::kBoxesFirstChan).value_or(1)) - 1;
      boxnum_ = int(d.get(field::kBoxesBoxNum).value_or(0));
      return;
    }
    if (d.code == code::kDataAbort && !d.sample_block) {
      if (auto id = d.get(field::kKillId)) {
        ++gen_[*id & 31];
        std::erase_if(waiting_, [&](const Waiting &w) { return w.req.id == int(*id & 31); });
        port.discard(int(*id & 31));
      }
      return;
    }
    if (d.code != code::kDataReq || d.sample_block) {
      sig_.apply(d, clock_);
      return;
    }
    if (!d.valid || d.get(field::kReqDummy).value_or(0)) return;
    Request req;
    req.id = int(d.get(field::kReqId).value_or(0));
    const int sent = int(d.get(field::kReqFunc).value_or(0));
    req.func = sent + (d.get(field::kReqZoom).value_or(0) && sent <= func::kTimea ? 10 : 0);
    req.noe = uint32_t(d.get(field::kReqNoe).value_or(0));
    req.first = uint32_t(d.get(field::kReqFirst).value_or(0));
    req.speed = d.get(field::kReqRpm).value_or(0) != 0;
    const bool two = two_channel(sent);
    for (size_t i = 0;; ++i) {
      const auto v = d.field("chansrqd[" + std::to_string(i) + "]");
      if (!v) break;
      (two && i % 2 == 1 ? req.refs : req.chans).push_back(int(*v));
    }
    if (req.chans.empty() || data_type_of(req.func) < 0 || req.noe == 0 || req.noe > kMaxElements)
      return;
    const int lun = data_lun_of(sent);
    const uint32_t g = ++gen_[req.id & 31];
    std::weak_ptr<MeasureSource> self = weak_from_this();
    auto answer = [self, req, lun, g](DataPort &p) {
      auto me = self.lock();
      if (!me || me->gen_[req.id & 31] != g) return;  // killed, or asked again since
      me->waiting_.push_back({req, lun, g});
      me->retry_waiting(p);
    };
    if (port.config().answer_ms == 0) {
      answer(port);
    } else {
      port.schedule(port.config().answer_ms, answer);
    }
  }

 private:
  int local(int group_chan) const {
    const int k = group_chan - 1 - base_;
    return k >= 0 && k < sig_.cfg.inputs && k < 4 ? k : -1;
  }

  // A request whose trigger waits to be armed ("manarm"), answered once it is.
  struct Waiting {
    Request req;
    int lun = 0;
    uint32_t gen = 0;
  };

  // Answers the waiting requests that can be answered now, in the order they came.
  void retry_waiting(DataPort &port) {
    std::vector<Waiting> still;
    std::vector<Waiting> now = std::move(waiting_);
    waiting_.clear();
    for (Waiting &w : now) {
      if (gen_[w.req.id & 31] != w.gen) continue;
      const std::optional<std::vector<uint8_t>> bytes = blocks(port, w.req);
      if (!bytes) {
        still.push_back(std::move(w));
      } else if (!bytes->empty()) {
        port.send_for(w.req.id & 31, uint8_t(w.lun), bytes->data(), bytes->size());
      }
    }
    for (Waiting &w : waiting_) still.push_back(std::move(w));
    waiting_ = std::move(still);
  }

  // Keeps the set-up for the other boxes of the group; a new input set-up, gain or processing
  // (other than the averaging mode and count) clears the kept averages, a new trigger its arms.
  void keep_setup(const BoxSetup &now, const DecodedPacket &d) {
    if (d.code == code::kInpSet || d.code == code::kInpGain) kept_.clear();
    if (d.code == code::kProcess &&
        (now.time_avg != setup_.time_avg || now.zero_pad != setup_.zero_pad ||
         now.lines_all != setup_.lines_all || now.overload_reject != setup_.overload_reject ||
         now.window_etc != setup_.window_etc || now.user_windows != setup_.user_windows))
      kept_.clear();
    if (d.code == code::kTrigger) arms_ = 0;
    if (d.code == code::kInpSet || d.code == code::kInpGain || d.code == code::kTrigger ||
        d.code == code::kProcess || d.code == code::kAuxiliary)
      setup_ = now;
  }

  // The tone analysis packets: the kernel (a single value k: k ones) with its decimation, and
  // the tones of a channel. False for other auxiliary packets.
  bool tone_packet(const DecodedPacket &d) {
    auto floats = [&](const char *name, size_t most) {
      std::vector<double> v;
      for (size_t i = 0; i < most; ++i) {
        const auto w = d.field(std::string(name) + "[" + std::to_string(i) + "]");
        if (!w) break;
        const double x = double(std::bit_cast<float>(uint32_t(*w)));
        v.push_back(std::isfinite(x) ? x : NAN);
      }
      return v;
    };
    if (d.cmd2 == aux::kToneKernel && d.valid) {
      const int64_t ones = d.get(field::kKernelOnes).value_or(0);
      tones_.dec = size_t(std::clamp<int64_t>(d.get(field::kKernelDec).value_or(1), 1, 20000));
      tones_.kernel = ones > 0 ? std::vector<double>(size_t(ones), 1.0) : floats("kernel", 100);
      for (double &x : tones_.kernel)
        if (!std::isfinite(x)) x = 0;
      if (tones_.kernel.empty()) tones_.kernel = {1.0};
      return true;
    }
    if (d.cmd2 == aux::kToneTones && d.valid) {
      const int64_t chan = d.get(field::kTonesChan).value_or(0);
      if (chan >= 1 && chan <= 28) tones_.tones[int(chan)] = floats("tones", 16);
      return true;
    }
    return false;
  }

  // What this box's trigger watches: its own source, or for source 12 the box of the group that
  // triggers on its own input or output (the group's trigger line), else the external trigger
  // input (the box key `ext`, of this box or else of the first box of the bus that has one, on
  // the 10 V scale of the output sources), else nothing: it fires at once.
  Watch watch(const TriggerSetup &t, const Params &p) const {
    if (t.source <= 5) return watch_of(t, p, sig_);
    if (group_) {
      for (const MeasureSource *m : group_->boxes) {
        if (!m || m == this) continue;
        const TriggerSetup &mt = m->setup_.trigger;
        if ((mt.delay_mode & 12) && mt.source <= 5)
          return watch_of(mt, params_of(m->setup_, m->sig_.cfg), m->sig_);
      }
    }
    const Signals *ext = sig_.cfg.ext.empty() ? nullptr : &sig_;
    if (!ext && group_)
      for (const MeasureSource *m : group_->boxes)
        if (m && !m->sig_.cfg.ext.empty()) {
          ext = &m->sig_;
          break;
        }
    if (!ext) return Watch{};
    Watch w = watch_of(t, p, sig_);
    w.value = [ext, cut = cutoff_of(p)](double time) {
      return ext->external(time, cut) * kCountsPerRange / 10.0;
    };
    return w;
  }

  // The blocks of a request; empty when its trigger does not come, none while it waits for arms.
  std::optional<std::vector<uint8_t>> blocks(DataPort &port, const Request &req) {
    const int type = data_type_of(req.func);
    const int e = element_size(type);
    std::vector<std::pair<int, int>> order;  // (channel, reference)
    for (size_t k = 0; k < req.chans.size(); ++k)
      order.emplace_back(req.chans[k], k < req.refs.size() ? req.refs[k] : 0);
    std::sort(order.begin(), order.end());
    const size_t bpf = 12 + size_t(req.noe) * size_t(e);
    if (order.size() * bpf > kMaxAnswerBytes) return std::vector<uint8_t>{};

    const BoxSetup &s = port.setup();
    const Params p = params_of(s, sig_.cfg);
    sig_.sample_clock_hz = p.fs;
    std::array<bool, 4> need{};
    for (const auto &[c, ref] : order) {
      if (local(c) >= 0) need[size_t(local(c))] = true;
      if (local(ref) >= 0) need[size_t(local(ref))] = true;
    }
    const TriggerSetup &trig = s.trigger;
    const bool every = trig.delay_mode & 8, first = trig.delay_mode & 4;
    const uint64_t arms = (trig.delay_mode & 2) && (every || first) ? (every ? p.navg : 1) : 0;
    if (arms > arms_) return std::nullopt;  // waits to be armed
    arms_ -= arms;
    Engine eng(sig_, p, clock_);
    auto recs = eng.acquire(trig, watch(trig, p), need);
    if (!recs) return std::vector<uint8_t>{};  // waits for a trigger that does not come
    size_t navg = recs->size();
    if (p.ovld_reject) {
      std::vector<Record> kept;
      for (Record &r : *recs) {
        bool o = false;
        for (int k = 0; k < 4; ++k) o |= need[size_t(k)] && r.over[size_t(k)];
        if (!o) kept.push_back(std::move(r));
      }
      if (!kept.empty()) *recs = std::move(kept);
      navg = kept.empty() ? 0 : recs->size();
    }
    if (p.time_avg && recs->size() > 1 && req.func != 0 && req.func != 10) {
      Record avg = (*recs)[0];
      for (size_t a = 1; a < recs->size(); ++a)
        for (int k = 0; k < 4; ++k) {
          for (size_t i = 0; i < avg.x[size_t(k)].size(); ++i)
            avg.x[size_t(k)][i] += (*recs)[a].x[size_t(k)][i];
          for (size_t i = 0; i < avg.y[size_t(k)].size(); ++i)
            avg.y[size_t(k)][i] += (*recs)[a].y[size_t(k)][i];
          avg.over[size_t(k)] = avg.over[size_t(k)] || (*recs)[a].over[size_t(k)];
        }
      for (int k = 0; k < 4; ++k) {
        for (double &v : avg.x[size_t(k)]) v /= double(recs->size());
        for (double &v : avg.y[size_t(k)]) v /= double(recs->size());
      }
      *recs = {std::move(avg)};
    }
    // Overloads also go to the status channel, as a plain block with the box's overload bits.
    uint8_t ovld = 0;
    for (const Record &r : *recs)
      for (int k = 0; k < 4; ++k)
        if (need[size_t(k)] && r.over[size_t(k)]) ovld |= uint8_t(1u << k);
    if (ovld) port.push_report(make_status_block(code::kReqStatus, 0, ovld, false));
    Functions fn(*recs, p, s, kept_, tones_);
    const uint32_t seq = seq_++ & 31;
    const uint32_t samples = uint32_t(uint64_t(clock_ / p.d));

    std::vector<uint8_t> out(order.size() * bpf);
    for (size_t b = 0; b < order.size(); ++b) {
      const auto [c, ref] = order[b];
      const int k = local(c), kr = ref > 0 ? local(ref) : -1;
      Values v;
      if (k >= 0) v = fn.compute(req.func, k, two_channel(req.func) ? kr : -1, c);
      const size_t block_avgs = v.navg >= 0 ? size_t(v.navg) : navg;
      const bool two = two_channel(req.func);
      uint8_t *h = out.data() + b * bpf;
      const bool ov = v.over_resp || (two && v.over_ref);
      put_le32(h, uint32_t(std::min<uint32_t>(req.noe, 0xFFFF)) | uint32_t(req.func & 0x1F) << 16 |
                      uint32_t(boxnum_ & 7) << 21 | uint32_t((c - 1) & 0x1F) << 24 |
                      uint32_t(ov) << 29 | uint32_t(two && v.over_resp) << 30 |
                      uint32_t(two && v.over_ref) << 31);
      put_le32(h + 4, uint32_t(req.id & 0x1F) | seq << 5 |
                          uint32_t(ref > 0 ? (ref - 1) & 0x1F : 0) << 10 |
                          uint32_t(std::min<size_t>(block_avgs, 0xFFFF)) << 16);
      const float rps = float(port.config().rpm) / 60.0f;
      put_le32(h + 8, req.speed ? std::bit_cast<uint32_t>(rps) : samples);
      uint8_t *q = h + 12;
      for (uint32_t i = 0; i < req.noe; ++i) {
        const size_t at = size_t(req.first) + i;
        const double re = at < v.re.size() ? v.re[at] : 0;
        const double im = at < v.im.size() ? v.im[at] : 0;
        switch (type) {
          case 0:
            put16(q + 2 * size_t(i), re);
            break;
          case 1:
            put16(q + 4 * size_t(i), re);
            put16(q + 4 * size_t(i) + 2, im);
            break;
          case 2:
            putf(q + 4 * size_t(i), re);
            break;
          default:
            putf(q + 8 * size_t(i), re);
            putf(q + 8 * size_t(i) + 4, im);
            break;
        }
      }
    }
    return out;
  }

  Signals sig_;
  uint8_t id_ = 0;
  std::shared_ptr<MeasureGroup> group_;
  BoxSetup setup_;     // the last set-up, for the other boxes of the group
  KeptAverages kept_;  // averages kept between requests
  ToneSetup tones_;
  uint64_t arms_ = 0;  // trigger arms ("trigarm" events) not used yet
  std::vector<Waiting> waiting_;
  double clock_ = 0;  // the box's time in clock samples
  int base_ = 0;      // input channels of the group before this box's first
  int boxnum_ = 0;
  uint32_t seq_ = 0;
  std::array<uint32_t, 32> gen_{};
};

}  // namespace

std::shared_ptr<MeasureGroup> make_measure_group() {
  return std::make_shared<MeasureGroup>();
}

std::shared_ptr<DataSource> make_measure_source(const BoxConfig &config, uint8_t id,
                                                std::shared_ptr<MeasureGroup> group) {
  return std::make_shared<MeasureSource>(config, id, std::move(group));
}

}  // namespace boxsim
