// The model of Octave's mex interface (see mex.h).
#include "mex.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

// Dense arrays keep m * n elements of elementSize(cls) bytes each in data; sparse arrays keep only
// their non-zeros, 8 bytes each; imag is filled only for complex doubles built by makeFull, one
// value per element.
struct mxArray {
  mxClassID cls = mxDOUBLE_CLASS;
  bool sparse = false;
  size_t m = 0, n = 0;
  std::vector<unsigned char> data;  // exactly the bytes of the stored elements
  std::vector<double> imag;
};

namespace {

// Arrays handed out by the mx create calls during a call, kept so endCall can free whatever the
// module did not destroy itself.
std::set<mxArray *> &madeInCall() {
  static std::set<mxArray *> arrays;
  return arrays;
}
// Read by mexCallMATLAB and mexCallMATLABWithTrap; changed only through setCallsFail.
bool callsFail = false;

// Bytes per stored element; classes without a case, such as logical and int8, take 1 byte.
size_t elementSize(mxClassID cls) {
  switch (cls) {
    case mxDOUBLE_CLASS:
      return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
      return 4;
    case mxCHAR_CLASS:  // Octave's mxChar is 16 bits wide
    case mxUINT16_CLASS:
      return 2;
    case mxCELL_CLASS:
      return sizeof(void *);
    default:
      return 1;
  }
}

mxArray *made(mxArray *a) {
  madeInCall().insert(a);
  return a;
}

}  // namespace

bool mxIsChar(const mxArray *a) {
  return a->cls == mxCHAR_CLASS;
}
bool mxIsDouble(const mxArray *a) {
  return a->cls == mxDOUBLE_CLASS;
}
bool mxIsSparse(const mxArray *a) {
  return a->sparse;
}
bool mxIsNumeric(const mxArray *a) {
  return a->cls == mxDOUBLE_CLASS || a->cls == mxSINGLE_CLASS || a->cls == mxINT8_CLASS ||
         a->cls == mxUINT16_CLASS || a->cls == mxINT32_CLASS;
}
bool mxIsEmpty(const mxArray *a) {
  return a->m * a->n == 0;
}
// The first stored element as a double (the model keeps integer classes as little-endian
// integers); 0 when nothing is stored.
double mxGetScalar(const mxArray *a) {
  const size_t size = elementSize(a->cls);
  // Returns 0 when less than one element is stored, as for an empty array or a sparse one with no
  // non-zeros.
  if (a->data.size() < size || size == 0) return 0;
  if (a->cls == mxDOUBLE_CLASS) {
    double v;
    memcpy(&v, a->data.data(), 8);
    return v;
  }
  uint32_t u = 0;
  // Builds the element from at most 4 little-endian bytes; an int8 byte 0xFE gives u = 254, which
  // int8_t turns into -2.
  for (size_t i = 0; i < size && i < 4; ++i) u |= uint32_t(a->data[i]) << (8 * i);
  if (a->cls == mxINT8_CLASS) return double(int8_t(u));
  if (a->cls == mxINT32_CLASS || a->cls == mxSINGLE_CLASS) return double(int32_t(u));
  return double(u);
}
double *mxGetPr(const mxArray *a) {
  // Null for an empty array; for classes other than double the pointer just views the raw bytes.
  if (a->data.empty()) return nullptr;
  return reinterpret_cast<double *>(const_cast<unsigned char *>(a->data.data()));
}
double *mxGetPi(const mxArray *a) {
  if (a->imag.empty()) return nullptr;
  return const_cast<double *>(a->imag.data());
}
size_t mxGetM(const mxArray *a) {
  return a->m;
}
size_t mxGetN(const mxArray *a) {
  return a->n;
}
size_t mxGetNumberOfElements(const mxArray *a) {
  return a->m * a->n;
}

int mxGetString(const mxArray *a, char *buf, mwSize buflen) {
  size_t nel = mxGetNumberOfElements(a);
  // Needs room for the terminator: "abc" fits buflen 4, while buflen 3 returns 1 and leaves buf
  // untouched.
  if (a->cls != mxCHAR_CLASS || nel >= buflen) return 1;  // nothing copied
  // Each 16-bit character contributes only its low byte.
  for (size_t i = 0; i < nel; ++i) buf[i] = (char)a->data[2 * i];
  buf[nel] = 0;
  return 0;
}

char *mxArrayToString(const mxArray *a) {
  if (a->cls != mxCHAR_CLASS) return nullptr;
  size_t nel = mxGetNumberOfElements(a);
  // The caller releases the copy with mxFree.
  char *s = static_cast<char *>(malloc(nel + 1));
  for (size_t i = 0; i < nel; ++i) s[i] = (char)a->data[2 * i];
  s[nel] = 0;
  return s;
}

void mxFree(void *p) {
  free(p);
}

// Registered through made, so endCall frees the array if the module never destroys it.
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  return made(octave_model::makeFull(mxDOUBLE_CLASS, m, n, std::vector<double>(m * n),
                                     complexity == mxCOMPLEX));
}
mxArray *mxCreateDoubleScalar(double v) {
  return made(octave_model::makeFull(mxDOUBLE_CLASS, 1, 1, {v}, false));
}
mxArray *mxCreateString(const char *text) {
  return made(octave_model::makeString(text));
}
void mxDestroyArray(mxArray *a) {
  // Taken out of the set first, so endCall does not delete it a second time.
  madeInCall().erase(a);
  delete a;
}

int mexPrintf(const char *format, ...) {
  char buf[512];  // formatted like Octave does, then dropped
  va_list ap;
  va_start(ap, format);
  // Output beyond 511 characters is cut off, but the returned count is the full formatted length.
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return n;
}

int mexCallMATLAB(int, mxArray *[], int, mxArray *[], const char *) {
  if (callsFail) throw octave_model::Error{};
  return 0;
}

mxArray *mexCallMATLABWithTrap(int, mxArray *[], int, mxArray *[], const char *) {
  // The error string is registered like any other created array.
  return callsFail ? mxCreateString("error") : nullptr;
}

int mexAtExit(void (*)(void)) {
  return 0;
}

void mexLock() {}
void mexUnlock() {}

void mexErrMsgTxt(const char *) {
  throw octave_model::Error{};
}

namespace octave_model {

mxArray *makeFull(mxClassID cls, size_t m, size_t n, const std::vector<double> &values,
                  bool complex) {
  auto *a = new mxArray;
  a->cls = cls;
  a->m = m;
  a->n = n;
  const size_t count = m * n, size = elementSize(cls);
  a->data.assign(count * size, 0);
  // Elements past values.size() stay zero.
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    const double v = values[i];
    if (cls == mxDOUBLE_CLASS) {
      memcpy(&a->data[i * 8], &v, 8);
    } else {
      // Only the first byte of each element is set: the value is cut to an int and then to a byte,
      // so 300 stores 44, and values outside ±1e9 store 0.
      a->data[i * size] = (unsigned char)(int)(v > -1e9 && v < 1e9 ? v : 0);
    }
  }
  if (complex && cls == mxDOUBLE_CLASS) a->imag.assign(count, 1.0);
  return a;
}

mxArray *makeSparse(size_t m, size_t n, const std::vector<double> &nonzeros) {
  auto *a = new mxArray;
  a->sparse = true;
  a->m = m;
  a->n = n;
  // Keeps at most m * n values: a 2 x 2 array given 6 values stores 4.
  const size_t nnz = nonzeros.size() < m * n ? nonzeros.size() : m * n;
  a->data.resize(nnz * 8);
  if (nnz) memcpy(a->data.data(), nonzeros.data(), nnz * 8);
  return a;
}

mxArray *makeString(const std::string &text) {
  auto *a = new mxArray;
  a->cls = mxCHAR_CLASS;
  // An empty text gives a 0 x 0 array.
  a->m = text.empty() ? 0 : 1;
  a->n = text.size();
  a->data.assign(2 * text.size(), 0);
  for (size_t i = 0; i < text.size(); ++i) a->data[2 * i] = (unsigned char)text[i];
  return a;
}

// Arrays built by the make functions are never registered, so endCall leaves them and the fuzz
// target frees them here.
void destroyInput(mxArray *a) {
  delete a;
}

void setCallsFail(bool fail) {
  callsFail = fail;
}

void endCall() {
  // Deletes every created array still registered, then empties the set for the next call.
  for (mxArray *a : madeInCall()) delete a;
  madeInCall().clear();
}

}  // namespace octave_model
