// The measurement set-up a box keeps: what its input, clock, trigger and processing packets said,
// decoded into typed values (record size, decimation, centre frequency, enabled channels, ranges
// and coupling, trigger, spectra, averaging, windows). The box applies every accepted LUN 0
// packet to its record; the measurement engine and tests read it (Bus::setup).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "boxsim/packets.h"

namespace boxsim {

inline constexpr int kBoxInputs = 4;

struct InputSetup {   // qInpGain of one channel (1..4 within the box)
  uint8_t range = 0;  // range code
  bool ac = false, differential = false, autorange = false, bias = false;
  int32_t offset_uv = 0;
};

struct TriggerSetup {  // qTrigger
  uint8_t master = 0, source = 0;
  bool filter = false, high_hysteresis = false;
  int8_t level = 0;
  bool negative_slope = false;
  uint32_t delay = 0;  // samples
  uint8_t delay_mode = 0;
};

struct BoxSetup {
  // qInpSet
  uint32_t record_size = 0;
  uint8_t decimation_code = 0;
  bool no_filter = false;
  uint8_t sample_clock = 0;
  bool external_clock = false;
  uint8_t overlap = 0;
  uint8_t enabled = 0;       // bit k - 1: input k of the box is enabled
  uint32_t centre_freq = 0;  // 2^29 per sample clock; 0 = no zoom
  uint32_t channel_delay[2] = {};
  std::array<InputSetup, kBoxInputs> inputs;
  TriggerSetup trigger;
  // qCompute
  uint32_t auto_spectra = 0;                             // bit k - 1: input k
  std::vector<std::pair<uint8_t, uint8_t>> cross_pairs;  // (response, reference) channels
  // qProcess
  uint8_t avg_mode = 0, reject_mode = 0;
  bool time_avg = false, zero_pad = false, lines_all = false, overload_reject = false,
       double_hit_reject = false;
  uint32_t num_avg = 0;
  uint8_t window_low = 0;   // header bits 30-31: the low two bits of the first window code
  uint32_t window_etc = 0;  // the window code, or per-channel codes 8 bits apart
  std::map<int, std::vector<float>> user_windows;  // "setwindow": window number -> coefficients
  uint32_t packets_applied = 0;
};

// Applies one decoded packet to the set-up; false (and nothing changed) for a packet that carries
// none of it or is too short for its fields.
bool apply_setup(BoxSetup &s, const DecodedPacket &p);

}  // namespace boxsim
