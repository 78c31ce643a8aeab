// The Octave build's output helpers: outputs are created when the caller asked for them.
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

void callDataNotice(const char *func, const char *argText, int32_t argNum, double r,
                    double handle) {
  mxArray *in[3] = {argText[0] ? mxCreateString(argText) : mxCreateDoubleScalar(argNum),
                    mxCreateDoubleScalar(r), mxCreateDoubleScalar(handle)};
  // A failing call leaves through an exception: the arguments go on every path.
  struct Destroy {
    mxArray **a;
    ~Destroy() {
      for (int i = 0; i < 3; ++i) mxDestroyArray(a[i]);
    }
  } destroy{in};
  mexCallMATLAB(0, nullptr, 3, in, func);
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

void callNoticeFunction(const char *func, const char *argText, int32_t argNum, const double *values,
                        int n) {
  if (!func || !func[0]) return;
  mxArray *args[2] = {
      argText && argText[0] ? mxCreateString(argText) : mxCreateDoubleScalar(double(argNum)),
      mxCreateDoubleMatrix(1, n < 0 ? 0 : n, mxREAL)};
  double *pr = mxGetPr(args[1]);
  for (int i = 0; i < n; ++i) pr[i] = values[i];
  // A notice runs while the transport waits: an error in the client's function must not leave
  // the wait half done, so it is trapped and shown.
  mxArray *error = mexCallMATLABWithTrap(0, nullptr, 2, args, func);
  if (error) {
    mexPrintf("Quarlo: status notice %s failed\n", func);
    mxDestroyArray(error);
  }
  mxDestroyArray(args[0]);
  mxDestroyArray(args[1]);
}

}  // namespace quarlo
