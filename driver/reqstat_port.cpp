// The transport's side of the status channel: the channel commands go out with SendIt on LUN 0,
// box b's block is received on LUN 6 into its record with handle 16 - b (ready word 15 - b), and
// the notification-driven form runs StatCallBack(b) through the notification window.
#include "qrlinit.h"
#include "qrlinq.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"
#include "quarlo_packets.h"
#include "reqstat.h"
#include "scsierr.h"
#include "srblist.h"

namespace quarlo {
namespace {

constexpr int kLunStatus = 6;

bool knownBox(int box) {
  return box >= 0 && box < kMaxBoxes;
}

int target(int box) {
  return knownBox(box) ? g_inst.ID4boxAll[box] : -1;
}

DoneFlag *statusFlag(int box) {
  return knownBox(box) ? gethandleptr(kNumSlotFlags - box) : nullptr;
}

// Without hardware there is no box to ask: nothing is sent, and so nothing is posted.
int send(void *, int box, uint32_t word) {
  if (!knownBox(box) || g_dispatch.m_bNoScsi) return 0;
  Packet p;
  p.w[0] = word;
  return SendIt(target(box), p);
}

void completion(uint32_t box) {
  StatCallBack(box);
}

int post(void *, int box, uint8_t *buf, uint32_t bytes, bool notify) {
  DoneFlag *flag = statusFlag(box);
  if (!flag) return kNoBlock;
  const int r = recrec(target(box), kLunStatus, buf, bytes, flag, 0, notify ? completion : nullptr,
                       uint32_t(box));
  if (g_thread.NoPosting) {
    g_buf.slot[statusSlotOf(box)].pSRBstat = r > 1 ? nullptr : getSRBstatusPtrfrompFlag(flag);
  }
  return r;
}

void takeBack(void *, int box) {
  if (DoneFlag *flag = statusFlag(box)) killReqData(flag);
}

bool outstanding(void *, int box) {
  DoneFlag *flag = statusFlag(box);
  return flag && getSRBPtrfrompFlag(flag) != nullptr;
}

bool noPosting(void *) {
  return g_thread.NoPosting;
}

void finish(void *, int box) {
  if (DoneFlag *flag = statusFlag(box)) scsiComplete(flag);
}

void lastError(void *, int box) {
  const int t = target(box);
  if (t < 0 || t >= kMaxTargets) return;
  char text[80];
  SCSIerrorstring(text, sizeof text, &g_thread.DBlastResult[t][kLunStatus], t, kLunStatus);
  PrintText(text);
}

void inquiryData(void *, int box, const uint8_t *block) {
  SetInqData(block, target(box));
}

int targetOf(void *, int box) {
  return target(box);
}

}  // namespace

double setNoPostingMode(bool on) {
  const double old = g_thread.NoPosting;
  // A status receive posted in one mode is watched differently in the other: the channel stops
  // first, and the next polling pass asks again in the new mode.
  if (g_thread.NoPosting != on) KillAllStatus();
  g_thread.NoPosting = on;
  return old;
}

const StatusPort &statusTransportPort() {
  static const StatusPort port = [] {
    StatusPort p;
    p.send = send;
    p.post = post;
    p.takeBack = takeBack;
    p.outstanding = outstanding;
    p.noPosting = noPosting;
    p.finish = finish;
    p.inquiryData = inquiryData;
    p.lastError = lastError;
    p.targetOf = targetOf;
    return p;
  }();
  return port;
}

}  // namespace quarlo
