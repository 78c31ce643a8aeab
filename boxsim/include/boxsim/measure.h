// The measurement engine of a simulated box: its source outputs make what their packets say,
// outputs are wired to inputs as the bus description says (by default output k to input k),
// each input applies its range, coupling and the ADC's 16-bit limits, and each data request is
// answered with the function blocks measured from records acquired with the box's settings
// (sample clock, decimation, zoom, record size, trigger, averaging, windows). Units and limits:
// docs/boxsim-measurements.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "boxsim/bus.h"

namespace boxsim {

// Full-scale counts of an input range: a signal of the range's volts gives 23170 counts (the
// host's scale factor is range / 23170); the ADC holds -32767..32767, beyond is an overload.
inline constexpr double kCountsPerRange = 23170.0;
inline constexpr int kAdcLimit = 32767;

// Input range in volts of a range code (10 V / 2^code; codes above 9 count as 9).
double range_volts(int code);

// Window number (0..19) to coefficients of a record of n samples: 0 Hann, 1 uniform, 2 flat top,
// 3 Hamming, 4 Blackman-Harris (4 term), 5 Blackman, other standard numbers Hann; a number with
// coefficients from "setwindow" is the cosine sum a0 - a1 cos(2 pi i/n) + a2 cos(4 pi i/n) - ...
std::vector<double> window_of(int number, size_t n,
                              const std::map<int, std::vector<float>> &user = {});

// The measuring boxes of one bus, so that an input can be wired to another box's output and a
// box can follow the trigger of another (docs/boxsim-measurements.md).
struct MeasureGroup;
std::shared_ptr<MeasureGroup> make_measure_group();

// The engine of the box at SCSI id `id`; with a group, it joins it (and leaves it when it goes).
std::shared_ptr<DataSource> make_measure_source(const BoxConfig &config, uint8_t id = 0,
                                                std::shared_ptr<MeasureGroup> group = {});

}  // namespace boxsim
