// SCSI command objects.
#include "qrlscsi_cmd.h"

#include <algorithm>
#include <cstring>

#include "platform/event.h"
#include "qrlscsi.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"

namespace quarlo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Direction of each opcode the transport sends; others get the notification bit alone.
uint8_t directionOf(uint8_t opcode) {
  switch (opcode) {
    case 0x12:  // INQUIRY
    case 0x00:  // TEST UNIT READY
    case 0x08:  // receive
      return SRB_DIR_IN;
    case 0x40:  // CHANGE DEFINITION
    case 0x0A:  // send
    case 0x3B:  // WRITE BUFFER
      return SRB_DIR_OUT;
    default:
      return 0;
  }
}

// Makes sure the worker hears of a block the bus library answered at once: the library may
// already have set the block's event (every ended command notifies), otherwise it is set here.
void ensureNotification(int index) {
  qp::Event *ev = completionEvent(index);
  if (ev && !qp::event_is_set(ev)) qp::event_set(ev);
}

}  // namespace

// Without the entry point the status is stored with release order, as a completion would publish
// it, so a waiter sees SS_NO_ASPI; sendExec then sets the event itself.
uint32_t sendToBus(void *srb) {
  Lock lk(g_srb.lock);
  if (g_aspi.SendASPI32Command) return g_aspi.SendASPI32Command(srb);
  __atomic_store_n(&static_cast<SRB_Header *>(srb)->SRB_Status, uint8_t(SS_NO_ASPI),
                   __ATOMIC_RELEASE);
  return SS_NO_ASPI;
}

// MAXxferBytes capped at 0xFFFF, as the 6-byte CDB carries a 16-bit length, then at the adapter's
// limit, rounded down to the alignment: 0x10000 with alignMask 3 gives 0xFFFF, then 0xFFFC. A
// rounding to 0 falls back to the unrounded value.
uint32_t maxPiece() {
  uint32_t m = std::min<uint32_t>(g_srb.MAXxferBytes, 0xFFFF);
  if (g_srb.adapterMaxXfer) m = std::min(m, g_srb.adapterMaxXfer);
  uint32_t aligned = m & ~uint32_t(g_srb.alignMask);
  return aligned ? aligned : m;
}

// ---- ASPIcommand -----------------------------------------------------------------------------

ASPIcommand::ASPIcommand(SRB_Type type, int target, int lun, int host, int noDelete)
    : srbtype(type), NoAutoDelete(noDelete), target_id(target), target_lun(lun), adaptor_id(host) {
  // DB6con counts every construction, even one without a block; cp stays null when the transport
  // is down or no block is free, and Execute and WriteBuffer then return kNoBlock.
  Lock lk(g_srb.lock);
  ++g_srb.DB6con;
  int index = 0;
  if (transportUp()) cp = allocSRBnew(&index);
  if (!cp) return;
  ref = refOf(index);
  SRB_ExecSCSICmd &s = cp->srb6;
  s.SRB_Cmd = SC_EXEC_SCSI_CMD;
  s.SRB_HaId = uint8_t(host);
  s.SRB_Target = uint8_t(target);
  s.SRB_Lun = uint8_t(lun);
  s.SRB_SenseLen = SENSE_LEN;
  s.SRB_CDBLen = type == CDB10 ? 10 : 6;
  cp->donePtr = nullptr;
  // Links the block back to this object, for commandOf and firstHeld.
  cp->thisptr = this;
}

// A caller's flag is used as is; one taken from getdunptr sets ownsFlag, so releaseResources frees
// it. Null means no flag was free.
DoneFlag *ASPIcommand::takeFlag(DoneFlag *flag) {
  if (flag) return flag;
  flag = getdunptr();
  if (flag) ownsFlag = true;
  return flag;
}

void ASPIcommand::sendExec(uint8_t flags) {
  Lock lk(g_srb.lock);
  SRB_ExecSCSICmd &s = cp->srb6;
  s.SRB_Flags = uint8_t(flags | SRB_EVENT_NOTIFY);
  // Pending status and the event go in before the send, so a completion that arrives at once finds
  // them; block indices start at 1, hence the index - 1.
  s.SRB_Status = SS_PENDING;
  s.SRB_PostProc = completionEvent(ref.index);
  g_srb.srblist[ref.index - 1].notifyDue = true;
  sent = true;
  uint32_t r = sendToBus(&s);
  // Any immediate result other than pending is counted by command type, and the event is set if
  // the library did not set it, so the worker still handles the block.
  if (r != SS_PENDING) {
    if (srbtype == CDB10) {
      ++g_srb.DBnotpend10;
    } else {
      ++g_srb.DBnotpend6;
    }
    ensureNotification(ref.index);
  }
}

// The kill is counted even without a block; the flag is freed only when this command took it
// itself.
void ASPIcommand::releaseResources() {
  Lock lk(g_srb.lock);
  ++g_srb.DB6kill;
  if (!cp) return;
  if (ownsFlag) freedunptr(cp->donePtr);
  ownsFlag = false;
  freeSRB(cp);
  cp = nullptr;
}

// The concrete type comes from srbtype and, for 6-byte commands, isInquiry, so that type's
// destructor runs.
void destroyCommand(ASPIcommand *cmd) {
  if (!cmd) return;
  if (cmd->srbtype == CDB10) {
    delete static_cast<ASPIcommand10 *>(cmd);
  } else if (static_cast<ASPIcommand6 *>(cmd)->isInquiry) {
    delete static_cast<INQcommand *>(cmd);
  } else {
    delete static_cast<ASPIcommand6 *>(cmd);
  }
}

// A command not yet sent, or already completed, is deleted now; one still in flight is only marked
// released and detached from the caller's buffer.
void releaseCommand(ASPIcommand *cmd) {
  if (!cmd) return;
  Lock lk(g_srb.lock);
  if (!cmd->sent || cmd->completed) {
    destroyCommand(cmd);
  } else {
    cmd->released = true;
    cmd->userBuf = nullptr;
    cmd->userLen = 0;
  }
}

ASPIcommand *commandOf(CmdRef ref) {
  Lock lk(g_srb.lock);
  SRBcontainer *c = blockOf(ref);
  return c ? c->thisptr : nullptr;
}

// True while the command is in flight: it drops the waiter's buffer and, when the waiter owned the
// flag, takes it over so releaseResources frees cp->donePtr. Otherwise the waiter's own flag is
// freed here.
bool abandonCommand(CmdRef ref, DoneFlag *flag, bool waiterOwnsFlag) {
  Lock lk(g_srb.lock);
  ASPIcommand *cmd = commandOf(ref);
  if (cmd && cmd->sent && !cmd->completed) {
    cmd->userBuf = nullptr;
    cmd->userLen = 0;
    if (waiterOwnsFlag) cmd->ownsFlag = true;
    return true;
  }
  if (waiterOwnsFlag) freedunptr(flag);
  return false;
}

// ---- receives and their LUN ------------------------------------------------------------------

namespace {

ReceiveGate &gateOf(const ASPIcommand *cmd) {
  // Id and LUN are masked to 0-7 to index the 8x8 gate table.
  return g_srb.gates[cmd->target_id & 7][cmd->target_lun & 7];
}

// A piecewise receive needs the LUN to itself; a one-piece receive only needs no piecewise one on
// it. With single 2, another one-piece receive may go while a piecewise one waits.
bool lunFreeFor(const ASPIcommand *cmd) {
  const ReceiveGate &g = gateOf(cmd);
  return !g.whole && (!cmd->inPieces || g.single == 0);
}

// The receive that has waited longest for the LUN of cmd; null when none waits.
ASPIcommand *firstHeld(const ASPIcommand *cmd) {
  // The lowest heldOrder among held receives for the same id and LUN is the oldest, which gives
  // first-come order.
  ASPIcommand *first = nullptr;
  for (const SRBEL &e : g_srb.srblist) {
    ASPIcommand *c = e.isAlloced && e.thisSRB ? e.thisSRB->thisptr : nullptr;
    if (c && c->held && c->target_id == cmd->target_id && c->target_lun == cmd->target_lun &&
        (!first || c->heldOrder < first->heldOrder))
      first = c;
  }
  return first;
}

}  // namespace

void sendReceive(ASPIcommand *cmd) {
  Lock lk(g_srb.lock);
  const SRB_ExecSCSICmd &s = cmd->cp->srb6;
  // Piecewise when the total exceeds the first piece that Execute put in SRB_BufLen.
  cmd->inPieces = cmd->cp->totalbytes > int32_t(s.SRB_BufLen);
  // A new receive queues behind any held one even when the LUN is free, so held receives are never
  // overtaken.
  if (firstHeld(cmd) || !lunFreeFor(cmd)) {
    cmd->held = true;
    // Marked sent with status pending, so releaseCommand and abandonCommand treat a held receive
    // as in flight.
    cmd->sent = true;
    cmd->heldOrder = ++g_srb.heldCount;
    __atomic_store_n(&cmd->cp->srb6.SRB_Status, uint8_t(SS_PENDING), __ATOMIC_RELEASE);
    return;
  }
  cmd->receiveOnBus();
}

void ASPIcommand::receiveOnBus() {
  ReceiveGate &g = gateOf(this);
  if (inPieces) {
    g.whole = true;
  } else {
    ++g.single;
  }
  // receiveEnded gives the gate back only when gated is set, so a receive that never reached the
  // bus releases nothing.
  gated = true;
  held = false;
  sendExec(SRB_DIR_IN);
}

// Gives back the gate this receive took, then sends held receives for the same LUN oldest first
// until one does not fit.
void receiveEnded(ASPIcommand *cmd) {
  if (cmd->gated) {
    ReceiveGate &g = gateOf(cmd);
    if (cmd->inPieces) {
      g.whole = false;
    } else if (g.single > 0) {
      --g.single;
    }
    cmd->gated = false;
  }
  cmd->held = false;
  while (ASPIcommand *next = firstHeld(cmd)) {
    if (!lunFreeFor(next)) return;
    next->receiveOnBus();
  }
}

// Only a receive still queued can be dropped; it then reads as aborted. One on the bus gives
// false.
bool dropHeld(ASPIcommand *cmd) {
  if (!cmd || !cmd->held) return false;
  cmd->held = false;
  __atomic_store_n(&cmd->cp->srb6.SRB_Status, uint8_t(SS_ABORTED), __ATOMIC_RELEASE);
  return true;
}

// ---- 6-byte commands -------------------------------------------------------------------------

ASPIcommand6::ASPIcommand6(int target, int lun, int host, int NoDelete, CompletionRoutine CallBack,
                           uint32_t CallBackArg_)
    : ASPIcommand(CDB6, target, lun, host, NoDelete) {
  // Without a block the callback is not stored; Execute then returns kNoBlock.
  if (!cp) {
    Printf("Allocsrb Failed: srbcnt =%d, buf = %d\n", g_srb.DBsrbCnt, g_srb.DBsrbBufCnt);
    return;
  }
  CallBackOnCompletion = CallBack;
  CallBackArg = CallBackArg_;
}

ASPIcommand6::~ASPIcommand6() {
  if (!cp) {
    Printstr("cp NULL in ~ASPIcommand6()\n");
  } else if (!cp->donePtr) {
    Printf("cp->donePtr == NULL, cp = %lx,lun = %d, status =%x,buflen=%d\n",
           (unsigned long)(uintptr_t)cp, target_lun, loadStatus(&cp->srb6.SRB_Status),
           int(cp->srb6.SRB_BufLen));
  }
  releaseResources();
}

int ASPIcommand6::Execute(uint8_t *buf, uint32_t buflen, uint8_t command, DoneFlag *flag,
                          const uint8_t *source) {
  if (!cp) return kNoBlock;
  flag = takeFlag(flag);
  if (!flag) return kNoBlock;
  cp->donePtr = flag;
  // Cleared before any check, so a refusal below can publish kRefused on it.
  flag->store(0, std::memory_order_relaxed);
  SRB_ExecSCSICmd &s = cp->srb6;
  s.SRB_Lun = uint8_t(target_lun);
  cp->totalbytes = int32_t(buflen);
  s.SRB_BufLen = buflen;
  const uint32_t piece = maxPiece();
  // Only a receive may be longer than one piece; ContinueXfer sends the rest.
  if (command != 0x08 && buflen > piece) {
    Printf("Transfer of %u. bytes is more than one transfer carries (%u.)\n", buflen, piece);
    flag->store(kRefused, std::memory_order_release);
    return kRefused;
  }
  // Without a caller buffer a block buffer is allocated and filled from source, or with zeros;
  // with one, source is ignored.
  if (buflen > 0 && !buf) {
    buf = allocSRBbuf(buflen, cp);
    if (!buf) {
      Printstr("allocSRBbuf failed in ASPIcommand::Execute");
      ++g_srb.DBnullBUF;
      flag->store(kRefused, std::memory_order_release);
      return kRefused;
    }
    if (source) {
      std::memcpy(buf, source, buflen);
    } else {
      std::memset(buf, 0, buflen);
    }
  }
  cp->PMbufPtr = s.SRB_BufPointer = buf;
  // Only the first piece goes in SRB_BufLen; totalbytes keeps the full size for ContinueXfer.
  if (buflen > piece) s.SRB_BufLen = piece;
  if (buflen > 0 && (reinterpret_cast<uintptr_t>(buf) & g_srb.alignMask)) {
    Printstr("Buffer alignment error\n");
    ++g_srb.DBalignerr;
    flag->store(kRefused, std::memory_order_release);
    return kRefused;
  }
  std::memset(s.CDBByte, 0, sizeof s.CDBByte);
  s.CDBByte[0] = command;
  // LUN in bits 5-7 of byte 1; bytes 3-4 hold the piece length, high byte first: 0x1234 gives
  // 0x12, 0x34.
  s.CDBByte[1] = uint8_t(target_lun << 5);
  s.CDBByte[3] = uint8_t(s.SRB_BufLen >> 8);
  s.CDBByte[4] = uint8_t(s.SRB_BufLen);
  if (command == 0x08) {
    sendReceive(this);
  } else {
    sendExec(directionOf(command));
  }
  return 0;
}

bool ASPIcommand6::ContinueXfer() {
  SRB_ExecSCSICmd &s = cp->srb6;
  // Subtracts the piece just done; false once nothing remains. 100000 bytes with pieces of 65532
  // leave 34468 for a second piece, after which totalbytes is 0.
  cp->totalbytes -= int32_t(s.SRB_BufLen);
  if (cp->totalbytes <= 0) return false;
  s.SRB_BufPointer += s.SRB_BufLen;
  s.SRB_BufLen = std::min(uint32_t(cp->totalbytes), maxPiece());
  s.CDBByte[3] = uint8_t(s.SRB_BufLen >> 8);
  s.CDBByte[4] = uint8_t(s.SRB_BufLen);
  // The earlier piece's reserved and status fields are cleared; sendExec sets the status to
  // pending again.
  s.SRB_Hdr_Rsvd = 0;
  s.SRB_Rsvd1 = 0;
  s.SRB_HaStat = 0;
  s.SRB_TargStat = 0;
  std::memset(s.SRB_Rsvd2, 0, sizeof s.SRB_Rsvd2);
  sendExec(directionOf(s.CDBByte[0]));
  return true;
}

INQcommand::INQcommand(int target, int host, int NoDelete)
    : ASPIcommand6(target, 0, host, NoDelete) {
  isInquiry = true;
}

void INQcommand::PostProc() {
  if (!cp || !cp->PMbufPtr) return;
  std::memcpy(InquiryText, cp->PMbufPtr, kInquiryLength);
  // The status is read atomically, as the completion path publishes it.
  keepInquiryAnswer(target_id, loadStatus(&cp->srb6.SRB_Status), InquiryText, kInquiryLength);
}

// ---- 10-byte commands ------------------------------------------------------------------------

ASPIcommand10::ASPIcommand10(int target, int lun, int host, int NoDelete)
    : ASPIcommand(CDB10, target, lun, host, NoDelete) {
  if (!cp) Printstr("allocsrb10 failed!\n");
}

ASPIcommand10::~ASPIcommand10() {
  if (!cp) Printstr("cp NULL in ~ASPIcommand10()\n");
  releaseResources();
}

int ASPIcommand10::WriteBuffer(const uint8_t *buffer, uint32_t nbytes, uint32_t addr, int page,
                               DoneFlag *flag) {
  if (!cp) return kNoBlock;
  flag = takeFlag(flag);
  if (!flag) return kNoBlock;
  cp->donePtr = flag;
  flag->store(0, std::memory_order_relaxed);
  // Writes are never split: anything over one piece, or a nonzero length without data, is refused.
  if (nbytes > maxPiece() || (nbytes > 0 && !buffer)) {
    Printf("Write of %u. bytes is more than one transfer carries (%u.)\n", nbytes, maxPiece());
    flag->store(kRefused, std::memory_order_release);
    return kRefused;
  }
  SRB_ExecSCSICmd &s = cp->srb6;
  uint8_t *own = nullptr;
  if (nbytes > 0) {
    own = allocSRBbuf(nbytes, cp);
    if (!own) {
      ++g_srb.DBnullBUF;
      flag->store(kRefused, std::memory_order_release);
      return kRefused;
    }
    // The data is copied into a block buffer, so the caller's buffer may be reused once this
    // returns.
    std::memcpy(own, buffer, nbytes);
  }
  s.SRB_Lun = uint8_t(target_lun);
  cp->PMbufPtr = s.SRB_BufPointer = own;
  s.SRB_BufLen = nbytes;
  cp->totalbytes = int32_t(nbytes);
  std::memset(s.CDBByte, 0, sizeof s.CDBByte);
  uint8_t *c = s.CDBByte;
  // Page -1 builds CHANGE DEFINITION with byte 3 = 3; otherwise WRITE BUFFER, byte 1 = 1 for an
  // empty write, the page in byte 2 and the 24-bit address in bytes 3-5: 0x012345 gives 0x01,
  // 0x23, 0x45.
  if (page == -1) {
    c[0] = 0x40;
    c[3] = 3;
  } else {
    c[0] = 0x3B;
    c[1] = nbytes == 0 ? 1 : 0;
    c[2] = uint8_t(page);
    c[3] = uint8_t(addr >> 16);
    c[4] = uint8_t(addr >> 8);
    c[5] = uint8_t(addr);
  }
  // The length goes in bytes 7-8 in both forms.
  c[7] = uint8_t(nbytes >> 8);
  c[8] = uint8_t(nbytes);
  sendExec(directionOf(c[0]));
  return 0;
}

}  // namespace quarlo
