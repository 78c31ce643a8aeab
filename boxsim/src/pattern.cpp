// The box's answers to data requests: headed function blocks of a known pattern.
#include "boxsim/pattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <string>

namespace boxsim {

namespace {

// Builds the box's answers to data requests as byte blocks, one per requested channel, and feeds
// them to the data port. pattern_blocks lays out each block as a 12-byte header of three
// little-endian words, then the elements, all taken from deterministic pattern functions of
// request id, channel, element index and part. Header faults can then overwrite masked bits of
// those words. PatternSource decodes each data request and answers it at once or after a delay. A
// per-id generation counter lets a later request or an abort cancel an answer that is still
// scheduled.
struct FuncInfo {
  int8_t type;
  bool two;
};
// Indexed by function number: the data type, which indexes element_size, and whether request
// channels come in (channel, reference) pairs.
constexpr std::array<FuncInfo, 15> kFuncs{{{0, false},
                                           {2, false},
                                           {2, false},
                                           {2, false},
                                           {3, true},
                                           {3, true},
                                           {2, true},
                                           {2, false},
                                           {2, true},
                                           {2, true},
                                           {1, false},
                                           {3, false},
                                           {3, false},
                                           {2, false},
                                           {2, false}}};

constexpr uint32_t kMaxElements = 1048576;
constexpr size_t kMaxAnswerBytes = 64u << 20;

void put16(uint8_t *p, int16_t v) {
  p[0] = uint8_t(uint16_t(v));
  p[1] = uint8_t(uint16_t(v) >> 8);
}

}  // namespace

int data_type_of(int f) {
  return f >= 0 && f < int(kFuncs.size()) ? kFuncs[f].type : -1;
}
// Types 0 and 1 hold int16 values and types 2 and 3 hold floats. Types 1 and 3 have two parts
// (real and imaginary), so their sizes are doubled.
int element_size(int type) {
  static const int size[] = {2, 4, 4, 8};
  return type >= 0 && type < 4 ? size[type] : 0;
}
bool two_channel(int f) {
  return f >= 0 && f < int(kFuncs.size()) && kFuncs[f].two;
}
int data_lun_of(int f) {
  if (f == func::kTimei) return 1;
  if (f == func::kAspeci || f == func::kFft || f == func::kDecimtime) return 4;
  return 5;
}

// Always in -30000..30000. For example, r=1 with everything else 0 gives 7919 - 30000 = -22081.
int16_t pattern_int(int r, int c, uint32_t i, int part) {
  const uint64_t v =
      uint64_t(r) * 7919 + uint64_t(c) * 104729 + uint64_t(i) * 31 + uint64_t(part) * 12345;
  return int16_t(int64_t(v % 60001) - 30000);
}
// The division is exact, because every int16 value is representable in a float.
float pattern_float(int r, int c, uint32_t i, int part) {
  return float(pattern_int(r, c, i, part)) / 8.0f;
}
bool pattern_overload(int r, int c) {
  // For example, r=1, c=3 gives 7, so that channel is overloaded.
  return (r + 2 * c) % 7 == 0;
}
uint16_t pattern_numavgs(int r) {
  return uint16_t(10 + r);
}
// Kept to five bits. For example, r=2 gives 11.
uint8_t pattern_seq(int r) {
  return uint8_t((5 * r + 1) & 31);
}
uint32_t pattern_hdrlong(int r, int c) {
  return uint32_t(1000 * r + c);
}
float pattern_speed(int r) {
  return 12.5f + float(r);
}

std::vector<uint8_t> pattern_blocks(const PatternRequest &req,
                                    const std::vector<HeaderFault> &faults) {
  const int type = data_type_of(req.func);
  const int e = element_size(type);
  if (e == 0) return {};
  // References pair with channels by index, and a missing one becomes 0. Sorting puts blocks in
  // channel order, then reference order.
  std::vector<std::pair<int, int>> order;  // (channel, reference)
  for (size_t k = 0; k < req.chans.size(); ++k)
    order.emplace_back(req.chans[k], k < req.refs.size() ? req.refs[k] : 0);
  std::sort(order.begin(), order.end());
  // No box answers more than a request can ask for (1048576 elements) or than it may hold unsent.
  if (req.noe > kMaxElements) return {};
  // For example, noe=1024 of type 3 gives 12 + 8192 = 8204 bytes per block.
  const size_t bpf = 12 + size_t(req.noe) * size_t(e);
  if (order.size() * bpf > kMaxAnswerBytes) return {};
  std::vector<uint8_t> out(order.size() * bpf);
  // Counts how often each fault fired across all blocks of this call. A times value of 0 means no
  // limit.
  std::map<size_t, uint32_t> fired;
  for (size_t k = 0; k < order.size(); ++k) {
    const auto [c, ref] = order[k];
    uint8_t *b = out.data() + k * bpf;
    const bool ovc = pattern_overload(req.id, c);
    const bool ovr = two_channel(req.func) && ref > 0 && pattern_overload(req.id, ref);
    const int blockFunc =
        req.func == func::kWhoitone && req.whoitone_as_11 ? func::kZoomTimea : req.func;
    uint32_t w[3];
    // The element count saturates to 16 bits; the function sits at bit 16, box number at 21 and
    // channel-1 at 24. Bit 29 flags any overload, bit 30 a channel overload on a two-channel
    // function, and bit 31 a reference overload.
    w[0] = uint32_t(std::min<uint32_t>(req.noe, 0xFFFF)) | uint32_t(blockFunc & 0x1F) << 16 |
           uint32_t(req.boxnum & 7) << 21 | uint32_t((c - 1) & 0x1F) << 24 |
           uint32_t(ovc || ovr) << 29 | uint32_t(ovc && two_channel(req.func)) << 30 |
           uint32_t(ovr) << 31;
    // Request id in bits 0-4, sequence in bits 5-9, reference-1 in bits 10-14 (0 when there is
    // none), average count from bit 16.
    w[1] = uint32_t(req.id & 0x1F) | uint32_t(pattern_seq(req.id)) << 5 |
           uint32_t(ref > 0 ? (ref - 1) & 0x1F : 0) << 10 | uint32_t(pattern_numavgs(req.id)) << 16;
    w[2] = req.speed ? std::bit_cast<uint32_t>(pattern_speed(req.id)) : pattern_hdrlong(req.id, c);
    for (size_t f = 0; f < faults.size(); ++f) {
      const HeaderFault &h = faults[f];
      // A negative request or channel matches any value, and a word outside 0..2 is skipped.
      if ((h.request >= 0 && h.request != req.id) || (h.channel >= 0 && h.channel != c) ||
          h.word < 0 || h.word > 2)
        continue;
      if (h.times && fired[f] >= h.times) continue;
      ++fired[f];
      w[h.word] = (w[h.word] & ~h.mask) | (h.value & h.mask);
    }
    for (int i = 0; i < 3; ++i) put_le32(b + 4 * i, w[i]);
    // The elements, part by part (real, then imaginary of a complex format), each written from
    // the pattern's running value: pattern_int's value steps by 31 modulo 60001 from one element
    // to the next, which saves a division per element.
    const int parts = type == 1 || type == 3 ? 2 : 1;
    const size_t stride = size_t(e), partBytes = size_t(e / parts);
    for (int part = 0; part < parts; ++part) {
      uint8_t *p = b + 12 + size_t(part) * partBytes;
      // The pattern value for element 0, shifted into 0..60000 so it can be stepped unsigned.
      uint32_t v = uint32_t(pattern_int(req.id, c, 0, part) + 30000);
      for (uint32_t i = 0; i < req.noe; ++i, p += stride) {
        const int16_t x = int16_t(int32_t(v) - 30000);
        // For type 1 the real part sits at offset 0 and the imaginary part at offset 2, within a
        // 4-byte stride.
        if (type <= 1) {
          put16(p, x);
        } else {
          put_le32(p, std::bit_cast<uint32_t>(float(x) * 0.125f));  // = x / 8, exact
        }
        v += 31;
        // Wraps as v % 60001 would. For example, 59990 + 31 = 60021 becomes 20.
        if (v >= 60001) v -= 60001;
      }
    }
  }
  return out;
}

namespace {

// One box's answers. Calls come on the bus's thread with the bus locked.
class PatternSource final : public DataSource, public std::enable_shared_from_this<PatternSource> {
 public:
  explicit PatternSource(PatternOptions o) : opt_(std::move(o)) {}

  void on_packet(DataPort &port, const DecodedPacket &d) override {
    if (d.code == code::kDataAbort) {
      if (auto id = d.get(field::kKillId)) {
        // The new generation makes any scheduled answer for this id drop itself, and discard
        // removes bytes already queued.
        ++gen_[*id & 31];
        port.discard(int(*id & 31));
      }
      return;
    }
    if (d.code != code::kDataReq || !d.valid) return;
    if (d.get(field::kReqDummy).value_or(0)) return;
    PatternRequest req;
    req.id = int(d.get(field::kReqId).value_or(0));
    const int sent = int(d.get(field::kReqFunc).value_or(0));
    // A zoom flag moves functions up to kTimea ten numbers up. For example, 2 becomes 12.
    req.func = sent + (d.get(field::kReqZoom).value_or(0) && sent <= func::kTimea ? 10 : 0);
    req.noe = uint32_t(d.get(field::kReqNoe).value_or(0));
    req.speed = d.get(field::kReqRpm).value_or(0) != 0;
    req.whoitone_as_11 = opt_.whoitone_as_11;
    // Pairing follows the function as sent, not the zoomed one: odd positions become references.
    const bool two = two_channel(sent);
    for (size_t i = 0;; ++i) {
      const auto v = d.field("chansrqd[" + std::to_string(i) + "]");
      if (!v) break;
      if (two && i % 2 == 1) {
        req.refs.push_back(int(*v));
      } else {
        req.chans.push_back(int(*v));
      }
    }
    // Unknown functions, empty channel lists and zero or oversized element counts get no answer.
    if (req.chans.empty() || data_type_of(req.func) < 0 || req.noe == 0 || req.noe > kMaxElements)
      return;
    const int lun = data_lun_of(sent);
    // A repeated request with the same id supersedes the earlier one.
    const uint32_t g = ++gen_[req.id & 31];
    std::weak_ptr<PatternSource> self = weak_from_this();
    // The weak pointer drops an answer that arrives after the source is gone. Blocks are built
    // only when the answer runs, so faults apply as they stand at that moment.
    auto answer = [self, req, lun, g](DataPort &p) {
      auto me = self.lock();
      if (!me || me->gen_[req.id & 31] != g) return;  // killed, or asked again since
      p.send_owned(req.id & 31, uint8_t(lun), pattern_blocks(req, me->opt_.faults));
    };
    if (opt_.answer_ms == 0) {
      answer(port);
    } else {
      port.schedule(opt_.answer_ms, answer);
    }
  }

 private:
  PatternOptions opt_;
  // One generation per request id modulo 32, matching the port's 5-bit request numbers.
  std::array<uint32_t, 32> gen_{};
};

}  // namespace

std::shared_ptr<DataSource> make_pattern_source(PatternOptions options) {
  return std::make_shared<PatternSource>(std::move(options));
}

}  // namespace boxsim
