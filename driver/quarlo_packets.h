// Box command packets: one typed builder per packet layout, the sample data block of LUN 3, and
// the two send routines every handler sends through.
//
// A packet is a run of 32-bit little-endian words. Word 0 is the header: bits 0-7 `wtf` (words
// that follow, 0..255), bits 8-15 `cmnd` (command code), bits 16-31 command-specific. Fields are
// numbered from the least significant bit of their word and are placed with shifts and masks (a
// value wider than its field is cut to the field); floats travel as their IEEE bit patterns.
// Channel numbers in packets are within the box, counted from 1.
//
// Each builder takes a struct named after its layout and returns the packet with `wtf` set: from
// the struct's `wtf` member for layouts whose tail words are optional (the handler decides), from
// the count of entries for layouts of variable length, else the layout's fixed length.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarlo {

struct Packet {
  static constexpr int kMaxWords = 256;
  std::array<uint32_t, kMaxWords> w{};

  uint8_t wtf() const { return uint8_t(w[0]); }
  uint8_t cmnd() const { return uint8_t(w[0] >> 8); }
  size_t words() const { return size_t(wtf()) + 1; }
};

constexpr uint32_t fieldMask(int width) {
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}
// word with bits [bit, bit + width) replaced by the low width bits of value.
constexpr uint32_t putBits(uint32_t word, int bit, int width, uint32_t value) {
  const uint32_t m = fieldMask(width) << bit;
  return (word & ~m) | ((value << bit) & m);
}
constexpr uint32_t getBits(uint32_t word, int bit, int width) {
  return (word >> bit) & fieldMask(width);
}
inline uint32_t floatBits(float f) {
  return std::bit_cast<uint32_t>(f);
}

// ---- input, clock and trigger ----------------------------------------------------------------

struct qInpGain {  // 0x10
  uint8_t chan = 0, vrange = 0;
  bool ac = false, diffin = false, autorng = false, biason = false;
  int32_t offsetuV = 0;
  uint8_t wtf = 0;  // 1 sends offsetuV
};
struct qInpSet {  // 0x11
  uint8_t DecCode = 0;
  bool NoFilt = false;
  uint8_t Sclock = 0;
  bool ExtClk = false;
  uint8_t OverLap = 0, Enable = 0;
  uint32_t RecSize = 0, Cfreq = 0, IchanDly1 = 0, IchanDly2 = 0;
  uint8_t wtf = 2;  // 4 sends the channel delays
};
struct qTrigger {  // 0x12
  uint8_t Master = 0, Source = 0;
  bool TrigFilt = false, HiHys = false;
  int8_t Level = 0;  // signed 5 bits
  bool Nslope = false;
  uint32_t DelayEtc = 0;  // bits 24-31 mode flags, 0-23 delay in samples
};

// ---- sources ---------------------------------------------------------------------------------

struct qOutLevel {  // 0x20
  uint8_t chan = 0;
  uint32_t level = 0;  // microvolts
  int32_t offset = 0;  // microvolts
  uint32_t ramptime = 0;
  uint8_t wtf = 1;  // 2 sends offset, 3 also ramptime
};
struct qOutSine {  // 0x21
  uint8_t func = 0, chan = 0;
  uint32_t freq1 = 0, freq2 = 0, ratio = 0;
  uint8_t wtf = 1;  // 3 sends freq2 and ratio
};
struct qOutPulse {  // 0x22
  uint8_t func = 0, chan = 0;
  uint32_t period = 0;
};
struct qOutBurst {  // 0x23
  uint8_t func = 0, chan = 0;
  uint32_t OnTime = 0, OffTime = 0, InterpF = 0, Cfreq = 0, RepeatCode = 0;
  uint8_t wtf = 4;  // 5 sends RepeatCode
};
struct qOutPhase {  // 0x24
  uint8_t func = 0, chan = 0;
  uint32_t phase = 0;  // 2^29 per 360 degrees
};

// ---- measurement set-up ----------------------------------------------------------------------

struct qCompute {  // 0x30
  uint32_t Aspecs = 0;
  std::array<uint16_t, 64> sRespRef{};  // response channel bits 0-7, reference bits 8-15
  int npairs = 0;                       // entries in use; wtf = 1 + ceil(npairs / 2)
};
struct qProcess {  // 0x31
  uint8_t AvgMd = 0;
  bool TimeAvg = false, ZeroPad = false, LinesAll = false, OvldRej = false;
  uint8_t RejMode = 0;
  bool DblHitRej = false;
  uint8_t WinLow = 0;  // the low 2 bits of the first window code
  uint32_t NumAvg = 0, WindowEtc = 0;
};
struct qEvent {  // 0x32
  uint8_t func = 0;
};
struct qCaptorReq {  // 0x33
  uint8_t capchans = 0, fmt = 0;
  bool mode = false;  // throughput
  uint32_t framecount = 0, chunksize = 0;
};
struct qCaptorCmds {  // 0x34
  uint8_t capfunc = 0, capovld = 0;
  uint32_t position = 0;
};
struct RPMreq {  // 0x35
  uint8_t chan = 0, rpmMode = 0, InstantStatus = 0;
  float ppr = 0;
};

// ---- calibration -----------------------------------------------------------------------------

struct qCALiGain {  // 0x40: g10000, g5000, ..., g20
  uint8_t chan = 0;
  std::array<uint16_t, 10> gain{};
};
struct qCALiOff {  // 0x41: off10000, ..., off20
  uint8_t chan = 0;
  std::array<int16_t, 10> off{};
};
struct qCALiDAC {  // 0x42
  uint8_t chan = 0;
  int16_t DgainH = 0, DgainL = 0, DoffDC = 0, DoffAC = 0;
};
struct qCALoutput {  // 0x43: g00dB, g06dB, ..., g90dB
  uint8_t chan = 0;
  std::array<int16_t, 16> gain{};
  int16_t Offdg = 0, Off = 0;
};
struct qCALsave {    // 0x44
  uint8_t func = 0;  // 0 save, 1 factory, 2 restore
  bool out = false;  // output tables
};

// ---- auxiliary commands (cmnd 0x04, selector cmd2 in byte 2) --------------------------------

struct qUserWindow {  // cmd2 0x0B
  uint8_t WinNum = 0;
  std::array<float, 5> coefs{};
  int count = 0;  // coefficients sent (0..5) = wtf
};
struct qToneKernel {  // cmd2 0x10
  uint8_t oneskernel = 0;
  uint32_t whoiDec = 0;
  std::vector<float> kernel;  // at most 254 values; wtf = 1 + their count
};
struct qToneTones {  // cmd2 0x11
  uint8_t chan = 0;
  std::array<float, 16> tones{};
  int count = 0;  // tones sent (0..16) = wtf
};
struct qStepSine {  // cmd2 0x15
  float StartFreq = 0, DeltaFreq = 0;
  uint32_t NumSteps = 0;
};
struct qTachUpdate {};     // cmd2 0x23, header only
struct qStateSpaceStart {  // cmd2 0x0A
  uint8_t count = 0;       // bits 24-31
  bool nflag = false;      // wtf 1 with word 1 = 1
};
struct qStateSpace {  // 0x46: a piece of a state-space model
  uint8_t cmd2 = 0;   // 0 a row of A, 1 a run of B, 2 a row of C, 3 D, 4 x0
  uint8_t index = 0;  // byte 3: 0-based row, input or output index (255: the SISO A row)
  uint32_t N = 0, m = 0, p = 0;
  std::vector<float> values;  // at most 252; wtf = 3 + their count, D: wtf 11 (8 value places)
};
struct qSetDate {                       // cmd2 0x00
  uint32_t timecode = 0;                // seconds since 1970
  uint32_t sec = 0, min = 0, hour = 0;  // local time
};
struct qSetIdentity {  // cmd2 0x01
  uint32_t sn = 0;
  uint8_t dram1 = 0, dram2 = 0;  // DRAM banks in MB
};
struct qWriteMem {  // cmd2 0x04
  uint32_t addr = 0, value = 0;
};
struct qSetsrcAddr {  // cmd2 0x07: read box memory from srcAddr on the next LUN 0 receive
  uint32_t srcAddr = 0;
};

// ---- data requests, status, link test, group layout ------------------------------------------

struct qDataReqWord0 {  // bits 16-31 of word 0 of qDataReq and qDataAbort
  uint8_t ID = 0;
  bool ZoomTime = false, DummyReq = false, OldisOK = false;
  uint8_t func = 0;
  bool rpmreq = false;
};
struct qDataReq {  // 0x13
  qDataReqWord0 w0;
  uint32_t noe = 0, first = 0, totalbytes = 0;
  std::array<uint8_t, 32> chansrqd{};  // channel bytes, then a zero byte when there is room
  int nchanbytes = 0;                  // wtf = 3 + ceil(min(nchanbytes + 1, 32) / 4)
};
struct qDataAbort {  // 0x14
  qDataReqWord0 w0;
  uint32_t bytes2kill = 0;
};
struct qReqStatus {  // 0x50 queued, 0x51 immediate
  bool immediate = false, reqbias = false;
};
struct qHeaderOnly {  // 0x03 restart, 0x52 cancel status, 0x53 restore status, 0x59 probe
  uint8_t cmnd = 0;
};
struct qTSTREC {  // 0x01
  uint8_t cmd2 = 0, spare0 = 0;
  uint8_t wait10tics = 0, bytes = 0, lun = 0, spare1 = 0;  // spare1: number of receives
};
struct EACHBOX {
  uint8_t fchan = 0, lchan = 0, scsiID = 0, box = 0;
};
struct SETBOXES {  // 0x02
  uint8_t firstchan = 0, boxnum = 0;
  bool flag = false;
  std::vector<EACHBOX> boxes;  // wtf = their count
};

Packet build(const qInpGain &p);
Packet build(const qInpSet &p);
Packet build(const qTrigger &p);
Packet build(const qOutLevel &p);
Packet build(const qOutSine &p);
Packet build(const qOutPulse &p);
Packet build(const qOutBurst &p);
Packet build(const qOutPhase &p);
Packet build(const qCompute &p);
Packet build(const qProcess &p);
Packet build(const qEvent &p);
Packet build(const qCaptorReq &p);
Packet build(const qCaptorCmds &p);
Packet build(const RPMreq &p);
Packet build(const qCALiGain &p);
Packet build(const qCALiOff &p);
Packet build(const qCALiDAC &p);
Packet build(const qCALoutput &p);
Packet build(const qCALsave &p);
Packet build(const qUserWindow &p);
Packet build(const qToneKernel &p);
Packet build(const qToneTones &p);
Packet build(const qStepSine &p);
Packet build(const qTachUpdate &p);
Packet build(const qStateSpaceStart &p);
Packet build(const qStateSpace &p);
Packet build(const qSetDate &p);
Packet build(const qSetIdentity &p);
Packet build(const qWriteMem &p);
Packet build(const qSetsrcAddr &p);
Packet build(const qDataReq &p);
Packet build(const qDataAbort &p);
Packet build(const qReqStatus &p);
Packet build(const qHeaderOnly &p);
Packet build(const qTSTREC &p);
Packet build(const SETBOXES &p);

// ---- sample data block (LUN 3) ---------------------------------------------------------------

constexpr int kMaxSamples = 32000;

// The block of codes 0x25 (source samples, page 0..15, repeat 0) and 0x26 (input side, page 0,
// repeat -1..5000) as bytes: 16-bit little-endian words {1 | code << 8, chan | page << 8, N,
// repeat, samples limited to +-32767}. Empty when N is odd, 0 or above 32000.
std::vector<uint8_t> buildSampleBlock(uint8_t code, uint8_t chan, uint8_t page, int16_t repeat,
                                      const int32_t *samples, int n);
// Sends a sample block to LUN 3 of the target and waits; result as SendIt's.
int SendSampleBlock(int target, const std::vector<uint8_t> &block);

// ---- sending ---------------------------------------------------------------------------------

// Sends (wtf + 1) words to LUN 0 of the target: 1 sent, 0 SCSI time-out, other = the transport's
// code. A failure is reported; a send that did not time out is tried once more. A raw packet whose
// header claims more words than nwords is refused (230) without sending. Nothing is sent without
// hardware (result 1). Debug bit 2 prints the packet.
int SendIt(int target, const Packet &packet);
int SendIt(int target, const uint32_t *words, size_t nwords);
// Sends the packet to every box of the addressed group, from iLastBox down to iFirstBox, at each
// box's SCSI id (ID4box); returns the result of the last send.
int SendIt2All(const Packet &packet);

}  // namespace quarlo
