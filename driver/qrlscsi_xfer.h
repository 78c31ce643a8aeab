// Transfer primitives: what the rest of the driver uses to talk to a box. Each creates a command
// (qrlscsi_cmd.h), sends it, and either waits for its done flag or returns at once and leaves the
// completion to the worker (qrlscsi_thread.h). They run on the client's thread.
//
// Results: the low byte of the final done flag, that is the ASPI status (1 complete, 2 aborted,
// 4 error, ...), or 0 when a wait ran out, 2 when no request block, done flag or buffer could be
// had, 5 when a receive ran out, 230 when the transport refused the transfer (buffer, alignment,
// or more than one transfer carries).
//
// Done flags: a caller's flag is a Dunplist entry (gethandleptr) or another flag that outlives the
// command; a caller that gives none waits on a pool flag it owns until it has read it. When it
// leaves before the command ended, the flag passes to the command, which releases it when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qrlscsi_cmd.h"
#include "scsierr.h"

namespace quarlo {

constexpr int kRecTimedOut = 5;

struct XferState {
  // Settings (changed by the debug operations).
  uint32_t WaitLimitSend = 2000;  // ms: sends, TEST UNIT READY, WRITE BUFFER; inquiry 4 x this
  uint32_t WaitLimitRec = 3000;   // ms: receives
  int usewaitmode = 0;            // wait mode of SendData and ReqData (1 = wait)
  int HA = 0;                     // the host adapter in use
  int HAscsiID = 7;               // its own SCSI id
  bool DBnoAbort = false;         // skip the abort procedure
  bool DBmex = false;             // transport tracing
  bool DBinq = false;             // inquiry tracing
  char ASPImgrName[18] = {};
  char HostAdaptorName[18] = {};
  // State.
  bool secondChanceUsed = false;  // a send has failed its second wait: later ones get none
  int sendDepth = 0, inqDepth = 0;
  uint32_t sendCount = 0;  // running count of sends (tag of each block)
  CmdRef lastsend[8], lastrec[8];
  // Counters.
  uint32_t DBsendsPending = 0, DBsendTimeouts = 0, DBsecondChanceSaves = 0, DBflagLate = 0;
  uint32_t DBrecOK = 0, DBrecFail = 0, DBrecTimeouts = 0, DBinqTimeouts = 0;
  uint32_t DBabortsPending = 0, DBabortFailures = 0, DBresets = 0;
};
extern XferState g_xfer;
void xferResetForTests();

int sendsend(int target, int lun, const uint8_t *buf, uint32_t buflen, DoneFlag *dunptr,
             int waitmode);
int recrec(int target, int lun, uint8_t *buf, uint32_t buflen, DoneFlag *dunptr, int waitmode,
           CompletionRoutine Cbak = nullptr, uint32_t Cbakarg = 0);
// Sends a box command packet: (word 0's low byte + 1) 32-bit words, little-endian, and waits. A
// packet whose header claims more words than nwords is refused (230) without sending.
int SendIcmd(int targetId, int lun, const uint32_t *words, size_t nwords);
int SendData(int targetId, int lun, uint32_t size, const uint8_t *srcInt, DoneFlag *statuscode);
int ReqData(int targetId, int lun, uint32_t size, uint8_t *destInt, DoneFlag *statuscode);
// Aborts the receive that writes that flag; 1 when it is still outstanding afterwards.
int killReqData(DoneFlag *statuscode);
// INQUIRY of 62 bytes; the completion path keeps the answer before the flag is published.
int sendinq(int target, int host, DoneFlag *dunptr, int waitmode);
int tstunitrdy(int target, int lun, int host, DoneFlag *dunptr, int waitmode);
// WRITE BUFFER (page -1: CHANGE DEFINITION) with waiting; a wait that runs out aborts.
int writebuf(int target, int lun, const uint8_t *buf, uint32_t nbytes, uint32_t addr, int page);
// The abort procedure: 0 = the command is not outstanding (any more), 1 = it still is.
int waitorKillSRB(CmdRef ref);
int killSRBfrompFlag(DoneFlag *flag);
// Aborts every command in flight; nonzero when an abort failed.
int termAllSRB();
// Bus device reset of one target; returns its status byte (1 = success, 0 = did not end).
int devReset(int hostnum, int target);
// Host adapter inquiry; returns the status of the request.
int hostInquiry(int hostnum);
void SetHostID(int hostID);
void SetWaitMode(int on);

}  // namespace quarlo
