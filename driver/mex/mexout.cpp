// The Octave build's output helpers: outputs are created when the caller asked for them.
#include "buildio.h"

namespace quarlo {

double *outNumeric(int nlhs, matrix *plhs[], int k, int rows, int cols) {
  // Octave always has room for the first output (it becomes `ans`); further ones only on request.
  if (k >= (nlhs > 0 ? nlhs : 1)) return nullptr;
  plhs[k] = mxCreateDoubleMatrix(rows, cols, mxREAL);
  return mxGetPr(plhs[k]);
}

void outString(int nlhs, matrix *plhs[], int k, const char *text) {
  if (k < (nlhs > 0 ? nlhs : 1)) plhs[k] = mxCreateString(text);
}

void errPrint(const char *text) {
  mexPrintf(text);
}

QuarloPrintf initialPrintHook(QuarloPrintf) {
  return mexPrintf;
}

}  // namespace quarlo
