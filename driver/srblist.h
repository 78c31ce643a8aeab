// The request-block pool of the transport: 24 blocks, their data buffers, the done-flag list and
// the transport lock.
//
// Every command in flight owns one block; block i (1..24) is completed through completion event i
// (qrlscsi_thread.h). A block goes free -> in use (a command takes it) -> free; its memory stays
// allocated for reuse until the transport shuts down. A block that was handed to the bus library
// with its event stays in use until the worker thread has taken that notification, even when its
// command was finished earlier (NoPosting mode), so a block is never re-armed while a notification
// for it is still due.
//
// The done-flag list `Dunplist` has 24 16-bit flags: entries 0-15 are the ready words of the
// acquisition engine's 16 transfer slots, entries 16-23 a pool for commands whose caller gives no
// flag. Handle h (1..24) names entry h-1. The list is a fixed array that is never freed, so a late
// completion can never write into freed memory through a flag of the list.
//
// Lock rule: the transport lock (recursive) guards the pool, the flag pool, every call into the bus
// library and the completion of one command. The flags themselves are atomics, read without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "doyield.h"
#include "wnaspi32.h"

namespace quarlo {

constexpr int kNumSRB = 24;
constexpr int kNumSlotFlags = 16;  // Dunplist entries of the transfer slots

class ASPIcommand;

// One pool block: the request block given to the bus library and the transport's bookkeeping.
struct SRBcontainer {
  union {
    SRB_ExecSCSICmd srb6;  // 6- and 10-byte commands share the layout
    SRB_BusDeviceReset reset;
  };
  ASPIcommand *thisptr;  // the command that holds the block; null once it is finished
  DoneFlag *donePtr;     // 0 while pending, then the final SRB_Status
  uint8_t *PMbufPtr;     // start of the data buffer
  uint32_t RMbufPtr;     // the send path's running send count (diagnostic tag)
  uint32_t RMsrbPtr;     // always 0
  int32_t totalbytes;    // bytes of a multi-piece receive still to move
  uint32_t CancelPending;
  uint32_t indexSRB;  // 1..24, also the index of the block's completion event
};

// A block's identity: pool index and the generation it had when handed out. Valid while the
// block is in use for the same command.
struct CmdRef {
  int index = 0;  // 1..24; 0 = none
  uint32_t generation = 0;
};

struct SRBEL {
  SRBcontainer *thisSRB = nullptr;  // block memory, null until first needed
  bool isAlloced = false;
  uint32_t generation = 0;    // moves each time the block is handed out
  bool notifyDue = false;     // handed to the bus library; its notification is not yet taken
  bool resetPending = false;  // held by a device reset that has not ended
  uint8_t *buf = nullptr;     // data buffer the transport allocated for the block (srbBuflist)
  size_t bufSize = 0;
};

// A block kept at shut-down because the bus never ended it, with the buffer the transport had
// allocated for it.
struct KeptBlock {
  SRBcontainer *block;
  uint8_t *buf;
};

// The receives of one target and LUN on the bus (qrlscsi_cmd.h: a receive in pieces has its LUN
// to itself).
struct ReceiveGate {
  int single = 0;      // receives of one piece
  bool whole = false;  // a receive in pieces
};

struct SrbState {
  std::recursive_mutex lock;  // the transport lock
  SRBEL srblist[kNumSRB];
  DoneFlag Dunplist[kNumSRB];
  bool Dunpused[kNumSRB] = {};
  bool dunpListUp = false;
  SRB_Abort *abortBlock = nullptr;  // shared by every abort
  uint16_t alignMask = 0;           // the adapter's buffer alignment mask
  uint32_t adapterMaxXfer = 0;      // the adapter's largest transfer (0: not known)
  uint32_t MAXxferBytes = 65000;    // the largest piece of one transfer
  // Diagnostic counters.
  uint32_t DB6con = 0, DB6kill = 0;          // commands constructed and destroyed
  int DBsrbCnt = 0, DBsrbBufCnt = 0;         // blocks and buffers in use
  uint32_t DBnotpend6 = 0, DBnotpend10 = 0;  // non-pending immediate answers of the bus library
  uint32_t DBnullBUF = 0, DBalignerr = 0;
  std::vector<KeptBlock> kept;  // blocks kept at shut-down because the bus never ended them
  ReceiveGate gates[8][8];      // by target and LUN
  uint32_t heldCount = 0;       // receives held so far: the order in which they go on
};
extern SrbState g_srb;
// Frees every block and buffer and forgets the flag list (the transport must be down).
void srbResetForTests();

// ---- pool ------------------------------------------------------------------------------------

// First entry whose memory is missing or free: marked used, cleared, counted; null when all 24 are
// in use. *pindex = 1..24.
SRBcontainer *allocSRBnew(int *pindex);
// The holder is done with the block: it returns to the pool now, or once its notification is
// taken when one is still due. Its data buffer goes with it.
void freeSRB(SRBcontainer *srb);
// Frees the block's memory and clears its entry.
void reallyfreeSRB(SRBcontainer *srb);
// Takes the block out of the pool without freeing it (or its buffer): it moves to the kept list.
void keepSRB(SRBcontainer *srb);
// A data buffer of size bytes (aligned for the adapter), registered for the block; null for size
// 0 or when it cannot be had.
uint8_t *allocSRBbuf(size_t size, SRBcontainer *srb);
void freeSRBbuf(SRBcontainer *srb);
// Entry k if 0 <= k < 24 and in use, else the first in-use entry; null when none.
SRBcontainer *anybusySRB(int k);
int countbusySRB();
int numfreeSRB();

// The block's index 1..24, or 0 when it is not a pool block.
int indexOf(const SRBcontainer *srb);
CmdRef refOf(int index);
// The block of a reference while it still belongs to the same hand-out; null otherwise.
SRBcontainer *blockOf(CmdRef ref);
// The worker took notification i: a block whose holder is done returns to the pool.
void notificationTaken(int index);

// ---- done flags ------------------------------------------------------------------------------

void initDunpList();              // sets the list up (once) and zeroes it
void killDunpList();              // forgets it: getisAspiDos answers null
DoneFlag *getdunptr();            // first free pool flag (entries 16-23), marked used; or null
DoneFlag *gethandleptr(int h);    // entry h-1 for h in 1..24, else null
void freedunptr(DoneFlag *flag);  // frees a pool flag; other flags are ignored
int getisAspiDos(DoneFlag **p);   // hands out the list (null while it is not set up); 0
// The in-use execute block whose done flag is flag; null when none.
SRBcontainer *getSRBPtrfrompFlag(const DoneFlag *flag);
const uint8_t *getSRBstatusPtrfrompFlag(const DoneFlag *flag);

}  // namespace quarlo
