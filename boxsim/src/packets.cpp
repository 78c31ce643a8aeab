// The layout table of every packet form the box knows, and the decoders.
#include "boxsim/packets.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

namespace boxsim {

namespace {

// Gives where a named value sits: a bit offset and width within a 32-bit word of the packet, word
// 0 being the header.
struct FieldSpec {
  uint8_t word;
  uint8_t bit;
  uint8_t width;
  std::string_view name;
  bool is_signed = false;
};

using Fields = std::span<const FieldSpec>;

// One packet form. Auxiliary forms carry their selector; kAnySelector marks the catch-all one.
struct Layout {
  uint8_t code;
  // Holds the selector of an auxiliary form; kNone for every other form.
  int16_t cmd2;
  std::string_view name;
  Fields head;  // shared leading fields (the data request's word 0)
  Fields fields;
};

// Marks the catch-all auxiliary form. Selectors read from a packet are 0 to 255, so they never
// equal it.
constexpr int16_t kAnySelector = -2;
constexpr std::string_view kChan = "chan";

// Masks width bits starting at bit. A signed field with its top bit set has 2^width subtracted, so
// a 5-bit trigger Level of 31 reads as -1.
int64_t extract(uint32_t w, const FieldSpec &f) {
  uint64_t v = (uint64_t(w) >> f.bit) & ((uint64_t(1) << f.width) - 1);
  if (f.is_signed && f.width < 64 && (v >> (f.width - 1)) & 1)
    return int64_t(v) - (int64_t(1) << f.width);
  return int64_t(v);
}

// Ten 16-bit calibration entries in words 1..5, low half first, after the channel.
template <size_t N>
constexpr std::array<FieldSpec, N + 1> cal_entries(const std::array<std::string_view, N> &names,
                                                   bool is_signed) {
  std::array<FieldSpec, N + 1> v{};
  // The channel takes the top byte of word 0.
  v[0] = {0, 24, 8, kChan};
  // Entry i goes in word 1 + i/2, in the low half for even i, so entry 3 sits in word 2 at bit 16.
  // Ten entries fill words 1 to 5, and sixteen fill words 1 to 8.
  for (size_t i = 0; i < N; ++i)
    v[i + 1] = {uint8_t(1 + i / 2), uint8_t(16 * (i % 2)), 16, names[i], is_signed};
  return v;
}

constexpr auto kCalGain = cal_entries<10>(
    {"g10000", "g5000", "g2500", "g1250", "g625", "g312", "g156", "g78", "g39", "g20"}, false);
constexpr auto kCalOff = cal_entries<10>({"off10000", "off5000", "off2500", "off1250", "off625",
                                          "off312", "off156", "off78", "off39", "off20"},
                                         true);
// The output gains fill words 1 to 8 as the head of the output calibration form, leaving word 9
// for the two offsets in kCalOutTail.
constexpr auto kCalOutGains =
    cal_entries<16>({"g00dB", "g06dB", "g12dB", "g18dB", "g24dB", "g30dB", "g36dB", "g42dB",
                     "g48dB", "g54dB", "g60dB", "g66dB", "g72dB", "g78dB", "g84dB", "g90dB"},
                    true);
constexpr FieldSpec kCalOutTail[] = {{9, 0, 16, "Offdg", true}, {9, 16, 16, "Off", true}};

constexpr FieldSpec kLinkTestF[] = {{0, 16, 8, "cmd2"},      {0, 24, 8, "spare0"},
                                    {1, 0, 8, "wait10tics"}, {1, 8, 8, "bytes"},
                                    {1, 16, 8, "lun"},       {1, 24, 8, "spare1"}};
// The box number takes 6 bits and the flag bit 30, so bit 31 of word 0 is not read.
constexpr FieldSpec kSetBoxesF[] = {
    {0, 16, 8, "firstchan"}, {0, 24, 6, "boxnum"}, {0, 30, 1, "flag"}};
constexpr FieldSpec kSetDateF[] = {{1, 0, 32, "timecode"}};
constexpr FieldSpec kIdentityF[] = {{1, 0, 32, "sn"}, {2, 0, 8, "dram1"}, {2, 8, 8, "dram2"}};
constexpr FieldSpec kWriteMemF[] = {{1, 0, 32, "addr"}, {2, 0, 32, "value"}};
constexpr FieldSpec kSrcAddrF[] = {{1, 0, 32, "srcAddr"}};
constexpr FieldSpec kUserWindowF[] = {{0, 24, 8, "WinNum"},   {1, 0, 32, "coefs[0]"},
                                      {2, 0, 32, "coefs[1]"}, {3, 0, 32, "coefs[2]"},
                                      {4, 0, 32, "coefs[3]"}, {5, 0, 32, "coefs[4]"}};
constexpr FieldSpec kToneKernelF[] = {{0, 24, 8, "oneskernel"}, {1, 0, 32, "whoiDec"}};
constexpr FieldSpec kChanF[] = {{0, 24, 8, kChan}};
constexpr FieldSpec kStepSineF[] = {
    {1, 0, 32, "StartFreq"}, {2, 0, 32, "DeltaFreq"}, {3, 0, 32, "NumSteps"}};
// Here the channel sits at bit 16, not in the top byte; settings_key finds it by name wherever it
// is.
constexpr FieldSpec kInpGainF[] = {
    {0, 16, 8, kChan},           {0, 24, 4, "vrange"},  {0, 28, 1, "ac"},
    {0, 29, 1, "diffin"},        {0, 30, 1, "autorng"}, {0, 31, 1, "biason"},
    {1, 0, 32, "offsetuV", true}};
constexpr FieldSpec kInpSetF[] = {
    {0, 16, 4, "DecCode"},   {0, 20, 1, "NoFilt"},   {0, 21, 2, "Sclock"},  {0, 23, 1, "ExtClk"},
    {0, 24, 2, "OverLap"},   {0, 26, 4, "Enable"},   {1, 0, 32, "RecSize"}, {2, 0, 32, "Cfreq"},
    {3, 0, 32, "IchanDly1"}, {4, 0, 32, "IchanDly2"}};
constexpr FieldSpec kTriggerF[] = {{0, 16, 2, "Master"},      {0, 18, 4, "Source"},
                                   {0, 22, 1, "TrigFilt"},    {0, 24, 1, "HiHys"},
                                   {0, 25, 5, "Level", true}, {0, 30, 1, "Nslope"},
                                   {1, 0, 24, "Delay"},       {1, 24, 8, "DelayMode"}};
// Word 0 of both the data request and the data abort. It is the head of both forms, while their
// field tables differ.
constexpr FieldSpec kDataReqW0[] = {{0, 16, 5, "ID"},       {0, 21, 1, "ZoomTime"},
                                    {0, 22, 1, "DummyReq"}, {0, 23, 1, "OldisOK"},
                                    {0, 24, 5, "func"},     {0, 29, 1, "rpmreq"}};
constexpr FieldSpec kDataReqF[] = {
    {1, 0, 32, "noe"}, {2, 0, 32, "first"}, {3, 0, 32, "totalbytes"}};
constexpr FieldSpec kDataAbortF[] = {{1, 0, 32, "bytes2kill"}};
constexpr FieldSpec kOutLevelF[] = {
    {0, 24, 8, kChan}, {1, 0, 32, "level"}, {2, 0, 32, "offset", true}, {3, 0, 32, "ramptime"}};
constexpr FieldSpec kOutSineF[] = {{0, 16, 8, "func"},
                                   {0, 24, 8, kChan},
                                   {1, 0, 32, "freq1"},
                                   {2, 0, 32, "freq2"},
                                   {3, 0, 32, "ratio"}};
constexpr FieldSpec kOutPulseF[] = {{0, 16, 8, "func"}, {0, 24, 8, kChan}, {1, 0, 32, "period"}};
constexpr FieldSpec kOutBurstF[] = {
    {0, 16, 8, "func"},    {0, 24, 8, kChan},   {1, 0, 32, "OnTime"},    {2, 0, 32, "OffTime"},
    {3, 0, 32, "InterpF"}, {4, 0, 32, "Cfreq"}, {5, 0, 32, "RepeatCode"}};
constexpr FieldSpec kOutPhaseF[] = {{0, 16, 8, "func"}, {0, 24, 8, kChan}, {1, 0, 32, "phase"}};
constexpr FieldSpec kComputeF[] = {{1, 0, 32, "Aspecs"}};
constexpr FieldSpec kProcessF[] = {
    {0, 16, 3, "AvgMd"},   {0, 23, 1, "TimeAvg"},  {0, 24, 1, "ZeroPad"},   {0, 25, 1, "LinesAll"},
    {0, 26, 1, "OvldRej"}, {0, 27, 2, "RejMode"},  {0, 29, 1, "DblHitRej"}, {0, 30, 2, "Window0"},
    {1, 0, 32, "NumAvg"},  {2, 0, 32, "WindowEtc"}};
constexpr FieldSpec kEventF[] = {{0, 16, 8, "func"}};
constexpr FieldSpec kCaptorReqF[] = {{0, 16, 4, "capchans"},
                                     {0, 20, 4, "fmt"},
                                     {0, 24, 1, "mode"},
                                     {1, 0, 32, "framecount"},
                                     {2, 0, 32, "chunksize"}};
constexpr FieldSpec kCaptorCmdsF[] = {
    {0, 16, 8, "capfunc"}, {0, 24, 5, "capovld"}, {1, 0, 32, "position", true}};
constexpr FieldSpec kRpmReqF[] = {
    {0, 16, 8, kChan}, {0, 24, 4, "rpmMode"}, {0, 28, 2, "InstantStatus"}, {1, 0, 32, "ppr"}};
constexpr FieldSpec kCalDacF[] = {{0, 24, 8, kChan},
                                  {1, 0, 16, "DgainH"},
                                  {1, 16, 16, "DgainL"},
                                  {2, 0, 16, "DoffDC", true},
                                  {2, 16, 16, "DoffAC", true}};
constexpr FieldSpec kCalSaveF[] = {{0, 16, 4, "func"}, {0, 20, 1, "out"}, {0, 24, 8, kChan}};
constexpr FieldSpec kReqStatusF[] = {{0, 16, 1, "reqbias"}};
constexpr FieldSpec kStateSpaceF[] = {
    {0, 16, 8, "part"}, {0, 24, 8, "row"}, {1, 0, 32, "N"}, {2, 0, 32, "m"}, {3, 0, 32, "p"}};
// Header of a sample block: its four 16-bit halves are widened to words, so the channel and page
// share word 1 and N is the sample count.
constexpr FieldSpec kSampleF[] = {{0, 0, 8, "one"},
                                  {1, 0, 8, kChan},
                                  {1, 8, 8, "page"},
                                  {2, 0, 16, "N"},
                                  {3, 0, 16, "repeat", true}};

constexpr int16_t kNone = kNoSelector;

// For non-auxiliary codes find_layout takes the first entry with the code, whatever the selector,
// so each of those codes appears once. Auxiliary entries are told apart by selector.
constexpr Layout kLayouts[] = {
    {code::kLinkTest, kNone, "qTSTREC", {}, kLinkTestF},
    {code::kSetBoxes, kNone, "SETBOXES", {}, kSetBoxesF},
    {code::kRestart, kNone, "restart", {}, {}},
    {code::kAuxiliary, aux::kSetDate, "set date", {}, kSetDateF},
    {code::kAuxiliary, aux::kWriteIdentity, "write identity", {}, kIdentityF},
    {code::kAuxiliary, aux::kWriteMemory, "write memory", {}, kWriteMemF},
    {code::kAuxiliary, aux::kSetSrcAddr, "qSetsrcAddr", {}, kSrcAddrF},
    {code::kAuxiliary, aux::kStateSpaceStart, "state-space start", {}, {}},
    {code::kAuxiliary, aux::kUserWindow, "user window", {}, kUserWindowF},
    {code::kAuxiliary, aux::kToneKernel, "tone-analysis kernel", {}, kToneKernelF},
    {code::kAuxiliary, aux::kToneTones, "tone-analysis tones", {}, kChanF},
    {code::kAuxiliary, aux::kStepSine, "step-sine set-up", {}, kStepSineF},
    {code::kAuxiliary, aux::kTachUpdate, "tachometer update", {}, {}},
    {code::kAuxiliary, kAnySelector, "auxiliary", {}, {}},
    {code::kInpGain, kNone, "qInpGain", {}, kInpGainF},
    {code::kInpSet, kNone, "qInpSet", {}, kInpSetF},
    {code::kTrigger, kNone, "qTrigger", {}, kTriggerF},
    {code::kDataReq, kNone, "qDataReq", kDataReqW0, kDataReqF},
    {code::kDataAbort, kNone, "qDataAbort", kDataReqW0, kDataAbortF},
    {code::kOutLevel, kNone, "qOutLevel", {}, kOutLevelF},
    {code::kOutSine, kNone, "qOutSine", {}, kOutSineF},
    {code::kOutPulse, kNone, "qOutPulse", {}, kOutPulseF},
    {code::kOutBurst, kNone, "qOutBurst", {}, kOutBurstF},
    {code::kOutPhase, kNone, "qOutPhase", {}, kOutPhaseF},
    {code::kCompute, kNone, "qCompute", {}, kComputeF},
    {code::kProcess, kNone, "qProcess", {}, kProcessF},
    {code::kEvent, kNone, "qEvent", {}, kEventF},
    {code::kCaptorReq, kNone, "qCaptorReq", {}, kCaptorReqF},
    {code::kCaptorCmds, kNone, "qCaptorCmds", {}, kCaptorCmdsF},
    {code::kRpmReq, kNone, "RPMreq", {}, kRpmReqF},
    {code::kCalInGain, kNone, "qCALiGain", {}, kCalGain},
    {code::kCalInOffset, kNone, "qCALiOff", {}, kCalOff},
    {code::kCalDac, kNone, "qCALiDAC", {}, kCalDacF},
    {code::kCalOutput, kNone, "qCALoutput", kCalOutGains, kCalOutTail},
    {code::kCalSave, kNone, "qCALsave", {}, kCalSaveF},
    {code::kStateSpace, kNone, "state-space model", {}, kStateSpaceF},
    {code::kReqStatus, kNone, "qReqStatus", {}, kReqStatusF},
    {code::kReqStatusNow, kNone, "qReqStatus immediate", {}, kReqStatusF},
    {code::kCancelStatus, kNone, "cancel status", {}, {}},
    {code::kRestoreStatus, kNone, "restore status", {}, {}},
    {code::kProbe, kNone, "probe", {}, {}},
    // Sample blocks on LUN 3 (16-bit words; decoded by decode_sample_block).
    {code::kSourceSamples, kNone, "source samples", {}, kSampleF},
    {code::kInputSamples, kNone, "input samples", {}, kSampleF},
};

// The layout of a form; auxiliary packets with an unknown selector get the catch-all one.
constexpr const Layout *find_layout(uint8_t c, int16_t cmd2) {
  // Remembers the catch-all entry while scanning, so a specific selector listed anywhere still
  // wins over it.
  const Layout *any = nullptr;
  for (const Layout &l : kLayouts) {
    if (l.code != c) continue;
    if (l.cmd2 == kAnySelector) any = &l;
    if (l.cmd2 == kNone || l.cmd2 == cmd2) return &l;
  }
  return any;
}

// Looks in both the head and the field table.
constexpr bool has_field(const Layout *l, std::string_view name) {
  if (l == nullptr) return false;
  for (Fields part : {l->head, l->fields})
    for (const FieldSpec &f : part)
      if (f.name == name) return true;
  return false;
}

// A key with a selector must find exactly that form, not the catch-all, and the field must be in
// that form.
constexpr bool key_is_known(const FieldKey &k) {
  const Layout *l = find_layout(k.code, k.cmd2);
  return l != nullptr && (k.cmd2 == kNone || l->cmd2 == k.cmd2) && has_field(l, k.name);
}

// Each field key checked below must name a field of its form, or the build stops here.
static_assert(key_is_known(field::kLinkWait) && key_is_known(field::kLinkBytes) &&
              key_is_known(field::kLinkFirstLun) && key_is_known(field::kLinkLunCount));
static_assert(key_is_known(field::kSrcAddr) && key_is_known(field::kMemAddr) &&
              key_is_known(field::kMemValue) && key_is_known(field::kSerial));
static_assert(key_is_known(field::kCapFunc) && key_is_known(field::kReqBias));
static_assert(key_is_known(field::kSampleChan) && key_is_known(field::kSamplePage));
static_assert(key_is_known(field::kReqFirst) && key_is_known(field::kBoxesFirstChan) &&
              key_is_known(field::kBoxesBoxNum));
static_assert(key_is_known(field::kLevelChan) && key_is_known(field::kLevel) &&
              key_is_known(field::kLevelOffset) && key_is_known(field::kLevelRamp) &&
              key_is_known(field::kSineChan) && key_is_known(field::kSineFunc) &&
              key_is_known(field::kSineFreq1) && key_is_known(field::kSineFreq2) &&
              key_is_known(field::kSineRatio) && key_is_known(field::kPulseChan) &&
              key_is_known(field::kPulseFunc) && key_is_known(field::kPulsePeriod));
static_assert(key_is_known(field::kBurstChan) && key_is_known(field::kBurstFunc) &&
              key_is_known(field::kBurstOn) && key_is_known(field::kBurstOff) &&
              key_is_known(field::kBurstInterp) && key_is_known(field::kBurstCfreq) &&
              key_is_known(field::kBurstRepeat) && key_is_known(field::kPhaseChan) &&
              key_is_known(field::kPhase) && key_is_known(field::kInputSampleChan) &&
              key_is_known(field::kInputSampleRepeat));
static_assert(key_is_known(field::kGainChan) && key_is_known(field::kGainRange) &&
              key_is_known(field::kGainAc) && key_is_known(field::kGainDiff) &&
              key_is_known(field::kGainAuto) && key_is_known(field::kGainBias) &&
              key_is_known(field::kGainOffset) && key_is_known(field::kDecCode) &&
              key_is_known(field::kNoFilt) && key_is_known(field::kSclock) &&
              key_is_known(field::kExtClk) && key_is_known(field::kOverLap) &&
              key_is_known(field::kEnable) && key_is_known(field::kRecSize) &&
              key_is_known(field::kCfreq) && key_is_known(field::kChanDelay1) &&
              key_is_known(field::kChanDelay2) && key_is_known(field::kTrigMaster) &&
              key_is_known(field::kTrigSource) && key_is_known(field::kTrigFilt) &&
              key_is_known(field::kTrigHiHys) && key_is_known(field::kTrigLevel) &&
              key_is_known(field::kTrigNslope) && key_is_known(field::kTrigDelay) &&
              key_is_known(field::kTrigDelayMode) && key_is_known(field::kAspecs) &&
              key_is_known(field::kAvgMode) && key_is_known(field::kTimeAvg) &&
              key_is_known(field::kZeroPad) && key_is_known(field::kLinesAll) &&
              key_is_known(field::kOvldRej) && key_is_known(field::kRejMode) &&
              key_is_known(field::kDblHitRej) && key_is_known(field::kWindow0) &&
              key_is_known(field::kNumAvg) && key_is_known(field::kWindowEtc) &&
              key_is_known(field::kWinNum) && key_is_known(field::kReqId) &&
              key_is_known(field::kReqZoom) && key_is_known(field::kReqDummy) &&
              key_is_known(field::kReqFunc) && key_is_known(field::kReqRpm) &&
              key_is_known(field::kReqNoe) && key_is_known(field::kReqTotal) &&
              key_is_known(field::kKillId) && key_is_known(field::kEventFunc) &&
              key_is_known(field::kKernelOnes) && key_is_known(field::kKernelDec) &&
              key_is_known(field::kTonesChan));
static_assert(key_is_known(field::kSsPart) && key_is_known(field::kSsRow) &&
              key_is_known(field::kSsN) && key_is_known(field::kSsM) && key_is_known(field::kSsP));

// Only auxiliary packets pass their selector; others search with kNone.
const Layout *layout_of(const DecodedPacket &p) {
  return find_layout(p.code, p.code == code::kAuxiliary ? int16_t(p.cmd2) : kNone);
}

// The variable-length tails of some forms, as indexed fields.
void decode_tail(DecodedPacket &p) {
  // Every word from `from` on becomes name[0], name[1] and so on, taken whole.
  auto word_list = [&](size_t from, const char *name) {
    for (size_t i = from; i < p.words.size(); ++i)
      p.fields.emplace_back(std::string(name) + "[" + std::to_string(i - from) + "]", p.words[i]);
  };
  // Lists of non-zero units (bytes or halves) packed into words, ending at the first zero.
  auto packed_list = [&](size_t from, int unit_bits, size_t max, const char *name) {
    // k numbers the units across words. The outer loop takes no new word once max units are
    // listed.
    size_t k = 0;
    const uint32_t mask = (1u << unit_bits) - 1;
    for (size_t i = from; i < p.words.size() && k < max; ++i)
      for (int u = 0; u < 32 / unit_bits; ++u) {
        // Units within a word are read from the low bits up, so the bytes 3, 5, 0 list two
        // entries.
        const uint32_t v = (p.words[i] >> (unit_bits * u)) & mask;
        // A zero unit ends the list, even in the middle of a word.
        if (v == 0) return;
        p.fields.emplace_back(std::string(name) + "[" + std::to_string(k++) + "]", v);
      }
  };
  switch (p.code) {
    case code::kSetBoxes:
      // Each word after the header describes one box: the first and last channel in the low two
      // bytes, the SCSI id in the third byte and the box index in the top byte.
      for (size_t i = 1; i < p.words.size(); ++i) {
        std::string k = "[";
        k += std::to_string(i - 1);
        k += ']';
        p.fields.emplace_back("fchan" + k, p.words[i] & 0xFF);
        p.fields.emplace_back("lchan" + k, (p.words[i] >> 8) & 0xFF);
        p.fields.emplace_back("scsiID" + k, (p.words[i] >> 16) & 0xFF);
        p.fields.emplace_back("boxindex" + k, p.words[i] >> 24);
      }
      break;
    case code::kAuxiliary:
      // These tails start after the fixed fields: the kernel after whoiDec in word 1, the tones
      // right after the header, and the calendar after the timecode.
      if (p.cmd2 == aux::kToneKernel) word_list(2, "kernel");
      if (p.cmd2 == aux::kToneTones) word_list(1, "tones");
      if (p.cmd2 == aux::kSetDate) word_list(2, "calendar");
      break;
    case code::kDataReq:
      // Requested channels are bytes from word 4 on, after noe, first and totalbytes, with no
      // count limit.
      packed_list(4, 8, SIZE_MAX, "chansrqd");
      break;
    case code::kCompute:
      // Up to 64 16-bit references follow from word 2, after Aspecs.
      packed_list(2, 16, 64, "sRespRef");
      break;
    case code::kStateSpace:
      // State-space values follow the N, m and p words.
      word_list(4, "values");
      break;
    default:
      break;
  }
}

}  // namespace

// Returns the first field of that name, or nothing when the packet lacks it, for example because
// the packet ended before that field's word.
std::optional<int64_t> DecodedPacket::field(std::string_view n) const {
  for (const auto &f : fields)
    if (f.first == n) return f.second;
  return std::nullopt;
}

// A key reads a packet only when both forms share the same field table, compared by address. So
// field::kReqBias reads qReqStatus and its immediate variant alike, and the two sample forms share
// keys, while a data-request key gives nothing on a data abort although the two share their head.
std::optional<int64_t> DecodedPacket::get(const FieldKey &k) const {
  const Layout *mine = layout_of(*this);
  const Layout *theirs = find_layout(k.code, k.cmd2);
  if (mine == nullptr || theirs == nullptr || mine->fields.data() != theirs->fields.data())
    return std::nullopt;
  return field(k.name);
}

// Sample blocks are keyed by channel and page, as in samples[1/0]. Other packets are keyed by form
// name plus the channel when they have a chan field, as in qOutLevel[1].
std::string DecodedPacket::settings_key() const {
  if (sample_block)
    return "samples[" + std::to_string(get(field::kSampleChan).value_or(0)) + "/" +
           std::to_string(get(field::kSamplePage).value_or(0)) + "]";
  if (auto c = field(kChan)) return name + "[" + std::to_string(*c) + "]";
  return name;
}

// Builds the same key as settings_key for a non-auxiliary code. A negative channel leaves out the
// suffix, and an unknown code yields unknown.
std::string settings_key_of(uint8_t c, int chan) {
  const Layout *l = find_layout(c, kNone);
  std::string key(l ? l->name : "unknown");
  if (chan >= 0) {
    key += '[';
    key += std::to_string(chan);
    key += ']';
  }
  return key;
}

DecodedPacket decode_packet(const uint8_t *bytes, size_t n) {
  DecodedPacket p;
  p.name = "unknown";
  // For a null pointer or fewer than 4 bytes, the result carries only the error and the name
  // unknown.
  if (bytes == nullptr || n < 4) {
    p.error = "packet shorter than its 4-byte header";
    return p;
  }
  const uint32_t w0 = le32(bytes);
  // The header's low byte counts the words after it; the next byte is the command code, and for
  // auxiliary packets the third byte is the selector. A count of 3 means 4 words, or 16 bytes.
  const size_t wtf = w0 & 0xFF;
  p.code = uint8_t(w0 >> 8);
  const size_t avail = n / 4;
  const size_t nwords = wtf + 1;
  // A short packet keeps the whole words it has: a 12-byte packet claiming 4 words keeps 3 and is
  // never valid.
  if (nwords > avail)  // keep what there is, so the log shows it
    p.error = "packet of " + std::to_string(n) + " bytes shorter than its header's " +
              std::to_string(nwords * 4);
  for (size_t i = 0; i < std::min(nwords, avail); ++i) p.words.push_back(le32(bytes + 4 * i));
  if (p.code == code::kAuxiliary) p.cmd2 = uint8_t(w0 >> 16);
  const Layout *layout = layout_of(p);
  // Sample-block forms are decoded only by decode_sample_block, so here they count as unknown, as
  // do codes without a layout; known stays false.
  if (layout == nullptr || layout->fields.data() == kSampleF) {
    p.error = p.error.empty() ? "unknown command code" : p.error;
    return p;
  }
  p.name = layout->name;
  p.known = true;
  // The word count and the selector come first, as fields of their own.
  p.fields.emplace_back("wtf", int64_t(wtf));
  if (p.code == code::kAuxiliary) p.fields.emplace_back("cmd2", p.cmd2);
  // Fields in words beyond the packet's end are left out, so get() returns nothing for them and
  // callers fall back on their defaults.
  for (Fields part : {layout->head, layout->fields})
    for (const FieldSpec &f : part)
      if (f.word < p.words.size()) p.fields.emplace_back(f.name, extract(p.words[f.word], f));
  decode_tail(p);
  // Any error, including truncation, leaves valid false, and Signals::apply then ignores the
  // packet.
  p.valid = p.error.empty();
  return p;
}

DecodedPacket decode_sample_block(const uint8_t *bytes, size_t n) {
  DecodedPacket p;
  p.name = "sample block";
  p.sample_block = true;
  if (bytes == nullptr || n < 8) {
    p.error = "sample block shorter than its 8-byte header";
    return p;
  }
  // The header's four 16-bit words, each widened to a word of the layout.
  for (size_t i = 0; i < 4; ++i) p.words.push_back(uint32_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
  // The code is the high byte of the first header half.
  p.code = uint8_t(p.words[0] >> 8);
  // Header fields are filled before the code is checked, so even a rejected block shows them.
  for (const FieldSpec &f : kSampleF) p.fields.emplace_back(f.name, extract(p.words[f.word], f));
  // N, the sample count, is the whole third header half.
  const size_t count = p.words[2];
  const Layout *layout = find_layout(p.code, kNone);
  if (layout == nullptr || layout->fields.data() != kSampleF) {
    p.error = "sample block code is neither 0x25 nor 0x26";
  } else {
    p.name = layout->name;
    p.known = true;
    // Samples take 2 bytes each after the 8-byte header, so 100 samples need 208 bytes; a shorter
    // block leaves samples empty.
    if (count * 2 + 8 > n) {
      p.error = "sample block of " + std::to_string(n) + " bytes holds fewer than its " +
                std::to_string(count) + " samples";
    } else {
      p.samples.resize(count);
      // Samples are little-endian signed 16-bit values.
      for (size_t i = 0; i < count; ++i)
        p.samples[i] = int16_t(uint16_t(bytes[8 + 2 * i] | bytes[9 + 2 * i] << 8));
    }
  }
  p.valid = p.error.empty();
  return p;
}

}  // namespace boxsim
