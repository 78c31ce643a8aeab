// Slot assembly: where the blocks of a request group landed. A box answers the receives posted on
// a LUN in its own order, so a request's data may start part-way into another request's slot and
// continue at the start of a further one; findslots records, per request of the group, which
// slots hold its bytes, in order, and how many.
//
// What assembly trusts: the bytes of a slot only once its receive has completed (its own slot and
// any other alike: a buffer that the transport may still be writing is never read); a header
// only when 12 bytes of it lie inside the slot; a continuation slot only when what follows the
// split block's tail there is the slot's end or a header that fits (the request's own while it
// still needs bytes).
//
// Where a request's data start: a header behind data already read is sure (a split block's tail
// lies only at a slot's start); at a slot's start the header must fit and the whole request must
// follow from it, block by block and through its continuations. When two requests of one box and
// LUN are split at once, a tail may fit the start of both continuation slots: the fitting slots
// are tried in slot order, and a choice after which the request cannot be completed is taken
// back. What the headers cannot decide: two tails of the same length, one ending its slot and
// the other followed by a header that fits; then the first in slot order is taken, and only the
// box's stream reconstructed across all live requests could tell which is whose.
#include <algorithm>
#include <bit>
#include <cstring>

#include "dataops.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "scsierr.h"

namespace quarlo {

namespace {

// Status of slot k's receive: in NoPosting mode the command's status byte (1 when there is
// none), else the ready word's stat.
uint8_t slotStatus(int k) {
  if (g_thread.NoPosting) return g_buf.slot[k].pSRBstat ? *g_buf.slot[k].pSRBstat : 1;
  return slotStat(k);
}

// SCSI target of the receive posted into slot k; -1 when the slot holds no request's receive.
int slotTarget(int k) {
  const int r = g_buf.slot[k].Srid;
  return r < kNumRequests ? g_buf.req[r].DtargetID : -1;
}

struct Walk {
  int64_t need;  // bytes of the request still to find
  int64_t used = 0;
  int64_t left = 0;  // bytes of the slot after the consumed ones; -1: a foreign header ended it
  int64_t tail = 0;  // bytes of a split block that continue in the next slot
  int block = 0;     // blocks begun so far
};

// What the headers of request r must say: its id, its function, and block by block the box's
// requested channels in ascending order (unchecked when the box's channels are not known).
struct Expect {
  int r;
  int func;
  int chans[kMaxInChans];
  int nchans = 0;
  bool fits(const qHdr &h, int block) const {
    if (!hdrIndicesValid(h) || h.reqID != r || !funcMatches(func, h.func)) return false;
    return nchans == 0 || (block < nchans && h.chan == chans[block]);
  }
};

// Walks blocks of B bytes from offset off of slot k while they are the request's: every header
// that lies wholly in the slot must fit. A block that does not end in the slot leaves its tail.
void walkBlocks(int k, uint32_t off, int64_t B, const Expect &ex, Walk &w) {
  const DataSlot &sl = g_buf.slot[k];
  w.left = int64_t(sl.SlotNumbytes) - int64_t(off);
  uint32_t p = off;
  while (w.need > 0 && w.left > 0) {
    qHdr h;
    if (w.left >= int64_t(kHdrBytes) &&
        (!readHdr(sl.InterBuf, sl.SlotNumbytes, p, &h) || !ex.fits(h, w.block))) {
      if (g_args.DBmsgs) {
        Printf("Advancing to new slot,space left in current[%d]\n", int(w.left));
        Printf("needbytes = %ld., BytesLeftInSlot = %ld, ph = %lx\n", long(w.need), long(w.left),
               (unsigned long)p);
      }
      w.left = -1;
      return;
    }
    ++w.block;
    if (w.left >= B) {
      w.used += B;
      w.left -= B;
      w.need -= B;
      p += uint32_t(B);
    } else {
      w.used += w.left;
      w.need -= w.left;
      w.tail = B - w.left;
      w.left = 0;
    }
  }
}

struct ListWriter {
  DataRequest &base;
  int n = 0;
  bool add(int k, int r, bool done, int64_t bytes) {
    if (n >= kMaxSlotList) return false;
    base.Dslotlist[n] = uint8_t(k);
    base.Dslotreq[n] = uint8_t(r);
    base.Dslotdone[n] = done;
    base.Dslotbytes[n] = int32_t(bytes);
    ++n;
    base.Dslotlist[n] = kSlotListEnd;
    return true;
  }
  // Takes back the entries from position at on.
  void truncate(int at) {
    n = at;
    base.Dslotlist[n] = kSlotListEnd;
  }
  int notReady(double *result) {
    base.Dslotlist[n] = kSlotListMiss;
    base.Dslotreq[n] = kSlotListMiss;
    *result = 0.0;
    return kReqNotReady;
  }
};

// The mask of input channels of request q's own box in its group (its group's base holds them).
uint32_t groupChansOfBox(int q) {
  for (int b = 0; b < kNumRequests; ++b) {
    if (g_buf.req[b].Dnoe == 0 || g_buf.req[b].Dchan == 0) continue;
    int visited = 0;
    for (int r = b; r >= 0 && r < kNumRequests && visited++ < kNumRequests;
         r = g_buf.req[r].Dlink2NextBox)
      if (r == q) return g_buf.req[b].Dchan & boxInputMask(g_buf.req[q].Dbox4ID);
  }
  return 0;
}

// Whether what follows the end of a request's data at `off` of slot k is what a box sends after
// it: the slot's end, a header split by the slot's end, or the first block of a live request.
bool followingFits(int k, int64_t off) {
  const DataSlot &sl = g_buf.slot[k];
  if (off + int64_t(kHdrBytes) > int64_t(sl.SlotNumbytes)) return true;
  qHdr h;
  if (!readHdr(sl.InterBuf, sl.SlotNumbytes, uint32_t(off), &h) || hdrIsEmpty(h) ||
      !hdrIndicesValid(h))
    return false;
  const DataRequest &q = g_buf.req[h.reqID];
  const uint32_t chans = groupChansOfBox(h.reqID);
  return q.Dnoe != 0 && funcMatches(q.Dfunc, h.func) && chans != 0 &&
         h.chan == std::countr_zero(chans);
}

// What a continuation search needs to know: the box (SCSI target) of the request's first slot,
// the request, the last data slot, the block size and what the request's headers must say.
struct Continuing {
  int target;
  int r;
  int last;
  int64_t B;
  const Expect &ex;
};

// Bounds the slots a continuation search may try for one request, so that no content of the
// slots can make assembly search for long.
constexpr int kContinuationTries = 64;

// Finds the slots that hold the rest of a request after walk w: the split block's tail lies at
// the start of a further slot of the same box, whose receive has completed. The fitting slots
// are tried in slot order; a choice after which the request cannot be completed is taken back
// and the next one tried, so a tail that also fits another request's continuation slot does not
// end the search there. True when the request is complete (list and cand hold the choice).
bool continuation(const Walk &w, const Continuing &cc, bool *cand, ListWriter &list, int &budget) {
  if (w.need <= 0) return true;
  for (int k2 = 0; k2 <= cc.last; ++k2) {
    if (!cand[k2]) continue;
    const DataSlot &s2 = g_buf.slot[k2];
    if (slotStatus(k2) != 1 || s2.HdrOff != 0 || s2.SlotNumbytes < 4 ||
        getLE32(s2.InterBuf) == kHdrEmpty || slotTarget(k2) != cc.target) {
      if (g_args.DBmsgs)
        Printf("ph->reqID = %d,reqid=%d,HdrOff[%d] =%x, continue\n",
               s2.SlotNumbytes >= 8 ? int(getLE32(s2.InterBuf + 4) & 0x1F) : -1, cc.r, k2,
               s2.HdrOff);
      continue;
    }
    if (--budget < 0) return false;
    // The tail may be longer than this slot: the slot is used up and the rest goes on.
    const int64_t inSlot = std::min<int64_t>(w.tail, s2.SlotNumbytes);
    Walk c{w.need - inSlot};
    c.used = inSlot;
    c.tail = w.tail - inSlot;
    c.block = w.block;
    if (c.tail == 0) {
      walkBlocks(k2, uint32_t(inSlot), cc.B, cc.ex, c);
      if (c.need > 0 && c.left < 0) continue;  // what follows the tail is not the request's
      if (c.need <= 0 && !followingFits(k2, c.used)) continue;
    } else {
      c.left = 0;
    }
    const int at = list.n;
    cand[k2] = false;
    if (list.add(k2, cc.r, c.left == 0, c.used)) {
      if (c.need <= 0 && (g_dispatch.debug & kDbgTrace))
        Printf("found follow-on blk at slot %d,numbytes=%d, .stat=%d???\n", k2, int(c.used),
               slotStatus(k2));
      if (continuation(c, cc, cand, list, budget)) return true;
    }
    list.truncate(at);
    cand[k2] = true;
  }
  return false;
}
}  // namespace

int findslots(int handle, double *result) {
  if (!readyTableUp()) {
    err("Drdy not Accessible\n");
    *result = -1.0;
    return kReqNone;
  }
  if (handle < 0 || handle > g_inst.LastDataSlot || handle >= kNumRequests) {
    Printstr(" invalid index in findslots !\n");
    *result = -2.0;
    return kReqFailed;
  }
  g_data.l_iLastSlot = handle;
  bool candidate[kNumSlots] = {};
  const uint8_t lun = g_buf.slot[handle].Slun;
  for (int k = 0; k < kNumSlots; ++k)
    candidate[k] = g_buf.slot[k].InterBuf != nullptr && g_buf.slot[k].Slun == lun;

  DataRequest &base = g_buf.req[handle];
  const int64_t B = base.l_lBytesPerFunc;
  ListWriter list{base};
  base.Dslotlist[0] = base.Dslotreq[0] = kSlotListMiss;
  if (base.ReqDataisRdy == kReqNone) {
    *result = -1.0;
    return kReqNone;
  }
  if (B <= int64_t(kHdrBytes)) return list.notReady(result);
  const int last = std::min(g_inst.LastDataSlot, kNumSlots - 1);

  int visited = 0;
  for (int r = handle; r >= 0; r = g_buf.req[r].Dlink2NextBox) {
    if (r >= kNumRequests || ++visited > kNumRequests) return list.notReady(result);
    DataRequest &q = g_buf.req[r];
    if (q.ReqDataisRdy == kReqNone) {
      *result = -1.0;
      return kReqNone;
    }
    // A slot of the request whose receive ended badly fails the group.
    for (int k = 0; k <= last; ++k) {
      const uint8_t s = slotStatus(k);
      if (!candidate[k] || g_buf.slot[k].Srid != r || s <= 1) continue;
      if (s == kStatFree) {
        *result = -1.0;
        return kReqNone;
      }
      pinter(0);
      if (s == 2 && g_args.DBmsgs) {
        Printstr(" ...aborted command !\n");
        if (!(g_dispatch.debug & kDbgTrace)) pinter(0);
      }
      *result = -2.0;
      return kReqFailed;
    }
    Expect ex{r, q.Dfunc, {}};
    const uint32_t boxChans = base.Dchan & boxInputMask(q.Dbox4ID);
    for (int c = 0; c < kMaxInChans; ++c)
      if (boxChans >> c & 1) ex.chans[ex.nchans++] = c;

    // Where the request's data may start, surest first: a header behind data already read (a
    // split block's tail never lies there), then another request's slot, then its own.
    int order[kNumSlots];
    int norder = 0;
    for (int pass = 0; pass < 3; ++pass)
      for (int k = 0; k <= last; ++k) {
        if (!candidate[k]) continue;
        const bool behind = g_buf.slot[k].HdrOff > 0;
        if ((pass == 0 && behind) || (pass == 1 && !behind && k != r) ||
            (pass == 2 && !behind && k == r))
          order[norder++] = k;
      }
    bool found = false;
    for (int oi = 0; oi < norder && !found; ++oi) {
      const int k = order[oi];
      const DataSlot &sl = g_buf.slot[k];
      // Nothing in a slot is read before its receive has ended well.
      if (slotStatus(k) != 1) {
        if (k == r && g_args.DBmsgs)
          Printf("ks == reqid == %d, status = %d,continue...\n", k, slotStatus(k));
        continue;
      }
      if (sl.HdrOff > sl.SlotNumbytes) {
        if (g_args.DBmsgs)
          Printf("ph = %lx, HdrOff[%d] =%x, SlotNumBytes[] =%lx\n", (unsigned long)sl.HdrOff, k,
                 sl.HdrOff, (unsigned long)sl.SlotNumbytes);
        continue;
      }
      qHdr h;
      const uint32_t avail = sl.SlotNumbytes - sl.HdrOff;
      if (avail == 0) continue;
      if (avail < kHdrBytes) {
        // The first header is split: its rest lies at the start of a further slot of the box.
        bool whole = false;
        for (int k2 = 0; k2 <= last && !whole; ++k2) {
          const DataSlot &s2 = g_buf.slot[k2];
          if (k2 == k || !candidate[k2] || slotStatus(k2) != 1 || s2.HdrOff != 0 ||
              s2.SlotNumbytes < kHdrBytes - avail || slotTarget(k2) != slotTarget(k))
            continue;
          uint8_t hb[kHdrBytes];
          memcpy(hb, sl.InterBuf + sl.HdrOff, avail);
          memcpy(hb + avail, s2.InterBuf, kHdrBytes - avail);
          h = getHdr(hb);
          whole = ex.fits(h, 0);
        }
        if (!whole) continue;
      } else if (!readHdr(sl.InterBuf, sl.SlotNumbytes, sl.HdrOff, &h)) {
        continue;
      }
      if (!ex.fits(h, 0) || !(base.Dchan >> h.chan & 1)) {
        if (g_args.DBmsgs && h.chan < 28 && h.boxnum < 4 && h.reqID < 16) {
          Printf(
              "mismatch? :ks =%d, ph->chan = %d(0..), Dchan[%d](mask) =%x,BaseInCh4box[%d]=%d.\n",
              k, h.chan, handle, base.Dchan, h.boxnum, g_inst.BaseInChan4box[h.boxnum]);
          Printf(" reqid = %d, ph->reqID=%d, Dfunc[%d] = %d, ph->func = %d.\n", r, h.reqID, r,
                 q.Dfunc, h.func);
        }
        continue;
      }
      // Try the whole request from here; a start that does not lead to all of it is not taken.
      bool cand[kNumSlots];
      std::copy(candidate, candidate + kNumSlots, cand);
      const int listAt = list.n;
      cand[k] = false;
      Walk w{int64_t(q.ReqNumbytes)};
      if (avail < kHdrBytes) {
        w.used = avail;
        w.need -= avail;
        w.tail = B - avail;
        w.block = 1;
      } else {
        walkBlocks(k, sl.HdrOff, B, ex, w);
      }
      bool ok = list.add(k, r, w.left == 0, w.used) && !(w.need > 0 && w.left < 0);
      if (ok && w.need > 0) {
        ++g_buf.DBneedbytes;
        if (g_dispatch.debug & kDbgTrace) Printstr("+");
      }
      // Continuation slots: the split block's tail at the start of a further slot of the box.
      int budget = kContinuationTries;
      ok = ok && continuation(w, Continuing{slotTarget(k), r, last, B, ex}, cand, list, budget);
      if (ok) {
        found = true;
        std::copy(cand, cand + kNumSlots, candidate);
        *result = h.numavgs;
        if (k != r) {
          g_data.SlotSwapped[k] = g_data.SlotSwapped[r] = true;
          if (g_args.DBmsgs && (g_dispatch.debug & kDbgTrace)) Printstr("|");
        }
      } else {
        list.truncate(listAt);
      }
    }
    if (!found) return list.notReady(result);
  }
  return kReqReady;
}

}  // namespace quarlo
