// Identity and settings of a simulated bus and its boxes, and the parser of the bus description
// body (the part after "sim:"; syntax in boxsim/README.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wnaspi32/outcome.h"

namespace boxsim {

constexpr uint8_t kTargets = 8;    // SCSI ids 0..7 on one bus
constexpr uint8_t kAdapterId = 7;  // the host adapter's own id: never a box
constexpr uint8_t kLuns = 8;       // LUNs 0..7 of a box
// What a box can tell in its inquiry answer: the model designator carries up to three digits of
// kHz, and a model suffix ("a" of QA2a) only below 100 kHz.
constexpr uint32_t kMaxBandwidthHz = 100000;

enum class Model : uint8_t { QA2, QA2a, QA4, QB1 };

// What the box's application answers to INQUIRY once it runs: " " (plain), "_" (long form) or a
// letter the driver does not know (short inquiry, settled by TEST UNIT READY on LUN 7).
enum class InquiryForm : uint8_t { plain, long_form, short_form };

// The order in which a box serves the receives posted on one LUN.
enum class ServeKind : uint8_t { fifo, lifo, script, random };
struct ServeOrder {
  ServeKind kind = ServeKind::fifo;
  std::vector<uint32_t> script;  // script: index into the posted receives, oldest = 0, cycling
  uint32_t seed = 1;             // random: seed of the box's generator
};

// What a box sends on its data LUNs: measurements of its simulated signals (boxsim/measure.h) or
// the deterministic pattern of (request, channel, index) of boxsim/pattern.h.
enum class DataKind : uint8_t { measure, pattern };

// One term of what an input sees (box keys in1..in4, summed with "+"); volts, seconds and Hz.
struct InputTerm {
  enum Kind : uint8_t { wire, sine, noise, dc } kind = dc;
  int output = 0;    // wire: 1-based output
  int box = -1;      // wire: SCSI id of the box whose output it is; -1: the same box
  double gain = 1;   // wire: gain; sine: amplitude (peak volts); noise: RMS volts; dc: volts
  double delay = 0;  // wire: delay in samples of the sample clock
  double freq = 0;   // sine: Hz
  double phase = 0;  // sine: degrees
};
using InputWiring = std::vector<InputTerm>;  // empty: nothing connected
constexpr int kMaxInputTerms = 8;
// Parses "none" or TERM *("+" TERM), TERM = outK[@ID][:gain[:delay]] | sine:Hz[:volts[:degrees]]
// | noise:volts | dc:volts (@ID: output K of the box at SCSI id ID). False with a reason on any
// error.
bool parse_input_wiring(std::string_view v, InputWiring *out, std::string *why);

struct BoxConfig {
  Model model = Model::QA4;
  uint16_t serial = 1000;
  uint32_t bandwidth_hz = 20000;  // a multiple of 1000, 1000..kMaxBandwidthHz
  uint8_t inputs = 4;             // 0..4
  uint8_t outputs = 2;            // 0..2
  char suffix = ' ';              // model suffix letter of the designator ('a' for QA2a)
  uint16_t sram_kw = 64;
  uint16_t dram_kw = 1024;
  std::array<char, 4> prom_version{'1', '.', '3', '9'};
  std::array<char, 4> code_version{'3', '.', '1', '9'};
  uint32_t prom_time = 0x386C9A86;  // build times, seconds since 1970
  uint32_t code_time = 0x386C9A86;
  bool app_running = false;  // starts with the application running (else in its PROM)
  InquiryForm form = InquiryForm::plain;
  bool tagged = false;              // inquiry byte 43 is ","
  bool no_disconnect = false;       // inquiry byte 44 is "!"
  uint32_t max_block = 4088;        // largest WRITE BUFFER block accepted; larger ones answer 230
  uint8_t bias = 0;                 // bias state reported on request
  uint32_t answer_ms = 0;           // ms from a data request to the box's answer
  uint32_t capture_ms = 0;          // ms from a capture query to the box's answer
  uint32_t rpm = 0;                 // tachometer speed reported on a speed update
  std::optional<ServeOrder> order;  // unset: the bus default
  std::optional<DataKind> data;     // unset: the bus default
  // What inputs 1..4 see; unset: output k of the box on input k (nothing when there is none).
  std::array<std::optional<InputWiring>, 4> wiring;
  InputWiring ext;    // what the external trigger input sees (volts); empty: nothing
  uint32_t seed = 1;  // seed of the box's noise
};

// Defaults of a model: bandwidth, inputs, outputs, suffix.
BoxConfig model_defaults(Model m);
const char *model_name(Model m);

enum class FaultAction : uint8_t {
  delay,           // the completion is held back by delay_ms
  hang,            // the command never completes unless aborted (or its target reset)
  complete,        // the command completes at once with `outcome`, the box never sees it
  short_transfer,  // only `bytes` bytes move; ends with SS_ERR / HASTAT_DO_DU
  refuse,          // completes at once with 230 (SS_BUFFER_TOO_BIG)
  ignore_abort,    // the command takes no notice of an abort
  ignore_reset,    // a device reset of the target changes nothing and ends with SS_ERR
  vanish,          // the box is gone: this and every later command end in selection time-out
};

using Outcome = qaspi::Outcome;

// A rule matches a command by target, LUN, CDB opcode and, for box command packets sent on LUN 0,
// by packet code (-1 = any). The first `skip` matches pass untouched; then it fires `times` times
// (0 = on every later match). ignore_reset rules match device resets, by target only; every other
// rule matches commands only. Every rule that matches a command counts and fires, whatever its
// place in the list; the effects of all that fire apply together (see apply_faults in
// boxsim/src/faults.cpp).
struct FaultRule {
  int target = -1;
  int lun = -1;
  int opcode = -1;
  int code = -1;
  uint32_t skip = 0;
  uint32_t times = 1;
  FaultAction action = FaultAction::hang;
  uint32_t delay_ms = 0;  // delay
  uint32_t bytes = 0;     // short_transfer
  Outcome outcome{};      // complete
};

// False with a reason for a rule with a match key that can never apply: lun, op or code on an
// ignore_reset rule, code with an opcode other than send (0x0A) or a LUN other than 0.
bool fault_rule_valid(const FaultRule &r, std::string *why);

struct BusConfig {
  std::array<std::optional<BoxConfig>, kTargets> boxes;  // by SCSI id; kAdapterId stays empty
  ServeOrder order;                                      // default serve order of every box
  DataKind data = DataKind::measure;                     // default data source of every box
  std::vector<FaultRule> faults;
  uint16_t align_mask = 0x0003;
  uint32_t max_transfer = 0x10000;
};

constexpr size_t kMaxDescriptionLength = 4096;

// Parses the body of a "sim:" description. False with a reason in *why on any error.
bool parse_sim_description(std::string_view body, BusConfig *out, std::string *why);

}  // namespace boxsim
