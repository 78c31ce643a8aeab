// The source (output) commands of module quarlo: "outlevel", "outsine", "outpulse", "outburst",
// "outphase", the sample downloads "sendarb" and "sendint", and the calibration tables of
// "sendcal".
//
// Each addresses the box that owns the channel given and sends it one packet (a sample block for
// the downloads, one packet per table or save step for "sendcal"). Frequencies are converted with
// the group's sample clock (2^29 per gSclockHz) and limited by its bandwidth g_MBW; levels and
// offsets travel in microvolts. Every argument is decoded and every channel checked before
// anything is sent: a refused command sends nothing.
#pragma once

#include <cstdint>

#include "commands.h"

namespace quarlo {

void outlevelOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void outsineOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void outpulseOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void outburstOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void outphaseOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// "sendarb" (source samples, header code 0x25) and "sendint" (input side, 0x26): (samples,
// channel, count, start, page or repeat count, full scale). The block carries the samples start
// .. count - 1. The Octave build converts the doubles (32767 per unit, or 23170 per full-scale
// value); in the C API build the storage of the samples argument holds 16-bit samples behind 4
// reserved 16-bit words, as the C API's callers fill it.
void sendarbOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
void sendintOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);
// A sample of "sendarb"/"sendint" in the Octave build: scale × x limited to ±32767 (NaN counts
// as 0) before it is rounded, floor(v + 0.5).
int32_t sampleFromDouble(double x, double scale);
void sendcalOp(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

}  // namespace quarlo
