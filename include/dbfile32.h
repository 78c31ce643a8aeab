/* The ME'scope binary data block file writer (libDbfile32.so).
 *
 * The library builds one data block per process through the set calls below and writes it to a new
 * file with OUTPUTDATABLOCK. Calling order: INITIALIZEDBFILE; the X axis spacing, the trace data
 * format and the number of traces; then the number of samples, which creates the traces (and, for
 * spacing 2 or 3, the X values); then X start and increment or the X values, the texts and the
 * sample values; then OUTPUTDATABLOCK. Setting the number of samples again discards every trace's
 * texts and samples.
 *
 * Numbers are passed by pointer, except the two indices marked "by value". Texts are
 * zero-terminated 8-bit strings (Latin-1); a null text counts as empty. Results: 0 for success,
 * negative codes as each call states. Not thread-safe: one caller at a time. Readable from C, C++
 * and Python's ctypes.
 */
#ifndef QUARLO_DBFILE32_H
#define QUARLO_DBFILE32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DBFILE32_API
#define DBFILE32_API __attribute__((visibility("default")))
#endif

/* Resets the data block: no traces, the default settings (spacing 1, real data, X start 0,
 * X increment 1, blank texts, measurement type 0). */
DBFILE32_API void INITIALIZEDBFILE(void);
/* 3. */
DBFILE32_API int16_t GETDBFILEVERSION(void);

/* Writes the data block to a new file of that name (blanks around it are removed):
 * 0 written; -1 no name, no traces or no samples; -2 the name exists already (nothing is ever
 * overwritten); -3 the file cannot be created; -4 the first line cannot be written; -5 the rest
 * cannot be written, or the data block cannot be described in the format (no file is left). */
DBFILE32_API int16_t OUTPUTDATABLOCK(const char *name);

/* 1 uniform X axis (start and increment); 2 or 3 X values point by point. 0; -1 other codes. */
DBFILE32_API int16_t SETDATABLOCKXAXISSPACING(const int16_t *code);
/* 0 real; 1 complex (real, imaginary); 2 complex given as magnitude and phase in degrees. The
 * traces that exist keep the form they were made with. 0; -1 other codes. */
DBFILE32_API int16_t SETDATABLOCKTRACEDATAFORMAT(const int16_t *code);
/* 1 to 2048. 0; -1 otherwise. */
DBFILE32_API int16_t SETDATABLOCKNUMBEROFTRACES(const int16_t *count);
/* 1 to 5000000; (re)creates every trace with zero samples. 0; -1 out of range; -2 no memory. */
DBFILE32_API int16_t SETDATABLOCKNUMBEROFSAMPLES(const int32_t *count);
/* X value of sample index (1-based, by value). 0; -1 no X values (spacing 1); -2 bad index;
 * -3 the X values were not made for the current number of samples. */
DBFILE32_API int16_t SETDATABLOCKXAXISVALUE(int32_t index, const float *value);
DBFILE32_API void SETDATABLOCKXAXISSTART(const float *value);
/* The absolute value; 0 gives 1. */
DBFILE32_API void SETDATABLOCKXAXISINCREMENT(const float *value);
DBFILE32_API void SETDATABLOCKLABEL(const char *text);
DBFILE32_API void SETDATABLOCKXAXISUNITS(const char *text);
/* The absolute value; a trace of type 0 is written with the data block's type when no trace has
 * a type of its own. */
DBFILE32_API void SETDATABLOCKMEASUREMENTTYPE(const int16_t *type);

/* Trace setters: trace 1 to the number of traces that exist. 0; -1 for another trace. */
DBFILE32_API int16_t SETTRACELABEL(const int16_t *trace, const char *text);
DBFILE32_API int16_t SETTRACEMEASUREMENTTYPE(const int16_t *trace, const int16_t *type);
DBFILE32_API int16_t SETTRACEMEASUREMENTUNITS(const int16_t *trace, const char *text);
DBFILE32_API int16_t SETTRACEDEGREEOFFREEDOM(const int16_t *trace, const char *text);
DBFILE32_API int16_t SETTRACEDATEANDTIME(const int16_t *trace, const char *text);
/* Sample (1-based, by value) of a trace: x, and y when the trace is complex (with format 2, x and y
 * are magnitude and phase in degrees; a null y counts as 0). 0; -1 bad trace; -2 bad sample; -3 the
 * trace's samples were not made for the current number of samples. */
DBFILE32_API int16_t SETTRACESAMPLEVALUE(const int16_t *trace, int32_t sample, const float *x,
                                         const float *y);
/* Adds traces after the existing ones, with zero samples. 0; -1 unless 1 <= count and the total
 * stays at most 2048; -2 no memory. */
DBFILE32_API int16_t APPENDNEWTRACES(const int16_t *count);
DBFILE32_API int16_t GETDATABLOCKNUMBEROFTRACES(void);

#ifdef __cplusplus
}
#endif

#endif /* QUARLO_DBFILE32_H */
