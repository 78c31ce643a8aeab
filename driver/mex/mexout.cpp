// The Octave build's output helpers: outputs are created when the caller asked for them.
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "buildio.h"
#include "quarlo.h"

namespace quarlo {

double *outNumeric(int nlhs, matrix *plhs[], int k, int rows, int cols) {
  // Octave always has room for the first output (it becomes `ans`); further ones only on request.
  if (k >= (nlhs > 0 ? nlhs : 1) || rows < 0 || cols < 0) return nullptr;
  if (plhs[k]) mxDestroyArray(plhs[k]);  // made before by this command: the last one counts
  plhs[k] = mxCreateDoubleMatrix(rows, cols, mxREAL);
  return mxGetPr(plhs[k]);
}

void outString(int nlhs, matrix *plhs[], int k, const char *text) {
  if (k >= (nlhs > 0 ? nlhs : 1)) return;
  if (plhs[k]) mxDestroyArray(plhs[k]);
  plhs[k] = mxCreateString(text);
}

void fillMissingOutputs(int nlhs, matrix *plhs[]) {
  for (int k = 0; k < nlhs; ++k) {
    if (!plhs[k]) plhs[k] = mxCreateDoubleMatrix(0, 0, mxREAL);
  }
}

void errPrint(const char *text) {
  mexPrintf(text);
}

bool argScalar(const matrix *m, double *value) {
  if (!m || !mxIsNumeric(m) || mxIsEmpty(m)) return false;
  *value = mxGetScalar(m);
  return true;
}

void endCommandWith(const char *text) {
  recordError(text);
  mexErrMsgTxt(text);
}

QuarloPrintf initialPrintHook(QuarloPrintf) {
  return mexPrintf;
}

bool capiForm() {
  return false;
}

bool outDataMatrix(int nlhs, matrix *plhs[], int k, int rows, int cols, bool complex, int,
                   void **re, void **im) {
  *re = nullptr;
  if (im) *im = nullptr;
  if (k >= (nlhs > 0 ? nlhs : 1) || rows < 0 || cols < 0 || (complex && !im)) return false;
  if (plhs[k]) mxDestroyArray(plhs[k]);
  plhs[k] = mxCreateDoubleMatrix(rows, cols, complex ? mxCOMPLEX : mxREAL);
  *re = mxGetPr(plhs[k]);
  if (complex) *im = mxGetPi(plhs[k]);
  return true;
}

void callProbeFunction(bool withText) {
  mxArray *arg = withText ? mxCreateString("Aarg") : mxCreateDoubleScalar(0);
  // A failing call leaves through an exception: the argument goes on every path.
  struct Destroy {
    mxArray *a;
    ~Destroy() { mxDestroyArray(a); }
  } destroy{arg};
  mexCallMATLAB(0, nullptr, 1, &arg, "dumfunc");
}

bool noticesByFunction() {
  return true;
}

void lockModule(bool lock) {
  if (lock) {
    mexLock();
  } else {
    mexUnlock();
  }
}

// statvfs of the path, else of its nearest existing parent folder (a file still to be written
// is measured where it will be).
double freeBytesFor(const char *path) {
  if (!path || !path[0]) return -1;
  std::string p = path;
  for (;;) {
    struct statvfs v;
    if (statvfs(p.c_str(), &v) == 0) return double(v.f_bavail) * double(v.f_frsize);
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      if (p == ".") return -1;
      p.assign(1, '.');
      continue;
    }
    if (p == "/") return -1;
    p.erase(slash == 0 ? 1 : slash);
  }
}

void restoreNotice() {
  mexPrintf(" Restoring Status Channel.\n");
  mexPrintf(" ***********************************************************\n");
  mexPrintf(" *  NOTE: It is STRONGLY recommended that, in the future,  *\n");
  mexPrintf(" *  the user exit Matlab or type 'clear all' before        *\n");
  mexPrintf(" * turning Quarlo units off.                               *\n");
  mexPrintf(" ***********************************************************\n");
}

bool hasStateSpace() {
  return true;
}

}  // namespace quarlo
