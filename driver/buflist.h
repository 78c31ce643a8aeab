// Transfer buffers and slots of the acquisition engine: the 16 transfer slots, the request table,
// the buffer pool, the data block header `qHdr`, the initial content of a posted buffer and the
// diagnostic dumps.
//
// Slots 0..15: with n boxes in use, slots 0..LastDataSlot (= 15 - n) carry data receives and slot
// 15 - b is the status slot of box b. A data request's id r is also the slot of its own receive.
//
// Ready words: the 16-bit ready word of slot s is entry s of the ready table `Drdy`, which is the
// transport's done-flag list (entries 0..15). The table is bound with bindReadyTable() once the
// transport has set the list up, and unbound (null) when it goes down; running without hardware
// binds privateReadyTable(). Low byte `stat`, high byte `seq`. The transport writes whole words (0
// when a receive starts, the ASPI status when it ends); the engine writes `stat` 0x0F (free) and,
// for status slots, 5 (no request outstanding).
//
// Every table here is read and written on the client's thread only (commands and the completion
// routines the notification window runs there); the transport's worker writes only the ready words
// and the buffers of slots whose receive is outstanding. A reader of a buffer first sees a `stat`
// other than 0.
//
// Nothing a box writes is trusted: headers are read byte by byte at any offset, only when they lie
// wholly inside the buffer, and their indices are checked with hdrIndicesValid() before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "doneflag.h"
#include "qrlinit.h"

namespace quarlo {

// A 32-bit word of box data, little-endian at any address.
inline uint32_t getLE32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLE32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr int kNumSlots = 16;
constexpr int kNumRequests = 16;
constexpr int kNumPoolBuffers = 16;
constexpr uint8_t kStatFree = 0x0F;      // `stat` of a free slot
constexpr uint8_t kStatNoStatus = 5;     // status slot: no status request outstanding
constexpr uint8_t kNoRequest = 0x10;     // `Srid` of a slot without a receive
constexpr int kMaxSlotList = kNumSlots;  // slots in one group's slot list: each slot at most once
constexpr uint8_t kSlotListEnd = 0x11;   // after the last listed slot
constexpr uint8_t kSlotListMiss = 0xFF;  // assembly found the data incomplete

// `ReqDataisRdy` values.
enum : int8_t { kReqNotReady = 0, kReqReady = 1, kReqFailed = 2, kReqNone = 3 };

// The status slot of box b.
constexpr int statusSlotOf(int box) {
  return kNumSlots - 1 - box;
}

// ---- data block header -----------------------------------------------------------------------

constexpr uint32_t kHdrBytes = 12;
constexpr uint32_t kHdrEmpty = 0x3FFFFFFF;  // word 0 of a header no block has been written to
constexpr uint8_t kHdrUnwritten = 16;       // `reqID` of a header the box has not written

// The 12-byte header in front of every function block: three little-endian 32-bit words.
// Word 0: numel 0-15, func 16-20, boxnum 21-23, chan 24-28, Ovld 29, Ovldresp 30, Ovldref 31.
// Word 1: reqID 0-4, seqNum 5-9, refchan 10-14, inDiscon 15, numavgs 16-31. Word 2: hdrlong (a
// count, or for a speed request the speed as an IEEE float). The fields cover every bit, so a
// header read and written again is the same 12 bytes.
struct qHdr {
  uint16_t numel = 0;
  uint8_t func = 0;    // 5 bits
  uint8_t boxnum = 0;  // 3 bits
  uint8_t chan = 0;    // 5 bits: input channel of the group, 0-based
  bool Ovld = false;
  bool Ovldresp = false;
  bool Ovldref = false;
  uint8_t reqID = 0;    // 5 bits; 16 = not written
  uint8_t seqNum = 0;   // 5 bits
  uint8_t refchan = 0;  // 5 bits, 0-based
  bool inDiscon = false;
  uint16_t numavgs = 0;
  uint32_t hdrlong = 0;
};

qHdr hdrFromWords(uint32_t w0, uint32_t w1, uint32_t w2);
void hdrToWords(const qHdr &h, uint32_t w[3]);
// Reads the header at p (any alignment; 12 bytes must be readable).
qHdr getHdr(const uint8_t *p);
// Writes the header to p (any alignment).
void putHdr(uint8_t *p, const qHdr &h);
// Reads the header at byte offset off of a buffer of size bytes: false, and *out untouched, when
// the header does not lie wholly inside the buffer.
bool readHdr(const uint8_t *buf, uint32_t size, uint32_t off, qHdr *out);
bool hdrIsEmpty(const qHdr &h);
// Whether the header's request id, box and channels can index the driver's tables: reqID below
// 16, boxnum below 7, chan and refchan below 28.
bool hdrIndicesValid(const qHdr &h);
// hdrlong of a speed request: the speed in revolutions per second.
float hdrSpeed(const qHdr &h);

// Bytes of one element of data type 0..3 (2, 4, 4, 8); 0 for any other type.
int elementSize(int dataType);
// Bytes of one function block, 12 + noe elements; -1 when noe is negative, the type unknown or the
// size does not fit 32 bits signed.
int32_t bytesPerFunc(int32_t noe, int dataType);

// ---- slots, requests, pool -------------------------------------------------------------------

struct DataSlot {
  uint8_t *InterBuf = nullptr;    // host buffer; null when free
  uint8_t *InterBufRM = nullptr;  // address handed to the receive (= InterBuf)
  uint8_t Srid = 0;               // request whose receive was posted here; 0x10 = none
  uint8_t Slun = 0;
  uint32_t SlotNumbytes = 0;          // bytes of the slot's receive (= buffer size)
  uint32_t HdrOff = 0;                // first byte not yet consumed
  const uint8_t *pSRBstat = nullptr;  // NoPosting mode only: the receive's SRB status byte
  bool kept = false;  // busy because an abort could not take its receive back (testops.h)
};

// Where a request's ready notice goes. C API form: window `CBwnd` (0 = none) and message `CBmsg`.
// Octave form: the notice function `CBname` (empty = none) and its argument, the text `CBarg`, or
// the number `CBarglong` when the text is empty.
struct ReqCallback {
  uintptr_t CBwnd = 0;
  uint32_t CBmsg = 0;
  int32_t CBarglong = 0;
  char CBname[36] = {};
  char CBarg[36] = {};
};

struct DataRequest {
  int32_t Dnoe = 0;  // elements per block; 0 = id free
  int16_t Dfunc = 0;
  uint32_t Dchan = 0;  // channel mask of the whole group, in the base request only
  uint8_t DataType = 0;
  int32_t l_lBytesPerFunc = 0;
  uint32_t ReqNumbytes = 0;  // bytes still expected
  int8_t ReqDataisRdy = kReqNone;
  uint8_t Dslot = 0;
  int8_t DtargetID = 0;
  int8_t Dbox4ID = 0;
  int8_t Dlink2NextBox = 0;  // next request of the group; -1 end, -2 end after a dummy request
  int32_t bGetRPS = 0;
  int32_t bIsImmed = 0;
  uint8_t Dslotmode = 0;    // 1: made while the independent box was selected
  uint32_t Reqmem[2] = {};  // the request's kill packet (qDataAbort)
  ReqCallback CB;
  uint8_t Dslotlist[kMaxSlotList + 1] = {};
  uint8_t Dslotreq[kMaxSlotList + 1] = {};
  uint8_t Dslotdone[kMaxSlotList + 1] = {};
  int32_t Dslotbytes[kMaxSlotList + 1] = {};
};

struct bufEL {
  uint8_t *thisBuf = nullptr;
  void *thisBufHDL = nullptr;  // not used
  uint32_t bytesAlloced = 0;   // 32 bits: buffers of 64 KiB and more are kept exactly
  uint16_t isused = 0;
};

struct BufState {
  DoneFlag *Drdy = nullptr;  // the ready table; null while the transport is down
  DataSlot slot[kNumSlots];
  DataRequest req[kNumRequests];
  bufEL Buflist[kNumPoolBuffers];
  uint32_t bufAlign = 64;          // alignment of pool buffers (a power of two)
  float Dscale[kMaxInChans] = {};  // scale factors of the last data read
  uint16_t DBneedbytes = 0;        // continuation slots looked for since load
  uint32_t SRBfreeErrs = 0;        // frees of pointers the pool does not know
};
extern BufState g_buf;
// Frees every pool buffer and returns the tables to their state at load (ready table unbound).
void bufResetForTests();

// ---- ready table -----------------------------------------------------------------------------

// Binds the ready table: at least 16 done flags (the transport's list); null unbinds it.
void bindReadyTable(DoneFlag *table);
// A table of 16 ready words the driver owns, for running without hardware.
DoneFlag *privateReadyTable();
bool readyTableUp();
// The ready word of a slot (acquire); 0x0F0F without a table or for a slot outside 0..15.
uint16_t readyWord(int slot);
uint8_t slotStat(int slot);
// Writes a whole ready word; nothing without a table or for a slot outside 0..15.
void setReadyWord(int slot, uint16_t word);
// Writes `stat` and keeps `seq`.
void setSlotStat(int slot, uint8_t stat);

// ---- buffer pool -----------------------------------------------------------------------------

// Sets the pool's alignment from the host adapter's alignment mask (mask + 1, at least 64).
void setBufferAlignment(uint16_t alignMask);
// A zeroed buffer of size bytes from the first free pool entry, also stored in *transfer when
// transfer is not null; null when size is 0, all 16 entries are handed out or memory is short.
uint8_t *allocbuf(uint32_t size, uint8_t **transfer);
// Releases a pool buffer; null does nothing; a pointer the pool does not know frees nothing and
// counts SRBfreeErrs.
void freebuf(uint8_t *buf);
// Releases every pool buffer; returns 0.
int FreeAllBuffers();
int buffersInUse();

// ---- slots -----------------------------------------------------------------------------------

// Releases the slot's buffer and marks it free (`stat` 0x0F, `seq` kept, Srid 0x10, HdrOff 0);
// SlotNumbytes stays. Only for a slot whose receive is no longer outstanding.
void freeoldslot(int slot);
// All 16 slots free (`stat` 0x0F, Srid 0x10) and all 16 requests without data (ReqDataisRdy 3);
// run by instrument initialisation after FreeAllBuffers when it sets the buffers up anew.
void ReInitBufferFlags();

// Writes the initial content of a posted data buffer of size bytes that will hold nchans blocks of
// bytesPerFunc bytes: the last whole word 0x76543210 and the word before it 0; then every byte
// 0xFF (fillAll) or only the first word 0xFFFFFFFF; then at offset i * bytesPerFunc for each
// channel i an empty header (word 0 0x3FFFFFFF, reqID 16, the three bits above reqID kept). Only
// what lies inside the buffer is written; a bytesPerFunc below 12 gives only the first header.
void prefillBuffer(uint8_t *buf, uint32_t size, int nchans, int32_t bytesPerFunc, bool fillAll);
// prefillBuffer on the slot's buffer and SlotNumbytes, filling all with debug bit value 8; HdrOff
// 0.
void prefillSlot(int slot, int nchans, int32_t bytesPerFunc);

// ---- channel map helpers ---------------------------------------------------------------------

// Inputs of box b in the active group (MaxInChan4box - BaseInChan4box, at most 4); 0 for a box
// number outside 0..6.
int inputsOfBox(int box);
// System channel bits (bit c - 1 for channel c) of box b's inputs; bits beyond 28 are dropped.
uint32_t boxInputMask(int box);

// ---- dumps -----------------------------------------------------------------------------------

// Prints one header (12 readable bytes at hdr).
void pqHdr(const uint8_t *hdr);
// Prints the slot and request dump; printall also shows free slots and requests.
void pinter(int printall);

}  // namespace quarlo
