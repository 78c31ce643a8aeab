#include "boxsim/packets.h"

#include <string>
#include <vector>

namespace boxsim {

std::optional<int64_t> DecodedPacket::field(const std::string &n) const {
  for (const auto &f : fields)
    if (f.first == n) return f.second;
  return std::nullopt;
}

std::string DecodedPacket::settings_key() const {
  if (auto c = field("chan")) return name + "[" + std::to_string(*c) + "]";
  return name;
}

namespace {

struct FieldSpec {
  uint8_t word;
  uint8_t bit;
  uint8_t width;
  const char *name;
  bool is_signed = false;
};

int64_t extract(uint32_t w, const FieldSpec &f) {
  uint64_t v = (uint64_t(w) >> f.bit) & ((uint64_t(1) << f.width) - 1);
  if (f.is_signed && f.width < 64 && (v >> (f.width - 1)) & 1)
    return int64_t(v) - (int64_t(1) << f.width);
  return int64_t(v);
}

struct Layout {
  const char *name;
  std::vector<FieldSpec> fields;
};

// Fields of word 0 of the data request and its abort.
const std::vector<FieldSpec> kDataReqW0 = {{0, 16, 5, "ID"},       {0, 21, 1, "ZoomTime"},
                                           {0, 22, 1, "DummyReq"}, {0, 23, 1, "OldisOK"},
                                           {0, 24, 5, "func"},     {0, 29, 1, "rpmreq"}};

std::vector<FieldSpec> concat(std::vector<FieldSpec> a, const std::vector<FieldSpec> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Ten 16-bit calibration entries in words 1..5, low half first.
std::vector<FieldSpec> cal_table(bool is_signed) {
  static const char *gain[10] = {"g10000", "g5000", "g2500", "g1250", "g625",
                                 "g312",   "g156",  "g78",   "g39",   "g20"};
  static const char *off[10] = {"off10000", "off5000", "off2500", "off1250", "off625",
                                "off312",   "off156",  "off78",   "off39",   "off20"};
  std::vector<FieldSpec> v = {{0, 24, 8, "chan"}};
  for (int i = 0; i < 10; ++i)
    v.push_back(
        {uint8_t(1 + i / 2), uint8_t(16 * (i % 2)), 16, is_signed ? off[i] : gain[i], is_signed});
  return v;
}

std::vector<FieldSpec> cal_output() {
  static const char *g[16] = {"g00dB", "g06dB", "g12dB", "g18dB", "g24dB", "g30dB",
                              "g36dB", "g42dB", "g48dB", "g54dB", "g60dB", "g66dB",
                              "g72dB", "g78dB", "g84dB", "g90dB"};
  std::vector<FieldSpec> v = {{0, 24, 8, "chan"}};
  for (int i = 0; i < 16; ++i)
    v.push_back({uint8_t(1 + i / 2), uint8_t(16 * (i % 2)), 16, g[i], true});
  v.push_back({9, 0, 16, "Offdg", true});
  v.push_back({9, 16, 16, "Off", true});
  return v;
}

bool layout_for(uint8_t code, uint8_t cmd2, Layout *out) {
  switch (code) {
    case 0x01:
      *out = {"qTSTREC",
              {{0, 16, 8, "cmd2"},
               {0, 24, 8, "spare0"},
               {1, 0, 8, "wait10tics"},
               {1, 8, 8, "bytes"},
               {1, 16, 8, "lun"},
               {1, 24, 8, "spare1"}}};
      return true;
    case 0x02:
      *out = {"SETBOXES", {{0, 16, 8, "firstchan"}, {0, 24, 6, "boxnum"}, {0, 30, 1, "flag"}}};
      return true;
    case 0x03:
      *out = {"restart", {}};
      return true;
    case 0x04:
      switch (cmd2) {
        case 0x00:
          *out = {"set date", {{1, 0, 32, "timecode"}}};
          return true;
        case 0x01:
          *out = {"write identity", {{1, 0, 32, "sn"}, {2, 0, 8, "dram1"}, {2, 8, 8, "dram2"}}};
          return true;
        case 0x04:
          *out = {"write memory", {{1, 0, 32, "addr"}, {2, 0, 32, "value"}}};
          return true;
        case 0x07:
          *out = {"qSetsrcAddr", {{1, 0, 32, "srcAddr"}}};
          return true;
        case 0x0A:
          *out = {"state-space start", {}};
          return true;
        case 0x0B:
          *out = {"user window",
                  {{0, 24, 8, "WinNum"},
                   {1, 0, 32, "coefs[0]"},
                   {2, 0, 32, "coefs[1]"},
                   {3, 0, 32, "coefs[2]"},
                   {4, 0, 32, "coefs[3]"},
                   {5, 0, 32, "coefs[4]"}}};
          return true;
        case 0x10:
          *out = {"tone-analysis kernel", {{0, 24, 8, "oneskernel"}, {1, 0, 32, "whoiDec"}}};
          return true;
        case 0x11:
          *out = {"tone-analysis tones", {{0, 24, 8, "chan"}}};
          return true;
        case 0x15:
          *out = {"step-sine set-up",
                  {{1, 0, 32, "StartFreq"}, {2, 0, 32, "DeltaFreq"}, {3, 0, 32, "NumSteps"}}};
          return true;
        case 0x23:
          *out = {"tachometer update", {}};
          return true;
        default:
          *out = {"auxiliary", {}};
          return true;
      }
    case 0x10:
      *out = {"qInpGain",
              {{0, 16, 8, "chan"},
               {0, 24, 4, "vrange"},
               {0, 28, 1, "ac"},
               {0, 29, 1, "diffin"},
               {0, 30, 1, "autorng"},
               {0, 31, 1, "biason"},
               {1, 0, 32, "offsetuV", true}}};
      return true;
    case 0x11:
      *out = {"qInpSet",
              {{0, 16, 4, "DecCode"},
               {0, 20, 1, "NoFilt"},
               {0, 21, 2, "Sclock"},
               {0, 23, 1, "ExtClk"},
               {0, 24, 2, "OverLap"},
               {0, 26, 4, "Enable"},
               {1, 0, 32, "RecSize"},
               {2, 0, 32, "Cfreq"},
               {3, 0, 32, "IchanDly1"},
               {4, 0, 32, "IchanDly2"}}};
      return true;
    case 0x12:
      *out = {"qTrigger",
              {{0, 16, 2, "Master"},
               {0, 18, 4, "Source"},
               {0, 22, 1, "TrigFilt"},
               {0, 24, 1, "HiHys"},
               {0, 25, 5, "Level", true},
               {0, 30, 1, "Nslope"},
               {1, 0, 24, "Delay"},
               {1, 24, 8, "DelayMode"}}};
      return true;
    case 0x13:
      *out = {
          "qDataReq",
          concat(kDataReqW0, {{1, 0, 32, "noe"}, {2, 0, 32, "first"}, {3, 0, 32, "totalbytes"}})};
      return true;
    case 0x14:
      *out = {"qDataAbort", concat(kDataReqW0, {{1, 0, 32, "bytes2kill"}})};
      return true;
    case 0x20:
      *out = {"qOutLevel",
              {{0, 24, 8, "chan"},
               {1, 0, 32, "level"},
               {2, 0, 32, "offset", true},
               {3, 0, 32, "ramptime"}}};
      return true;
    case 0x21:
      *out = {"qOutSine",
              {{0, 16, 8, "func"},
               {0, 24, 8, "chan"},
               {1, 0, 32, "freq1"},
               {2, 0, 32, "freq2"},
               {3, 0, 32, "ratio"}}};
      return true;
    case 0x22:
      *out = {"qOutPulse", {{0, 16, 8, "func"}, {0, 24, 8, "chan"}, {1, 0, 32, "period"}}};
      return true;
    case 0x23:
      *out = {"qOutBurst",
              {{0, 16, 8, "func"},
               {0, 24, 8, "chan"},
               {1, 0, 32, "OnTime"},
               {2, 0, 32, "OffTime"},
               {3, 0, 32, "InterpF"},
               {4, 0, 32, "Cfreq"},
               {5, 0, 32, "RepeatCode"}}};
      return true;
    case 0x24:
      *out = {"qOutPhase", {{0, 16, 8, "func"}, {0, 24, 8, "chan"}, {1, 0, 32, "phase"}}};
      return true;
    case 0x30:
      *out = {"qCompute", {{1, 0, 32, "Aspecs"}}};
      return true;
    case 0x31:
      *out = {"qProcess",
              {{0, 16, 3, "AvgMd"},
               {0, 23, 1, "TimeAvg"},
               {0, 24, 1, "ZeroPad"},
               {0, 25, 1, "LinesAll"},
               {0, 26, 1, "OvldRej"},
               {0, 27, 2, "RejMode"},
               {0, 29, 1, "DblHitRej"},
               {0, 30, 2, "Window0"},
               {1, 0, 32, "NumAvg"},
               {2, 0, 32, "WindowEtc"}}};
      return true;
    case 0x32:
      *out = {"qEvent", {{0, 16, 8, "func"}}};
      return true;
    case 0x33:
      *out = {"qCaptorReq",
              {{0, 16, 4, "capchans"},
               {0, 20, 4, "fmt"},
               {0, 24, 1, "mode"},
               {1, 0, 32, "framecount"},
               {2, 0, 32, "chunksize"}}};
      return true;
    case 0x34:
      *out = {"qCaptorCmds",
              {{0, 16, 8, "capfunc"}, {0, 24, 5, "capovld"}, {1, 0, 32, "position", true}}};
      return true;
    case 0x35:
      *out = {"RPMreq",
              {{0, 16, 8, "chan"},
               {0, 24, 4, "rpmMode"},
               {0, 28, 2, "InstantStatus"},
               {1, 0, 32, "ppr"}}};
      return true;
    case 0x40:
      *out = {"qCALiGain", cal_table(false)};
      return true;
    case 0x41:
      *out = {"qCALiOff", cal_table(true)};
      return true;
    case 0x42:
      *out = {"qCALiDAC",
              {{0, 24, 8, "chan"},
               {1, 0, 16, "DgainH"},
               {1, 16, 16, "DgainL"},
               {2, 0, 16, "DoffDC", true},
               {2, 16, 16, "DoffAC", true}}};
      return true;
    case 0x43:
      *out = {"qCALoutput", cal_output()};
      return true;
    case 0x44:
      *out = {"qCALsave", {{0, 16, 4, "func"}, {0, 20, 1, "out"}, {0, 24, 8, "chan"}}};
      return true;
    case 0x50:
    case 0x51:
      *out = {code == 0x50 ? "qReqStatus" : "qReqStatus immediate", {{0, 16, 1, "reqbias"}}};
      return true;
    case 0x52:
      *out = {"cancel status", {}};
      return true;
    case 0x53:
      *out = {"restore status", {}};
      return true;
    case 0x59:
      *out = {"probe", {}};
      return true;
    default:
      return false;
  }
}

}  // namespace

DecodedPacket decode_packet(const uint8_t *bytes, size_t n) {
  DecodedPacket p;
  p.name = "unknown";
  if (bytes == nullptr || n < 4) {
    p.error = "packet shorter than its 4-byte header";
    return p;
  }
  const uint32_t w0 = le32(bytes);
  const size_t wtf = w0 & 0xFF;
  p.code = uint8_t(w0 >> 8);
  const size_t avail = n / 4;
  const size_t nwords = wtf + 1;
  if (nwords > avail) {
    p.error = "packet of " + std::to_string(n) + " bytes shorter than its header's " +
              std::to_string(nwords * 4);
    // Keep what there is, so the log shows it.
  }
  for (size_t i = 0; i < std::min(nwords, avail); ++i) p.words.push_back(le32(bytes + 4 * i));
  if (p.code == 0x04) p.cmd2 = uint8_t(w0 >> 16);
  Layout layout;
  if (!layout_for(p.code, p.cmd2, &layout)) {
    p.error = p.error.empty() ? "unknown command code" : p.error;
    return p;
  }
  p.name = layout.name;
  p.fields.emplace_back("wtf", int64_t(wtf));
  if (p.code == 0x04) p.fields.emplace_back("cmd2", p.cmd2);
  for (const FieldSpec &f : layout.fields)
    if (f.word < p.words.size()) p.fields.emplace_back(f.name, extract(p.words[f.word], f));
  // Variable parts.
  auto word_list = [&](size_t from, const char *name) {
    for (size_t i = from; i < p.words.size(); ++i)
      p.fields.emplace_back(std::string(name) + "[" + std::to_string(i - from) + "]", p.words[i]);
  };
  switch (p.code) {
    case 0x02:
      for (size_t i = 1; i < p.words.size(); ++i) {
        std::string k = "[" + std::to_string(i - 1) + "]";
        p.fields.emplace_back("fchan" + k, p.words[i] & 0xFF);
        p.fields.emplace_back("lchan" + k, (p.words[i] >> 8) & 0xFF);
        p.fields.emplace_back("scsiID" + k, (p.words[i] >> 16) & 0xFF);
        p.fields.emplace_back("boxindex" + k, p.words[i] >> 24);
      }
      break;
    case 0x04:
      if (p.cmd2 == 0x10) word_list(2, "kernel");
      if (p.cmd2 == 0x11) word_list(1, "tones");
      if (p.cmd2 == 0x00) word_list(2, "calendar");
      break;
    case 0x13:
      for (size_t i = 4, k = 0; i < p.words.size(); ++i)
        for (int b = 0; b < 4; ++b) {
          uint8_t ch = uint8_t(p.words[i] >> (8 * b));
          if (ch == 0) goto chans_done;
          p.fields.emplace_back("chansrqd[" + std::to_string(k++) + "]", ch);
        }
    chans_done:
      break;
    case 0x30:
      for (size_t i = 2, k = 0; i < p.words.size() && k < 64; ++i)
        for (int h = 0; h < 2; ++h) {
          uint16_t e = uint16_t(p.words[i] >> (16 * h));
          if (e == 0) goto pairs_done;
          p.fields.emplace_back("sRespRef[" + std::to_string(k++) + "]", e);
        }
    pairs_done:
      break;
    default:
      break;
  }
  p.valid = p.error.empty();
  return p;
}

DecodedPacket decode_sample_block(const uint8_t *bytes, size_t n) {
  DecodedPacket p;
  p.name = "sample block";
  if (bytes == nullptr || n < 8) {
    p.error = "sample block shorter than its 8-byte header";
    return p;
  }
  auto w16 = [&](size_t i) { return uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8); };
  p.code = uint8_t(w16(0) >> 8);
  const uint16_t count = w16(2);
  p.fields = {{"one", w16(0) & 0xFF},
              {"chan", w16(1) & 0xFF},
              {"page", w16(1) >> 8},
              {"N", count},
              {"repeat", int16_t(w16(3))}};
  if (p.code != 0x25 && p.code != 0x26) {
    p.error = "sample block code is neither 0x25 nor 0x26";
  } else if (size_t(count) * 2 + 8 > n) {
    p.error = "sample block of " + std::to_string(n) + " bytes holds fewer than its " +
              std::to_string(count) + " samples";
  }
  if (p.code == 0x25) p.name = "source samples";
  if (p.code == 0x26) p.name = "input samples";
  p.valid = p.error.empty();
  return p;
}

}  // namespace boxsim
