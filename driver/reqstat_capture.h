// What the status channel has collected, for the client: "capstatus" (the capture state of a box,
// the wait for a pending capture answer, the echoed input set-up, the measurement-done notice),
// "instatus" (overloads, the last event report, the overlap state) and the bias state. None of
// them sends anything to a box; they read g_status and g_capture (reqstat.h).
#pragma once

#include <cstdint>

#include "quarlo.h"

namespace quarlo {

// The keywords of "capstatus", in the order of their indices.
enum CapstatWhat {
  kCapDone = 0,
  kCapBufsize,
  kCapDiscon,
  kCapFrames,
  kCapSamps,
  kCapWait,
  kCapOvld,
  kCapCursamps,
  kCapLastsamp4chan,
  kCapInpset,
  kCapDonecallback
};
extern const char *const *const zCapstat;

// Decimation divisor of DecCode (0..13) for the model class; 0 for a code outside the table (the
// code is 4 bits from the box).
int decimationDivisor(unsigned decCode, bool model3);

// "capstatus" [, box], keyword [, ...].
void GetCapStatus(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// "instatus": up to four outputs.
void GetInStatus(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// The bias state; a notice already posted to the client's thread is handled first while it is not
// yet known.
int16_t GetBias();

}  // namespace quarlo
