// The measurement engine from the box's side: source packets sent as words, data requests
// answered with measured blocks (units: docs/boxsim-measurements.md).
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

#include "boxsim/pattern.h"
#include "sim_fixture.h"

namespace boxsim_test {
namespace {

using boxsim::Direction;
using pkt::header;
using Words = std::vector<uint32_t>;
namespace code = boxsim::code;

constexpr double kClock = 51200;
uint32_t freq_word(double hz) {
  return uint32_t(std::llround(hz * 536870912.0 / kClock));
}

Words out_level(uint8_t chan, double volts, double offset = 0) {
  return {header(code::kOutLevel, 3, uint32_t(chan) << 8), uint32_t(std::llround(volts * 1e6)),
          uint32_t(int32_t(std::llround(offset * 1e6))), 0};
}
Words out_sine(uint8_t chan, double f1, double f2 = 0, double ratio = 1) {
  if (f2 == 0) return {header(code::kOutSine, 1, uint32_t(chan) << 8), freq_word(f1)};
  return {header(code::kOutSine, 3, uint32_t(chan) << 8), freq_word(f1), freq_word(f2),
          uint32_t(std::llround(ratio * 65536))};
}
Words out_pulse(uint8_t chan, int shape, uint32_t period) {
  return {header(code::kOutPulse, 2, uint32_t(shape) | uint32_t(chan) << 8), period, 0};
}
Words out_phase(uint8_t chan, double degrees) {
  return {header(code::kOutPhase, 1, uint32_t(chan) << 8),
          uint32_t(std::llround(degrees * 536870912.0 / 360))};
}
// Averaging count and window number (code = number + 1) for every channel; averaging mode (0
// add, 1 sub, 2 peak, 3 exp, 4 adapt) and zero padding.
Words process(uint32_t navg, int window, int mode = 0, bool zero_pad = false) {
  return {header(code::kProcess, 2,
                 uint32_t(mode & 7) | uint32_t(zero_pad) << 8 | uint32_t((window + 1) & 3) << 14),
          navg, uint32_t(window + 1)};
}
// Trigger: source, level code, negative slope, mode bits (8 every, 4 first, 2 manual arming, 1
// delay after), delay, high hysteresis.
Words trigger(int source, int level, bool neg, uint32_t mode, uint32_t delay, bool hys = false) {
  return {header(code::kTrigger, 1,
                 1u | uint32_t(source) << 2 | 1u << 6 | uint32_t(hys) << 8 |
                     uint32_t(level & 31) << 9 | uint32_t(neg) << 14),
          delay | mode << 24};
}
Words event(uint8_t func) {
  return {header(code::kEvent, 0, func)};
}
uint32_t float_word(double v) {
  return std::bit_cast<uint32_t>(float(v));
}
// Tone analysis kernel: k ones (values empty) or the values; the decimation of its output.
Words tone_kernel(uint32_t dec, std::vector<double> values, uint8_t ones = 0) {
  Words w = {header(code::kAuxiliary, uint8_t(1 + values.size()),
                    boxsim::aux::kToneKernel | uint32_t(ones) << 8),
             dec};
  for (double v : values) w.push_back(float_word(v));
  return w;
}
Words tones(uint8_t chan, std::vector<double> hz) {
  Words w = {
      header(code::kAuxiliary, uint8_t(hz.size()), boxsim::aux::kToneTones | uint32_t(chan) << 8)};
  for (double v : hz) w.push_back(float_word(v));
  return w;
}

struct Block {
  uint32_t w[3];
  std::vector<std::complex<double>> v;
};

class Engine : public SimBus {
 public:
  // A data request posted to box `target`: its receive, and what reading the answer needs.
  struct Asked {
    SlotPtr slot;
    int type = 0;
    uint32_t noe = 0;
    size_t blocks = 0;
  };
  Asked ask(int func, uint32_t noe, std::vector<uint8_t> chans, int id = 0, bool zoom = false,
            uint8_t target = 1) {
    Asked a;
    a.type = boxsim::data_type_of(func + (zoom ? 10 : 0));
    a.noe = noe;
    const int e = boxsim::element_size(a.type);
    a.blocks = boxsim::two_channel(func) ? chans.size() / 2 : chans.size();
    const uint32_t bytes = uint32_t(a.blocks * (12 + noe * uint32_t(e)));
    const uint8_t lun = uint8_t(boxsim::data_lun_of(func));
    a.slot = submit(target, lun, cdb6(0x08, lun, bytes), {}, Direction::in, bytes);
    bus->wait_idle();
    chans.push_back(0);
    Words p = {header(code::kDataReq, uint8_t(3 + (chans.size() + 3) / 4),
                      uint32_t(id) | uint32_t(zoom) << 5 | uint32_t(func) << 8),
               noe, 0, bytes};
    for (size_t i = 0; i < chans.size(); ++i) {
      if (i % 4 == 0) p.push_back(0);
      p.back() |= uint32_t(chans[i]) << (8 * (i % 4));
    }
    packet(target, p);
    return a;
  }
  // The blocks of an answered request; empty while the box gave no answer.
  static std::vector<Block> blocks_of(const Asked &a) {
    if (!a.slot->done) return {};
    const int e = boxsim::element_size(a.type);
    std::vector<Block> out;
    for (size_t b = 0; b < a.blocks; ++b) {
      const uint8_t *q = a.slot->buf.data() + b * (12 + a.noe * uint32_t(e));
      Block blk;
      for (int i = 0; i < 3; ++i) blk.w[i] = boxsim::le32(q + 4 * i);
      q += 12;
      for (uint32_t i = 0; i < a.noe; ++i) {
        auto f = [&](size_t at) { return double(std::bit_cast<float>(boxsim::le32(q + at))); };
        auto s = [&](size_t at) { return double(int16_t(uint16_t(q[at] | q[at + 1] << 8))); };
        switch (a.type) {
          case 0:
            blk.v.emplace_back(s(2 * i), 0);
            break;
          case 1:
            blk.v.emplace_back(s(4 * i), s(4 * i + 2));
            break;
          case 2:
            blk.v.emplace_back(f(4 * i), 0);
            break;
          default:
            blk.v.emplace_back(f(8 * i), f(8 * i + 4));
            break;
        }
      }
      out.push_back(std::move(blk));
    }
    return out;
  }
  // Sends a data request and returns its blocks; empty when the box gave no answer.
  std::vector<Block> request(int func, uint32_t noe, std::vector<uint8_t> chans, int id = 0,
                             bool zoom = false, uint8_t target = 1) {
    const Asked a = ask(func, noe, std::move(chans), id, zoom, target);
    bus->wait_idle();
    return blocks_of(a);
  }
  void setup(uint8_t range_code, uint32_t record, uint32_t navg, int window, uint8_t target = 1) {
    for (uint8_t c = 1; c <= 4; ++c) packet(target, pkt::inp_gain(c, range_code));
    packet(target, pkt::inp_set(0, record, 0));
    packet(target, process(navg, window));
  }
};

// What output 1 makes, seen on input 1 (wired by default) as the phasor of a line of the "fft"
// block: peak volts, uniform window, 1024 samples at 51200/s (50 Hz lines).
struct ShapeCase {
  const char *name;
  std::vector<Words> packets;
  size_t line;
  double magnitude;
  double degrees;  // NAN: not checked
};

class OutputShapes : public Engine, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(OutputShapes, ShowAtTheirLinesWithTheirLevels) {
  make("QA4@1/state=app");
  setup(0, 1024, 1, 1);
  for (const Words &w : GetParam().packets) packet(1, w);
  const auto b = request(12, 401, {1});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].w[0] & 0xFFFF, 401u);
  EXPECT_EQ(b[0].w[0] >> 16 & 0x1F, 12u);
  const std::complex<double> p = b[0].v[GetParam().line];
  EXPECT_NEAR(std::abs(p), GetParam().magnitude, 1e-3);
  if (!std::isnan(GetParam().degrees)) {
    EXPECT_NEAR(std::arg(p) * 180 / std::numbers::pi, GetParam().degrees, 0.05);
  }
}

const double kPi = std::numbers::pi;
INSTANTIATE_TEST_SUITE_P(
    Table, OutputShapes,
    ::testing::Values(
        ShapeCase{"Sine", {out_sine(1, 1000), out_level(1, 1)}, 20, 1.0, -90},
        ShapeCase{"SinePhase", {out_sine(1, 1000), out_phase(1, 90), out_level(1, 2)}, 20, 2.0, 0},
        ShapeCase{"SecondSine", {out_sine(1, 1000, 2000, 0.5), out_level(1, 1)}, 40, 0.5, NAN},
        ShapeCase{"SquareFundamental", {out_pulse(1, 0, 512), out_level(1, 1)}, 2, 4 / kPi, NAN},
        ShapeCase{"SquareNoEvenHarmonic", {out_pulse(1, 0, 512), out_level(1, 1)}, 4, 0, NAN},
        ShapeCase{"SquareThird", {out_pulse(1, 0, 512), out_level(1, 1)}, 6, 4 / (3 * kPi), NAN},
        ShapeCase{"Offset", {out_level(1, 0, 0.25)}, 0, 0.25, 0},
        ShapeCase{"Silent", {out_sine(1, 1000)}, 20, 0, NAN}),
    [](const auto &info) { return std::string(info.param.name); });

// A level trigger on input 1 (a 1 kHz sine of 1 V, 51.2 samples a period): the record starts at
// the crossing, the delay before or after it.
struct TriggerCase {
  bool negative;
  uint32_t mode;   // 8 every; + 1 delay after the trigger
  uint32_t delay;  // samples
  size_t crossing;
};
class Trigger : public Engine, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(Trigger, RecordStartsAtTheCrossing) {
  make("QA4@1/state=app");
  setup(2, 256, 3, 1);
  packet(1, out_sine(1, 1000));
  packet(1, out_level(1, 1));
  const TriggerCase &c = GetParam();
  packet(1, trigger(0, 0, c.negative, c.mode, c.delay));
  const auto b = request(1, 64, {1});
  ASSERT_EQ(b.size(), 1u);
  const double s = c.negative ? -1 : 1;
  if (c.mode & 1) {  // a quarter period after the crossing: the peak
    EXPECT_NEAR(b[0].v[0].real(), s * std::sin(2 * kPi * 13 / 51.2), 0.02);
  } else {
    if (c.crossing > 0) {
      EXPECT_LT(s * b[0].v[c.crossing - 1].real(), 0.0);
    }
    EXPECT_GT(s * b[0].v[c.crossing + 1].real(), s * b[0].v[c.crossing].real());
    EXPECT_GE(s * b[0].v[c.crossing].real(), -1e-3);
    EXPECT_LT(s * b[0].v[c.crossing].real(), 0.13);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Trigger,
                         ::testing::Values(TriggerCase{false, 8, 0, 0}, TriggerCase{true, 8, 0, 0},
                                           TriggerCase{false, 8, 12, 12},
                                           TriggerCase{true, 8, 20, 20},
                                           TriggerCase{false, 9, 13, 0}));

TEST_F(Engine, ATriggerThatNeverComesLeavesTheRequestUnanswered) {
  make("QA4@1/state=app");
  setup(2, 256, 1, 1);
  packet(1, trigger(2, 4, false, 8, 0));  // input 3 carries nothing but its noise floor
  EXPECT_TRUE(request(1, 64, {3}).empty());
  EXPECT_EQ(bus->pending_receives(1, 5), 1u);
}

TEST_F(Engine, OverloadsFlagTheSideThatPassedItsRange) {
  make("QA4@1/state=app/in2=out1:0.1");
  setup(3, 1024, 2, 0);  // the 1.25 V range: the ADC holds 1.77 V
  packet(1, out_sine(1, 1000));
  packet(1, out_level(1, 5));
  const auto b = request(5, 401, {2, 1});  // response 2 (0.5 V), reference 1 (5 V)
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].w[0] >> 29, 0b101u);        // Ovld and Ovldref, not Ovldresp
  EXPECT_EQ(b[0].w[1] >> 16, 2u);            // numavgs
  EXPECT_EQ(bus->report_queue_size(1), 1u);  // and a status block with the overload bits
  const auto t = request(0, 64, {1, 2});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].w[0] >> 29 & 1, 1u);
  EXPECT_EQ(t[1].w[0] >> 29 & 1, 0u);
  double peak = 0;
  for (const auto &v : t[0].v) peak = std::max(peak, std::abs(v.real()));
  EXPECT_EQ(peak, 32767);
}

TEST_F(Engine, CorrelationAndTransferOfADelayedWire) {
  // Input 2 sees output 1 seven samples late; output 1 plays random noise without pause.
  make("QA4@1/state=app/in2=out1:1:7");
  setup(0, 512, 8, 0);
  packet(1, {header(code::kOutBurst, 5, 0u | 1u << 8), 512, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu});
  packet(1, out_level(1, 1));
  const auto c = request(8, 512, {2, 1});
  ASSERT_EQ(c.size(), 1u);
  size_t at = 0;
  for (size_t i = 0; i < c[0].v.size(); ++i)
    if (c[0].v[i].real() > c[0].v[at].real()) at = i;
  EXPECT_EQ(at, 7u);
  EXPECT_NEAR(c[0].v[at].real(), 1.0, 0.1);  // the noise's variance
  const auto h = request(5, 201, {2, 1});
  ASSERT_EQ(h.size(), 1u);
  for (size_t k : {10u, 100u})  // |H| 1, phase -2 pi f 7 / fs (the window blurs it slightly)
    EXPECT_NEAR(std::abs(h[0].v[k] - std::polar(1.0, -2 * kPi * double(k) * 7 / 512)), 0, 0.1);
}

TEST_F(Engine, ZoomedTimeIsComplexAboutTheCentre) {
  make("QA4@1/state=app/in1=sine:5020:1");
  setup(1, 256, 1, 1);
  // Decimation code 3 (dfac 10: 5120/s), centre 5000 Hz as the host encodes it.
  const uint32_t e = uint32_t(5000.0 * 536870912.0 / kClock + 1);
  packet(1, pkt::inp_set(3, 256, (e & 0xFFFF0000u) | ((e >> 1) & 0x7FFFu)));
  const auto z = request(1, 256, {1}, 0, true);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].w[0] >> 16 & 0x1F, 11u);
  // 20 Hz above the centre: one turn every 256 samples.
  for (size_t i : {0u, 64u, 128u}) EXPECT_NEAR(std::abs(z[0].v[i]), 1.0, 0.01);
  EXPECT_NEAR(std::arg(z[0].v[64] / z[0].v[0]), kPi / 2, 0.01);
  const auto s = request(3, 256, {1}, 1);  // spectra of the zoomed records
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NEAR(s[0].v[128 + 1].real(), 0.5, 1e-3);  // 5020 Hz one line above the centre
}

TEST_F(Engine, InputSamplesReplaceWhatTheInputSees) {
  make("QA4@1/state=app");
  setup(2, 64, 1, 1);
  const std::vector<int16_t> play = {1000, 2000, 3000, -4000};
  std::vector<uint8_t> blk;
  for (int16_t w : {int16_t(1 | code::kInputSamples << 8), int16_t(2), int16_t(4), int16_t(-1)})
    blk.insert(blk.end(), {uint8_t(w), uint8_t(uint16_t(w) >> 8)});
  for (int16_t w : play) blk.insert(blk.end(), {uint8_t(w), uint8_t(uint16_t(w) >> 8)});
  const uint32_t n = uint32_t(blk.size());
  ASSERT_EQ(run(1, 3, cdb6(0x0A, 3, n), blk, Direction::out, n)->o.status, SS_COMP);
  const auto b = request(0, 16, {2});  // counts of the 2.5 V range, repeated
  ASSERT_EQ(b.size(), 1u);
  size_t at = 0;
  while (at < 4 && std::abs(b[0].v[at].real() - play[0]) > 2) ++at;
  ASSERT_LT(at, 4u);
  for (size_t i = 0; i + at < 16; ++i) EXPECT_NEAR(b[0].v[at + i].real(), play[i % 4], 2);
}

TEST_F(Engine, AKillDropsTheAnswerNotYetSent) {
  make("QA4@1/state=app/answer=10");
  setup(0, 64, 1, 0);
  SlotPtr r = submit(1, 5, cdb6(0x08, 5, 12 + 64 * 4), {}, Direction::in, 12 + 64 * 4);
  packet(1, {header(code::kDataReq, 4, 3u | 1u << 8), 64, 0, 12 + 64 * 4, 1});
  packet(1, {header(code::kDataAbort, 1, 3u), 12 + 64 * 4});
  advance(20);
  EXPECT_FALSE(r->done);
}

TEST_F(Engine, DataPatternSelectsThePatternAnswers) {
  make("QA4@1/state=app/data=pattern");
  const auto b = request(1, 16, {2}, 4);
  ASSERT_EQ(b.size(), 1u);
  for (uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(b[0].v[i].real(), double(boxsim::pattern_float(4, 2, i, 0)));
}

// Tone analysis: input 1 sees a 1010 Hz sine of 0.8 V, phase 30 degrees, from output 1 (off the
// 50 Hz lines of the record) and a 2500 Hz sine of 0.3 V at 45 degrees. Each tone shows as its
// phasor, phase against the box's time 0 (a sine of phase p shows p - 90), whatever the kernel;
// four records average as vectors, so a phase that slipped from record to record would shrink
// them.
struct ToneCase {
  const char *name;
  Words kernel;
};
class Tones : public Engine, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(Tones, ShowLevelAndPhaseOfEachTone) {
  make("QA4@1/state=app/in1=out1+sine:2500:0.3:45");
  setup(1, 1024, 4, 1);
  packet(1, out_sine(1, 1010));
  packet(1, out_phase(1, 30));
  packet(1, out_level(1, 0.8));
  if (!GetParam().kernel.empty()) packet(1, GetParam().kernel);
  packet(1, tones(1, {1010, 2500, 7000}));
  const auto b = request(13, 8, {1, 2});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].w[0] >> 16 & 0x1F, 13u);
  auto tone = [&](size_t i) {
    return std::complex<double>(b[0].v[2 * i].real(), b[0].v[2 * i + 1].real());
  };
  EXPECT_NEAR(std::abs(tone(0)), 0.8, 0.8 * 3e-3);
  EXPECT_NEAR(std::arg(tone(0)) * 180 / kPi, -60, 0.3);
  EXPECT_NEAR(std::abs(tone(1)), 0.3, 0.3 * 3e-3);
  EXPECT_NEAR(std::arg(tone(1)) * 180 / kPi, -45, 0.3);
  EXPECT_LT(std::abs(tone(2)), 2e-3);              // nothing at 7000 Hz
  EXPECT_EQ(b[0].v[6], 0.0);                       // past the tones
  for (const auto &v : b[1].v) EXPECT_EQ(v, 0.0);  // input 2 has no tones
}
std::vector<double> hann(size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2 * kPi * (double(i) + 0.5) / double(n));
  return w;
}
INSTANTIATE_TEST_SUITE_P(Kernels, Tones,
                         ::testing::Values(ToneCase{"Ones64Dec4", tone_kernel(4, {}, 64)},
                                           ToneCase{"Hann100", tone_kernel(1, hann(100))},
                                           ToneCase{"Hann100Dec7", tone_kernel(7, hann(100))}),
                         [](const auto &info) { return std::string(info.param.name); });

// Zero padding: the windowed record padded to 2n has lines fs / 2n apart (25 Hz here), so a
// 1025 Hz sine, half-way between two lines of the plain record, sits on line 41 at its full
// level; unpadded it shows on lines 20 and 21 less the Hann window's scalloping (-1.42 dB).
TEST_F(Engine, ZeroPaddingHalvesTheLineSpacing) {
  make("QA4@1/state=app");
  setup(1, 1024, 1, 0);
  packet(1, out_sine(1, 1025));
  packet(1, out_level(1, 1));
  const auto plain = request(3, 1024, {1});
  packet(1, process(1, 0, 0, true));
  const auto padded = request(3, 1024, {1});
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(padded.size(), 1u);
  auto peak = [](const Block &b) {
    size_t at = 0;
    for (size_t i = 0; i < b.v.size(); ++i)
      if (b.v[i].real() > b.v[at].real()) at = i;
    return at;
  };
  EXPECT_EQ(peak(padded[0]), 41u);
  EXPECT_NEAR(padded[0].v[41].real(), 0.5, 0.5 * 2e-3);
  EXPECT_NEAR(padded[0].v[40].real() / padded[0].v[42].real(), 1.0, 1e-2);
  const double scalloped = 0.5 * std::pow(std::sin(kPi / 2) / (kPi / 2) / (1 - 0.25), 2);
  EXPECT_TRUE(peak(plain[0]) == 20u || peak(plain[0]) == 21u);
  EXPECT_NEAR(plain[0].v[20].real(), scalloped, scalloped * 1e-2);
  // 78 % of the 1024 padded lines carry data: line 800 is the last.
  EXPECT_GT(padded[0].v[800].real(), 0.0);
  EXPECT_EQ(padded[0].v[801].real(), 0.0);
}

// Averaging modes against a step: 8 records of a 1 kHz sine of 1 V (0.5 V^2 at line 20), then 8
// of 2 V (2 V^2). "add" starts afresh for each request; "exp" moves by 1/8 of the difference a
// record from a cleared 0; "adapt" starts linear, then goes on as "exp"; "sub" takes records out
// of the sum kept from the "add" before it.
struct AvgCase {
  const char *name;
  int mode;
  double first, second;  // V^2 at line 20
  uint32_t navg_first, navg_second;
};
class Averaging : public Engine, public ::testing::WithParamInterface<AvgCase> {};

TEST_P(Averaging, RespondToAStep) {
  const AvgCase &c = GetParam();
  make("QA4@1/state=app");
  setup(1, 1024, 8, 1);
  packet(1, out_sine(1, 1000));
  packet(1, out_level(1, 1));
  packet(1, process(8, 1, c.mode == 1 ? 0 : c.mode));
  const auto a = request(3, 401, {1});
  packet(1, out_level(1, 2));
  if (c.mode == 1) packet(1, process(4, 1, 1));
  const auto b = request(3, 401, {1});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(a[0].v[20].real(), c.first, 1e-3);
  EXPECT_NEAR(b[0].v[20].real(), c.second, 1e-3);
  EXPECT_EQ(a[0].w[1] >> 16, c.navg_first);
  EXPECT_EQ(b[0].w[1] >> 16, c.navg_second);
}
const double kDecay = std::pow(7.0 / 8, 8);  // what is left of a difference after 8 records
INSTANTIATE_TEST_SUITE_P(Modes, Averaging,
                         ::testing::Values(AvgCase{"Add", 0, 0.5, 2.0, 8, 8},
                                           AvgCase{"Exp", 3, 0.5 * (1 - kDecay),
                                                   2.0 - (2.0 - 0.5 * (1 - kDecay)) * kDecay, 8,
                                                   16},
                                           AvgCase{"Adapt", 4, 0.5, 2.0 - 1.5 * kDecay, 8, 16},
                                           // (8 x 0.5 - 4 x 2) / (8 - 4)
                                           AvgCase{"Sub", 1, 0.5, -1.0, 8, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Engine, SubtractingEveryRecordEmptiesTheAverage) {
  make("QA4@1/state=app");
  setup(1, 1024, 2, 1);
  packet(1, out_sine(1, 1000));
  packet(1, out_level(1, 1));
  ASSERT_EQ(request(3, 401, {1}).size(), 1u);
  packet(1, process(2, 1, 1));
  const auto b = request(3, 401, {1});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].w[1] >> 16, 0u);
  for (const auto &v : b[0].v) EXPECT_EQ(v.real(), 0.0);
}

// Manual arming: a triggered request waits for one "trigarm" event per trigger it needs (every
// record here), then starts its records at the crossings.
TEST_F(Engine, ATriggerFiresOnlyOnceArmed) {
  make("QA4@1/state=app");
  setup(2, 256, 2, 1);
  packet(1, out_sine(1, 1000));
  packet(1, out_level(1, 1));
  packet(1, trigger(0, 0, false, 8 | 2, 0));
  const Asked a = ask(1, 64, {1});
  bus->wait_idle();
  EXPECT_FALSE(a.slot->done);
  packet(1, event(5));
  EXPECT_FALSE(a.slot->done);  // two records: two arms
  packet(1, event(5));
  const auto b = blocks_of(a);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_GE(b[0].v[0].real(), -1e-3);
  EXPECT_LT(b[0].v[0].real(), 0.13);
  EXPECT_GT(b[0].v[1].real(), b[0].v[0].real());
  // Its arms are used up; a kill drops the next waiting request for good.
  const Asked k = ask(1, 64, {1}, 3);
  packet(1, {header(code::kDataAbort, 1, 3u), 12 + 64 * 4});
  packet(1, event(5));
  packet(1, event(5));
  EXPECT_FALSE(k.slot->done);
}

// Hysteresis: a crossing of the level counts once the source has been past it the other way by
// the band (low: 1/256 of the range, 90 counts; high: 1/16, 1448 counts). Input 1 (2.5 V range)
// sees a sine of 0.05 V (463 counts) or 1 V.
struct HysCase {
  double volts;
  bool high;
  bool fires;
};
class Hysteresis : public Engine, public ::testing::WithParamInterface<HysCase> {};

TEST_P(Hysteresis, CrossingsInsideTheBandDoNotTrigger) {
  const HysCase &c = GetParam();
  make("QA4@1/state=app/in1=sine:1000:" + std::to_string(c.volts));
  setup(2, 256, 1, 1);
  packet(1, trigger(0, 0, false, 8, 0, c.high));
  const auto b = request(1, 64, {1});
  ASSERT_EQ(b.size(), c.fires ? 1u : 0u);
  if (c.fires) {  // at the rising crossing
    EXPECT_GE(b[0].v[0].real(), -1e-3);
    EXPECT_LT(b[0].v[0].real(), 0.13 * c.volts);
    EXPECT_GT(b[0].v[1].real(), b[0].v[0].real());
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Hysteresis,
                         ::testing::Values(HysCase{0.05, false, true}, HysCase{0.05, true, false},
                                           HysCase{1.0, true, true}));

// Source 12: the external trigger input (box key ext, a 500 Hz sine here) starts the records at
// its rising crossing (68 samples in); input 1 sees the same sine 90 degrees ahead, so its
// records start at the peak (at clock 0 it shows -0.5).
TEST_F(Engine, AnExternalTriggerStartsTheRecords) {
  make("QA4@1/state=app/in1=sine:500:1:210/ext=sine:500:1:120");
  setup(2, 256, 3, 1);
  packet(1, trigger(12, 0, false, 8, 0));
  const auto b = request(1, 64, {1});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(b[0].v[0].real(), 1.0, 3e-3);
}

// Wiring across boxes: input 3 of box 2 sees output 1 of box 1 (1 kHz, 40 degrees) at half its
// level, 10 samples late; box 2 follows box 1's trigger (source 12: box 1 triggers on its input
// 1, the same sine undelayed), so its records start 10 samples before the wire shows the rising
// crossing.
TEST_F(Engine, AnOutputOfOneBoxShowsOnAnotherBoxsInput) {
  make("QA4@1/state=app,QA4@2/state=app/in3=out1@1:0.5:10");
  setup(1, 1024, 1, 1, 1);
  setup(1, 1024, 1, 1, 2);
  packet(1, out_sine(1, 1000));
  packet(1, out_phase(1, 40));
  packet(1, out_level(1, 1));
  const auto f = request(12, 401, {3}, 0, false, 2);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NEAR(std::abs(f[0].v[20]), 0.5, 1e-3);
  EXPECT_NEAR(std::arg(f[0].v[20]) * 180 / kPi, 40 - 90 - 360 * 1000 * 10 / kClock, 0.1);

  packet(1, trigger(0, 0, false, 8, 0));
  packet(2, trigger(12, 0, false, 8, 0));
  const auto t = request(1, 64, {3}, 1, false, 2);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NEAR(t[0].v[10].real(), 0.0, 0.5 * 0.13);
  EXPECT_LT(t[0].v[9].real(), 0.0);
  EXPECT_GT(t[0].v[11].real(), 0.0);
}

}  // namespace
}  // namespace boxsim_test
