// Transfer primitives.
#include "qrlscsi_xfer.h"

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"

namespace quarlo {

// The transfer primitives build one command each, take a done flag (the caller's, or a pool flag
// through WaiterFlag), send it with Execute or WriteBuffer, and then either return at once or wait
// on the flag within a time limit. After sending, only the command's CmdRef is used, since the
// completion path may destroy the command at any time. A waiter that gives up calls waitorKillSRB,
// which waits a little longer and then aborts the block through the one shared abort block. Every
// waiter reads the flag's low byte first and then leaves through abandonCommand. Device reset and
// host inquiry use raw blocks without a command object.
XferState g_xfer;

// Returns every setting and counter of the primitives to its default value.
void xferResetForTests() {
  g_xfer = XferState{};
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool tracing() {
  return g_xfer.DBmex;
}

// The status byte of the block of ref while it still belongs to that command; 0 otherwise.
uint8_t statusOf(CmdRef ref) {
  // The lock keeps the block from changing hands while its status is read; a block whose thisptr
  // is null no longer belongs to a command, so it reads as 0.
  Lock lk(g_srb.lock);
  SRBcontainer *c = blockOf(ref);
  return c && c->thisptr ? loadStatus(&c->srb6.SRB_Status) : 0;
}

// Whether the command of ref is over for a waiter on its flag: the flag is set, or the bus has
// ended the block and the command is finished here. The worker may not have taken that
// notification yet; whoever sees the end first finishes the command, so the flag is published
// before the waiter goes on.
bool endedFor(CmdRef ref, const DoneFlag *flag) {
  if (flag->load(std::memory_order_acquire) != 0) return true;
  // Once the bus has ended the block, scsiComplete finishes it here unless the worker already did.
  // For a middle piece of a receive it returns 0 and leaves the flag alone, so this still answers
  // false.
  if (statusOf(ref) == SS_PENDING) return false;
  scsiComplete(flag);
  return flag->load(std::memory_order_acquire) != 0;
}

// Carries ref and flag through the void pointer that waitYieldUntil hands to endWaitDone.
struct EndWait {
  CmdRef ref;
  const DoneFlag *flag;
};

bool endWaitDone(void *ctx) {
  const EndWait *w = static_cast<const EndWait *>(ctx);
  return endedFor(w->ref, w->flag);
}

// A waiter's done flag: the caller's, or a pool flag the waiter owns until it has read it.
struct WaiterFlag {
  DoneFlag *flag = nullptr;
  bool own = false;
  explicit WaiterFlag(DoneFlag *given) : flag(given) {
    // With no flag given, a pool flag is taken; own is set only when the pool had one, and a null
    // flag makes every caller return kNoBlock.
    if (!flag) {
      flag = getdunptr();
      own = flag != nullptr;
    }
  }
  uint8_t low() const { return uint8_t(flag->load(std::memory_order_acquire)); }
  // The waiter is done reading: the flag passes to the command when it is still outstanding.
  void leave(CmdRef ref) {
    // own is cleared so that a later drop cannot free the flag a second time.
    abandonCommand(ref, flag, own);
    own = false;
  }
  // Nothing was sent: a pool flag goes back at once.
  void drop() {
    if (own) freedunptr(flag);
    own = false;
  }
};

uint32_t sendLimit(uint32_t buflen) {
  // Sends above 4000 bytes get twice the limit: with WaitLimitSend 1000, 5000 bytes wait 2000 and
  // 4000 bytes wait 1000.
  return g_xfer.WaitLimitSend << (buflen > 4000 ? 1 : 0);
}

}  // namespace

// ---- sends -----------------------------------------------------------------------------------

int sendsend(int target, int lun, const uint8_t *buf, uint32_t buflen, DoneFlag *dunptr,
             int waitmode) {
  XferState &x = g_xfer;
  if (!buf) return kNoBlock;
  // sendDepth counts nested calls. The Leave destructor decrements it on every return path and
  // reports when an outer call is still inside.
  ++x.sendDepth;
  struct Leave {
    ~Leave() {
      if (--g_xfer.sendDepth > 0) Printstr("Nested SendSend at end\n");
    }
  } leaveDepth;
  auto *cmd = new ASPIcommand6(target, lun, x.HA, 0);
  if (!cmd->cp) {
    Printstr("failed to allocate srb in sendsend\n");
    destroyCommand(cmd);
    return kNoBlock;
  }
  // Without a caller's flag the send is always waited for, since only the waiter ever reads a pool
  // flag.
  if (!dunptr) waitmode = 1;
  WaiterFlag wf(dunptr);
  if (!wf.flag) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  cmd->cp->RMbufPtr = ++x.sendCount;
  const CmdRef ref = cmd->ref;
  x.lastsend[lun & 7] = ref;
  // buf goes in as source with a null buffer, so the transport sends its own copy and the caller's
  // data may go away on return.
  if (cmd->Execute(nullptr, buflen, 0x0A, wf.flag, buf) != 0) {
    destroyCommand(cmd);
    wf.drop();
    return kNoBlock;
  }
  // From here the completion path owns cmd; only ref is used.
  if (waitmode != 1) {
    ++x.DBsendsPending;
    return 0;
  }
  const uint32_t limit = sendLimit(buflen);
  uint16_t v = waitonflag(wf.flag, limit);
  if (v == 0) {
    ++x.DBsendTimeouts;
    // DBflagLate counts timeouts whose block already shows a status, that is, ended on the bus but
    // not yet published in the flag.
    if (statusOf(ref) != 0) ++x.DBflagLate;
    // A timed-out send gets one more full wait until the first time that second wait also times
    // out. From then on, secondChanceUsed stays set and every timeout goes straight to the abort.
    if (!x.secondChanceUsed) {
      v = waitonflag(wf.flag, limit);
      if (v != 0) {
        Printstr("^");
        ++x.DBsecondChanceSaves;
      } else {
        x.secondChanceUsed = true;
      }
    }
  }
  if (v == 0) {
    waitorKillSRB(ref);
    if (tracing()) Printstr("Aborting in sendsend\n");
  }
  // The result is read before leave, which may free a pool flag or hand it to the command.
  const int result = wf.low();
  wf.leave(ref);
  return result;
}

int SendIcmd(int targetId, int lun, const uint32_t *words, size_t nwords) {
  if (!words || nwords == 0) return kNoBlock;
  // The low byte of the first word counts the words that follow. With 0x03 there, n is 4 and 16
  // bytes go out, each word least significant byte first. n is at most 256, so bytes always fits.
  const size_t n = (words[0] & 0xFF) + 1;
  if (n > nwords) {
    Printf("SendIcmd: packet header claims %u words, %u given\n", unsigned(n), unsigned(nwords));
    return kRefused;
  }
  uint8_t bytes[256 * 4];
  for (size_t i = 0; i < n; ++i) {
    bytes[4 * i] = uint8_t(words[i]);
    bytes[4 * i + 1] = uint8_t(words[i] >> 8);
    bytes[4 * i + 2] = uint8_t(words[i] >> 16);
    bytes[4 * i + 3] = uint8_t(words[i] >> 24);
  }
  return sendsend(targetId, lun, bytes, uint32_t(n * 4), nullptr, 1);
}

int SendData(int targetId, int lun, uint32_t size, const uint8_t *srcInt, DoneFlag *statuscode) {
  // Only a caller that gives a flag may skip the wait, and only when usewaitmode is not 1.
  return sendsend(targetId, lun, srcInt, size, statuscode, statuscode ? g_xfer.usewaitmode : 1);
}

// ---- receives --------------------------------------------------------------------------------

int recrec(int target, int lun, uint8_t *buf, uint32_t buflen, DoneFlag *dunptr, int waitmode,
           CompletionRoutine Cbak, uint32_t Cbakarg) {
  XferState &x = g_xfer;
  if (!buf) return kNoBlock;
  // A routine value below 0x10000 is reported and dropped, and the receive goes on without a
  // completion routine.
  if (Cbak && reinterpret_cast<uintptr_t>(Cbak) < 0x10000) {
    Printf("recrec: bad Callback??? %lx\n", (unsigned long)reinterpret_cast<uintptr_t>(Cbak));
    Cbak = nullptr;
  }
  auto *cmd = new ASPIcommand6(target, lun, x.HA, 0, Cbak, Cbakarg);
  if (!cmd->cp) {
    Printstr("failed to allocate srb in recrec\n");
    destroyCommand(cmd);
    return kNoBlock;
  }
  const CmdRef ref = cmd->ref;
  x.lastrec[lun & 7] = ref;
  if (!dunptr) waitmode = 1;
  WaiterFlag wf(dunptr);
  if (!wf.flag) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  // A waited receive lands in a buffer of the command and is copied out on completion; one that
  // is not waited for lands in the caller's buffer.
  uint8_t *into = buf;
  // A null destination makes Execute allocate the transport buffer; finishCommand copies it into
  // userBuf while this waiter still waits.
  if (waitmode == 1) {
    cmd->userBuf = buf;
    cmd->userLen = buflen;
    into = nullptr;
  }
  const int r = cmd->Execute(into, buflen, 0x08, wf.flag);
  if (r != 0) {
    destroyCommand(cmd);  // never sent: the block goes back now
    wf.drop();
    return r;
  }
  // The flag may already be set when the bus answered at once. Any value but 0 or 1 is reported
  // under DBmsgs.
  uint8_t now = wf.low();
  if (g_args.DBmsgs && now != 0 && now != 1) {
    Printf("\nReceive Failed T%d:L%d Status = %x\n", target, lun, now);
  }
  if (waitmode != 1) return now;
  uint16_t v = waitonflag(wf.flag, x.WaitLimitRec);
  // After the plain wait, a short yielding wait lets the client's messages and completion routines
  // run.
  if (v == 0) v = waitYieldonflag(wf.flag, 5);
  if (v == 0) {
    // Under the lock, finishCommand cannot run between this load and the store of kRecTimedOut.
    // Unlike a send, a timed-out receive is not aborted: it stays outstanding, with its buffer
    // detached by leave.
    Lock lk(g_srb.lock);  // decided against the worker: either it finished, or it gets flag 5
    v = wf.flag->load(std::memory_order_acquire);
    if (v == 0) {
      Printf("\nTimed out waiting for Receive T%d:L%d after %d ms\n", target, lun,
             int(x.WaitLimitRec));
      ++x.DBrecTimeouts;
      wf.flag->store(kRecTimedOut, std::memory_order_release);
    }
    wf.leave(ref);
    return v == 0 ? kRecTimedOut : uint8_t(v);
  }
  if (uint8_t(v) == SS_COMP) {
    ++x.DBrecOK;
  } else {
    ++x.DBrecFail;
  }
  const int result = wf.low();
  wf.leave(ref);
  return result;
}

int ReqData(int targetId, int lun, uint32_t size, uint8_t *destInt, DoneFlag *statuscode) {
  return recrec(targetId, lun, destInt, size, statuscode, statuscode ? g_xfer.usewaitmode : 1);
}

int killReqData(DoneFlag *statuscode) {
  return killSRBfrompFlag(statuscode);
}

int killSRBfrompFlag(DoneFlag *flag) {
  // The block's reference is found under the lock, but the wait and abort run outside it because
  // they yield.
  CmdRef ref;
  {
    Lock lk(g_srb.lock);
    SRBcontainer *c = getSRBPtrfrompFlag(flag);
    if (c) ref = refOf(indexOf(c));
  }
  return waitorKillSRB(ref);
}

// ---- inquiry, readiness, write buffer --------------------------------------------------------

int sendinq(int target, int host, DoneFlag *dunptr, int waitmode) {
  XferState &x = g_xfer;
  // A nested inquiry is not refused: after a 60 ms sleep it only reports whether the outer one is
  // still waiting.
  if (x.inqDepth > 0) {
    Printstr("Nested SendInq... ");
    qp::sleep_ms(60);
    Printstr(x.inqDepth > 0 ? "   still stuck\n" : "   went away\n");
  }
  auto *cmd = new INQcommand(target, host, 0);
  if (!cmd->cp) {
    Printstr("failed to allocate srb in sendinq\n");
    destroyCommand(cmd);
    return kNoBlock;
  }
  const bool callersFlag = dunptr != nullptr;
  if (!dunptr) waitmode = 1;
  WaiterFlag wf(dunptr);
  if (!wf.flag) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  const CmdRef ref = cmd->ref;
  if (cmd->Execute(nullptr, kInquiryLength, 0x12, wf.flag) != 0) {
    destroyCommand(cmd);
    wf.drop();
    return kNoBlock;
  }
  // Only a caller's flag with waitmode other than 1 returns at once; otherwise the inquiry is
  // waited for with four times the send limit.
  if (callersFlag && waitmode != 1) return 0;
  ++x.inqDepth;
  const uint16_t v = waitonflag(wf.flag, x.WaitLimitSend * 4);
  --x.inqDepth;
  if (v == 0) {
    waitorKillSRB(ref);
    ++x.DBinqTimeouts;
    if (tracing()) Printstr("\nrval 0 after sendinq");
  }
  // Deciding about the default record of a box that answered with a null inquiry, and probing a
  // running application on LUN 7, belong to the decoder of the configuration records.
  const int result = v == 0 ? 0 : wf.low();
  wf.leave(ref);
  return result;
}

// A test unit ready (0x00) carries no data. Without a caller's flag, callersFlag is false, so the
// command is waited for with a yielding wait whatever waitmode says.
int tstunitrdy(int target, int lun, int host, DoneFlag *dunptr, int waitmode) {
  auto *cmd = new ASPIcommand6(target, lun, host, 0);
  if (!cmd->cp) {
    Printstr("failed to allocate srb in tstunitrdy\n");
    destroyCommand(cmd);
    return kNoBlock;
  }
  const bool callersFlag = dunptr != nullptr;
  WaiterFlag wf(dunptr);
  if (!wf.flag) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  const CmdRef ref = cmd->ref;
  if (cmd->Execute(nullptr, 0, 0x00, wf.flag) != 0) {
    destroyCommand(cmd);
    wf.drop();
    return kNoBlock;
  }
  if (callersFlag && waitmode != 1) return 0;
  if (waitYieldonflag(wf.flag, g_xfer.WaitLimitSend) == 0) waitorKillSRB(ref);
  const int result = wf.low();
  wf.leave(ref);
  return result;
}

int writebuf(int target, int lun, const uint8_t *buf, uint32_t nbytes, uint32_t addr, int page) {
  // WRITE BUFFER is always waited for on a pool flag; kNoBlock or kRefused from WriteBuffer goes
  // back unchanged.
  auto *cmd = new ASPIcommand10(target, lun, g_xfer.HA, 0);
  if (!cmd->cp) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  WaiterFlag wf(nullptr);
  if (!wf.flag) {
    destroyCommand(cmd);
    return kNoBlock;
  }
  const CmdRef ref = cmd->ref;
  const int r = cmd->WriteBuffer(buf, nbytes, addr, page, wf.flag);
  if (r != 0) {
    destroyCommand(cmd);
    wf.drop();
    return r;
  }
  if (waitonflag(wf.flag, g_xfer.WaitLimitSend) == 0) waitorKillSRB(ref);
  const int result = wf.low();
  wf.leave(ref);
  return result;
}

// ---- abort and reset -------------------------------------------------------------------------

int waitorKillSRB(CmdRef ref) {
  // Returns 0 when the command is over, or when an abort was refused or the block ended meanwhile.
  // It returns 1 when the abort was skipped, its own status never came, or the command was still
  // pending half a second after the abort.
  XferState &x = g_xfer;
  DoneFlag *flag = nullptr;
  int target = 0, lun = 0;
  {
    Lock lk(g_srb.lock);
    if (!g_srb.abortBlock) {
      g_srb.abortBlock = new SRB_Abort{};
      g_srb.abortBlock->SRB_Cmd = SC_ABORT_SRB;
    }
    SRBcontainer *c = blockOf(ref);
    ASPIcommand *cmd = c ? c->thisptr : nullptr;
    if (tracing()) {
      const uint8_t *cdb = c ? c->srb6.CDBByte : nullptr;
      Printf("waitorKillSRB(%lx) %s", (unsigned long)(uintptr_t)c, cdb ? getfunctext(cdb[0]) : "");
      if (cdb && (cdb[0] == 0x08 || cdb[0] == 0x0A)) {
        Printf("%u. bytes ", unsigned(cdb[2] << 16 | cdb[3] << 8 | cdb[4]));
      }
      Printf("T%d:L%d\n", c ? c->srb6.SRB_Target : 0, c ? c->srb6.SRB_Lun : 0);
    }
    if (!c || !cmd || !cmd->sent || cmd->completed || !c->donePtr) return 0;
    // A held receive is ended here with SS_ABORTED, so the endedFor below already sees it over.
    dropHeld(cmd);  // a receive the bus never had ends here and now
    flag = c->donePtr;
    target = c->srb6.SRB_Target;
    lun = c->srb6.SRB_Lun;
  }
  EndWait ended{ref, flag};
  if (endedFor(ref, flag)) return 0;
  if (tracing()) Printstr("waiting for SCSI cmd completion\n");
  if (waitYieldUntil(endWaitDone, &ended, 500)) return 0;
  // With DBnoAbort, no abort is sent: the flag is set to SS_ABORT_FAIL instead.
  if (x.DBnoAbort) {
    flag->store(SS_ABORT_FAIL, std::memory_order_release);
    if (g_args.DBmsgs) Printstr("\nSkipping Abort");
    return 1;
  }
  if (g_args.DBmsgs) Printstr("Aborting...");
  uint32_t r;
  SRB_Abort *ab;
  {
    Lock lk(g_srb.lock);
    SRBcontainer *c = blockOf(ref);
    // The lock was let go during the waits, so the block is checked again before it is named in
    // the abort.
    if (!c || !c->thisptr || c->thisptr->completed) return 0;  // it ended meanwhile
    ab = g_srb.abortBlock;
    // The one abort block is refilled for each abort; SRB_ToAbort points at the execute block of
    // the command.
    ab->SRB_Cmd = SC_ABORT_SRB;
    ab->SRB_Status = 0;
    ab->SRB_HaId = uint8_t(x.HA);
    ab->SRB_Flags = 0;
    ab->SRB_Hdr_Rsvd = 0;
    ab->SRB_ToAbort = &c->srb6;
    ++x.DBabortsPending;
    r = sendToBus(ab);
  }
  if (r != SS_COMP) {
    endedFor(ref, flag);  // refused: perhaps the command has just ended
    return 0;
  }
  // The abort's own status byte stays 0 while the bus works on it; 0 after 500 ms counts as a
  // failed abort.
  if (waitYieldonbyte(&ab->SRB_Status, 500) == 0) {
    if (tracing()) Printstr("abort failed\n");
    return 1;
  }
  if (endedFor(ref, flag)) {
    if (tracing()) Printstr(" Done!\n");
    return 0;
  }
  if (waitYieldUntil(endWaitDone, &ended, 500)) {
    Printstr("Abort succeeded!\n");
    return 0;
  }
  if (statusOf(ref) != 0) Printstr("SRB aborted, but flag not set \n");
  if (g_args.DBmsgs) {
    Printf(" T%d:L%d ", target, lun);
    Printstr("srb still pending 1/2 sec after abort\n");
  }
  ++x.DBabortFailures;
  return 1;
}

int termAllSRB() {
  // Held receives first: ending a receive on the bus would let them go on.
  std::vector<CmdRef> inFlight, onBus;
  {
    Lock lk(g_srb.lock);
    for (int k = 0; k < kNumSRB; ++k) {
      const SRBEL &e = g_srb.srblist[k];
      const ASPIcommand *cmd = e.isAlloced ? e.thisSRB->thisptr : nullptr;
      // References are gathered under the lock, held receives apart, and aborted after it is let
      // go. The failures are ORed into the result.
      if (cmd && cmd->sent && !cmd->completed)
        (cmd->held ? inFlight : onBus).push_back(refOf(k + 1));
    }
  }
  inFlight.insert(inFlight.end(), onBus.begin(), onBus.end());
  int failed = 0;
  for (CmdRef ref : inFlight) failed |= waitorKillSRB(ref);
  return failed;
}

static void countReset(void *) {
  ++g_xfer.DBresets;
}

int devReset(int hostnum, int target) {
  int index = 0;
  SRBcontainer *c;
  {
    Lock lk(g_srb.lock);
    // With the transport down or the pool empty, no reset is sent and 0 comes back.
    c = transportUp() ? allocSRBnew(&index) : nullptr;
    if (!c) {
      Printstr("allocsrb failed (bus device reset)! Prepare to Die!\n");
      return 0;
    }
    std::memset(static_cast<void *>(&c->reset), 0, 64);
    c->reset.SRB_Cmd = SC_RESET_DEV;
    c->reset.SRB_HaId = uint8_t(hostnum);
    c->reset.SRB_Target = uint8_t(target);
    c->reset.SRB_PostProc = reinterpret_cast<void *>(&countReset);
    // resetPending makes handleNotification ignore the block's notification, so the block is freed
    // only here.
    g_srb.srblist[index - 1].resetPending = true;  // held until the reset ends
    sendToBus(&c->reset);
  }
  uint8_t st = loadStatus(&c->reset.SRB_Status);
  // A status of 0 means the reset is still pending; it gets up to 3000 ms.
  if (st == 0) st = waitonbyte(&c->reset.SRB_Status, 3000);
  if (st != SS_COMP) {
    Printf("Device Reset failed: Target %d, status %x\n", target, st);
  } else if (tracing()) {
    Printf("Device Reset succeeded: Target %d\n", target);
  }
  // A reset still pending after the wait keeps its block, marked resetPending, rather than freeing
  // it under the bus.
  if (st != 0) {
    Lock lk(g_srb.lock);
    g_srb.srblist[index - 1].resetPending = false;
    freeSRB(c);
  }
  return st;
}

int hostInquiry(int hostnum) {
  XferState &x = g_xfer;
  SRB_HAInquiry ha;
  std::memset(&ha, 0, sizeof ha);
  ha.SRB_Cmd = SC_HA_INQUIRY;
  ha.SRB_HaId = uint8_t(hostnum);
  // 7 stays as the adapter's SCSI ID when the inquiry fails.
  x.HAscsiID = 7;
  const uint32_t r = sendToBus(&ha);
  if (r != SS_COMP) {
    x.ASPImgrName[0] = x.HostAdaptorName[0] = 0;
    Printf("\nFailed to determine host scsiID for %d, status = %x\n", hostnum, unsigned(r));
    return int(r);
  }
  x.HAscsiID = ha.HA_SCSI_ID;
  std::memcpy(x.ASPImgrName, ha.HA_ManagerId, 16);
  x.ASPImgrName[16] = 0;
  std::memcpy(x.HostAdaptorName, ha.HA_Identifier, 16);
  x.HostAdaptorName[16] = 0;
  const uint8_t *u = ha.HA_Unique;
  // HA_Unique bytes 0 and 1 hold the alignment and bytes 4 to 7 the maximum transfer, least
  // significant byte first. Bytes 0x03,0x00 then 0x00,0x00,0x01,0x00 give align 3 and maxXfer
  // 65536.
  const uint16_t align = uint16_t(u[0] | u[1] << 8);
  const uint32_t maxXfer = uint32_t(u[4] | u[5] << 8 | u[6] << 16 | uint32_t(u[7]) << 24);
  {
    // Recorded always (not only while tracing), so a buffer the adapter cannot take is refused
    // by the transport instead of by the adapter.
    Lock lk(g_srb.lock);
    g_srb.alignMask = align;
    g_srb.adapterMaxXfer = maxXfer;
  }
  if (x.DBmex || x.DBinq) {
    Printf("\nASPI Mgr= %.16s, Host Adaptor= %.16s,SCSI ID =%d ", (const char *)ha.HA_ManagerId,
           (const char *)ha.HA_Identifier, ha.HA_SCSI_ID);
    Printf("\nASPI Mgr= %.16s, Host Adaptor= %.16s,SCSI ID =%d ", x.ASPImgrName, x.HostAdaptorName,
           x.HAscsiID);
    if (u[3] == 1) Printstr("\nMultiple Logical Unit Support is NOT enabled\n");
    Printf("\nMaxXferLen = %ld., Max Targets = %d, Unique  %x, align=%x", long(maxXfer), u[3],
           unsigned(u[0] | u[1] << 8 | u[2] << 16 | uint32_t(u[3]) << 24), align);
  }
  return int(r);
}

void SetHostID(int hostID) {
  g_xfer.HA = hostID;
  // The inquiry runs again, so alignment and maximum transfer follow the newly chosen adapter.
  hostInquiry(hostID);
}

void SetWaitMode(int on) {
  // Read by SendData and ReqData, and only when their caller gives a flag.
  g_xfer.usewaitmode = on;
}

}  // namespace quarlo
