// What a box answers to a data request: function blocks, each led by its 12-byte header, whose
// elements follow a deterministic pattern of (request, channel, index), so a test knows every
// value the driver must deliver. The box's pattern source sends them on the request's data LUN
// (after `answer_ms` on qp::now_ms(), so a test holding the manual clock can post several
// receives first and let the box's serve order mix them); a kill packet (0x14) drops an answer not
// yet sent. Header fault rules change header words of chosen blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "boxsim/bus.h"

namespace boxsim {

// Function codes of the data request packet as the box sees them.
namespace func {
inline constexpr int kTimei = 0, kTimea = 1, kAspeci = 2, kCspec = 4, kXfer = 5, kFft = 12,
                     kWhoitone = 13, kDecimtime = 14, kZoomTimea = 11;
}  // namespace func

// Element format of a block's function code (after the zoom rule: 10 and 11 for zoomed time
// blocks): 0 int16, 1 complex int16, 2 float, 3 complex float; -1 for an unknown code.
int data_type_of(int func);
int element_size(int type);  // 2, 4, 4, 8; 0 for an unknown type
bool two_channel(int func);
// LUN of the answer for a function code as the packet carries it.
int data_lun_of(int func);

// The pattern. c is the input channel of the group, 1-based; part 0 real, 1 imaginary.
int16_t pattern_int(int r, int c, uint32_t i, int part);
float pattern_float(int r, int c, uint32_t i, int part);  // pattern_int / 8, exact
bool pattern_overload(int r, int c);
uint16_t pattern_numavgs(int r);
uint8_t pattern_seq(int r);
uint32_t pattern_hdrlong(int r, int c);
float pattern_speed(int r);  // hdrlong of a request made with "speed"

// One request as the box understood it.
struct PatternRequest {
  int id = 0;
  int func = 0;  // the code of its blocks (zoom applied)
  uint32_t noe = 0;
  std::vector<int> chans;  // channel bytes in packet order
  std::vector<int> refs;   // two-channel functions: the reference after each channel
  bool speed = false;
  int boxnum = 0;
  bool whoitone_as_11 = false;  // mark "whoitone" blocks 11, as some firmware does
};

// Changes header word `word` (0..2) of matching blocks: word = (word & ~mask) | (value & mask).
struct HeaderFault {
  int request = -1;  // -1: any
  int channel = -1;  // -1: any
  int word = 0;
  uint32_t mask = 0, value = 0;
  uint32_t times = 0;  // 0: always
};

// The blocks of a request in the order the box sends them (ascending channel); none for a request
// of more than 1048576 elements or an answer of more than 64 MiB, which the box does not send.
std::vector<uint8_t> pattern_blocks(const PatternRequest &req,
                                    const std::vector<HeaderFault> &faults = {});

struct PatternOptions {
  uint32_t answer_ms = 0;
  bool whoitone_as_11 = false;
  std::vector<HeaderFault> faults;
};
std::shared_ptr<DataSource> make_pattern_source(PatternOptions options = {});

}  // namespace boxsim
