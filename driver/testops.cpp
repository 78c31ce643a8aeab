// Memory read-back and link tests.
#include "testops.h"

#include "buflist.h"
#include "platform/clock.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "quarlo_packets.h"
#include "reqstat.h"
#include "srblist.h"

namespace quarlo {

namespace {

// The first receive of an operation gets the longer wait; each later receive of a link test gets
// the shorter one, since the box has already answered by then.
constexpr uint32_t kFirstWait = 2000, kLaterWait = 200;
constexpr int kMaxLinkReceives = 6;
constexpr int kStatusLun = 6;  // the status channel's

// Null while the ready table is not set up; the public entry points check readyTableUp (or the
// null) before using a slot's flag.
DoneFlag *readyFlag(int slot) {
  return g_buf.Drdy ? &g_buf.Drdy[slot] : nullptr;
}

// The byte that tells a borrowed slot's receive has ended: in NoPosting mode the receive's status
// byte, otherwise the ready word's stat.
uint8_t watched(int slot) {
  const DataSlot &s = g_buf.slot[slot];
  if (g_thread.NoPosting && s.pSRBstat) return loadStatus(s.pSRBstat);
  return uint8_t(readyFlag(slot)->load(std::memory_order_acquire));
}

// Uses the same choice of byte as watched, so the wait and the later test in endReceive look at
// the same value.
uint8_t waitWatched(int slot, uint32_t limit) {
  const DataSlot &s = g_buf.slot[slot];
  if (g_thread.NoPosting && s.pSRBstat) return waitonbyte(s.pSRBstat, limit);
  return waitonbyte(readyFlag(slot), limit);
}

// Must run right after ReqData: getSRBstatusPtrfrompFlag only finds in-use execute blocks, so the
// block's status byte can be found only while its receive is still posted.
void rememberStatusByte(int slot) {
  if (g_thread.NoPosting) g_buf.slot[slot].pSRBstat = getSRBstatusPtrfrompFlag(readyFlag(slot));
}

// A free data slot (stat 0x0F, holding no buffer), or -1.
int freeDataSlot(int from) {
  // A slot marked kept is skipped even when its stat reads free, because a late completion may
  // still write into its buffer.
  for (int k = from; k <= g_inst.LastDataSlot && k < kNumSlots; ++k) {
    if (slotStat(k) == kStatFree && !g_buf.slot[k].InterBuf && !g_buf.slot[k].kept) return k;
  }
  return -1;
}

uint8_t *takeSlot(int k, uint32_t bytes) {
  DataSlot &s = g_buf.slot[k];
  s.InterBuf = allocbuf(bytes, &s.InterBufRM);
  return s.InterBuf;
}

// Ends a borrowed receive: one still outstanding is taken back and its LUN tested, a finished one
// is completed in NoPosting mode; then the slot is released.
void endReceive(int slot, int target, int lun) {
  DataSlot &s = g_buf.slot[slot];
  // A value of 0 means the receive has not ended: it is taken back with killReqData, and a
  // test-unit-ready is then sent to its LUN.
  if (watched(slot) == 0) {
    killReqData(readyFlag(slot));
    s.pSRBstat = nullptr;
    tstunitrdy(target, lun, g_xfer.HA, nullptr, 1);
  } else if (g_thread.NoPosting) {
    scsiComplete(readyFlag(slot));
    s.pSRBstat = nullptr;
  }
  // If the abort could not take the receive back, releaseSlot keeps the slot busy instead of
  // freeing it.
  releaseSlot(slot);
}

}  // namespace

uint32_t receiveLength(uint32_t ibytes) {
  // Computed in 64 bits so that values near the top do not wrap: 12 rounds to 12, and 12 % 8 = 4,
  // so the result is 16; 0xFFFFFFFD rounds to 0x100000000, which is above the limit, so the result
  // is 0.
  uint64_t m = (uint64_t(ibytes) + 3) & ~uint64_t(3);
  if (m % 8) m += 4;
  return m > 0xFFFFFFF8u ? 0 : uint32_t(m);
}

bool receiveOutstanding(int slot) {
  // A receive is outstanding while an in-use execute block still carries the slot's ready word as
  // its done flag.
  if (slot < 0 || slot >= kNumSlots || !readyFlag(slot)) return false;
  return getSRBPtrfrompFlag(readyFlag(slot)) != nullptr;
}

void releaseSlot(int slot) {
  if (slot < 0 || slot >= kNumSlots) return;
  if (receiveOutstanding(slot)) {
    g_buf.slot[slot].kept = true;
    return;
  }
  freeoldslot(slot);
}

void reclaimKeptSlots() {
  for (int k = 0; k < kNumSlots; ++k) {
    if (g_buf.slot[k].kept && !receiveOutstanding(k)) freeoldslot(k);
  }
}

int ReadQrlMem(uint32_t addr, uint32_t ibytes, double *result, int iBoxNum) {
  const uint32_t L = receiveLength(ibytes);
  if (ibytes == 0 || L == 0 || iBoxNum < 0 || iBoxNum >= kMaxBoxes || !readyTableUp()) return 0;
  // Runs first so that slots kept by earlier calls whose receives have since ended can be taken
  // again.
  reclaimKeptSlots();
  const int k = freeDataSlot(0);
  if (k < 0) return 0;
  uint8_t *buf = takeSlot(k, L);
  if (!buf) return 0;
  const int target = g_inst.ID4box[iBoxNum];

  qSetsrcAddr req;
  req.srcAddr = addr;
  SendIt(target, build(req));
  // Stat 0 marks the slot pending, so the wait sees 0 until the completion writes the receive's
  // status.
  setSlotStat(k, 0);
  ReqData(target, 0, L, buf, readyFlag(k));
  rememberStatusByte(k);
  if (g_args.DBmsgs) Printf("Sent message to target %d, waiting for slot %d\n", target, k);

  // 0 means the wait ran out; 1 means the receive completed; any other value ends the call without
  // a result.
  const uint8_t v = waitWatched(k, kFirstWait);
  if (v == 0) {
    Printstr("ReadQrlMem timed out... \n");
    endReceive(k, target, 0);
    return 1;
  }
  if (v == 1) {
    if (result) *result = getLE32(buf);
    if (g_args.DBmsgs) {
      Printstr("Addr       Value\n");
      const uint32_t m = (ibytes + 3) / 4;
      for (uint32_t j = 0; j < m; ++j) {
        Printf("%6lx : %8lx\n", (unsigned long)(addr + j), (unsigned long)getLE32(buf + 4 * j));
      }
    }
  }
  if (g_thread.NoPosting) scsiComplete(readyFlag(k));
  g_buf.slot[k].pSRBstat = nullptr;
  releaseSlot(k);
  return 1;
}

int TestReceive(int iLun, uint32_t ibytes, double *result, int iDelay, int iBoxNum, int iNumreqs) {
  // The transport's per-LUN tables have 8 entries: a test whose last LUN would be above 7 is
  // refused before anything is taken.
  if (iLun < 0 || iLun > 7 || iNumreqs < 1 || iNumreqs > kMaxLinkReceives ||
      iLun + iNumreqs - 1 > 7 || iBoxNum < 0 || iBoxNum >= kMaxBoxes || iDelay < -1000 ||
      iDelay > 1000) {
    return 0;
  }
  const uint32_t L = receiveLength(ibytes);
  if (ibytes == 0 || L == 0 || !readyTableUp()) return 0;
  reclaimKeptSlots();

  uint32_t code = 0;
  bool sendWhileReceiving = false;
  // A negative delay sends the command after the receives are posted, not before; on LUN 0 it is
  // only the delay's magnitude.
  if (iDelay < 0) {
    iDelay = -iDelay;
    sendWhileReceiving = iLun != 0;
  }
  qTSTREC req;
  // Only the low byte of each value goes out: a request of 260 bytes becomes L = 264 (0x108),
  // which is sent as 8.
  req.wait10tics = uint8_t(iDelay & 0xFF);
  req.bytes = uint8_t(L & 0xFF);
  req.lun = uint8_t(iLun);
  req.spare1 = uint8_t(iNumreqs);

  int slots[kMaxLinkReceives];
  int taken = 0;
  // Each search starts after the last slot taken, so the slots are distinct; it stops once enough
  // are held or when a buffer cannot be had.
  for (int k = freeDataSlot(0); k >= 0 && taken < iNumreqs; k = freeDataSlot(k + 1)) {
    if (!takeSlot(k, L)) break;
    slots[taken++] = k;
  }
  if (taken < iNumreqs) {
    for (int j = 0; j < taken; ++j) freeoldslot(slots[j]);
    return 0;
  }

  const int t = g_inst.ID4box[iBoxNum];
  // On the status channel's LUN the box's answer goes to whichever receive waits there first: the
  // box's status request is stopped for the test and asked again after it. With delay 202 nothing
  // would take the answer, which would then land in the channel's next request.
  int held = -1;
  // The status LUN lies in the tested range; for example, iLun 4 with 3 receives covers LUNs 4 to
  // 6.
  if (iLun <= kStatusLun && kStatusLun < iLun + iNumreqs) {
    if (iDelay == 202) {
      Printstr(
          "Link test with delay 202 on LUN 6 refused: the answer would land in the status "
          "channel\n");
      for (int j = 0; j < taken; ++j) freeoldslot(slots[j]);
      return 0;
    }
    held = holdStatusForLun6(t);
    if (held == -2) {
      Printf("Link test on LUN 6 refused: the status request of target %d could not be stopped\n",
             t);
      for (int j = 0; j < taken; ++j) freeoldslot(slots[j]);
      return 0;
    }
  }
  int lunAtEnd = iLun;
  int posted = 0;
  uint32_t t0 = 0, t1 = 0;
  // LUN 0 and delay 201 post the receives without first sending the test command.
  if (iLun != 0 && iDelay != 201) {
    const Packet p = build(req);
    const int r = SendIcmd(t, 0, p.w.data(), p.words());
    if (r != 1) {
      code = uint32_t(r) | 0x100;
      // This points past the last LUN, so the report names no LUN that was actually tried.
      lunAtEnd = iLun + iNumreqs;
      goto report;
    }
    if (iDelay == 0) {
      // The byte stays 0, so this wait always runs its full limit and acts as a fixed pause.
      static const uint8_t never = 0;
      waitonbyte(&never, 100);
    }
    // In the delay-202 form only the command goes out; the slots are freed unused and *result is
    // left untouched.
    if (iDelay == 202) {
      for (int j = 0; j < taken; ++j) freeoldslot(slots[j]);
      return 1;
    }
  }
  for (int j = 0; j < iNumreqs; ++j) {
    const int k = slots[j];
    lunAtEnd = iLun + j;
    // The first word is cleared so the data check below cannot pass on a value left over in the
    // buffer.
    putLE32(g_buf.slot[k].InterBuf, 0);
    const int r = ReqData(t, iLun + j, L, g_buf.slot[k].InterBuf, readyFlag(k));
    rememberStatusByte(k);
    // The count goes up before the status is checked, so a receive whose posting failed is still
    // ended at report.
    ++posted;
    if (r != 0 && r != 1) {
      code = uint32_t(r) | 0x200;
      goto report;
    }
  }
  if (sendWhileReceiving) {
    t0 = qp::tick_count();
    req.bytes = 0;
    const Packet p = build(req);
    const int r = SendIcmd(t, 0, p.w.data(), p.words());
    t1 = qp::tick_count();
    if (g_args.DBmsgs) Printf("SendIcmd lasted %d Ticks\n", int(t1 - t0));
    if (r != 1) {
      code = uint32_t(r) | 0x300;
      goto report;
    }
  }
  if (g_args.DBmsgs) {
    Printf("Sent message to target %d,lun %d, waiting for slot %d\n", t, lunAtEnd,
           slots[iNumreqs - 1]);
  }
  // The loop stops at the first status other than 1; code keeps that status and lunAtEnd names its
  // LUN.
  for (int j = 0; j < iNumreqs; ++j) {
    lunAtEnd = iLun + j;
    code = waitWatched(slots[j], j == 0 ? kFirstWait : kLaterWait);
    if (code != 1) break;
  }
  // The expected first word is checked only for a single receive below the status LUN.
  if (iNumreqs == 1 && code == 1 && iLun < 6) {
    const uint32_t expected = iLun == 0 ? 0x00010000u : 0x0F0F0012u;
    const uint32_t word = getLE32(g_buf.slot[slots[0]].InterBuf);
    if (word != expected) {
      code = 2;
      if (g_args.DBmsgs) {
        Printf("Invalid data Received (%lx), expected %lx\n", (unsigned long)word,
               (unsigned long)expected);
      }
    }
  }

report:
  if (code != 1) Printf("Failed TSTREC, lun %d, rval = %x\n", lunAtEnd, unsigned(code));
  // Posted receives go through endReceive, which takes back any still outstanding; slots that were
  // never posted are freed directly.
  for (int j = 0; j < taken; ++j) {
    if (j < posted) {
      endReceive(slots[j], t, iLun + j);
    } else {
      freeoldslot(slots[j]);
    }
  }
  // This runs only after every slot is ended, so no receive of the test is still waiting on the
  // status LUN.
  resumeStatusAfterLun6(held);
  // The 0x1000 bit marks a concurrent send that took more than 20 ticks; it is added after the
  // failure message, so that message never shows it.
  if (sendWhileReceiving && t1 - t0 > 20) code |= 0x1000;
  if (result) *result = code;
  return 1;
}

}  // namespace quarlo
