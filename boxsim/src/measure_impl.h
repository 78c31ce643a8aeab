// What the files of the measurement engine share: the signal model (measure_signals.cpp) and the
// acquisition and functions (measure.cpp). Time is counted in samples of the sample clock (a
// double, so delays and fractions are exact enough); frequencies in cycles per clock sample
// (the packets' 2^29 per sample clock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "boxsim/config.h"
#include "boxsim/packets.h"

namespace boxsim::measure {

inline constexpr double kFreqUnit = 536870912.0;  // 2^29: a frequency word per sample clock

// A standard normal value that depends only on key (so a signal is the same whenever it is asked
// for, delayed copies included).
double gauss(uint64_t key);
uint64_t mix(uint64_t a, uint64_t b);

struct Output {
  enum Shape : uint8_t { none, sine, periodic, bursts } shape = none;
  double level = 0;       // peak volts
  double offset = 0;      // volts
  double ramp = 0;        // clock samples from 0 to the level
  double ramp_start = 0;  // clock time of the level packet
  double phase = 0;       // cycles
  // sine
  double f1 = 0, f2 = 0, ratio = 0;
  bool two = false;
  // pulse: 0 square, 1 triangle, 2 sawtooth, 3 impulse
  int pulse = 0;
  double period = 0;
  // burst: 0 random, 1 arbitrary, 2 chirp, 8 none given
  int burst = 8;
  double on = 512, off = 0;                // clock samples; off < 0: no off time
  double interp = 1;                       // clock samples per burst sample
  double chirp_start = 0, chirp_step = 0;  // cycles per sample, and per sample per sample
  int64_t repeat = -1;                     // bursts, -1 without end
  double burst_start = 0;
};

struct Signals {
  BoxConfig cfg;
  std::array<Output, 2> outs;
  std::array<std::array<std::vector<int16_t>, 16>, 2> pages;  // "sendarb" samples per output
  std::array<std::vector<int16_t>, 4> injected;               // "sendint" samples per input
  std::array<InputWiring, 4> wiring;
  double sample_clock_hz = 51200;  // of the box's current set-up
  // The signals of the box at a SCSI id of the same bus (null: none), for wires from another
  // box's output. The boxes of a group share their sample clock, so clock times match.
  std::function<const Signals *(int id)> peer;

  explicit Signals(const BoxConfig &c);
  // Applies a source packet or sample block; `now` is the box's clock time.
  void apply(const DecodedPacket &d, double now);
  // Output k (0-based) in volts at clock time t, sine components above `cutoff` (cycles per
  // clock sample) left out.
  double output(int k, double t, double cutoff) const;
  double output_dc(int k) const;
  // Input k (0-based) in volts before the ADC at clock time t; noise is drawn once per
  // `noise_step` clock samples with its variance shared out over them.
  double input(int k, double t, double cutoff, double noise_step) const;
  double input_dc(int k) const;  // the part that AC coupling removes
  // The external trigger input (the box key `ext`) in volts at clock time t.
  double external(double t, double cutoff) const;

 private:
  // The sum of the terms of a wiring; `key` keeps the noise of different wirings apart.
  double terms(const InputWiring &w, uint64_t key, double t, double cutoff,
               double noise_step) const;
  const Signals *source_of(const InputTerm &x) const;
};

}  // namespace boxsim::measure
