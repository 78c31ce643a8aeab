// SCSI status texts: names of the commands the transport sends, and the outcome of a command
// (ASPI status, host adapter status, target status and sense data) as one line of text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wnaspi32.h"

namespace quarlo {

// The outcome of one command, as the completion path keeps it per target and LUN.
struct SRBstatus {
  uint8_t completionstatus = 0;
  uint8_t host_status = 0;
  uint8_t target_status = 0;
  uint8_t target_Sense = 0;
  uint8_t target_AddSense = 0;
  uint8_t target_AddSenseQual = 0;
};

struct CodeText {
  int code;
  const char *text;
};

// The text of the first entry with that code among the first maxcode entries, else "[0x%02x?]"
// formatted into one shared buffer (valid until the next miss).
const char *maptext(int code, int maxcode, const CodeText *codetab);
// The name of a command's opcode byte.
const char *getfunctext(int cmd);
// Fills a status record from a completed execute block; sense bytes only for CHECK CONDITION.
void srbstatset(const SRB_ExecSCSICmd *DoneSRB, SRBstatus *Result);
// The outcome line, at most 79 characters and a terminating zero, into text (size bytes).
void SCSIerrorstring(char *text, size_t size, const SRBstatus *pstat, int itarget, int lun);

struct ScsiErrState {
  char missText[16] = {};  // maptext's answer for a code not in its table
};
extern ScsiErrState g_scsierr;
void scsierrResetForTests();

}  // namespace quarlo
