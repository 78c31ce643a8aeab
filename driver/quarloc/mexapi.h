// The C API build's matrix values: the packed `matrix` of quarloc.h and the accessors the driver
// reads its arguments with. The library never allocates a matrix; outputs are the caller's.
#pragma once

#include <cstddef>

#include "quarloc.h"

typedef matrix mxArray;

int mxGetM(const matrix *m);
void mxSetM(matrix *m, int rows);
int mxGetN(const matrix *m);
void mxSetN(matrix *m, int cols);
double *mxGetPr(const matrix *m);
double *mxGetPi(const matrix *m);
bool mxIsChar(const matrix *m);
bool mxIsDouble(const matrix *m);
bool mxIsSparse(const matrix *m);  // never: the packed matrix has no sparse storage
size_t mxGetNumberOfElements(const matrix *m);
// Copies the zero-terminated text at pr, cut to size − 1 characters; returns 0 when it copied,
// 1 when m holds no text (then buffer is empty).
int mxGetString(const matrix *m, char *buffer, int size);
// A copy of the whole text (free with mxFree), or null when m holds no text.
char *mxArrayToString(const matrix *m);
double mxGetScalar(const matrix *m);
void mxCreateString(const char *text, matrix *m);
matrix *mxCreateDoubleMatrix();
void *mxCalloc(size_t count, size_t size);
void mxFree(void *p);
void mexErrMsgTxt(const char *text);

namespace quarlo {
// The real size in bytes of storage behind an output matrix of the C API's own calls, whose data
// are not doubles (QuarloDataGet's floats and 32-bit words): a data read checks against it instead
// of rows x cols doubles. Kept for the calling thread until capiStorageClear().
void capiStorageBytes(const matrix *m, size_t reBytes, size_t imBytes);
void capiStorageClear();
}  // namespace quarlo
