// Box discovery over the transport.
#include "qrlinq_scan.h"

#include <mutex>

#include "cloadg.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "srblist.h"

namespace quarlo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool tracing() {
  return g_xfer.DBmex;
}

bool validId(int target) {
  return target >= 0 && target < kScsiIds;
}

// The completion path (worker thread, transport lock held), before the done flag is published.
void decodeAnswer(int target, uint8_t status, const uint8_t *answer, int bytes) {
  // An id whose waited inquiry already ran out is skipped, so a late answer cannot refill the
  // record inquire cleared; a negative byte count counts as none.
  if (!validId(target) || g_inq.abandoned[target]) return;
  inquiryDone(target, status, answer, bytes > 0 ? size_t(bytes) : 0);
}

}  // namespace

void installInquiryDecoding() {
  Lock lk(g_srb.lock);
  // Set under the transport lock, the one the completion path holds while calling the hook.
  g_thread.inquiryHook = decodeAnswer;
}

int inquire(int target, int host) {
  if (!validId(target)) return 0;
  {
    Lock lk(g_srb.lock);
    // Cleared before sending, so this attempt's answer is decoded even if an earlier wait for the
    // id ran out.
    g_inq.abandoned[target] = false;
  }
  // The decode bumps nullInquiries while sendinq waits; a change means this answer was null.
  const int nullsBefore = g_inq.nullInquiries;
  const int r = sendinq(target, host, nullptr, 1);
  // A timeout marks the id abandoned under the lock before clearing, so a late completion sees the
  // mark; with kNoBlock nothing was sent, so only the record is cleared.
  if (r == 0 || r == kNoBlock) {
    // Ran out (a late answer is not decoded any more) or never sent: nothing is known of the id.
    Lock lk(g_srb.lock);
    if (r == 0) g_inq.abandoned[target] = true;
    inquiryTimedOut(target);
    return r;
  }
  if (g_inq.nullInquiries != nullsBefore && !g_inq.nullNoticeShown) {
    g_inq.nullNoticeShown = true;
    Printstr("\nNull Inquiry String Seen, Quarlo assumed!\n");
  }
  const SCSIidConfig &rec = g_inq.scsiFig[target];
  // rec refers into scsiFig, so the traced values below are already the settled ones.
  if (rec.isApplionflag && rec.isrunning == 3) {
    const int ready = tstunitrdy(target, 7, host, nullptr, 1);
    settleInquiry(target, ready == 1);
    if (tracing()) {
      Printf("\ntstunitrdy for %d:7 returns %d, sramKw=%d\n", target, ready, rec.sramKw);
      Printf("sramKw=%d,dramKw=%d,serialnum=%d,pver=%s,cver=%s,i/o=%d %d\n", rec.sramKw, rec.dramKw,
             rec.serialnum, rec.promver, rec.codever, rec.inchans, rec.outchans);
    }
  }
  return r;
}

// The adapter in use is switched for the scan and restored afterwards; each record is read back
// from scsiFig after the port's inquire.
int scanall(int host, int *OurBox) {
  const LoaderPort *port = g_load.port;
  if (!port || !port->inquire) return 0;
  XferState &x = g_xfer;
  const int inUse = x.HA;
  if (host >= 0) x.HA = host;
  int found = 0;
  for (int id = 0; id < kScsiIds; ++id) {
    if (id == g_inq.DBskipID || id == x.HAscsiID) continue;
    port->inquire(port->ctx, id);
    const SCSIidConfig &r = g_inq.scsiFig[id];
    if (!r.isApplionflag) continue;
    // Each later instrument with nonzero isrunning overrides write_target, so the highest such id
    // ends up there.
    if (r.isrunning) g_inq.write_target = id;
    if (OurBox && found == 0) *OurBox = id;
    ++found;
    if (tracing()) Printstr("\nfound a box in scanall");
  }
  x.HA = inUse;
  return found;
}

SCSIidConfig *Config() {
  XferState &x = g_xfer;
  if (tracing()) Printstr("\nConfig() ");
  // An adapter already known to have boxes is rescanned first; only when it shows none does the
  // search over all adapters run.
  if (g_inq.FoundQuarlo) {
    const int n = scanall(x.HA, nullptr);
    if (tracing())
      Printf("\nScanall called when FoundQuarlo already set, HA=%d., returns %d.  ", x.HA, n);
    if (n) return g_inq.scsiFig;
  }
  for (int a = 0; a < g_thread.NumAdapters; ++a) {
    if (g_inq.HAforce >= 0 && a != g_inq.HAforce) continue;
    x.HA = a;
    if (scanall(a, nullptr)) {
      if (a != 0) hostInquiry(a);
      g_inq.FoundQuarlo = true;
      if (tracing()) Printf("\nFound Quarlos on adaptor %d ", a);
      return g_inq.scsiFig;
    }
    if (tracing()) Printf("\nNO Quarlos on adaptor %d ", a);
  }
  // No instruments on any adapter: adapter 0 is selected and FoundQuarlo stays as it was.
  x.HA = 0;
  return nullptr;
}

}  // namespace quarlo
