// Memory read-back and the receive link test: two service operations that borrow the acquisition
// engine's data slots and pool buffers outside any data request, post receives whose done flag is
// the slot's ready word, spin on that word and give every slot back before they return.
//
// A slot whose receive is still outstanding when the operation ends (the abort could not take it
// back) is not freed: it stays busy, buffer and ready word untouched, so the late completion writes
// only into memory that is still the slot's; it is freed once that receive has ended
// (reclaimKeptSlots, run by every borrower) or when the buffers are set up anew.
#pragma once

#include <cstdint>

namespace quarlo {

// Receive length for a byte count: rounded up to a multiple of 4, plus 4 when that is not a
// multiple of 8 (5 -> 8, 12 -> 16, 24 -> 24); 0 when it does not fit 32 bits.
uint32_t receiveLength(uint32_t ibytes);

// Reads ibytes bytes of box iBoxNum's memory from word address addr. 0 = no data slot or buffer
// could be had (nothing sent); 1 otherwise. *result gets the first word read, unsigned, only when
// the receive completed.
int ReadQrlMem(uint32_t addr, uint32_t ibytes, double *result, int iBoxNum);

// Link test of iNumreqs receives (1..6) of ibytes bytes from LUN iLun (0..7) upward on box
// iBoxNum (0..6) with delay iDelay (-1000..1000). 0 = slots or buffers could not be had, or the
// arguments are outside those bounds, or a test on LUN 6 is refused (with delay 202, or when the
// box's status request cannot be stopped; a message says why): nothing sent, nothing taken; 1
// otherwise. A test on LUN 6 stops the box's status request for its time and asks again after it.
// *result gets the result code, except in the delay-202 form.
int TestReceive(int iLun, uint32_t ibytes, double *result, int iDelay, int iBoxNum, int iNumreqs);

// Whether the receive carried by slot's ready word is still in flight in the transport.
bool receiveOutstanding(int slot);
// Frees the slot (freeoldslot) when its receive is no longer outstanding; otherwise keeps it busy
// until reclaimKeptSlots finds that receive ended.
void releaseSlot(int slot);
// Frees every kept slot whose receive has ended since.
void reclaimKeptSlots();

}  // namespace quarlo
