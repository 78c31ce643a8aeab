// The C API build's matrix values and output helpers. Outputs are always the caller's storage.
#include <cstdlib>
#include <cstring>

#include "buildio.h"
#include "quarlo.h"

// On 64-bit targets these pin the packed layout that callers share: pr at byte 14 and pi at byte
// 22, where pi's 8 bytes end the 30-byte struct with no padding. With any other pointer size the
// checks always pass.
static_assert(sizeof(void *) != 8 || offsetof(matrix, pr) == 14, "matrix.pr must sit at offset 14");
static_assert(sizeof(void *) != 8 || offsetof(matrix, pi) == 22, "matrix.pi must sit at offset 22");
static_assert(sizeof(void *) != 8 || sizeof(matrix) == 30, "matrix must be packed");

int mxGetM(const matrix *m) {
  return m->dim[0];
}
void mxSetM(matrix *m, int rows) {
  m->dim[0] = rows;
}
int mxGetN(const matrix *m) {
  return m->dim[1];
}
void mxSetN(matrix *m, int cols) {
  m->dim[1] = cols;
}
double *mxGetPr(const matrix *m) {
  return static_cast<double *>(m->pr);
}
double *mxGetPi(const matrix *m) {
  return static_cast<double *>(m->pi);
}
// dmode 1 marks text held at pr and 0 marks doubles; any other value is neither, so both tests
// fail.
bool mxIsChar(const matrix *m) {
  return m->dmode == 1;
}
bool mxIsDouble(const matrix *m) {
  return m->dmode == 0;
}
bool mxIsSparse(const matrix *) {
  return false;
}

// A zero or negative dimension gives 0 rather than wrapping into a huge count: 3 x -1 gives 0,
// while 3 x 4 gives 12.
size_t mxGetNumberOfElements(const matrix *m) {
  if (m->dim[0] <= 0 || m->dim[1] <= 0) return 0;
  return (size_t)m->dim[0] * (size_t)m->dim[1];
}

// A size of 0 or less returns 1 without touching buffer. Otherwise buffer is emptied first, so a
// failure leaves it empty. With size 4 and text "hello", "hel" and a terminator are copied.
int mxGetString(const matrix *m, char *buffer, int size) {
  if (size <= 0) return 1;
  buffer[0] = 0;
  const char *text = static_cast<const char *>(m->pr);
  if (m->dmode != 1 || !text) return 1;
  int i = 0;
  for (; i < size - 1 && text[i]; ++i) buffer[i] = text[i];
  buffer[i] = 0;
  return 0;
}

char *mxArrayToString(const matrix *m) {
  const char *text = static_cast<const char *>(m->pr);
  if (m->dmode != 1 || !text) return nullptr;
  size_t len = strlen(text);
  // mxCalloc zeroes the storage, so copying len bytes leaves the terminator in place. A failed
  // allocation returns null.
  char *copy = static_cast<char *>(mxCalloc(len + 1, 1));
  if (copy) memcpy(copy, text, len);
  return copy;
}

// Text, empty or null storage all give 0.0, which a caller cannot tell apart from a stored zero.
double mxGetScalar(const matrix *m) {
  const double *pr = mxGetPr(m);
  return pr && mxGetNumberOfElements(m) > 0 && m->dmode == 0 ? pr[0] : 0.0;
}

// dim[1] is taken as the byte capacity of the caller's storage at pr. dmode becomes 1 even when
// nothing is written. With dim[1] = 6, "status" is stored as "statu".
void mxCreateString(const char *text, matrix *m) {
  m->dmode = 1;
  char *dest = static_cast<char *>(m->pr);
  int size = m->dim[1];
  if (!dest || size <= 0) return;
  int i = 0;
  for (; i < size - 1 && text[i]; ++i) dest[i] = text[i];
  dest[i] = 0;
}

matrix *mxCreateDoubleMatrix() {
  return nullptr;
}
void *mxCalloc(size_t count, size_t size) {
  return calloc(count, size);
}
void mxFree(void *p) {
  free(p);
}
void mexErrMsgTxt(const char *) {}

namespace quarlo {

// A k at or past nlhs, or a null array, gives null, so outputs the caller did not ask for are
// skipped.
static matrix *output(int nlhs, matrix *plhs[], int k) {
  if (k >= nlhs || !plhs) return nullptr;
  return plhs[k];
}

// After a write, the sizes shrink to what was written, which also lowers the capacity for any
// later call. On 10 x 10 storage, 5 x 3 fits and the sizes become 5 x 3; a second call asking for
// 20 x 6 then fails.
double *outNumeric(int nlhs, matrix *plhs[], int k, int rows, int cols) {
  matrix *m = output(nlhs, plhs, k);
  if (!m || !m->pr || m->dmode != 0 || rows < 0 || cols < 0) return nullptr;
  // The caller chose the storage's size: never write past it.
  if ((size_t)rows * (size_t)cols > mxGetNumberOfElements(m)) return nullptr;
  // Lowering the sizes to what is written tells the caller how much that is.
  mxSetM(m, rows);
  mxSetN(m, cols);
  return mxGetPr(m);
}

void outString(int nlhs, matrix *plhs[], int k, const char *text) {
  if (matrix *m = output(nlhs, plhs, k)) mxCreateString(text, m);
}

void fillMissingOutputs(int, matrix *[]) {}

void callProbeFunction(bool) {}

bool capiForm() {
  return true;
}

namespace {

// One recorded byte size per output matrix; a null m marks a free entry.
struct StorageBytes {
  const matrix *m = nullptr;
  size_t re = 0, im = 0;
};
// Entries are per thread, so concurrent callers never see each other's sizes.
thread_local StorageBytes t_storage[4];

}  // namespace

// Entries fill in order and are cleared only all together, so a free entry never precedes m's own
// entry. With all four taken by other matrices, nothing is recorded and the size falls back to the
// count of doubles.
void capiStorageBytes(const matrix *m, size_t reBytes, size_t imBytes) {
  for (StorageBytes &s : t_storage) {
    if (s.m == nullptr || s.m == m) {
      s = StorageBytes{m, reBytes, imBytes};
      return;
    }
  }
}

void capiStorageClear() {
  for (StorageBytes &s : t_storage) s = StorageBytes{};
}

// Both outputs are nulled first, so a failure leaves them null. Unlike outNumeric, the matrix
// sizes are not changed. With 2 x 3 floats (elemBytes 4), need is 24 bytes: a recorded size of 16
// fails, while an unrecorded 2 x 2 matrix counts as 32 bytes and passes.
bool outDataMatrix(int nlhs, matrix *plhs[], int k, int rows, int cols, bool complex, int elemBytes,
                   void **re, void **im) {
  matrix *m = output(nlhs, plhs, k);
  *re = nullptr;
  if (im) *im = nullptr;
  if (!m || !m->pr || m->dmode != 0 || rows < 0 || cols < 0 || elemBytes <= 0) return false;
  // The caller's storage holds dim[0] x dim[1] doubles in each part, unless its size in bytes is
  // known.
  size_t have = mxGetNumberOfElements(m) * sizeof(double), haveIm = have;
  for (const StorageBytes &s : t_storage) {
    if (s.m == m) {
      have = s.re;
      haveIm = s.im;
    }
  }
  const size_t need = size_t(rows) * size_t(cols) * size_t(elemBytes);
  if (need > have || (complex && (!im || !m->pi || need > haveIm))) return false;
  *re = m->pr;
  if (complex) *im = m->pi;
  return true;
}

void callDataNotice(const char *, const char *, int32_t, double, double) {}

bool noticesByFunction() {
  return false;
}

void callNoticeFunction(const char *, const char *, int32_t, const double *, int) {}

// What only the Octave build does: nothing here (-78 answers -1, the restore packet goes out
// without its notice, "statespace" does nothing).
void setUpNotices() {}
void commandStarted() {}
void lockModule(bool) {}
double freeBytesFor(const char *) {
  return -1;
}
void restoreNotice() {}
bool hasStateSpace() {
  return false;
}

void errPrint(const char *text) {
  Printstr(text);
}

// Unlike mxGetScalar, text, empty or null storage is reported as false instead of reading as 0.
bool argScalar(const matrix *m, double *value) {
  if (!m || m->dmode != 0 || !m->pr || mxGetNumberOfElements(m) == 0) return false;
  *value = mxGetPr(m)[0];
  return true;
}

void endCommandWith(const char *text) {
  err(text);
}

QuarloPrintf initialPrintHook(QuarloPrintf current) {
  return current;
}

}  // namespace quarlo
