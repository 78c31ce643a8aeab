// What differs between the two builds of the driver core, behind one set of names: how outputs are
// created, where err() writes and what only Octave can call. The C API build implements these in
// quarloc/mexfuncs.cpp, the Octave build in mex/mexout.cpp; handlers call only these and the
// shared accessors.
#pragma once

#include <cstdint>

#include "mexapi.h"

// The print hook's type (the same as in quarloc.h).
typedef int (*QuarloPrintf)(const char *format, ...);

namespace quarlo {

// Storage for output k as a rows-by-cols numeric matrix, or null when the caller asked for fewer
// outputs or (C API) gave no storage or too little. The Octave build creates the matrix (zeros);
// the C API build sets the caller's matrix to rows × cols, so its row count tells what was written.
double *outNumeric(int nlhs, matrix *plhs[], int k, int rows, int cols);

// Output k becomes the string text (C API: cut to the caller's buffer). Nothing when not asked for.
void outString(int nlhs, matrix *plhs[], int k, const char *text);

// After a command: every output the caller asked for that no handler made becomes an empty matrix
// (Octave ends the caller's script otherwise). The C API's outputs are the caller's: nothing.
void fillMissingOutputs(int nlhs, matrix *plhs[]);

// Where err() writes its text: the print hook (C API) or the command window (Octave). The text is
// a format: a '%' that should show is written "%%".
void errPrint(const char *text);

// The value of a numeric argument of any real class (the first element; Octave's integer classes
// too, since its hex literals are integers); false for text, cells, empty values and null.
bool argScalar(const matrix *m, double *value);

// Ends the command with an error text (no format): Octave raises it as an error (mexErrMsgTxt,
// which leaves by an exception); the C API records it as the last error and prints it through the
// hook, and the caller returns.
void endCommandWith(const char *text);

// The print hook the first initialisation installs: the Octave command window, or (C API) the
// client's hook as it stands.
QuarloPrintf initialPrintHook(QuarloPrintf current);

// Debug code -68: Octave calls the function "dumfunc" with "Aarg" (withText) or 0; an error in it
// ends the command as Octave errors do. The C API build does nothing.
void callProbeFunction(bool withText);

// ---- the data read and its ready notices (the two forms of the acquisition's outputs) ----

// True in the C API build: data come as the caller's raw storage (16-bit integers or floats),
// notices as window messages; false in the Octave build: new double matrices and function calls.
bool capiForm();

// Storage for output k of a data read, rows × cols elements of elemBytes bytes each (both parts
// when complex). Octave: a new double matrix (complex when asked; elemBytes is 8). C API: the
// caller's pr (and pi when complex), only when each holds rows × cols × elemBytes bytes; its sizes
// are left as the caller set them. False when there is no such storage.
bool outDataMatrix(int nlhs, matrix *plhs[], int k, int rows, int cols, bool complex, int elemBytes,
                   void **re, void **im);

// The Octave form of a data request's ready notice: func is to be called with (the argument:
// argText when it is not empty, else argNum; r; handle). The Octave build queues the call for the
// pump of the thread that ran "ioinit" (setUpNotices); the C API build does nothing.
void callDataNotice(const char *func, const char *argText, int32_t argNum, double r, double handle);

// How the status channel notifies clients: the Octave build calls a function named by the client
// (true), the C API build posts a window message (false).
bool noticesByFunction();
// Octave: func(argument, values) is queued as callDataNotice's call is, where the argument is
// argText, or argNum when argText is empty, and values is a row vector of n numbers. When it runs,
// an error in the function is trapped and printed in one line. The C API build does nothing.
void callNoticeFunction(const char *func, const char *argText, int32_t argNum, const double *values,
                        int n);

// ---- what only the Octave build does ----

// At each initialisation, on the thread that runs it: Octave makes that thread's notice window,
// whose pump alone runs the client's functions. The C API build does nothing.
void setUpNotices();
// Once per command, after the command mutex is taken and the keyword decoded: Octave records the
// calling thread in the thread log and runs the client notices waiting for this thread (a nested
// command of a notice function may run here). The C API build does nothing.
void commandStarted();
// Debug -73 / -74: Octave unlocks / locks the module in memory. The C API build does nothing.
void lockModule(bool lock);
// Debug -78: the bytes free for the caller on the file system of path (or of its nearest existing
// parent folder); -1 when that cannot be found, and always in the C API build.
double freeBytesFor(const char *path);
// The status channel's restore packet went to a box while a download settles: Octave prints the
// restore notice. The C API build does nothing.
void restoreNotice();
// Whether this build has the "statespace" command (Octave only).
bool hasStateSpace();

}  // namespace quarlo
