// Box command packets and their sending.
#include "quarlo_packets.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"

namespace quarlo {

namespace {

// A packet with its initial header (cmnd and fixed wtf) in word 0.
Packet header(uint32_t initial) {
  Packet p;
  // The initial word holds the command byte in bits 8..15 and the word count in the low byte
  // (0x1102 means command 0x11 with 2 words after the header).
  p.w[0] = initial;
  return p;
}

void setWtf(Packet &p, int wtf) {
  // Clamped to 0..255 so it fits the low byte. SendIt and printPacket read this byte + 1 as the
  // packet's word count.
  p.w[0] = putBits(p.w[0], 0, 8, uint32_t(std::clamp(wtf, 0, 255)));
}

// The auxiliary command 0x04 with selector cmd2.
Packet aux(uint8_t cmd2, int wtf) {
  // Command byte 4 with count 0. The selector goes in bits 16..23.
  Packet p = header(0x0400);
  p.w[0] = putBits(p.w[0], 16, 8, cmd2);
  setWtf(p, wtf);
  return p;
}

uint32_t halves(uint16_t low, uint16_t high) {
  // The first argument becomes bits 0..15.
  return uint32_t(low) | uint32_t(high) << 16;
}

// Shared by data requests and data aborts, so both describe the request the same way.
uint32_t word0OfDataReq(uint32_t w, const qDataReqWord0 &f) {
  w = putBits(w, 16, 5, f.ID);
  w = putBits(w, 21, 1, f.ZoomTime);
  w = putBits(w, 22, 1, f.DummyReq);
  w = putBits(w, 23, 1, f.OldisOK);
  w = putBits(w, 24, 5, f.func);
  w = putBits(w, 29, 1, f.rpmreq);
  return w;
}

}  // namespace

// ---- input, clock and trigger ----------------------------------------------------------------

Packet build(const qInpGain &f) {
  Packet p = header(0x1000);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 8, f.chan);
  w = putBits(w, 24, 4, f.vrange);
  w = putBits(w, 28, 1, f.ac);
  w = putBits(w, 29, 1, f.diffin);
  w = putBits(w, 30, 1, f.autorng);
  w = putBits(w, 31, 1, f.biason);
  // A negative offset is sent as its two's complement. For example, -1500 gives 0xFFFFFA24.
  p.w[1] = uint32_t(f.offsetuV);
  setWtf(p, f.wtf);
  return p;
}

Packet build(const qInpSet &f) {
  // The low byte's 2 is replaced by f.wtf below.
  Packet p = header(0x1102);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 4, f.DecCode);
  w = putBits(w, 20, 1, f.NoFilt);
  w = putBits(w, 21, 2, f.Sclock);
  w = putBits(w, 23, 1, f.ExtClk);
  w = putBits(w, 24, 2, f.OverLap);
  w = putBits(w, 26, 4, f.Enable);
  p.w[1] = f.RecSize;
  p.w[2] = f.Cfreq;
  p.w[3] = f.IchanDly1;
  p.w[4] = f.IchanDly2;
  setWtf(p, f.wtf);
  return p;
}

Packet build(const qTrigger &f) {
  // Count 1 with no setWtf, so only word 1 (DelayEtc) follows the header.
  Packet p = header(0x1201);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 2, f.Master);
  w = putBits(w, 18, 4, f.Source);
  w = putBits(w, 22, 1, f.TrigFilt);
  w = putBits(w, 24, 1, f.HiHys);
  // The signed level is passed sign-extended, so the 5-bit field gets its two's-complement bits.
  // For example, -11 becomes 21.
  w = putBits(w, 25, 5, uint32_t(int32_t(f.Level)));
  w = putBits(w, 30, 1, f.Nslope);
  p.w[1] = f.DelayEtc;
  return p;
}

// ---- sources ---------------------------------------------------------------------------------

Packet build(const qOutLevel &f) {
  Packet p = header(0x2001);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  p.w[1] = f.level;
  p.w[2] = uint32_t(f.offset);
  p.w[3] = f.ramptime;
  setWtf(p, f.wtf);
  return p;
}

Packet build(const qOutSine &f) {
  Packet p = header(0x2101);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.func), 24, 8, f.chan);
  p.w[1] = f.freq1;
  p.w[2] = f.freq2;
  p.w[3] = f.ratio;
  setWtf(p, f.wtf);
  return p;
}

Packet build(const qOutPulse &f) {
  // Count 2, so the reserved zero word 2 is sent.
  Packet p = header(0x2202);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.func), 24, 8, f.chan);
  p.w[1] = f.period;
  p.w[2] = 0;  // reserved
  return p;
}

Packet build(const qOutBurst &f) {
  Packet p = header(0x2304);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.func), 24, 8, f.chan);
  p.w[1] = f.OnTime;
  p.w[2] = f.OffTime;
  p.w[3] = f.InterpF;
  p.w[4] = f.Cfreq;
  p.w[5] = f.RepeatCode;
  setWtf(p, f.wtf);
  return p;
}

Packet build(const qOutPhase &f) {
  Packet p = header(0x2401);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.func), 24, 8, f.chan);
  p.w[1] = f.phase;
  return p;
}

// ---- measurement set-up ----------------------------------------------------------------------

Packet build(const qCompute &f) {
  Packet p = header(0x3001);
  p.w[1] = f.Aspecs;
  // All 32 reference words are filled. Only the first (n + 1)/2 of them are counted in the header,
  // next to Aspecs.
  for (int i = 0; i < 32; ++i) p.w[2 + i] = halves(f.sRespRef[2 * i], f.sRespRef[2 * i + 1]);
  const int n = std::clamp(f.npairs, 0, 64);
  // Example: npairs 5 gives 1 + 3 = 4 words after the header.
  setWtf(p, 1 + (n + 1) / 2);
  return p;
}

Packet build(const qProcess &f) {
  Packet p = header(0x3102);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 3, f.AvgMd);
  w = putBits(w, 23, 1, f.TimeAvg);
  w = putBits(w, 24, 1, f.ZeroPad);
  w = putBits(w, 25, 1, f.LinesAll);
  w = putBits(w, 26, 1, f.OvldRej);
  w = putBits(w, 27, 2, f.RejMode);
  w = putBits(w, 29, 1, f.DblHitRej);
  w = putBits(w, 30, 2, f.WinLow);
  p.w[1] = f.NumAvg;
  p.w[2] = f.WindowEtc;
  return p;
}

Packet build(const qEvent &f) {
  Packet p = header(0x3200);
  p.w[0] = putBits(p.w[0], 16, 8, f.func);
  return p;
}

Packet build(const qCaptorReq &f) {
  Packet p = header(0x3302);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 4, f.capchans);
  w = putBits(w, 20, 4, f.fmt);
  w = putBits(w, 24, 1, f.mode);
  p.w[1] = f.framecount;
  p.w[2] = f.chunksize;
  return p;
}

Packet build(const qCaptorCmds &f) {
  Packet p = header(0x3401);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.capfunc), 24, 5, f.capovld);
  p.w[1] = f.position;
  return p;
}

Packet build(const RPMreq &f) {
  Packet p = header(0x3501);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 8, f.chan);
  w = putBits(w, 24, 4, f.rpmMode);
  w = putBits(w, 28, 2, f.InstantStatus);
  p.w[1] = floatBits(f.ppr);
  return p;
}

// ---- calibration -----------------------------------------------------------------------------

Packet build(const qCALiGain &f) {
  // Count 5 covers the ten gains, two per word.
  Packet p = header(0x4005);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  for (int i = 0; i < 5; ++i) p.w[1 + i] = halves(f.gain[2 * i], f.gain[2 * i + 1]);
  return p;
}

Packet build(const qCALiOff &f) {
  Packet p = header(0x4105);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  for (int i = 0; i < 5; ++i) {
    p.w[1 + i] = halves(uint16_t(f.off[2 * i]), uint16_t(f.off[2 * i + 1]));
  }
  return p;
}

Packet build(const qCALiDAC &f) {
  Packet p = header(0x4202);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  // DgainH goes to the low half and DgainL to the high half.
  p.w[1] = halves(uint16_t(f.DgainH), uint16_t(f.DgainL));
  p.w[2] = halves(uint16_t(f.DoffDC), uint16_t(f.DoffAC));
  return p;
}

Packet build(const qCALoutput &f) {
  // Count 9 covers eight words of sixteen gains plus the offset word 9.
  Packet p = header(0x4309);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  for (int i = 0; i < 8; ++i) {
    p.w[1 + i] = halves(uint16_t(f.gain[2 * i]), uint16_t(f.gain[2 * i + 1]));
  }
  p.w[9] = halves(uint16_t(f.Offdg), uint16_t(f.Off));
  return p;
}

Packet build(const qCALsave &f) {
  Packet p = header(0x4400);
  p.w[0] = putBits(putBits(p.w[0], 16, 4, f.func), 20, 1, f.out);
  return p;
}

// ---- auxiliary commands ----------------------------------------------------------------------

Packet build(const qUserWindow &f) {
  const int n = std::clamp(f.count, 0, 5);
  // All five coefficient words are filled. The header counts only the first count of them, clamped
  // to 0..5.
  Packet p = aux(0x0B, n);
  p.w[0] = putBits(p.w[0], 24, 8, f.WinNum);
  for (int i = 0; i < 5; ++i) p.w[1 + i] = floatBits(f.coefs[i]);
  return p;
}

Packet build(const qToneKernel &f) {
  // n is clamped so word 2 + n - 1 stays inside the packet. The count 1 + n covers whoiDec and the
  // n kernel values.
  const int n = std::min<int>(int(f.kernel.size()), Packet::kMaxWords - 2);
  Packet p = aux(0x10, 1 + n);
  p.w[0] = putBits(p.w[0], 24, 8, f.oneskernel);
  p.w[1] = f.whoiDec;
  for (int i = 0; i < n; ++i) p.w[2 + i] = floatBits(f.kernel[i]);
  return p;
}

Packet build(const qToneTones &f) {
  const int n = std::clamp(f.count, 0, 16);
  // All sixteen tone words are filled. Only count of them, clamped to 0..16, are claimed.
  Packet p = aux(0x11, n);
  p.w[0] = putBits(p.w[0], 24, 8, f.chan);
  for (int i = 0; i < 16; ++i) p.w[1 + i] = floatBits(f.tones[i]);
  return p;
}

Packet build(const qStepSine &f) {
  Packet p = aux(0x15, 3);
  p.w[1] = floatBits(f.StartFreq);
  p.w[2] = floatBits(f.DeltaFreq);
  p.w[3] = f.NumSteps;
  return p;
}

Packet build(const qTachUpdate &) {
  return aux(0x23, 0);
}

Packet build(const qStateSpaceStart &f) {
  // Word 1 is sent only when nflag is set.
  Packet p = aux(0x0A, f.nflag ? 1 : 0);
  p.w[0] = putBits(p.w[0], 24, 8, f.count);
  p.w[1] = f.nflag ? 1 : 0;
  return p;
}

Packet build(const qStateSpace &f) {
  Packet p = header(0x4600);
  p.w[0] = putBits(p.w[0], 16, 8, f.cmd2);
  p.w[0] = putBits(p.w[0], 24, 8, f.index);
  p.w[1] = f.N;
  p.w[2] = f.m;
  p.w[3] = f.p;
  // Values are clamped to the words left after word 3. cmd2 3 always claims 11 words; any other
  // cmd2 claims the three sizes plus n.
  const size_t n = std::min(f.values.size(), size_t(Packet::kMaxWords - 4));
  for (size_t i = 0; i < n; ++i) p.w[4 + i] = floatBits(f.values[i]);
  setWtf(p, f.cmd2 == 3 ? 11 : int(3 + n));
  return p;
}

Packet build(const qSetDate &f) {
  Packet p = aux(0x00, 4);
  p.w[1] = f.timecode;
  p.w[2] = f.sec;
  p.w[3] = f.min;
  p.w[4] = f.hour;
  return p;
}

Packet build(const qSetIdentity &f) {
  Packet p = aux(0x01, 2);
  p.w[1] = f.sn;
  // dram1 goes in bits 0..7 and dram2 in bits 8..15.
  p.w[2] = putBits(putBits(0, 0, 8, f.dram1), 8, 8, f.dram2);
  return p;
}

Packet build(const qWriteMem &f) {
  Packet p = aux(0x04, 2);
  p.w[1] = f.addr;
  p.w[2] = f.value;
  return p;
}

Packet build(const qSetsrcAddr &f) {
  Packet p = aux(0x07, 1);
  p.w[1] = f.srcAddr;
  return p;
}

// ---- data requests, status, link test, group layout ------------------------------------------

Packet build(const qDataReq &f) {
  Packet p = header(0x1300);
  p.w[0] = word0OfDataReq(p.w[0], f.w0);
  p.w[1] = f.noe;
  p.w[2] = f.first;
  p.w[3] = f.totalbytes;
  const int n = std::clamp(f.nchanbytes, 0, 32);
  // Channel byte i goes in word 4 + i/4 at bit 8 × (i % 4), so 32 bytes fill words 4..11.
  for (int i = 0; i < n; ++i)
    p.w[4 + i / 4] = putBits(p.w[4 + i / 4], 8 * (i % 4), 8, f.chansrqd[i]);
  const int sent = std::min(n + 1, 32);  // the zero byte after the channels, when there is room
  // Example: 5 channels give sent = 6, two channel words, and count 5. Four channels give sent =
  // 5, so a second word carrying the zero byte is added. At 32 channels no zero byte is sent.
  setWtf(p, 3 + (sent + 3) / 4);
  return p;
}

Packet build(const qDataAbort &f) {
  Packet p = header(0x1401);
  p.w[0] = word0OfDataReq(p.w[0], f.w0);
  p.w[1] = f.bytes2kill;
  return p;
}

Packet build(const qReqStatus &f) {
  // Header only (count 0). The bias request is bit 16.
  Packet p = header(f.immediate ? 0x5100 : 0x5000);
  p.w[0] = putBits(p.w[0], 16, 1, f.reqbias);
  return p;
}

Packet build(const qHeaderOnly &f) {
  // The command number goes in bits 8..15 with count 0.
  return header(uint32_t(f.cmnd) << 8);
}

Packet build(const qTSTREC &f) {
  Packet p = header(0x0101);
  p.w[0] = putBits(putBits(p.w[0], 16, 8, f.cmd2), 24, 8, f.spare0);
  uint32_t &w = p.w[1];
  w = putBits(w, 0, 8, f.wait10tics);
  w = putBits(w, 8, 8, f.bytes);
  w = putBits(w, 16, 8, f.lun);
  w = putBits(w, 24, 8, f.spare1);
  return p;
}

Packet build(const SETBOXES &f) {
  Packet p = header(0x0200);
  const int n = std::min<int>(int(f.boxes.size()), Packet::kMaxWords - 1);
  uint32_t &w = p.w[0];
  w = putBits(w, 16, 8, f.firstchan);
  w = putBits(w, 24, 6, f.boxnum);
  w = putBits(w, 30, 1, f.flag);
  for (int i = 0; i < n; ++i) {
    const EACHBOX &b = f.boxes[i];
    // Each box takes one word, with fchan in the lowest byte and box in the highest. Boxes beyond
    // kMaxWords - 1 are dropped, and the count equals the number of boxes sent.
    p.w[1 + i] = uint32_t(b.fchan) | uint32_t(b.lchan) << 8 | uint32_t(b.scsiID) << 16 |
                 uint32_t(b.box) << 24;
  }
  setWtf(p, n);
  return p;
}

// ---- sample data block -----------------------------------------------------------------------

std::vector<uint8_t> buildSampleBlock(uint8_t code, uint8_t chan, uint8_t page, int16_t repeat,
                                      const int32_t *samples, int n) {
  // An empty block means refused. SendSampleBlock turns it into kNoBlock.
  if (!samples || n <= 0 || n % 2 != 0 || n > kMaxSamples) return {};
  std::vector<uint8_t> out;
  // Four header halfwords plus one per sample, at two bytes each.
  out.reserve(size_t(n + 4) * 2);
  // Each value is written as a little-endian 16-bit halfword.
  auto put16 = [&](uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  put16(1u | uint32_t(code) << 8);
  put16(uint32_t(chan) | uint32_t(page) << 8);
  put16(uint32_t(n));
  // A negative repeat is sent as its 16-bit two's complement. For example, -1 becomes 0xFFFF.
  put16(uint16_t(repeat));
  // Samples are clamped symmetrically. For example, 40000 becomes 32767 and -40000 becomes -32767.
  for (int i = 0; i < n; ++i) put16(uint16_t(int16_t(std::clamp(samples[i], -32767, 32767))));
  return out;
}

int SendSampleBlock(int target, const std::vector<uint8_t> &block) {
  // Without the bus the send counts as done even for an empty block.
  if (g_dispatch.m_bNoScsi) return 1;
  if (block.empty()) return kNoBlock;
  return SendData(target, 3, uint32_t(block.size()), block.data(), nullptr);
}

// ---- sending ---------------------------------------------------------------------------------

namespace {

// "command : 00 00 10 00 : ..." for the first min(wtf + 1, 6) words, most significant byte first.
void printPacket(const uint32_t *words) {
  std::string line = "command";
  // The count byte + 1, at most 6 words. For example, count 2 prints the header and two words.
  const size_t n = std::min<size_t>((words[0] & 0xFF) + 1, 6);
  for (size_t i = 0; i < n; ++i) {
    char word[20];
    snprintf(word, sizeof word, " : %02X %02X %02X %02X", unsigned(words[i] >> 24),
             unsigned(words[i] >> 16 & 0xFF), unsigned(words[i] >> 8 & 0xFF),
             unsigned(words[i] & 0xFF));
    line += word;
  }
  line += "\n";
  Printstr(line.c_str());
}

}  // namespace

int SendIt(int target, const uint32_t *words, size_t nwords) {
  // Refuses a packet whose header claims more words than the buffer holds, before anything reaches
  // the bus.
  if (!words || nwords == 0 || (words[0] & 0xFF) + 1 > nwords) {
    errf("SendIt: packet header claims %u words, buffer holds %u\n",
         words && nwords ? unsigned((words[0] & 0xFF) + 1) : 0u, unsigned(nwords));
    return kRefused;
  }
  // Without the bus the send reports success, and the packet is still printed when packet tracing
  // is on.
  int result = 1;
  if (!g_dispatch.m_bNoScsi) {
    result = SendIcmd(target, 0, words, nwords);
    if (result != 1) {
      errf("SendIcmd failed(%s) - Error %x (%s) target %d\n", g_args.lastcmdarg, result,
           result == 0 ? "SCSI time out" : " ", target);
      if (g_args.DBmsgs) {
        char text[80];
        SCSIerrorstring(text, sizeof text, &g_thread.DBlastResult[target & 7][0], target, 0);
        Printstr(text);
      }
      // One retry, only after a failure other than a time-out (0). If the retry fails too, the
      // first failure code is returned.
      if (result != 0 && SendIcmd(target, 0, words, nwords) == 1) {  // a time-out is not repeated
        err("   SendIcmd retried successfully!\n");
        result = 1;
      }
    }
  }
  // The packet is printed whether or not the send succeeded.
  if (g_dispatch.debug & kDbgPackets) printPacket(words);
  return result;
}

int SendIt(int target, const Packet &packet) {
  return SendIt(target, packet.w.data(), packet.w.size());
}

int SendIt2All(const Packet &packet) {
  const InstrumentState &s = g_inst;
  int result = 1;
  const int first = std::max(s.iFirstBox, 0);
  // The box range is clamped to valid indices. Boxes are sent from last to first, and only the
  // first box's send result is returned.
  const int last = std::min(s.iLastBox, kMaxBoxes - 1);
  for (int box = last; box >= first; --box) result = SendIt(s.ID4box[box], packet);
  return result;
}

}  // namespace quarlo
