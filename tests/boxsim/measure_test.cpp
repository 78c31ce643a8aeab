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
// Averaging count and window number (code = number + 1) for every channel.
Words process(uint32_t navg, int window) {
  return {header(code::kProcess, 2, uint32_t((window + 1) & 3) << 14), navg, uint32_t(window + 1)};
}
// Trigger: source, level code, negative slope, mode bits (8 every, 1 delay after), delay.
Words trigger(int source, int level, bool neg, uint32_t mode, uint32_t delay) {
  return {header(code::kTrigger, 1,
                 1u | uint32_t(source) << 2 | 1u << 6 | uint32_t(level & 31) << 9 |
                     uint32_t(neg) << 14),
          delay | mode << 24};
}

struct Block {
  uint32_t w[3];
  std::vector<std::complex<double>> v;
};

class Engine : public SimBus {
 public:
  // Sends a data request and returns its blocks; empty when the box gave no answer.
  std::vector<Block> request(int func, uint32_t noe, std::vector<uint8_t> chans, int id = 0,
                             bool zoom = false) {
    const int type = boxsim::data_type_of(func + (zoom ? 10 : 0));
    const int e = boxsim::element_size(type);
    const bool two = boxsim::two_channel(func);
    const size_t nblk = two ? chans.size() / 2 : chans.size();
    const uint32_t bytes = uint32_t(nblk * (12 + noe * uint32_t(e)));
    const uint8_t lun = uint8_t(boxsim::data_lun_of(func));
    SlotPtr r = submit(1, lun, cdb6(0x08, lun, bytes), {}, Direction::in, bytes);
    bus->wait_idle();
    chans.push_back(0);
    Words p = {header(code::kDataReq, uint8_t(3 + (chans.size() + 3) / 4),
                      uint32_t(id) | uint32_t(zoom) << 5 | uint32_t(func) << 8),
               noe, 0, bytes};
    for (size_t i = 0; i < chans.size(); ++i) {
      if (i % 4 == 0) p.push_back(0);
      p.back() |= uint32_t(chans[i]) << (8 * (i % 4));
    }
    packet(1, p);
    bus->wait_idle();
    if (!r->done) return {};
    std::vector<Block> out;
    for (size_t b = 0; b < nblk; ++b) {
      const uint8_t *q = r->buf.data() + b * (12 + noe * uint32_t(e));
      Block blk;
      for (int i = 0; i < 3; ++i) blk.w[i] = boxsim::le32(q + 4 * i);
      q += 12;
      for (uint32_t i = 0; i < noe; ++i) {
        auto f = [&](size_t at) { return double(std::bit_cast<float>(boxsim::le32(q + at))); };
        auto s = [&](size_t at) { return double(int16_t(uint16_t(q[at] | q[at + 1] << 8))); };
        switch (type) {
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
  void setup(uint8_t range_code, uint32_t record, uint32_t navg, int window) {
    for (uint8_t c = 1; c <= 4; ++c) packet(1, pkt::inp_gain(c, range_code));
    packet(1, pkt::inp_set(0, record, 0));
    packet(1, process(navg, window));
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

}  // namespace
}  // namespace boxsim_test
