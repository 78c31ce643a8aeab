// A model of Octave's mex interface as the driver's Octave build uses it, so that build can be
// fuzzed without an interpreter. It keeps Octave's semantics where they matter to the driver:
// mxIsDouble is true for sparse and complex doubles; a sparse array's data holds only its
// non-zeros; every array's data is exactly as long as its class and count make it (so reading past
// it is caught); mxGetString copies nothing and answers 1 when the text does not fit;
// mexErrMsgTxt and a failing mexCallMATLAB leave the call by an exception.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef size_t mwSize;
enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };
enum mxClassID {
  mxCELL_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS
};

struct mxArray;

bool mxIsChar(const mxArray *a);
bool mxIsDouble(const mxArray *a);
bool mxIsSparse(const mxArray *a);
bool mxIsNumeric(const mxArray *a);
bool mxIsEmpty(const mxArray *a);
double mxGetScalar(const mxArray *a);
double *mxGetPr(const mxArray *a);
double *mxGetPi(const mxArray *a);
size_t mxGetM(const mxArray *a);
size_t mxGetN(const mxArray *a);
size_t mxGetNumberOfElements(const mxArray *a);
int mxGetString(const mxArray *a, char *buf, mwSize buflen);
char *mxArrayToString(const mxArray *a);
void mxFree(void *p);
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray *mxCreateDoubleScalar(double v);
mxArray *mxCreateString(const char *text);
void mxDestroyArray(mxArray *a);
int mexPrintf(const char *format, ...);
int mexCallMATLAB(int nlhs, mxArray *plhs[], int nrhs, mxArray *prhs[], const char *name);
// Null, or an error value (the module destroys it) when the called function fails.
mxArray *mexCallMATLABWithTrap(int nlhs, mxArray *plhs[], int nrhs, mxArray *prhs[],
                               const char *name);
int mexAtExit(void (*f)(void));
void mexLock();
void mexUnlock();
void mexErrMsgTxt(const char *text);

// For the fuzz target: inputs as Octave hands them to a module, and the end of a call.
namespace octave_model {

struct Error {};  // how mexErrMsgTxt and a failing mexCallMATLAB leave the call

// A full array of class cls, m x n, from values (doubles converted to the class), with an
// imaginary part for complex doubles.
mxArray *makeFull(mxClassID cls, size_t m, size_t n, const std::vector<double> &values,
                  bool complex);
// A sparse double m x n holding nonzeros (at most m * n of them).
mxArray *makeSparse(size_t m, size_t n, const std::vector<double> &nonzeros);
mxArray *makeString(const std::string &text);
void destroyInput(mxArray *a);

// mexCallMATLAB fails (the called function raised an error) while set.
void setCallsFail(bool fail);
// Frees what the module made during the call, as Octave does when a call ends.
void endCall();

}  // namespace octave_model
