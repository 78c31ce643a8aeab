// What initialisation asks of the acquisition engine: the transfer buffers and slots (buflist),
// the status channel (reqstat) and the data requests (dataops).
#include "qrlinit_engine.h"

#include "buflist.h"
#include "dataops.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "srblist.h"

namespace quarlo {

void engineInstallStatusChannel() {
  g_status.statusPort = &statusTransportPort();
  // The status channel's links, and a restart of every box ends every data request too.
  static const SetupLinks links = [] {
    SetupLinks l = statusSetupLinks();
    l.abortAllData = [](void *) { AbortAll(); };
    return l;
  }();
  g_setup.links = &links;
}

void engineUseReadyTable() {
  DoneFlag *list = nullptr;
  getisAspiDos(&list);
  bindReadyTable(list);
  setBufferAlignment(g_srb.alignMask);
}

void engineFreeAllBuffers() {
  FreeAllBuffers();
  // No slot keeps a pointer to a pool buffer; the status records are not the pool's.
  for (int slot = 0; slot < kNumSlots; ++slot) {
    DataSlot &s = g_buf.slot[slot];
    const int box = kNumSlots - 1 - slot;
    const bool statusRecord = box >= 0 && box < kMaxBoxes && g_status.hasStatbuf[box] &&
                              s.InterBuf == g_status.statbuf[box];
    if (!statusRecord) s.InterBuf = s.InterBufRM = nullptr;
  }
}

void engineResetSlotTables() {
  ReInitBufferFlags();
}

void engineUseDummyTables() {
  bindReadyTable(privateReadyTable());
  if (!g_status.hasStatbuf[0]) assignStatusSlot(0);
}

void engineForgetReadyTable() {
  bindReadyTable(nullptr);
}

void engineAttachStatusBuffer(int box) {
  if (box >= 0 && box < kMaxBoxes && !g_status.hasStatbuf[box]) assignStatusSlot(box);
}

bool engineStatusPending(int box) {
  return box >= 0 && box < kMaxBoxes && g_status.statreqpending[box] != 0;
}

void enginePrimeStatusBlock(int box) {
  primeStatus(box);
}

void engineRequestBiasAndImmediate(int box) {
  requestBiasAndImmediate(box);
}

void engineKillStatus(int box) {
  KillReqStatus(box);
}

void engineDropStatusBuffer(int box) {
  dropStatusSlot(box);
}

void engineStatusAtExit() {
  StatusState &st = g_status;
  // The transport is down: nothing is outstanding any more, whatever was not killed before.
  for (int b = 0; b < kMaxBoxes; ++b) {
    st.useStatCallBack[b] = st.defaultStatCallBack;
    st.statreqpending[b] = st.capreqpending[b] = 0;
    dropStatusSlot(b);
  }
  st.KillStatPending = 0;
  st.StatusStarted = false;
  st.StatFlushTicTarget = 0;
  for (DataSlot &s : g_buf.slot) {
    s.InterBuf = s.InterBufRM = nullptr;
    s.pSRBstat = nullptr;
  }
}

void engineAbortDataRequests(int lastSlot) {
  for (int r = 0; r <= lastSlot && r < kNumRequests; ++r) abortRequest(r);
}
bool engineAbortedFunctionsRemain() {
  return g_data.DBabofail != 0;
}

}  // namespace quarlo
