// SCSI command objects: one per command in flight, holding one pool block, its done flag and, when
// the transport allocated it, its data buffer.
//
// Life of a command: created by a transfer primitive (qrlscsi_xfer.h), filled and sent at once,
// finished by the completion path (qrlscsi_thread.h), which fills the outcome records, publishes
// the done flag, posts the completion routine and destroys the command, except one created with
// NoAutoDelete, which its creator releases. A command is destroyed only once the bus has ended it
// (or when it was never sent), so neither its block nor its buffer is ever freed while the bus may
// still write into them.
//
// Buffers: sends always go out of a copy the transport owns, so the caller's data may go away as
// soon as the call returns. A waited receive lands in a transport buffer that is copied to the
// caller's buffer on completion while the caller still waits; a caller that stops waiting detaches
// its buffer first (abandonCommand), so a late completion writes only into memory the command
// owns. A receive that is not waited for lands in the caller's buffer directly: the caller keeps
// that buffer until the done flag is non-zero.
//
// Receives and their LUN: a box pours what it sends on a LUN into the receives outstanding there,
// one after the other in an order of its own. A receive longer than one piece goes out as one
// command per piece; had another receive of the LUN been outstanding meanwhile, the box could fill
// it between two pieces, and the first receive's buffer would then hold two parts of the box's
// stream with foreign bytes between them, which nothing can take apart again. So a receive in
// pieces has its target and LUN to itself: it goes on the bus once no other receive of the LUN is
// there, and receives posted while it is there (or while one waits before them) are held back in
// order and go on as soon as their turn comes. A held receive is outstanding for every caller
// (`sent`, done flag 0); aborting it ends it at once with SS_ABORTED, since the bus never had it.
#pragma once

#include <cstdint>

#include "srblist.h"

namespace quarlo {

enum SRB_Type { Abort = 0, DeviceReset = 1, HostInquiry = 2, DevType = 3, CDB6 = 4, CDB10 = 5 };

// A completion routine: runs on the client's thread through the notification window, with the low
// 16 bits of the command's argument.
using CompletionRoutine = void (*)(uint32_t arg);

// Results of Execute and WriteBuffer besides 0 (sent; the completion follows).
constexpr int kNoBlock = 2;     // no request block or done flag could be had; nothing sent
constexpr int kRefused = 0xE6;  // 230: the transport refused the transfer; flag set to 230

constexpr int kInquiryLength = 62;

class ASPIcommand {
 public:
  SRB_Type srbtype;
  int NoAutoDelete;
  int target_id, target_lun, adaptor_id;
  SRBcontainer *cp = nullptr;  // null when the pool had no block
  CmdRef ref;                  // cp's identity
  bool ownsFlag = false;       // the done flag is a pool flag released with the command
  uint8_t *userBuf = nullptr;  // waited receive: the caller's buffer, filled on completion
  uint32_t userLen = 0;        // its length
  bool sent = false;           // handed to the bus library
  bool completed = false;      // its completion was processed
  bool released = false;       // the creator let go before the completion (NoAutoDelete)
  // Receives only.
  bool inPieces = false;   // longer than one piece
  bool gated = false;      // on the bus, counted in its LUN's gate
  bool held = false;       // waits for its LUN (not on the bus yet)
  uint32_t heldOrder = 0;  // its place among the held ones

  // The block's done flag: the one given, or a pool flag the command owns. Null (nothing changed)
  // when none is given and the pool of flags is empty.
  DoneFlag *takeFlag(DoneFlag *flag);

 protected:
  ASPIcommand(SRB_Type type, int target, int lun, int host, int noDelete);
  // Fills the common fields of an execute block and sends it under the transport lock. An
  // immediate answer other than pending is counted; the worker then finishes the block as usual.
  void sendExec(uint8_t flags);
  // Puts a receive on the bus, counted in its LUN's gate.
  void receiveOnBus();
  // Gives the flag and the block back (destroyCommand only).
  void releaseResources();
  friend void destroyCommand(ASPIcommand *cmd);
  friend void receiveEnded(ASPIcommand *cmd);
  friend void sendReceive(ASPIcommand *cmd);
};

class ASPIcommand6 : public ASPIcommand {
 public:
  ASPIcommand6(int target, int lun, int host, int NoDelete, CompletionRoutine CallBack = nullptr,
               uint32_t CallBackArg = 0);
  ~ASPIcommand6();

  CompletionRoutine CallBackOnCompletion = nullptr;
  uint32_t CallBackArg = 0;
  bool isInquiry = false;

  // Sends a 6-byte command. buf null and buflen > 0: the transport allocates the buffer, filled
  // from source (sends) or zeroed. flag null: a pool flag. Returns 0, kNoBlock or kRefused. A
  // receive longer than one piece continues piece by piece (ContinueXfer); any other transfer
  // longer than one piece is refused.
  int Execute(uint8_t *buf, uint32_t buflen, uint8_t command, DoneFlag *flag,
              const uint8_t *source = nullptr);
  // Completion path, transport lock held, after a receive's piece ended with SS_COMP: sends the
  // next piece and returns true, or returns false when nothing remains.
  bool ContinueXfer();
};

class INQcommand : public ASPIcommand6 {
 public:
  INQcommand(int target, int host, int NoDelete);
  uint8_t InquiryText[64] = {};
  // Completion path: keeps the answer before the done flag is published.
  void PostProc();
};

class ASPIcommand10 : public ASPIcommand {
 public:
  ASPIcommand10(int target, int lun, int host, int NoDelete);
  ~ASPIcommand10();
  // WRITE BUFFER of nbytes from buffer to box memory (page, 24-bit word address; no data: start
  // execution at addr), or CHANGE DEFINITION when page is -1. Returns 0, kNoBlock or kRefused
  // (more than one transfer carries).
  int WriteBuffer(const uint8_t *buffer, uint32_t nbytes, uint32_t addr, int page, DoneFlag *flag);
};

// Destroys a command as its own type (the classes have no virtual operations).
void destroyCommand(ASPIcommand *cmd);
// The creator lets go of a command it may still hold (never sent, or NoAutoDelete): destroyed now
// when it is finished or was never sent, else when its completion is processed.
void releaseCommand(ASPIcommand *cmd);
// Sends a receive whose block is filled, or holds it back while its LUN is not free for it (see
// above). Transport lock taken.
void sendReceive(ASPIcommand *cmd);
// Completion path, transport lock held: the receive cmd is over (ended by the bus, or dropped
// while held); the held receives of its LUN whose turn it is now go on the bus.
void receiveEnded(ASPIcommand *cmd);
// A held receive is ended as aborted (its status becomes SS_ABORTED; the waiter's or the worker's
// completion finishes it). False when cmd is not held. Transport lock held.
bool dropHeld(ASPIcommand *cmd);
// The command of a reference, while it is in flight or kept; null once it is gone.
ASPIcommand *commandOf(CmdRef ref);
// A waiter leaves the command of ref: when it is still outstanding, its waited buffer is detached
// and a pool flag of the waiter passes to the command (true); otherwise the waiter's pool flag is
// freed (false).
bool abandonCommand(CmdRef ref, DoneFlag *flag, bool waiterOwnsFlag);
// The largest piece one 6-byte command moves: MAXxferBytes, within the adapter's maximum and the
// CDB's 16-bit count, a multiple of the alignment.
uint32_t maxPiece();
// Calls the bus library under the transport lock; without a library the block answers
// SS_NO_ASPI.
uint32_t sendToBus(void *srb);

}  // namespace quarlo
