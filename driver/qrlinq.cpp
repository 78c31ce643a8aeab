// Box identity: INQUIRY answers decoded into the configuration records.
#include "qrlinq.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "quarlo.h"

namespace quarlo {

// The records of the adapter in use, indexed by SCSI id; every stateful call below reads or writes
// them.
InquiryState g_inq;

// Restores every field to its in-class default, so write_target returns to 5 and HAforce and
// DBskipID to -1.
void inqResetForTests() {
  g_inq = InquiryState{};
}

namespace {

// Little-endian read of four bytes: 0x78 0x56 0x34 0x12 give 0x12345678; the cast back to signed
// keeps the bit pattern.
int32_t le32(const uint8_t *p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

// Little-endian read of two bytes: 0xFE 0xFF give 0xFFFE, which is -2 as int16_t.
int16_t le16(const uint8_t *p) {
  return int16_t(uint16_t(p[0] | p[1] << 8));
}

// Copies exactly four characters and terminates at index 4, so the 6-byte version fields hold a C
// string of at most four characters.
void setVersion(char *ver, const uint8_t *chars) {
  memcpy(ver, chars, 4);
  ver[4] = 0;
}

// Fields that only an instrument has meaning for, cleared when the id holds none.
void clearInstrumentFields(SCSIidConfig &r) {
  r.isrunning = 0;
  r.ModelCode = 0;
  r.timecodeProms = r.timecodeExe = 0;
  memset(r.promver, 0, 4);
  memset(r.codever, 0, 4);
}

// The values assumed for a box whose short inquiry reported no memory sizes.
constexpr int16_t kAssumedSramKw = 60, kAssumedDramKw = 768;
constexpr uint16_t kAssumedSerial = 1234;
constexpr int32_t kAssumedTime = 0x386C9A86;

}  // namespace

// Starts from the previous record, so a null answer keeps it and fields an answer does not carry
// (the memory sizes of a short form, for one) keep their earlier values.
InquiryDecode decodeInquiry(const SCSIidConfig &previous, bool completed, const uint8_t *answer,
                            size_t length) {
  InquiryDecode d{};
  d.rec = previous;
  // An incomplete command gives an all-zero record; inquiryDone stores it and leaves scsiInqText
  // untouched.
  if (!completed) {
    d.rec = SCSIidConfig{};
    d.kind = InquiryKind::failed;
    return d;
  }
  // A zero-padded working copy: a short answer or a null pointer reads as zeros, so the fixed
  // offsets below never read past the caller's bytes.
  uint8_t a[kInquiryBytes] = {};
  if (answer) memcpy(a, answer, std::min(length, kInquiryBytes));
  // 28 bytes into a value-initialised 40-byte field, so text stays zero-terminated.
  memcpy(d.text, a + 8, 28);
  SCSIidConfig &r = d.rec;
  r.isSCSIdevice = 1;

  if (memcmp(a + 8, "ORVN", 4) != 0) {
    // Zero vendor bytes count as null only for an id already marked as an instrument; the record
    // is then kept except isSCSIdevice, which was just set to 1.
    if (!a[8] && !a[9] && !a[10] && !a[11] && previous.isApplionflag) {
      d.kind = InquiryKind::null;
      return d;
    }
    // Only the fields clearInstrumentFields names are cleared; bw, channels, memory sizes and
    // serial keep their previous values.
    r.isApplionflag = 0;
    clearInstrumentFields(r);
    d.kind = InquiryKind::device;
    return d;
  }

  r.isApplionflag = a[43] == ',' ? 2 : 1;
  // State letter: 'B' gives 0, ' ' or '_' give 2, anything else 3, which marks the short form.
  const uint8_t state = a[45];
  if (state == 'B') {
    r.isrunning = 0;
  } else if (state == ' ' || state == '_') {
    r.isrunning = 2;
  } else {
    r.isrunning = 3;
  }
  d.kind = r.isrunning == 3 ? InquiryKind::shortForm : InquiryKind::longForm;

  // Model designator: [hundred-thousands] ten-thousands thousands "-" inputs outputs suffix,
  // ending at byte 31 when byte 28 is "-" and one byte later otherwise.
  const int p = a[28] == '-' ? 26 : 27;
  // A non-digit byte gives a value outside 0-9 (a space gives -16), which the range checks below
  // catch.
  auto digit = [&a](int i) { return int(a[i]) - '0'; };
  // With byte 28 '-', p = 26: bytes 26 and 27 as "2" "0" give 20000; a "1" at byte 25 makes
  // 120000, which the next check replaces with 20000.
  int32_t bw = digit(p) * 10000 + digit(p + 1) * 1000;
  if (a[p - 1] >= '1' && a[p - 1] <= '9') bw += digit(p - 1) * 100000;
  // The unsigned cast also catches negative sums from non-digit bytes, so bw always ends in
  // 0..100000.
  if (uint32_t(bw) > 100000) bw = 20000;
  r.bw = bw;
  int inchans = digit(p + 3);
  // The model is chosen before the input count is clamped: bandwidth 50000 wins over an input
  // digit 4, which wins over an 'a' or 'A' suffix.
  if (bw == 50000) {
    r.ModelCode = 3;
  } else if (inchans == 4) {
    r.ModelCode = 1;
  } else if (a[p + 5] == 'a' || a[p + 5] == 'A') {
    r.ModelCode = 2;
  } else {
    r.ModelCode = 0;
  }
  // Out-of-range digits fall back to 2 inputs and 2 outputs; 0 is kept for either.
  if (inchans < 0 || inchans > 4) inchans = 2;
  int outchans = digit(p + 4);
  if (outchans < 0 || outchans > 2) outchans = 2;
  r.inchans = int16_t(inchans);
  r.outchans = int16_t(outchans);

  if (d.kind == InquiryKind::longForm) {
    r.sramKw = le16(a + 46);
    r.dramKw = le16(a + 48);
    // '_' reports both images: PROM version at 32 with time at 50, application version at 54 with
    // time at 58; ' ' puts the application version at 32 and its time at 50; 'B' clears the
    // application fields.
    if (state == '_') {
      r.timecodeProms = le32(a + 50);
      setVersion(r.promver, a + 32);
      setVersion(r.codever, a + 54);
      r.timecodeExe = le32(a + 58);
    } else if (state == ' ') {
      setVersion(r.codever, a + 32);
      r.timecodeExe = le32(a + 50);
    } else {
      r.timecodeProms = le32(a + 50);
      setVersion(r.promver, a + 32);
      r.timecodeExe = 0;
      memset(r.codever, 0, sizeof r.codever);
    }
    // Digits from byte 36 up to the first non-digit, at most to byte 51: "4711" followed by a
    // space gives 4711.
    uint32_t serial = 0;  // wraps: only the low 16 bits are kept
    for (int i = 36; i <= 51 && a[i] >= '0' && a[i] <= '9'; ++i)
      serial = serial * 10 + (a[i] - '0');
    r.serialnum = uint16_t(serial);
    // '!' at byte 44 raises isSCSIdevice from 1 to 3, which pfig shows as " ND".
    if (a[44] == '!') r.isSCSIdevice = 3;
    r.defaulted = 0;
  }
  return d;
}

// Only instrument records at isrunning 3 change, so a second call returns the record unchanged.
SCSIidConfig settleShortInquiry(const SCSIidConfig &rec, bool lun7ready) {
  SCSIidConfig r = rec;
  if (!r.isApplionflag || r.isrunning != 3) return r;
  r.isrunning = lun7ready ? 2 : 0;
  // sramKw 0 means no long-form answer filled this record; all reported fields are then assumed
  // together.
  if (r.sramKw == 0) {
    r.sramKw = kAssumedSramKw;
    r.dramKw = kAssumedDramKw;
    r.serialnum = kAssumedSerial;
    // Five bytes copy the terminator as well.
    memcpy(r.promver, "1.39", 5);
    memcpy(r.codever, "3.19", 5);
    r.timecodeProms = r.timecodeExe = kAssumedTime;
    r.defaulted = 1;
  }
  return r;
}

static bool validId(int target) {
  return target >= 0 && target < kScsiIds;
}

// Only status 1 counts as completed. A failed command still replaces the record, with zeros, but
// leaves the text and ShortenedInquiry as they were.
void inquiryDone(int target, uint8_t status, const uint8_t *answer, size_t length) {
  if (!validId(target)) return;
  const InquiryDecode d = decodeInquiry(g_inq.scsiFig[target], status == 1, answer, length);
  g_inq.scsiFig[target] = d.rec;
  if (d.kind == InquiryKind::failed) return;
  memcpy(g_inq.scsiInqText[target], d.text, sizeof d.text);
  // Overwritten by every decoded answer from any id, so it reflects only the latest.
  g_inq.ShortenedInquiry = d.kind == InquiryKind::shortForm;
  // inquire compares this counter before and after its command to print the null-inquiry notice
  // once.
  if (d.kind == InquiryKind::null) ++g_inq.nullInquiries;
}

qGetInq getInqBlock(const uint8_t *block) {
  qGetInq q;
  // The shift by 8 drops the event code in bits 0-7, leaving the 24-bit CerealNum.
  q.CerealNum = uint32_t(le32(block + 4)) >> 8;
  q.SRAMkw = uint16_t(le16(block + 8));
  q.DRAMkw = uint16_t(le16(block + 10));
  memcpy(q.bv, block + 12, 4);
  memcpy(q.ColdFur, block + 16, 4);
  return q;
}

// Only serial, memory sizes and versions are replaced; isrunning, bw and the channel counts stay
// as the inquiry left them.
void SetInqData(const uint8_t *pinq, int iTarget) {
  if (!pinq || !validId(iTarget)) return;
  const qGetInq q = getInqBlock(pinq);
  SCSIidConfig &r = g_inq.scsiFig[iTarget];
  r.serialnum = uint16_t(q.CerealNum);
  r.sramKw = int16_t(q.SRAMkw);
  r.dramKw = int16_t(q.DRAMkw);
  // Character bv1 is replaced by '.', so the PROM version always has a dot in its second place.
  const uint8_t prom[4] = {uint8_t(q.bv[0]), '.', uint8_t(q.bv[2]), uint8_t(q.bv[3])};
  setVersion(r.promver, prom);
  setVersion(r.codever, reinterpret_cast<const uint8_t *>(q.ColdFur));
}

void inquiryTimedOut(int target) {
  if (validId(target)) g_inq.scsiFig[target] = SCSIidConfig{};
}

void settleInquiry(int target, bool lun7ready) {
  if (validId(target)) g_inq.scsiFig[target] = settleShortInquiry(g_inq.scsiFig[target], lun7ready);
}

// The 24-character asctime form of a build time in local time, with its newline.
static const char *dateText(int32_t t, char (&buf)[32]) {
  // An empty string results when the time cannot be converted or formatted, so the printed line
  // then ends without a date.
  const time_t tt = t;
  struct tm tm;
  if (!localtime_r(&tt, &tm) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &tm))
    buf[0] = 0;
  return buf;
}

// A record that is no instrument prints only in verbose mode, and then only its first line.
void pfig(int itarg, bool verbose) {
  if (!validId(itarg)) return;
  const SCSIidConfig &r = g_inq.scsiFig[itarg];
  if (verbose)
    Printf("\nscsiFig[%d]: isSCSI=%d,isApp =%d isrunning=%d\n", itarg, r.isSCSIdevice,
           r.isApplionflag, r.isrunning);
  if (!r.isApplionflag) return;
  if (verbose) {
    Printf("SN =%d, bw=%ld,in=%d,out=%d,sramKw=%d.,dramKw=%d.\n", r.serialnum, long(r.bw),
           r.inchans, r.outchans, r.sramKw, r.dramKw);
  } else {
    Printf("SN %d ", r.serialnum);
  }
  if (r.isSCSIdevice == 3) Printstr(" ND");
  char date[32];
  // A zero PROM time suppresses the PROM line; the application line appears only at isrunning 2.
  if (r.timecodeProms) Printf("Boot Prom : V%.4s %s", r.promver, dateText(r.timecodeProms, date));
  if (r.isrunning == 2) Printf("Quarlo.out: V%.4s %s", r.codever, dateText(r.timecodeExe, date));
}

// A write_target that holds an instrument stays; otherwise the lowest instrument among ids 0-6
// takes over, and with none write_target is left unchanged.
void setWtarget() {
  const int wt = g_inq.write_target;
  if (validId(wt) && g_inq.scsiFig[wt].isApplionflag) return;
  for (int id = 0; id < kScsiIds - 1; ++id) {
    if (g_inq.scsiFig[id].isApplionflag) {
      g_inq.write_target = id;
      return;
    }
  }
}

// A static buffer cleared on each call, so a later call overwrites what an earlier caller holds;
// an out-of-range write_target gives an empty string.
const char *getQrlVerString() {
  static char ver[5];
  const int wt = g_inq.write_target;
  memset(ver, 0, sizeof ver);
  if (validId(wt)) memcpy(ver, g_inq.scsiFig[wt].codever, 4);
  return ver;
}

}  // namespace quarlo
