/* The flat C API of the Quarlo driver (libquarloc32bc.so, libquarloc32ms.so).
 *
 * Every call goes through mexFunction, the same command dispatcher that Octave's quarlo() reaches.
 * Arguments and results are `matrix` values that the caller owns: the library never allocates one.
 * Only one thread at a time may be inside the API (the argument matrices are process-wide).
 * Readable from C, C++ and Python's ctypes.
 */
#ifndef QUARLO_QUARLOC_H
#define QUARLO_QUARLOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUARLO_API
#define QUARLO_API __attribute__((visibility("default")))
#endif

/* A matrix value: packed, little-endian, part of the binary interface.
 * dmode 0: pr points at rows x cols doubles, column-major.
 * dmode 1: pr points at 8-bit characters, zero-terminated; for an output string, dim[1] is the
 *          length of the caller's buffer. */
#pragma pack(push, 1)
typedef struct matrix {
  int16_t struc;  /* not used */
  int16_t type;   /* 0 */
  int16_t dmode;  /* 0 numeric, 1 character string */
  int32_t dim[2]; /* rows (M), columns (N) */
  void *pr;       /* offset 14 */
  void *pi;       /* offset 14 + pointer size: never set by the library */
} matrix;
#pragma pack(pop)

/* The print hook: a printf-like routine. Each driver message is passed as its only argument, as
 * the format: a '%' that the message shows is written "%%" (text that came from a caller is never
 * a format). */
typedef int (*QuarloPrintf)(const char *format, ...);

/* The command dispatcher: prhs[0] is the keyword string, prhs[1..nrhs-1] its arguments; plhs[0]
 * receives the numeric result unless a command says otherwise. */
QUARLO_API void mexFunction(int nlhs, matrix **plhs, int nrhs, matrix **prhs);

QUARLO_API void initPrintf(QuarloPrintf routine);
QUARLO_API void setInitPrintf(QuarloPrintf routine);

/* libquarloc32bc only: *text = the last command's error as it reads, or "No Error". A command
 * that could not take the command mutex (time-out, a dead holder, an unusable mutex) leaves why. */
QUARLO_API void GetLastQuarloString(char **text);

#ifdef __cplusplus
}
#endif

#endif /* QUARLO_QUARLOC_H */
