// Box identity: the 62-byte INQUIRY answer decoded into the configuration record of each SCSI id.
//
// The decoding is pure (decodeInquiry, settleShortInquiry: bytes and the previous record in, the
// new record out); the stateful calls below apply it to `scsiFig`. The transport drives them:
//   - its completion path calls inquiryDone(target, SRB_Status, answer, bytes) for every INQUIRY
//     and publishes the command's done flag only afterwards, so a waiter reads a filled record;
//   - sendinq calls inquiryTimedOut(target) when its wait runs out (the record is cleared), and
//     for a record left at isrunning 3 (short inquiry) settles it with TEST UNIT READY on LUN 7:
//     settleInquiry(target, tstunitrdy(target, 7, host, ...) == 1).
// qrlinq_scan.h does both over the transport (inquire) and scans the ids of an adapter (scanall,
// Config).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo {

constexpr int kScsiIds = 8;
constexpr size_t kInquiryBytes = 62;

// The configuration record of one SCSI id. Fields in the system's order; `defaulted` is ours.
struct SCSIidConfig {
  uint8_t isSCSIdevice;   // 0 no answer, 1 a device answered, 3 an instrument with "!" at byte 44
  uint8_t isApplionflag;  // 0 not an instrument, 1 instrument, 2 instrument with "," at byte 43
  uint8_t isrunning;  // 0 PROM only, 1 downloaded and started now, 2 application runs, 3 unknown
  uint8_t ModelCode;  // 0 QA2, 1 QA4, 2 QA2a, 3 QB1
  uint16_t serialnum;
  int32_t bw;  // Hz
  int16_t inchans;
  int16_t outchans;
  int16_t sramKw;
  int16_t dramKw;
  int32_t timecodeProms;  // seconds since 1970
  int32_t timecodeExe;
  char promver[6];
  char codever[6];
  // 1 when memory sizes, serial number, versions and times were not reported by the box but
  // assumed for a short inquiry (settleShortInquiry); 0 when the box reported them.
  uint8_t defaulted;
};

enum class InquiryKind : uint8_t {
  failed,     // the command did not complete: the record is cleared
  device,     // a device that is no instrument of this family
  null,       // four zero vendor bytes from an id already known as an instrument: record kept
  longForm,   // state letter "B", " " or "_": every field read
  shortForm,  // any other state letter: to be settled with TEST UNIT READY on LUN 7
};

struct InquiryDecode {
  SCSIidConfig rec;
  char text[40];  // vendor, product and revision (answer bytes 8-35), zero-terminated
  InquiryKind kind;
};

// Decodes one answer. `completed` is false unless the command ended with SRB_Status 1. Bytes past
// `length` (at most 62 are read) count as zero, as in the zero-filled inquiry buffer.
InquiryDecode decodeInquiry(const SCSIidConfig &previous, bool completed, const uint8_t *answer,
                            size_t length);

// A short inquiry settled by TEST UNIT READY on LUN 7: isrunning 2 when ready, else 0; a record
// still without sramKw receives the assumed values and is marked `defaulted`. Other records are
// returned unchanged.
SCSIidConfig settleShortInquiry(const SCSIidConfig &rec, bool lun7ready);

// ---- the records of the adapter in use -------------------------------------------------------

struct InquiryState {
  SCSIidConfig scsiFig[kScsiIds] = {};
  char scsiInqText[kScsiIds][40] = {};
  int write_target = 5;           // the id that downloads and single-box operations address
  bool ShortenedInquiry = false;  // the last answer decoded was a short inquiry
  int nullInquiries = 0;          // null inquiries from ids known as instruments
  bool nullNoticeShown = false;   // "Null Inquiry String Seen" was printed
  bool FoundQuarlo = false;       // a box was found on some adapter (HA)
  int HAforce = -1;               // an adapter to search exclusively, or -1
  int DBskipID = -1;              // an id the scan leaves out, or -1
  // Per id: a waited inquiry ran out, so a late answer is not decoded (the transport lock guards
  // it: the completion path reads it there).
  bool abandoned[kScsiIds] = {};
};
extern InquiryState g_inq;
void inqResetForTests();

// Applies decodeInquiry to the record of target (ids outside 0-7 are ignored).
void inquiryDone(int target, uint8_t status, const uint8_t *answer, size_t length);
// A wait for an inquiry ran out: nothing is known about the id any more.
void inquiryTimedOut(int target);
// Applies settleShortInquiry to the record of target.
void settleInquiry(int target, bool lun7ready);

// An inquiry reply that a box sends on its status channel (event 12), qGetInq over the 20-byte
// status block: word 0 the block's header; word 1 bits 0-7 the event code, bits 8-31 CerealNum;
// word 2 SRAMkw (bits 0-15) and DRAMkw (bits 16-31); word 3 the PROM version characters bv0 to
// bv3; word 4 ColdFur, the application version's 4 characters.
struct qGetInq {
  uint32_t CerealNum = 0;
  uint16_t SRAMkw = 0, DRAMkw = 0;
  char bv[4] = {};
  char ColdFur[4] = {};
};
qGetInq getInqBlock(const uint8_t *block);
// Fills the record of iTarget (ids outside 0-7 are ignored) from such a reply: serialnum = the
// low 16 bits of CerealNum, the memory sizes, promver = bv0 "." bv2 bv3, codever = ColdFur.
void SetInqData(const uint8_t *pinq, int iTarget);

// Prints the record of itarg (long form when verbose) through the print hook.
void pfig(int itarg, bool verbose);
// Moves write_target to the first instrument among ids 0-6 if it holds none.
void setWtarget();
// The first 4 characters of codever of write_target.
const char *getQrlVerString();

}  // namespace quarlo
