// What initialisation asks of the acquisition engine: nothing to do until the transfer buffers,
// the status channel and the data requests are in this driver.
#include "qrlinit_engine.h"

namespace quarlo {

void engineUseReadyTable() {}
void engineFreeAllBuffers() {}
void engineResetSlotTables() {}
void engineUseDummyTables() {}
void engineForgetReadyTable() {}

void engineAttachStatusBuffer(int) {}
bool engineStatusPending(int) {
  return false;
}
void enginePrimeStatusBlock(int) {}
void engineRequestBiasAndImmediate(int) {}
void engineKillStatus(int) {}
void engineDropStatusBuffer(int) {}
void engineStatusAtExit() {}

void engineAbortDataRequests(int) {}
bool engineAbortedFunctionsRemain() {
  return false;
}

}  // namespace quarlo
