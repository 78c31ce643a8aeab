// What differs between the two builds of the driver core, behind one set of names: how outputs are
// created and where err() writes. The C API build implements these in quarloc/mexfuncs.cpp, the
// Octave build in mex/mexout.cpp; handlers call only these and the shared accessors.
#pragma once

#include "mexapi.h"

// The print hook's type (the same as in quarloc.h).
typedef int (*QuarloPrintf)(const char *format, ...);

namespace quarlo {

// Storage for output k as a rows-by-cols numeric matrix, or null when the caller asked for fewer
// outputs or (C API) gave no storage or too little. The Octave build creates the matrix (zeros).
double *outNumeric(int nlhs, matrix *plhs[], int k, int rows, int cols);

// Output k becomes the string text (C API: cut to the caller's buffer). Nothing when not asked for.
void outString(int nlhs, matrix *plhs[], int k, const char *text);

// Where err() writes its text: the print hook (C API) or the command window (Octave).
void errPrint(const char *text);

// The print hook the first initialisation installs: the Octave command window, or (C API) the
// client's hook as it stands.
QuarloPrintf initialPrintHook(QuarloPrintf current);

}  // namespace quarlo
