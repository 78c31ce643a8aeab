// Decoding of the box command packets (32-bit little-endian words; header byte 0 = words that
// follow, byte 1 = command code) and of the sample data blocks sent on LUN 3.
//
// The box reads decoded fields through the FieldKey constants below, never by a name spelt out at
// the place of use: packets.cpp checks at compile time that every key names a field of the layout
// of its packet form, so a misspelt key does not build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boxsim {

// Command codes (header byte 1) of the packets a box decodes.
namespace code {
inline constexpr uint8_t kLinkTest = 0x01;  // qTSTREC
inline constexpr uint8_t kSetBoxes = 0x02;
inline constexpr uint8_t kRestart = 0x03;
inline constexpr uint8_t kAuxiliary = 0x04;  // the selector in byte 2 tells the form
inline constexpr uint8_t kInpGain = 0x10;
inline constexpr uint8_t kInpSet = 0x11;
inline constexpr uint8_t kTrigger = 0x12;
inline constexpr uint8_t kDataReq = 0x13;
inline constexpr uint8_t kDataAbort = 0x14;
inline constexpr uint8_t kOutLevel = 0x20;
inline constexpr uint8_t kOutSine = 0x21;
inline constexpr uint8_t kOutPulse = 0x22;
inline constexpr uint8_t kOutBurst = 0x23;
inline constexpr uint8_t kOutPhase = 0x24;
inline constexpr uint8_t kSourceSamples = 0x25;  // sample blocks on LUN 3
inline constexpr uint8_t kInputSamples = 0x26;
inline constexpr uint8_t kCompute = 0x30;
inline constexpr uint8_t kProcess = 0x31;
inline constexpr uint8_t kEvent = 0x32;
inline constexpr uint8_t kCaptorReq = 0x33;
inline constexpr uint8_t kCaptorCmds = 0x34;
inline constexpr uint8_t kRpmReq = 0x35;
inline constexpr uint8_t kCalInGain = 0x40;
inline constexpr uint8_t kCalInOffset = 0x41;
inline constexpr uint8_t kCalDac = 0x42;
inline constexpr uint8_t kCalOutput = 0x43;
inline constexpr uint8_t kCalSave = 0x44;
inline constexpr uint8_t kStateSpace = 0x46;     // a piece of a state-space model
inline constexpr uint8_t kReqStatus = 0x50;      // arm a status request
inline constexpr uint8_t kReqStatusNow = 0x51;   // answer at once
inline constexpr uint8_t kCancelStatus = 0x52;   // cancel the armed request
inline constexpr uint8_t kRestoreStatus = 0x53;  // arm it again
inline constexpr uint8_t kProbe = 0x59;
}  // namespace code

// Selectors (byte 2) of the auxiliary packets (code 0x04).
namespace aux {
inline constexpr uint8_t kSetDate = 0x00;
inline constexpr uint8_t kWriteIdentity = 0x01;
inline constexpr uint8_t kWriteMemory = 0x04;
inline constexpr uint8_t kSetSrcAddr = 0x07;  // memory read request
inline constexpr uint8_t kStateSpaceStart = 0x0A;
inline constexpr uint8_t kUserWindow = 0x0B;
inline constexpr uint8_t kToneKernel = 0x10;
inline constexpr uint8_t kToneTones = 0x11;
inline constexpr uint8_t kStepSine = 0x15;
inline constexpr uint8_t kTachUpdate = 0x23;
}  // namespace aux

// Capture functions (field capfunc of code 0x34) that the box answers on its status channel.
namespace capture {
inline constexpr uint8_t kGetSize = 10;
inline constexpr uint8_t kGetStat = 11;
inline constexpr uint8_t kGetInpSet = 15;
}  // namespace capture

// Codes (cmnd) of the status blocks the box sends on LUN 6 in answer to a packet.
namespace answer {
inline constexpr uint8_t kCaptureStat = 0x52;   // capture getstat
inline constexpr uint8_t kCaptureSize = 0x54;   // capture getsize
inline constexpr uint8_t kInputSetup = 0x55;    // getinpset: qInpSet words 1-3
inline constexpr uint8_t kGains12 = 0x56;       // getinpset: qInpGain of channels 1 and 2
inline constexpr uint8_t kGains34 = 0x57;       // getinpset: qInpGain of channels 3 and 4
inline constexpr uint8_t kTriggerSetup = 0x58;  // getinpset: qTrigger words 0-1
inline constexpr uint32_t kBiasEvent = 9;       // report word 1, low byte: the bias state follows
inline constexpr uint32_t kSpeedEvent = 7;      // report word 1 event; word 2 the speed (float)
inline constexpr uint32_t kInquiryEvent = 12;   // the box's identity (make_inquiry_report)
}  // namespace answer

inline constexpr int16_t kNoSelector = -1;

// One field of one packet form: the form's code, its selector for auxiliary packets (else
// kNoSelector) and the field's name in the layout table.
struct FieldKey {
  uint8_t code;
  int16_t cmd2;
  std::string_view name;
};

// The fields the box itself reads.
namespace field {
inline constexpr FieldKey kLinkWait{code::kLinkTest, kNoSelector, "wait10tics"};
inline constexpr FieldKey kLinkBytes{code::kLinkTest, kNoSelector, "bytes"};
inline constexpr FieldKey kLinkFirstLun{code::kLinkTest, kNoSelector, "lun"};
inline constexpr FieldKey kLinkLunCount{code::kLinkTest, kNoSelector, "spare1"};
inline constexpr FieldKey kSrcAddr{code::kAuxiliary, aux::kSetSrcAddr, "srcAddr"};
inline constexpr FieldKey kMemAddr{code::kAuxiliary, aux::kWriteMemory, "addr"};
inline constexpr FieldKey kMemValue{code::kAuxiliary, aux::kWriteMemory, "value"};
inline constexpr FieldKey kSerial{code::kAuxiliary, aux::kWriteIdentity, "sn"};
inline constexpr FieldKey kCapFunc{code::kCaptorCmds, kNoSelector, "capfunc"};
inline constexpr FieldKey kReqBias{code::kReqStatus, kNoSelector, "reqbias"};
inline constexpr FieldKey kSampleChan{code::kSourceSamples, kNoSelector, "chan"};
inline constexpr FieldKey kSamplePage{code::kSourceSamples, kNoSelector, "page"};
// The set-up a box keeps in its Setup record (boxsim/setup.h).
inline constexpr FieldKey kGainChan{code::kInpGain, kNoSelector, "chan"};
inline constexpr FieldKey kGainRange{code::kInpGain, kNoSelector, "vrange"};
inline constexpr FieldKey kGainAc{code::kInpGain, kNoSelector, "ac"};
inline constexpr FieldKey kGainDiff{code::kInpGain, kNoSelector, "diffin"};
inline constexpr FieldKey kGainAuto{code::kInpGain, kNoSelector, "autorng"};
inline constexpr FieldKey kGainBias{code::kInpGain, kNoSelector, "biason"};
inline constexpr FieldKey kGainOffset{code::kInpGain, kNoSelector, "offsetuV"};
inline constexpr FieldKey kDecCode{code::kInpSet, kNoSelector, "DecCode"};
inline constexpr FieldKey kNoFilt{code::kInpSet, kNoSelector, "NoFilt"};
inline constexpr FieldKey kSclock{code::kInpSet, kNoSelector, "Sclock"};
inline constexpr FieldKey kExtClk{code::kInpSet, kNoSelector, "ExtClk"};
inline constexpr FieldKey kOverLap{code::kInpSet, kNoSelector, "OverLap"};
inline constexpr FieldKey kEnable{code::kInpSet, kNoSelector, "Enable"};
inline constexpr FieldKey kRecSize{code::kInpSet, kNoSelector, "RecSize"};
inline constexpr FieldKey kCfreq{code::kInpSet, kNoSelector, "Cfreq"};
inline constexpr FieldKey kChanDelay1{code::kInpSet, kNoSelector, "IchanDly1"};
inline constexpr FieldKey kChanDelay2{code::kInpSet, kNoSelector, "IchanDly2"};
inline constexpr FieldKey kTrigMaster{code::kTrigger, kNoSelector, "Master"};
inline constexpr FieldKey kTrigSource{code::kTrigger, kNoSelector, "Source"};
inline constexpr FieldKey kTrigFilt{code::kTrigger, kNoSelector, "TrigFilt"};
inline constexpr FieldKey kTrigHiHys{code::kTrigger, kNoSelector, "HiHys"};
inline constexpr FieldKey kTrigLevel{code::kTrigger, kNoSelector, "Level"};
inline constexpr FieldKey kTrigNslope{code::kTrigger, kNoSelector, "Nslope"};
inline constexpr FieldKey kTrigDelay{code::kTrigger, kNoSelector, "Delay"};
inline constexpr FieldKey kTrigDelayMode{code::kTrigger, kNoSelector, "DelayMode"};
inline constexpr FieldKey kAspecs{code::kCompute, kNoSelector, "Aspecs"};
inline constexpr FieldKey kAvgMode{code::kProcess, kNoSelector, "AvgMd"};
inline constexpr FieldKey kTimeAvg{code::kProcess, kNoSelector, "TimeAvg"};
inline constexpr FieldKey kZeroPad{code::kProcess, kNoSelector, "ZeroPad"};
inline constexpr FieldKey kLinesAll{code::kProcess, kNoSelector, "LinesAll"};
inline constexpr FieldKey kOvldRej{code::kProcess, kNoSelector, "OvldRej"};
inline constexpr FieldKey kRejMode{code::kProcess, kNoSelector, "RejMode"};
inline constexpr FieldKey kDblHitRej{code::kProcess, kNoSelector, "DblHitRej"};
inline constexpr FieldKey kWindow0{code::kProcess, kNoSelector, "Window0"};
inline constexpr FieldKey kNumAvg{code::kProcess, kNoSelector, "NumAvg"};
inline constexpr FieldKey kWindowEtc{code::kProcess, kNoSelector, "WindowEtc"};
inline constexpr FieldKey kWinNum{code::kAuxiliary, aux::kUserWindow, "WinNum"};
inline constexpr FieldKey kEventFunc{code::kEvent, kNoSelector, "func"};
inline constexpr FieldKey kKernelOnes{code::kAuxiliary, aux::kToneKernel, "oneskernel"};
inline constexpr FieldKey kKernelDec{code::kAuxiliary, aux::kToneKernel, "whoiDec"};
inline constexpr FieldKey kTonesChan{code::kAuxiliary, aux::kToneTones, "chan"};
inline constexpr FieldKey kReqId{code::kDataReq, kNoSelector, "ID"};
inline constexpr FieldKey kReqZoom{code::kDataReq, kNoSelector, "ZoomTime"};
inline constexpr FieldKey kReqDummy{code::kDataReq, kNoSelector, "DummyReq"};
inline constexpr FieldKey kReqFunc{code::kDataReq, kNoSelector, "func"};
inline constexpr FieldKey kReqRpm{code::kDataReq, kNoSelector, "rpmreq"};
inline constexpr FieldKey kReqNoe{code::kDataReq, kNoSelector, "noe"};
inline constexpr FieldKey kReqTotal{code::kDataReq, kNoSelector, "totalbytes"};
inline constexpr FieldKey kKillId{code::kDataAbort, kNoSelector, "ID"};
inline constexpr FieldKey kReqFirst{code::kDataReq, kNoSelector, "first"};
inline constexpr FieldKey kBoxesFirstChan{code::kSetBoxes, kNoSelector, "firstchan"};
inline constexpr FieldKey kBoxesBoxNum{code::kSetBoxes, kNoSelector, "boxnum"};
// The source packets.
inline constexpr FieldKey kLevelChan{code::kOutLevel, kNoSelector, "chan"};
inline constexpr FieldKey kLevel{code::kOutLevel, kNoSelector, "level"};
inline constexpr FieldKey kLevelOffset{code::kOutLevel, kNoSelector, "offset"};
inline constexpr FieldKey kLevelRamp{code::kOutLevel, kNoSelector, "ramptime"};
inline constexpr FieldKey kSineChan{code::kOutSine, kNoSelector, "chan"};
inline constexpr FieldKey kSineFunc{code::kOutSine, kNoSelector, "func"};
inline constexpr FieldKey kSineFreq1{code::kOutSine, kNoSelector, "freq1"};
inline constexpr FieldKey kSineFreq2{code::kOutSine, kNoSelector, "freq2"};
inline constexpr FieldKey kSineRatio{code::kOutSine, kNoSelector, "ratio"};
inline constexpr FieldKey kPulseChan{code::kOutPulse, kNoSelector, "chan"};
inline constexpr FieldKey kPulseFunc{code::kOutPulse, kNoSelector, "func"};
inline constexpr FieldKey kPulsePeriod{code::kOutPulse, kNoSelector, "period"};
inline constexpr FieldKey kBurstChan{code::kOutBurst, kNoSelector, "chan"};
inline constexpr FieldKey kBurstFunc{code::kOutBurst, kNoSelector, "func"};
inline constexpr FieldKey kBurstOn{code::kOutBurst, kNoSelector, "OnTime"};
inline constexpr FieldKey kBurstOff{code::kOutBurst, kNoSelector, "OffTime"};
inline constexpr FieldKey kBurstInterp{code::kOutBurst, kNoSelector, "InterpF"};
inline constexpr FieldKey kBurstCfreq{code::kOutBurst, kNoSelector, "Cfreq"};
inline constexpr FieldKey kBurstRepeat{code::kOutBurst, kNoSelector, "RepeatCode"};
inline constexpr FieldKey kPhaseChan{code::kOutPhase, kNoSelector, "chan"};
inline constexpr FieldKey kPhase{code::kOutPhase, kNoSelector, "phase"};
inline constexpr FieldKey kInputSampleChan{code::kInputSamples, kNoSelector, "chan"};
inline constexpr FieldKey kInputSampleRepeat{code::kInputSamples, kNoSelector, "repeat"};
// State-space model pieces: part 0 a row of A, 1 a run of B, 2 a row of C, 3 D, 4 x0; row is the
// 0-based row, input or output index (255: the one A row of a single-input single-output model);
// the values (IEEE float bit patterns) follow in fields "values[i]".
inline constexpr FieldKey kSsPart{code::kStateSpace, kNoSelector, "part"};
inline constexpr FieldKey kSsRow{code::kStateSpace, kNoSelector, "row"};
inline constexpr FieldKey kSsN{code::kStateSpace, kNoSelector, "N"};
inline constexpr FieldKey kSsM{code::kStateSpace, kNoSelector, "m"};
inline constexpr FieldKey kSsP{code::kStateSpace, kNoSelector, "p"};
}  // namespace field

struct DecodedPacket {
  bool valid = false;         // false: too short, or shorter than its header says
  std::string error;          // why not valid
  uint8_t code = 0;           // cmnd
  uint8_t cmd2 = 0;           // auxiliary packets (0x04): the selector in byte 2
  bool known = false;         // the code (and selector) has a layout
  bool sample_block = false;  // decoded by decode_sample_block
  std::string name;           // e.g. "qInpGain", "user window", "unknown"
  std::vector<std::pair<std::string, int64_t>> fields;
  std::vector<uint32_t> words;   // the packet's words, header included
  std::vector<int16_t> samples;  // sample blocks: the samples

  // A field by its name in the layout table (for logs and tests).
  std::optional<int64_t> field(std::string_view n) const;
  // A field by key: empty unless the packet has the key's form (forms that share one layout,
  // such as 0x50 and 0x51, count as one) and is long enough to hold the field.
  std::optional<int64_t> get(const FieldKey &k) const;
  // The key under which the box keeps the packet in its settings: the name, and for packets that
  // address one channel "[chan]" (e.g. "qInpGain[2]"); "samples[chan/page]" for sample blocks.
  std::string settings_key() const;
};

// The settings key of a packet form, for a channel or (chan < 0) for the form as a whole.
std::string settings_key_of(uint8_t code, int chan = -1);

// Decodes a command packet of n bytes. Never reads past n.
DecodedPacket decode_packet(const uint8_t *bytes, size_t n);

// Decodes a sample data block (16-bit words: 1 | code << 8, chan | page << 8, N, repeat, samples).
DecodedPacket decode_sample_block(const uint8_t *bytes, size_t n);

inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace boxsim
