// SCSI status texts. The texts are the system's own, trailing blanks included.
#include "scsierr.h"

#include <cstdio>

namespace quarlo {

ScsiErrState g_scsierr;

void scsierrResetForTests() {
  g_scsierr = ScsiErrState{};
}

namespace {

// Opcode names, padded to ten characters.
const CodeText funcNames[] = {
    {0x12, "Inquiry   "}, {0x00, "TstUnitRdy"}, {0x40, "Change Def"}, {0x0A, "Send      "},
    {0x08, "Receive   "}, {0x3B, "Write Buf "}, {0x80, "Reset Host"},
};

// ASPI completion status codes.
const CodeText statustext[] = {
    {0x00, "PENDING"}, {0x01, "COMP"},        {0x02, "ABORTED"},    {0x03, "ABORT_FAIL"},
    {0x04, "ERR "},    {0x80, "INVALID_CMD"}, {0x81, "INVALID_HA"}, {0x82, "NO_DEVICE"},
};

const CodeText targtext[] = {
    {0x00, "GOOD     "}, {0x02, "CHKCOND  "}, {0x04, "CONDMET  "},
    {0x08, "BUSY     "}, {0x10, "INTERM   "}, {0x14, "INTCDMET "},
    {0x18, "RESCONF  "}, {0x22, "COMTERM  "}, {0x28, "QFULL    "},
};

const CodeText hatext[] = {
    {0x11, "HASTAT_SEL_TO "},
    {0x12, "HASTAT_DO_DU "},
    {0x13, "HASTAT_BUS_FREE "},
    {0x14, "HASTAT_PHASE_ERR "},
};

const CodeText keytext[] = {
    {0x0, "NOSENSE   "}, {0x1, "RECERROR  "}, {0x2, "NOTREADY  "}, {0x3, "MEDIUMERR "},
    {0x4, "HARDERROR "}, {0x5, "ILLGLREQ  "}, {0x6, "UNITATT   "}, {0x7, "DATAPROT  "},
    {0x8, "BLANKCHK  "}, {0x9, "VENDSPEC  "}, {0xA, "COPYABORT "}, {0xC, "EQUAL     "},
    {0xD, "VOLOVRFLW "}, {0xE, "MISCOMP   "}, {0xF, "RESERVED  "},
};

// N comes from the array's size, so entries can be added to a table without changing a count.
template <size_t N>
const char *lookup(int code, const CodeText (&tab)[N]) {
  return maptext(code, int(N), tab);
}

}  // namespace

// Linear search returning the first match; a miss formats into the shared missText, which the next
// miss overwrites, and masks the code to one byte, so -1 gives "[0xff?]".
const char *maptext(int code, int maxcode, const CodeText *codetab) {
  for (int i = 0; i < maxcode; ++i) {
    if (codetab[i].code == code) return codetab[i].text;
  }
  snprintf(g_scsierr.missText, sizeof g_scsierr.missText, "[0x%02x?]", code & 0xFF);
  return g_scsierr.missText;
}

const char *getfunctext(int cmd) {
  return lookup(cmd, funcNames);
}

void srbstatset(const SRB_ExecSCSICmd *DoneSRB, SRBstatus *Result) {
  *Result = SRBstatus{};
  // The completion status is loaded with acquire ordering before the other fields are read.
  Result->completionstatus = __atomic_load_n(&DoneSRB->SRB_Status, __ATOMIC_ACQUIRE);
  Result->host_status = DoneSRB->SRB_HaStat;
  Result->target_status = DoneSRB->SRB_TargStat;
  // Sense bytes 2, 12 and 13 are copied only for CHECK CONDITION; otherwise they stay 0 from the
  // reset above.
  if (Result->target_status == STATUS_CHKCOND) {
    Result->target_Sense = DoneSRB->SenseArea[2];
    Result->target_AddSense = DoneSRB->SenseArea[12];
    Result->target_AddSenseQual = DoneSRB->SenseArea[13];
  }
}

void SCSIerrorstring(char *text, size_t size, const SRBstatus *pstat, int itarget, int lun) {
  char line[80];
  // The line is built in an 80-byte buffer, and add appends only while it has room, so long texts
  // are cut, not overrun.
  int n = snprintf(line, sizeof line, "Target:Lun %d:%d [%2x %2x] ", itarget, lun,
                   pstat->host_status, pstat->target_status);
  auto add = [&](const char *s) {
    if (n >= 0 && size_t(n) < sizeof line) n += snprintf(line + n, sizeof line - n, "%s", s);
  };
  // A host adapter status takes precedence; otherwise a completed command is " OK ", else the ASPI
  // status with the target status and the sense key text.
  if (pstat->host_status != 0) {
    add(lookup(pstat->host_status, hatext));
  } else if (pstat->completionstatus == SS_COMP) {
    add(" OK ");
  } else {
    add(lookup(pstat->completionstatus, statustext));
    if (pstat->target_status != 0) add(lookup(pstat->target_status, targtext));
    if (pstat->target_status == STATUS_CHKCOND) {
      char sense[48];
      snprintf(sense, sizeof sense, "(%02x:%02x:%02x)  %s", pstat->target_Sense,
               pstat->target_AddSense, pstat->target_AddSenseQual,
               lookup(pstat->target_Sense, keytext));
      add(sense);
    }
  }
  add("\n");
  // The line is copied into text cut to size bytes; a size of 0 writes nothing.
  if (size > 0) snprintf(text, size, "%s", line);
}

}  // namespace quarlo
