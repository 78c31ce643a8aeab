// What instrument initialisation and shut-down ask of the acquisition engine: the transfer buffers
// and slot tables (buflist), the standing status requests (reqstat) and the data requests
// (dataops). Each call stands where initialisation does that step.
#pragma once

namespace quarlo {

// The status channel over the transport (StatusPort) and its links from the set-up commands
// (SetupLinks); run when the transport comes up.
void engineInstallStatusChannel();

// ---- transfer buffers and slots ----
// The ready table of the slots becomes the transport's done-flag list (Dunplist).
void engineUseReadyTable();
// FreeAllBuffers: every transfer buffer back to the pool.
void engineFreeAllBuffers();
// The request tables of the 16 slots anew: request-ready state 3, request id 16.
void engineResetSlotTables();
// Without hardware: the ready table and the first status buffer become private dummies.
void engineUseDummyTables();
// The ready table is forgotten (shut-down).
void engineForgetReadyTable();

// ---- status channel ----
// Box b's static 20-byte status block is given to slot 15 - b and to the box's status pointer,
// unless it has one.
void engineAttachStatusBuffer(int box);
// Whether box b's status request is outstanding.
bool engineStatusPending(int box);
// Primes box b's status channel: word 0 of its status block = 0x0F0F.
void enginePrimeStatusBlock(int box);
// The next status request of box b asks for bias and for an immediate answer.
void engineRequestBiasAndImmediate(int box);
// KillReqStatus: stops box b's standing status request.
void engineKillStatus(int box);
// Drops box b's status block.
void engineDropStatusBuffer(int box);
// Status callbacks of boxes 0-6 back to the default; status pointers and the slot pointers of
// the 16 slots cleared.
void engineStatusAtExit();

// ---- data requests ----
// Aborts every data request of slots 0..lastSlot.
void engineAbortDataRequests(int lastSlot);
// Whether aborted functions remain after that.
bool engineAbortedFunctionsRemain();

}  // namespace quarlo
