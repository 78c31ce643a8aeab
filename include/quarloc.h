/* The flat C API of the Quarlo driver (libquarloc32bc.so, libquarloc32ms.so).
 *
 * One function per command of the driver, a few for version, lifetime and the print hook, the
 * hidden notification windows, and mexFunction itself. Every command call goes through
 * mexFunction, the same dispatcher that Octave's quarlo() reaches, so its checks, messages and
 * results are the command's own (see GetLastQuarloString for the last error).
 *
 * Linking: `pkg-config --cflags --libs quarloc` (libquarloc32bc). Readable from C, C++ and Python's
 * ctypes; only fixed-width types cross the interface.
 *
 * Names: on x86-64 Linux there is no stdcall convention and '@' is not part of an ELF symbol name,
 * so both libraries export the same undecorated names (QuarloIOinit, not _QuarloIOinit@20). They
 * differ in this only: libquarloc32bc exports GetLastQuarloString, sets itself up when it is
 * loaded and shuts the driver down when it is unloaded (unless ExitQuarlo already did);
 * libquarloc32ms leaves both to QuarloIOinit/QuarloDebug and ExitQuarlo.
 *
 * Threads: calls may come from several threads; the library runs one call at a time (each call
 * has argument matrices of its own and holds the library's lock until it returns), and the
 * command mutex serialises commands across processes. Completion notices of the transport run on
 * the thread that called QuarloIOinit, when it pumps its messages (QuarloGetMessage or any call):
 * make the notification window on that thread.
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

/* ---- hidden notification windows --------------------------------------------------------------
 * Where a command takes a window and a message number ("Callback"), the driver posts that message
 * to the window when the event occurs: a data request's data are ready (wparam = handle, lparam =
 * the ready value), status (QuarloStatusCallback: wparam = 2 x new speed + capture done, lparam =
 * overload bits) and capture done (wparam = lparam = 1).
 *
 * A window belongs to the thread that made it. QuarloMessageFd() is a file descriptor that is
 * readable while the calling thread has a message waiting (for poll/select loops); then call
 * QuarloGetMessage until it returns 0, and handle or QuarloDispatchMessage each message. Messages
 * of the driver's own window are handled inside QuarloGetMessage. A message that arrives while a
 * command runs waits for the next QuarloGetMessage: the window's routine never runs inside a
 * command. Handles are small positive integers (never 0). */
typedef uintptr_t QuarloHwnd;
typedef struct QuarloMsg {
  QuarloHwnd hwnd;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
} QuarloMsg;
typedef void (*QuarloWndProc)(QuarloHwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam,
                              void *user);

/* A window of the calling thread; proc (may be null) runs on QuarloDispatchMessage. 0 on failure.
 */
QUARLO_API QuarloHwnd QuarloCreateWindow(QuarloWndProc proc, void *user);
/* Destroys a window of the calling thread; its waiting messages are dropped. */
QUARLO_API void QuarloDestroyWindow(QuarloHwnd hwnd);
/* Readable while the calling thread has a message waiting; owned by the library. -1 on failure. */
QUARLO_API int QuarloMessageFd(void);
/* Takes the oldest message for a window of QuarloCreateWindow into *msg: 1, or 0 when none waits.
 * Never blocks. */
QUARLO_API int QuarloGetMessage(QuarloMsg *msg);
/* Runs the routine of the message's window (a window of the calling thread). */
QUARLO_API void QuarloDispatchMessage(const QuarloMsg *msg);

/* ---- commands --------------------------------------------------------------------------------
 * Channel lists are bit masks: bit b selects channel b + 1 (channels 1..28). Keyword selectors
 * outside their table are clamped as each call says; those without a clamp (isAC, option) make
 * the command report "Illegal string". A null pointer where the call reads data refuses the call
 * (the reason is the last error); a null result pointer runs the command and drops the result. */

/* Adds a reference (pair each call with ExitQuarlo). Returns 1 when outputs were found, else 0. */
QUARLO_API int32_t QuarloIOinit(const char *FileName, uint32_t Debug, int16_t *pInchans,
                                int16_t *pOutChans, int32_t *pBW);
/* isAC: 0 DC, 1 AC, 2 Bias. isCal: 0 none, 2 "Auto", other: "Cal", CalCode. */
QUARLO_API void QuarloInpGain(uint16_t chan, double FullScale, double DCoffset, int16_t isAC,
                              int16_t isCal, int16_t CalCode, double *FullResult);
QUARLO_API void QuarloInpSet(uint32_t chanbits, uint16_t Fsize, double BandWidth, double CenterFreq,
                             int16_t NoFilt, int16_t overlap, int16_t ExtClk, int32_t Sclock,
                             double *Dfac);
/* TrigMode 0 freerun, 1 every, 2 First; SourceTipe 0 SourceI, 1 SourceO, 2 SourceExt. Returns the
 * trigger level set (percent). */
QUARLO_API double QuarloTrigger(uint32_t chanBits, int16_t TrigMode, int16_t SourceTipe,
                                int16_t TrigChan, int16_t IsManTrig, int16_t TrigDelay,
                                int16_t TrigLevel, int16_t IsPosSlope, int16_t IsFilt,
                                int16_t IsLoHyst);
/* functionCode: 0 timei, 1 timea, 2 aspeci, 3 aspeca, 4 cspec, 5 xfer, 6 impulse, 7 acor, 8 ccor,
 * 9 coh, 12 fft, 13 whoitone (14 and above: timei). hwnd 0: no notice. Returns the handle, or a
 * negative code of the data request. */
QUARLO_API int32_t QuarloDataReq(int16_t iNoe, uint32_t chansdesiredbits, int16_t refchan,
                                 uint16_t functionCode, int16_t iFirst, int16_t Immed,
                                 QuarloHwnd hwnd, uint32_t hmsg);
/* The ready value: > 0 ready (averages), 0 not ready, -2 failed, -1 not requested. */
QUARLO_API double QuarloDataRdy(int16_t ReqId);

/* QuarloDataGet's results other than overload bits (>= 0). */
#define QUARLO_DATA_BADARGS (-1)  /* a null Result, Fsize < 1, ReqId or NumChans out of range */
#define QUARLO_DATA_NOTREADY (-2) /* the data have not all arrived; nothing read */
#define QUARLO_DATA_NONE (-3)     /* no such request (never made, read or aborted) */
#define QUARLO_DATA_FAILED (-4)   /* a receive failed: zeros delivered; abort the request */
#define QUARLO_DATA_TOOSMALL \
  (-5)                           /* the storage holds less than the request returns; nothing read */
#define QUARLO_DATA_REFUSED (-6) /* the command did not run (see GetLastQuarloString) */
/* Reads a request's data into Result: NumChans x Fsize values per part, channel after channel;
 * complex data put their imaginary parts right after the first NumChans x Fsize values (so Result
 * holds 2 x NumChans x Fsize then). Time data (timei, timea) arrive as 16-bit integers, others as
 * floats. Sfactors (NumChans scale factors) may be null; pseqnum receives 2 values (sequence,
 * then the header's long word or speed) and phdr 2 x NumChans values (header words 0 and 1 of
 * each channel); both may be null. Returns the overload bits (bit k - 1: channel k) or one of the
 * codes above. */
QUARLO_API int32_t QuarloDataGet(int16_t ReqId, float *Result, int16_t NumChans, int16_t Fsize,
                                 double *Sfactors, int32_t *pseqnum, int32_t *phdr);
QUARLO_API void QuarloDataAbort(int16_t ReqId);
/* OpCode indexes done, bufsize, discon, frames, samps, wait, ovld, cursamps, lastsamp4chan,
 * inpset (10 and above: bufsize). */
QUARLO_API double QuarloCapStatus(uint16_t OpCode, int16_t bWait, int16_t iBoxNum, QuarloHwnd hwnd,
                                  uint32_t hmsg);
QUARLO_API void QuarloCapture(int16_t iFrameCount);
/* numcross response/reference pairs from pResp and pRef. */
QUARLO_API double QuarloCompute(uint32_t AspecBits, int32_t numcross, const int16_t *pResp,
                                const int16_t *pRef);
/* WindowCode holds one code per set bit of chanBits among bits 0..15. */
QUARLO_API void QuarloProcess(uint32_t chanBits, int16_t Avgmode, int32_t NumAvg, int16_t IsTimeAvg,
                              int16_t IsZpad, int16_t IsLinesAll, int16_t IsOvldRej,
                              const int16_t *WindowCode);
QUARLO_API double QuarloEvent(uint32_t chanBits, uint16_t EventCode);
QUARLO_API void QuarloOutLevel(int16_t chan, double level, double offsetv, double ramptime);
QUARLO_API void QuarloOutSine(int16_t chan, double Freq, double Freq2, double ratio);
/* FuncCode 0 square, 1 triangle, 2 sawtooth, 3 impulse. */
QUARLO_API void QuarloOutPulse(int16_t chan, double Freq, uint16_t FuncCode, double *pdResult);
/* FuncCode 0 rand, 1 arb, 2 chirp. pResult (3 values, may be null): on time, off time, centre
 * frequency actually set. */
QUARLO_API void QuarloOutBurst(int16_t chan, double OnTime, double OffTime, uint16_t FuncCode,
                               double dIfacOrEfreq, double cfreqOrSfreq, int32_t isNoFilt,
                               int32_t ArbBlockCount, double *pResult);
QUARLO_API void QuarloOutPhase(int16_t chan, double phase);
QUARLO_API double QuarloSendArb(const double *dData, int16_t iChan, int16_t iSize, int16_t iOffset,
                                int16_t iArbcode);
QUARLO_API double QuarloSendInt(const double *dData, int16_t iChan, int16_t iSize, int16_t iOffset,
                                int16_t iFrameNum);
/* dGain and dOff hold 10 values, diDac 4, dOutput 18. */
QUARLO_API void QuarloSendCal(int16_t iChan, const double *dGain, const double *dOff,
                              const double *diDac, const double *dOutput, const char *szFunc);
/* coefficients: 5 values. */
QUARLO_API void QuarloSetWindow(int16_t SlotNumber, const double *coefficients);
QUARLO_API void QuarloPlayBack(uint16_t PlayArg, int32_t lPosArg, int16_t iBoxNum, int32_t iOcode);
/* option 0 none, 1 nostatus, 2 status, 3 ondemand, 4 update, 5 get (needs pRPS). */
QUARLO_API void QuarloRPMreq(int32_t mode, int32_t chan, double ppr, int32_t option, double *pRPS);
/* iNumlong words (1..6; other counts send one word). */
QUARLO_API void QuarloRawCommand(const int32_t *pRaw, int16_t iNumlong);
/* dp: iOrder values, dq: iOrder + 1; du and dy: iNpts each. */
QUARLO_API void QuarloLattice(double *dp, double *dq, const double *du, const double *dy,
                              int16_t iOrder, int16_t iNpts, int16_t iDtype, double dLambda,
                              double dEpsilon);
/* pErrcodes: 3 values, pOvlpstat: 2; either may be null. Returns the overload bits. */
QUARLO_API int32_t QuarloInStatus2(int16_t *pErrcodes, int16_t *pOvlpstat);
QUARLO_API int32_t QuarloInStatus(void);
QUARLO_API void QuarloStatusCallback(QuarloHwnd hwnd, uint32_t hmsg);
/* "debug" iFunc, iArg1..iArg3 (iArg4 is not passed); numeric outputs 1..3 go to the pointers that
 * are not null. The texts of -24 and -25 are read with QuarloDebugText. */
QUARLO_API double QuarloDebug(int16_t iFunc, int16_t iArg1, int16_t iArg2, int16_t iArg3,
                              int16_t iArg4, int16_t *piResult1, int16_t *piResult2,
                              int16_t *piResult3);
/* "debug" iFunc, iArg1..iArg3 with text outputs 1 and 2 into text1 and text2 (size bytes each,
 * zero-terminated, may be null) and the number output 3 into *piResult3: for -24, -25, -26, -27. */
QUARLO_API double QuarloDebugText(int16_t iFunc, int16_t iArg1, int16_t iArg2, int16_t iArg3,
                                  char *text1, char *text2, int32_t size, int16_t *piResult3);
QUARLO_API void QuarloDelayms(double dmsec);
/* The input range of a channel in volts; 0 outside 1..inputs. */
QUARLO_API float QuarloGetGain(int32_t iChan);
QUARLO_API int32_t QuarloGetBias(void);
/* Drops a reference; the last one shuts the driver down. */
QUARLO_API void ExitQuarlo(void);
QUARLO_API const char *GetQuarloDLLver(void);
/* The firmware code version of the box last written to (4 characters). */
QUARLO_API const char *GetQuarlover(void);
QUARLO_API void initOneTime(void);
/* Keeps the four values (the last read through p; a null p reads 0) and returns the last. */
QUARLO_API int32_t DummyCall(int32_t a, int32_t b, int32_t c, const int32_t *p);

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
