// The box's measurement set-up record, from its decoded LUN 0 packets.
#include "boxsim/setup.h"

#include <bit>

namespace boxsim {

namespace {

// Looks up field k. When it is present, take converts it to T, stores it in out and returns true.
// When it is absent, out keeps its earlier value and take returns false, so callers test the
// result only for fields a packet must carry.
template <class T>
bool take(const DecodedPacket &p, const FieldKey &k, T &out) {
  const auto v = p.get(k);
  if (v) out = T(*v);
  return v.has_value();
}

// Channels are numbered from 1. A packet without a channel reads as 0 and is rejected, and channel
// 3 updates inputs[2]. The work is done on a copy, so a packet without a range leaves the input as
// it was.
bool apply_gain(BoxSetup &s, const DecodedPacket &p) {
  const int64_t chan = p.get(field::kGainChan).value_or(0);
  if (chan < 1 || chan > kBoxInputs) return false;
  InputSetup in = s.inputs[chan - 1];
  if (!take(p, field::kGainRange, in.range)) return false;
  take(p, field::kGainAc, in.ac);
  take(p, field::kGainDiff, in.differential);
  take(p, field::kGainAuto, in.autorange);
  take(p, field::kGainBias, in.bias);
  take(p, field::kGainOffset, in.offset_uv);  // only when the packet sends it
  s.inputs[chan - 1] = in;
  return true;
}

bool apply_inpset(BoxSetup &s, const DecodedPacket &p) {
  // Works on a copy of the whole setup, so a packet lacking the record size or the centre
  // frequency changes nothing; both are required.
  BoxSetup n = s;
  if (!take(p, field::kRecSize, n.record_size) || !take(p, field::kCfreq, n.centre_freq))
    return false;
  take(p, field::kDecCode, n.decimation_code);
  take(p, field::kNoFilt, n.no_filter);
  take(p, field::kSclock, n.sample_clock);
  take(p, field::kExtClk, n.external_clock);
  take(p, field::kOverLap, n.overlap);
  take(p, field::kEnable, n.enabled);
  take(p, field::kChanDelay1, n.channel_delay[0]);
  take(p, field::kChanDelay2, n.channel_delay[1]);
  s = std::move(n);
  return true;
}

// Starts from a freshly constructed TriggerSetup rather than the current trigger. Fields the
// packet omits therefore take the new object's values, not the previous trigger's.
bool apply_trigger(BoxSetup &s, const DecodedPacket &p) {
  TriggerSetup t;
  if (!take(p, field::kTrigDelay, t.delay)) return false;
  take(p, field::kTrigMaster, t.master);
  take(p, field::kTrigSource, t.source);
  take(p, field::kTrigFilt, t.filter);
  take(p, field::kTrigHiHys, t.high_hysteresis);
  take(p, field::kTrigLevel, t.level);
  take(p, field::kTrigNslope, t.negative_slope);
  take(p, field::kTrigDelayMode, t.delay_mode);
  s.trigger = t;
  return true;
}

// The cross pairs are rebuilt from sRespRef[0], sRespRef[1], and so on, stopping at the first
// index that is missing. Each value gives its low byte and the byte above it, so 0x0302 becomes
// the pair (2, 3).
bool apply_compute(BoxSetup &s, const DecodedPacket &p) {
  uint32_t aspecs = 0;
  if (!take(p, field::kAspecs, aspecs)) return false;
  s.auto_spectra = aspecs;
  // The list is cleared only after the required auto-spectra field was found, so a rejected packet
  // keeps the old pairs.
  s.cross_pairs.clear();
  for (size_t i = 0;; ++i) {
    const auto v = p.field("sRespRef[" + std::to_string(i) + "]");
    if (!v) break;
    s.cross_pairs.emplace_back(uint8_t(*v), uint8_t(*v >> 8));
  }
  return true;
}

bool apply_process(BoxSetup &s, const DecodedPacket &p) {
  // Same copy-then-commit pattern as apply_inpset: the number of averages is required, and the
  // rest keep their values when absent.
  BoxSetup n = s;
  if (!take(p, field::kNumAvg, n.num_avg)) return false;
  take(p, field::kAvgMode, n.avg_mode);
  take(p, field::kTimeAvg, n.time_avg);
  take(p, field::kZeroPad, n.zero_pad);
  take(p, field::kLinesAll, n.lines_all);
  take(p, field::kOvldRej, n.overload_reject);
  take(p, field::kRejMode, n.reject_mode);
  take(p, field::kDblHitRej, n.double_hit_reject);
  take(p, field::kWindow0, n.window_low);
  take(p, field::kWindowEtc, n.window_etc);
  s = std::move(n);
  return true;
}

// The window number is required. Words 1 to 5, when present, are read bit for bit as floats, and
// word 0 is skipped. A packet with 3 words gives 2 coefficients, and the stored entry is replaced
// outright.
bool apply_user_window(BoxSetup &s, const DecodedPacket &p) {
  int win = 0;
  if (!take(p, field::kWinNum, win)) return false;
  std::vector<float> coefs;
  for (size_t i = 1; i < p.words.size() && i <= 5; ++i)
    coefs.push_back(std::bit_cast<float>(p.words[i]));
  s.user_windows[win] = std::move(coefs);
  return true;
}

}  // namespace

// Invalid packets and unknown codes are ignored. The counter grows only when a handler accepted
// the packet.
bool apply_setup(BoxSetup &s, const DecodedPacket &p) {
  if (!p.valid) return false;
  bool applied = false;
  switch (p.code) {
    case code::kInpGain:
      applied = apply_gain(s, p);
      break;
    case code::kInpSet:
      applied = apply_inpset(s, p);
      break;
    case code::kTrigger:
      applied = apply_trigger(s, p);
      break;
    case code::kCompute:
      applied = apply_compute(s, p);
      break;
    case code::kProcess:
      applied = apply_process(s, p);
      break;
    case code::kAuxiliary:
      // The && short-circuits, so an auxiliary packet with any other cmd2 is never handed to
      // apply_user_window.
      applied = p.cmd2 == aux::kUserWindow && apply_user_window(s, p);
      break;
    default:
      break;
  }
  if (applied) ++s.packets_applied;
  return applied;
}

}  // namespace boxsim
