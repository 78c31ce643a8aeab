// The service operations of the "debug" command (codes -6 to -58, and the link tests -80 to -87):
// inquire and print the configuration records, read and set the transport's time-outs and limits,
// reset devices, write box memory, program a box's identity memory, list errors and pool state.
// Also the builders of the service packets' sending (channel layout, date, identity), the
// write-buffer link test and the argument readers of these operations.
//
// Argument positions count as the dispatcher's: 0 the keyword, 1 the code, 2 the first value.
// A missing or mistyped argument is an error "QRLdll Error: ..." that ends the command in the
// Octave build (mexErrMsgTxt) and, in the C API build, stops the operation after printing it
// through the hook and recording it as the last error.
#pragma once

#include <cstdint>

#include "quarlo.h"

namespace quarlo {

// One debug operation (code below -5, not handled by the dispatcher itself). nrhs counts every
// argument, the keyword included.
void debugops(int cmd, int nlhs, matrix *plhs[], int nrhs, Args prhs, double *result);

// ---- argument readers --------------------------------------------------------------------------

// Whether position iarg exists among numargs arguments; else "Expect more parameters  at".
bool ChkMoreArgs(int iarg, int numargs);
// Copies the string at iarg (at most strlength - 1 characters); false with "Expect String at"
// for anything else.
bool GetArgString(Args prhs, int nrhs, int iarg, char *dststring, int strlength);
// The first element of a numeric argument of any real class (Octave's hex literals are integer
// classes), as a double; false with "Expect double at" for text or an argument without elements.
bool GetArgDbl(Args prhs, int nrhs, int iarg, double *value);
// The same, truncated toward zero; a value outside 32 bits is refused ("out of range at").
bool GetArgInt(Args prhs, int nrhs, int iarg, int32_t *value);
bool GetArglong(Args prhs, int nrhs, int iarg, int32_t *value);
// Index of mystr in the first maxarg words of tabstr (exact match), or -1.
int decodearg(const char *mystr, const char *const *tabstr, int maxarg);

// ---- operations other modules call -------------------------------------------------------------

// Prints the last-result line of one target and LUN (ids and LUNs outside 0..7 print nothing).
void plasterror(int itarget, int lun);
// Prints it for every LUN 0-6 of every instrument id 0-6 whose last status is neither 0 nor 1.
void pAllLastErrors();
// Sends every running box its channel layout (the argument has no effect).
void setchanum(int NoUntag);
// Sends the date and time packet to iTarget.
void sendtime(int iTarget);
// Sends the date and time to write_target, then the identity packet.
void iniee(uint32_t serialnum, uint8_t dramMB1, uint8_t dramMB2);
// The write-buffer link test on write_target: 0 pass, 1 fail.
int testWriteBuf(int bytecnt);

// Texts of the build, as -19 and -27 report them.
extern const char *const DateStamp;
extern const char *const Compiler;
extern const char *const DLLCodeVer;

}  // namespace quarlo
