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
#include <algorithm>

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
};

// Walks whole blocks of B bytes from offset off of slot k while they are the request's; a block
// that does not end in the slot leaves its tail. checkHeaders: each block after the first must
// carry the request's id.
void walkBlocks(int k, uint32_t off, int64_t B, int r, Walk &w) {
  const DataSlot &sl = g_buf.slot[k];
  w.left = int64_t(sl.SlotNumbytes) - int64_t(off);
  uint32_t p = off;
  while (w.need > 0 && w.left > int64_t(kHdrBytes)) {
    while (w.need > 0 && w.left >= B) {
      w.used += B;
      w.left -= B;
      w.need -= B;
      p += uint32_t(B);
    }
    if (w.need > 0 && w.left > int64_t(kHdrBytes)) {
      qHdr h;
      if (!readHdr(sl.InterBuf, sl.SlotNumbytes, p, &h) || h.reqID != r) {
        if (g_args.DBmsgs) {
          Printf("Advancing to new slot,space left in current[%d]\n", int(w.left));
          Printf("needbytes = %ld., BytesLeftInSlot = %ld, ph = %lx\n", long(w.need), long(w.left),
                 (unsigned long)p);
        }
        w.left = -1;
        return;
      }
    }
  }
  if (w.need > 0 && w.left > 0) {
    w.used += w.left;
    w.need -= w.left;
    w.tail = B - w.left;
    w.left = 0;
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
  int notReady(double *result) {
    base.Dslotlist[n] = kSlotListMiss;
    base.Dslotreq[n] = kSlotListMiss;
    *result = 0.0;
    return kReqNotReady;
  }
};

// Whether what follows `off` in slot k fits a continuation of request r that still needs bytes:
// the slot's end, or a header that is not empty and (need > 0) is r's own.
bool followingFits(int k, int64_t off, int r, int64_t need) {
  const DataSlot &sl = g_buf.slot[k];
  if (off >= int64_t(sl.SlotNumbytes)) return true;
  qHdr h;
  if (!readHdr(sl.InterBuf, sl.SlotNumbytes, uint32_t(off), &h)) return need <= 0;
  if (hdrIsEmpty(h) || !hdrIndicesValid(h)) return false;
  return need <= 0 || h.reqID == r;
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
  if (B <= int64_t(kHdrBytes)) return list.notReady(result);
  const int last = std::min(g_inst.LastDataSlot, kNumSlots - 1);

  int visited = 0;
  for (int r = handle; r >= 0; r = g_buf.req[r].Dlink2NextBox) {
    if (r >= kNumRequests || ++visited > kNumRequests) return list.notReady(result);
    DataRequest &q = g_buf.req[r];
    Walk w{int64_t(q.ReqNumbytes)};
    if (q.ReqDataisRdy == kReqNone) {
      *result = -1.0;
      return kReqNone;
    }
    int k = 0;
    bool started = false;
    for (; k <= last; ++k) {
      if (!candidate[k]) continue;
      const uint8_t s = slotStatus(k);
      const DataSlot &sl = g_buf.slot[k];
      if (sl.Srid == r && s > 1) {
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
      if (sl.HdrOff > sl.SlotNumbytes) {
        if (g_args.DBmsgs)
          Printf("ph = %lx, HdrOff[%d] =%x, SlotNumBytes[] =%lx\n", (unsigned long)sl.HdrOff, k,
                 sl.HdrOff, (unsigned long)sl.SlotNumbytes);
        continue;
      }
      // Nothing in a slot is read before its receive has ended well.
      if (s != 1) {
        if (k == r && g_args.DBmsgs) Printf("ks == reqid == %d, status = %d,continue...\n", k, s);
        continue;
      }
      qHdr h;
      if (!readHdr(sl.InterBuf, sl.SlotNumbytes, sl.HdrOff, &h)) continue;
      const bool match = hdrIndicesValid(h) && h.reqID == r && funcMatches(q.Dfunc, h.func) &&
                         (base.Dchan >> h.chan & 1);
      if (!match) {
        if (g_args.DBmsgs && h.chan < 28 && h.boxnum < 4 && h.reqID < 16) {
          Printf(
              "mismatch? :ks =%d, ph->chan = %d(0..), Dchan[%d](mask) =%x,BaseInCh4box[%d]=%d.\n",
              k, h.chan, handle, base.Dchan, h.boxnum, g_inst.BaseInChan4box[h.boxnum]);
          Printf(" reqid = %d, ph->reqID=%d, Dfunc[%d] = %d, ph->func = %d.\n", r, h.reqID, r,
                 q.Dfunc, h.func);
        }
        continue;
      }
      candidate[k] = false;
      *result = h.numavgs;
      if (k != r) {
        g_data.SlotSwapped[k] = g_data.SlotSwapped[r] = true;
        if (g_args.DBmsgs && (g_dispatch.debug & kDbgTrace)) Printstr("|");
      }
      walkBlocks(k, sl.HdrOff, B, r, w);
      if (!list.add(k, r, w.left == 0, w.used)) return list.notReady(result);
      if (w.need > 0 && w.left < 0) return list.notReady(result);  // a foreign header ended it
      started = true;
      break;
    }
    if (!started) return list.notReady(result);

    // Continuation slots: the split block's tail at the start of a further slot of the same box.
    if (w.need > 0) {
      ++g_buf.DBneedbytes;
      if (g_dispatch.debug & kDbgTrace) Printstr("+");
      const int target = slotTarget(k);
      while (w.need > 0) {
        int k2 = 0;
        for (; k2 <= last; ++k2) {
          if (!candidate[k2]) continue;
          const DataSlot &s2 = g_buf.slot[k2];
          if (slotStatus(k2) != 1 || s2.HdrOff != 0 || s2.SlotNumbytes < 4 ||
              getLE32(s2.InterBuf) == kHdrEmpty || slotTarget(k2) != target) {
            if (g_args.DBmsgs)
              Printf("ph->reqID = %d,reqid=%d,HdrOff[%d] =%x, continue\n",
                     s2.SlotNumbytes >= 8 ? int(getLE32(s2.InterBuf + 4) & 0x1F) : -1, r, k2,
                     s2.HdrOff);
            continue;
          }
          // The tail may be longer than this slot: the slot is used up and the rest goes on.
          const int64_t inSlot = std::min<int64_t>(w.tail, s2.SlotNumbytes);
          if (inSlot == w.tail && !followingFits(k2, inSlot, r, w.need - inSlot)) continue;
          break;
        }
        if (k2 > last) return list.notReady(result);
        const DataSlot &s2 = g_buf.slot[k2];
        const int64_t inSlot = std::min<int64_t>(w.tail, s2.SlotNumbytes);
        candidate[k2] = false;
        Walk c{w.need - inSlot};
        c.used = inSlot;
        c.tail = w.tail - inSlot;
        if (c.tail == 0) {
          walkBlocks(k2, uint32_t(inSlot), B, r, c);
        } else {
          c.left = 0;
        }
        if (!list.add(k2, r, c.left == 0, c.used)) return list.notReady(result);
        if (c.need > 0 && c.left < 0) return list.notReady(result);  // a foreign header ended it
        w = c;
        if (w.need <= 0 && (g_dispatch.debug & kDbgTrace))
          Printf("found follow-on blk at slot %d,numbytes=%d, .stat=%d???\n", k2, int(c.used),
                 slotStatus(k2));
      }
    }
  }
  return kReqReady;
}

}  // namespace quarlo
