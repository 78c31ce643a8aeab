// What initialisation asks of the acquisition engine: the transfer buffers and ready table
// (buflist), the data requests (dataops); the status channel's steps do nothing yet.
#include "qrlinit_engine.h"

#include "buflist.h"
#include "dataops.h"
#include "srblist.h"

namespace quarlo {

void engineUseReadyTable() {
  bindReadyTable(g_srb.Dunplist);
  setBufferAlignment(g_srb.alignMask);
}
void engineFreeAllBuffers() {
  FreeAllBuffers();
}
void engineResetSlotTables() {
  ReInitBufferFlags();
}
void engineUseDummyTables() {
  bindReadyTable(privateReadyTable());
}
void engineForgetReadyTable() {
  bindReadyTable(nullptr);
}

void engineAttachStatusBuffer(int) {}
bool engineStatusPending(int) {
  return false;
}
void enginePrimeStatusBlock(int) {}
void engineRequestBiasAndImmediate(int) {}
void engineKillStatus(int) {}
void engineDropStatusBuffer(int) {}
void engineStatusAtExit() {}

void engineAbortDataRequests(int lastSlot) {
  for (int r = 0; r <= lastSlot && r < kNumRequests; ++r) abortRequest(r);
}
bool engineAbortedFunctionsRemain() {
  return g_data.DBabofail != 0;
}

}  // namespace quarlo
