/* Loads libwnaspi32.so by name, as the driver does, and walks SCSI ids 0 to 7 of adapter 0:
 * INQUIRY on each id (polling SRB_Status, as ASPI allows without the event flag), then TEST UNIT
 * READY on LUN 7 of each box found.
 *
 * Arguments: the ids expected to answer, each as ID:LETTER with the expected state letter at
 * inquiry byte 45 ("1:B", "3:_"; a blank is written "3:s"). Every other id must end in a selection
 * time-out. Exits 0 when the bus answered exactly so. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wnaspi32.h"

static SENDASPI32COMMAND send_cmd;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Sends an execute and polls its status for at most 10 s; returns the final status (0 = none). */
static uint8_t run(SRB_ExecSCSICmd *srb) {
  uint32_t r = send_cmd(srb);
  if (r != SS_PENDING) return (uint8_t)r;
  double end = now_s() + 10.0;
  uint8_t st;
  while ((st = __atomic_load_n(&srb->SRB_Status, __ATOMIC_ACQUIRE)) == SS_PENDING) {
    if (now_s() > end) return 0;
    struct timespec ts = {0, 100000};
    nanosleep(&ts, NULL);
  }
  return st;
}

int main(int argc, char **argv) {
  char expected[8] = {0};
  for (int i = 1; i < argc; ++i) {
    int id;
    char letter;
    if (sscanf(argv[i], "%d:%c", &id, &letter) != 2 || id < 0 || id > 7) {
      fprintf(stderr, "bad argument %s (want ID:LETTER)\n", argv[i]);
      return 2;
    }
    expected[id] = letter == 's' ? ' ' : letter;
  }
  void *lib = dlopen(ASPI_LIBRARY_NAME, RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", ASPI_LIBRARY_NAME, dlerror());
    return 1;
  }
  GETASPI32SUPPORTINFO info = (GETASPI32SUPPORTINFO)dlsym(lib, "GetASPI32SupportInfo");
  send_cmd = (SENDASPI32COMMAND)dlsym(lib, "SendASPI32Command");
  if (!info || !send_cmd) {
    fprintf(stderr, "entry points missing\n");
    return 1;
  }
  uint32_t support = info();
  printf("support info %04x\n", (unsigned)support);
  if (((support >> 8) & 0xFF) != SS_COMP || (support & 0xFF) < 1) return 1;

  SRB_HAInquiry ha;
  memset(&ha, 0, sizeof ha);
  ha.SRB_Cmd = SC_HA_INQUIRY;
  if (send_cmd(&ha) != SS_COMP) return 1;
  printf("adapter %.16s / %.16s, id %d, max targets %d\n", (const char *)ha.HA_ManagerId,
         (const char *)ha.HA_Identifier, ha.HA_SCSI_ID, ha.HA_Unique[3]);

  int failures = 0;
  for (int id = 0; id < 8; ++id) {
    if (id == ha.HA_SCSI_ID) continue;
    uint8_t inq[62];
    memset(inq, 0, sizeof inq);
    SRB_ExecSCSICmd srb;
    memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_Flags = SRB_DIR_IN;
    srb.SRB_Target = (uint8_t)id;
    srb.SRB_BufLen = sizeof inq;
    srb.SRB_BufPointer = inq;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    srb.CDBByte[0] = 0x12;
    srb.CDBByte[4] = sizeof inq;
    uint8_t st = run(&srb);
    if (st != SS_COMP) {
      printf("id %d: status %02x host %02x\n", id, st, srb.SRB_HaStat);
      if (expected[id] || st != SS_ERR || srb.SRB_HaStat != HASTAT_SEL_TO) ++failures;
      continue;
    }
    printf("id %d: %.8s %.16s rev %.4s sn %.7s state '%c'\n", id, (const char *)inq + 8,
           (const char *)inq + 16, (const char *)inq + 32, (const char *)inq + 36, inq[45]);
    if (!expected[id] || memcmp(inq + 8, "ORVN", 4) != 0 || inq[45] != expected[id]) {
      ++failures;
      continue;
    }
    memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_Flags = SRB_DIR_IN;
    srb.SRB_Target = (uint8_t)id;
    srb.SRB_Lun = 7;
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 6;
    srb.CDBByte[1] = 7 << 5;
    st = run(&srb);
    int running = inq[45] != 'B';
    printf("id %d: TEST UNIT READY on LUN 7: status %02x target %02x\n", id, st, srb.SRB_TargStat);
    if ((st == SS_COMP) != running) ++failures;
  }
  printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
  return failures ? 1 : 0;
}
