// SCSI status texts.
#include <gtest/gtest.h>

#include <cstring>

#include "scsierr.h"

namespace {

using quarlo::SRBstatus;

// One expected formatting case: a status record, the target and LUN it is printed for, and the
// exact text, with its padding spaces and final newline. In each record, the second and third
// values are the ones printed in the bracket, as two-wide hex.
struct Line {
  SRBstatus st;
  int target, lun;
  const char *text;
};

// A non-zero second value wins over the sense data: the first row carries sense bytes but prints
// only HASTAT_SEL_TO. The sense triple appears only with ERR CHKCOND. Codes without a name print
// as [0x..?], as 0x30, 0x85, 0x0B and 0xE6 show.
TEST(ScsiErr, OutcomeLines) {
  const Line table[] = {
      {{4, 0x11, 2, 5, 0x24, 0}, 3, 0, "Target:Lun 3:0 [11  2] HASTAT_SEL_TO \n"},
      {{4, 0x12, 0, 0, 0, 0}, 1, 5, "Target:Lun 1:5 [12  0] HASTAT_DO_DU \n"},
      {{4, 0x30, 0, 0, 0, 0}, 1, 0, "Target:Lun 1:0 [30  0] [0x30?]\n"},
      {{1, 0, 0, 0, 0, 0}, 1, 2, "Target:Lun 1:2 [ 0  0]  OK \n"},
      {{4, 0, 2, 5, 0x24, 0}, 1, 0, "Target:Lun 1:0 [ 0  2] ERR CHKCOND  (05:24:00)  ILLGLREQ  \n"},
      {{4, 0, 2, 0x85, 0x24, 0}, 1, 0, "Target:Lun 1:0 [ 0  2] ERR CHKCOND  (85:24:00)  [0x85?]\n"},
      {{4, 0, 2, 0x0B, 0, 0}, 1, 0, "Target:Lun 1:0 [ 0  2] ERR CHKCOND  (0b:00:00)  [0x0b?]\n"},
      {{4, 0, 8, 0, 0, 0}, 6, 6, "Target:Lun 6:6 [ 0  8] ERR BUSY     \n"},
      {{2, 0, 0, 0, 0, 0}, 2, 1, "Target:Lun 2:1 [ 0  0] ABORTED\n"},
      {{0xE6, 0, 0, 0, 0, 0}, 2, 1, "Target:Lun 2:1 [ 0  0] [0xe6?]\n"},
      {{0x82, 0, 0x28, 0, 0, 0}, 7, 7, "Target:Lun 7:7 [ 0 28] NO_DEVICEQFULL    \n"},
  };
  for (const Line &l : table) {
    // 80 bytes holds the longest expected line, the check-condition one of about 60 characters.
    char text[80];
    quarlo::SCSIerrorstring(text, sizeof text, &l.st, l.target, l.lun);
    EXPECT_STREQ(text, l.text);
  }
}

// Known opcodes come back padded to ten characters. An unknown one, such as 0x2A, comes back as
// the unpadded [0x2a?] form.
TEST(ScsiErr, CommandNames) {
  const struct {
    int op;
    const char *name;
  } table[] = {{0x12, "Inquiry   "}, {0x00, "TstUnitRdy"}, {0x40, "Change Def"},
               {0x0A, "Send      "}, {0x08, "Receive   "}, {0x3B, "Write Buf "},
               {0x80, "Reset Host"}, {0x2A, "[0x2a?]"}};
  // The opcode is streamed into a failure message so the failing row can be told apart.
  for (const auto &e : table) EXPECT_STREQ(quarlo::getfunctext(e.op), e.name) << e.op;
}

// Sense data is kept only with CHECK CONDITION.
TEST(ScsiErr, StatusRecordOfACompletedBlock) {
  SRB_ExecSCSICmd srb;
  // Zeroing leaves every sense byte not set below at 0, so the qualifier read by the first call is
  // 0 until byte 13 is set.
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Status = SS_ERR;
  srb.SRB_HaStat = 0;
  srb.SRB_TargStat = STATUS_BUSY;
  // The expected fields show that sense byte 2 becomes target_Sense and byte 12 becomes
  // target_AddSense. Byte 13, set later, becomes the qualifier.
  srb.SenseArea[2] = 5;
  srb.SenseArea[12] = 0x24;
  SRBstatus r;
  quarlo::srbstatset(&srb, &r);
  EXPECT_EQ(r.completionstatus, SS_ERR);
  EXPECT_EQ(r.target_status, STATUS_BUSY);
  // The status is BUSY, so no sense is taken, even though SenseArea[2] holds 5.
  EXPECT_EQ(r.target_Sense, 0);
  // The same block and the same record are reused. The second call must overwrite the sense fields
  // now that the status is CHECK CONDITION.
  srb.SRB_TargStat = STATUS_CHKCOND;
  srb.SenseArea[13] = 1;
  quarlo::srbstatset(&srb, &r);
  EXPECT_EQ(r.target_Sense, 5);
  EXPECT_EQ(r.target_AddSense, 0x24);
  EXPECT_EQ(r.target_AddSenseQual, 1);
}

}  // namespace
