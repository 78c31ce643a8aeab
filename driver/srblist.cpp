// The request-block pool, its data buffers and the done-flag list.
#include "srblist.h"

#include <cstdlib>
#include <cstring>

#include "qrlscsi_cmd.h"

namespace quarlo {

SrbState g_srb;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Linear search of the pool; null for a null or unknown block.
SRBEL *entryOf(const SRBcontainer *srb) {
  if (!srb) return nullptr;
  for (SRBEL &e : g_srb.srblist) {
    if (e.thisSRB == srb) return &e;
  }
  return nullptr;
}

// Frees the data buffer but keeps the container for reuse; the counter drops only for an allocated
// entry, so a second release does not count twice.
void releaseBlock(SRBEL &e) {
  if (e.buf) {
    std::free(e.buf);
    e.buf = nullptr;
    e.bufSize = 0;
    --g_srb.DBsrbBufCnt;
  }
  if (e.isAlloced) --g_srb.DBsrbCnt;
  e.isAlloced = false;
  e.notifyDue = false;
  e.resetPending = false;
}

// A device reset that ended since it was left holding its block gives the block back.
void reclaimEndedReset(SRBEL &e) {
  // A reset status that has become nonzero means the reset ended, and its block can go back to the
  // pool.
  if (e.isAlloced && e.resetPending && loadStatus(&e.thisSRB->reset.SRB_Status) != 0) {
    releaseBlock(e);
  }
}

}  // namespace

void srbResetForTests() {
  Lock lk(g_srb.lock);
  for (SRBEL &e : g_srb.srblist) {
    releaseBlock(e);
    delete e.thisSRB;
    e = SRBEL{};
  }
  for (DoneFlag &f : g_srb.Dunplist) f.store(0);
  std::memset(g_srb.Dunpused, 0, sizeof g_srb.Dunpused);
  g_srb.dunpListUp = false;
  delete g_srb.abortBlock;
  g_srb.abortBlock = nullptr;
  g_srb.alignMask = 0;
  g_srb.adapterMaxXfer = 0;
  g_srb.MAXxferBytes = 65000;
  g_srb.DB6con = g_srb.DB6kill = 0;
  g_srb.DBsrbCnt = g_srb.DBsrbBufCnt = 0;
  g_srb.DBnotpend6 = g_srb.DBnotpend10 = 0;
  g_srb.DBnullBUF = g_srb.DBalignerr = 0;
  // Kept blocks are freed only here, with their command objects and buffers.
  for (KeptBlock &k : g_srb.kept) {
    if (k.block->thisptr) destroyCommand(k.block->thisptr);
    std::free(k.buf);
    delete k.block;
  }
  g_srb.kept.clear();
  for (auto &row : g_srb.gates)
    for (ReceiveGate &g : row) g = ReceiveGate{};
  g_srb.heldCount = 0;
}

// Takes the first free entry, reusing its container zeroed; the index is 1-based, so 0 can mean
// none. Returns null when all kNumSRB entries are busy.
SRBcontainer *allocSRBnew(int *pindex) {
  Lock lk(g_srb.lock);
  for (int k = 0; k < kNumSRB; ++k) {
    SRBEL &e = g_srb.srblist[k];
    if (e.thisSRB) reclaimEndedReset(e);
    if (e.thisSRB && e.isAlloced) continue;
    if (!e.thisSRB) e.thisSRB = new SRBcontainer;
    std::memset(static_cast<void *>(e.thisSRB), 0, sizeof *e.thisSRB);
    e.thisSRB->indexSRB = uint32_t(k + 1);
    e.isAlloced = true;
    e.notifyDue = false;
    e.resetPending = false;
    // Raising the generation makes any CmdRef from the entry's earlier use fail in blockOf.
    ++e.generation;
    ++g_srb.DBsrbCnt;
    if (pindex) *pindex = k + 1;
    return e.thisSRB;
  }
  return nullptr;
}

void freeSRB(SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  SRBEL *e = entryOf(srb);
  if (!e || !e->isAlloced) return;
  srb->thisptr = nullptr;
  // While a notification is due the block stays allocated; notificationTaken releases it, seeing
  // thisptr cleared here.
  if (!e->notifyDue) releaseBlock(*e);
}

void reallyfreeSRB(SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  SRBEL *e = entryOf(srb);
  if (!e) return;
  releaseBlock(*e);
  // The container is deleted, so the next allocSRBnew on this entry creates a new one.
  delete e->thisSRB;
  e->thisSRB = nullptr;
}

void keepSRB(SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  SRBEL *e = entryOf(srb);
  if (!e) return;
  // The block and its buffer move to the kept list and leave the counters; the entry is emptied,
  // so the pool never hands that container out again.
  g_srb.kept.push_back({srb, e->buf});
  if (e->buf) --g_srb.DBsrbBufCnt;
  if (e->isAlloced) --g_srb.DBsrbCnt;
  *e = SRBEL{};
}

uint8_t *allocSRBbuf(size_t size, SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  SRBEL *e = entryOf(srb);
  if (size == 0 || !e || e->buf) return nullptr;
  size_t align = 16;
  while (align <= g_srb.alignMask && align < 4096) align <<= 1;
  // Size plus 16 bytes is rounded up to a multiple of the alignment, as aligned_alloc needs; with
  // alignMask 31, align 32, size 100 gives 128 bytes. bufSize records the 100 asked for.
  size_t bytes = (size + 16 + align - 1) / align * align;
  e->buf = static_cast<uint8_t *>(std::aligned_alloc(align, bytes));
  if (!e->buf) return nullptr;
  e->bufSize = size;
  ++g_srb.DBsrbBufCnt;
  return e->buf;
}

void freeSRBbuf(SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  SRBEL *e = entryOf(srb);
  if (!e || !e->buf) return;
  std::free(e->buf);
  e->buf = nullptr;
  e->bufSize = 0;
  --g_srb.DBsrbBufCnt;
}

SRBcontainer *anybusySRB(int k) {
  Lock lk(g_srb.lock);
  // Entry k is preferred when busy; otherwise the first busy entry.
  if (k >= 0 && k < kNumSRB && g_srb.srblist[k].isAlloced) return g_srb.srblist[k].thisSRB;
  for (SRBEL &e : g_srb.srblist) {
    if (e.isAlloced) return e.thisSRB;
  }
  return nullptr;
}

int countbusySRB() {
  Lock lk(g_srb.lock);
  int n = 0;
  for (SRBEL &e : g_srb.srblist) {
    // Ended resets are reclaimed first, so they are not counted as busy.
    if (e.thisSRB) reclaimEndedReset(e);
    n += e.isAlloced;
  }
  return n;
}

int numfreeSRB() {
  return kNumSRB - countbusySRB();
}

int indexOf(const SRBcontainer *srb) {
  Lock lk(g_srb.lock);
  const SRBEL *e = entryOf(srb);
  return e ? int(e - g_srb.srblist) + 1 : 0;
}

CmdRef refOf(int index) {
  Lock lk(g_srb.lock);
  if (index < 1 || index > kNumSRB) return {};
  return {index, g_srb.srblist[index - 1].generation};
}

SRBcontainer *blockOf(CmdRef ref) {
  Lock lk(g_srb.lock);
  if (ref.index < 1 || ref.index > kNumSRB) return nullptr;
  SRBEL &e = g_srb.srblist[ref.index - 1];
  // Null when the entry was freed, or freed and handed out again, since the reference was made.
  if (!e.isAlloced || e.generation != ref.generation) return nullptr;
  return e.thisSRB;
}

void notificationTaken(int index) {
  Lock lk(g_srb.lock);
  if (index < 1 || index > kNumSRB) return;
  SRBEL &e = g_srb.srblist[index - 1];
  e.notifyDue = false;
  // The block is released only when its owner has already freed it and no reset holds it.
  if (e.isAlloced && !e.resetPending && e.thisSRB->thisptr == nullptr) releaseBlock(e);
}

// ---- done flags ------------------------------------------------------------------------------

void initDunpList() {
  Lock lk(g_srb.lock);
  // Flags are cleared only on the first call after startup or killDunpList.
  if (!g_srb.dunpListUp) {
    for (DoneFlag &f : g_srb.Dunplist) f.store(0, std::memory_order_relaxed);
    std::memset(g_srb.Dunpused, 0, sizeof g_srb.Dunpused);
    g_srb.dunpListUp = true;
  }
}

void killDunpList() {
  Lock lk(g_srb.lock);
  g_srb.dunpListUp = false;
}

DoneFlag *getdunptr() {
  Lock lk(g_srb.lock);
  // Entries below kNumSlotFlags are the fixed handles of gethandleptr and are never handed out
  // here; null when the pool is used up.
  for (int k = kNumSlotFlags; k < kNumSRB; ++k) {
    if (!g_srb.Dunpused[k]) {
      g_srb.Dunpused[k] = true;
      return &g_srb.Dunplist[k];
    }
  }
  return nullptr;
}

DoneFlag *gethandleptr(int h) {
  // Handles are 1-based, map straight to Dunplist[h - 1], and take no lock or used mark; box b's
  // status receive uses handle kNumSlotFlags - b.
  if (h < 1 || h > kNumSRB) return nullptr;
  return &g_srb.Dunplist[h - 1];
}

void freedunptr(DoneFlag *flag) {
  Lock lk(g_srb.lock);
  // Only pool flags are marked free; a fixed handle's flag is left alone.
  for (int k = kNumSlotFlags; k < kNumSRB; ++k) {
    if (flag == &g_srb.Dunplist[k]) g_srb.Dunpused[k] = false;
  }
}

int getisAspiDos(DoneFlag **p) {
  Lock lk(g_srb.lock);
  *p = g_srb.dunpListUp ? g_srb.Dunplist : nullptr;
  return 0;
}

SRBcontainer *getSRBPtrfrompFlag(const DoneFlag *flag) {
  Lock lk(g_srb.lock);
  if (!flag) return nullptr;
  for (SRBEL &e : g_srb.srblist) {
    // Matches only an allocated execute block still owned by a command, not held by a reset, whose
    // done pointer is this flag.
    if (e.isAlloced && !e.resetPending && e.thisSRB->thisptr &&
        e.thisSRB->srb6.SRB_Cmd == SC_EXEC_SCSI_CMD && e.thisSRB->donePtr == flag) {
      return e.thisSRB;
    }
  }
  return nullptr;
}

const uint8_t *getSRBstatusPtrfrompFlag(const DoneFlag *flag) {
  SRBcontainer *c = getSRBPtrfrompFlag(flag);
  return c ? &c->srb6.SRB_Status : nullptr;
}

}  // namespace quarlo
