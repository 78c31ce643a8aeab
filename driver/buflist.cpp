// Transfer buffers and slots.
#include "buflist.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "quarlo.h"

namespace quarlo {

BufState g_buf;

// A ready table of kNumSlots flags kept in this file; privateReadyTable hands it out so that
// bindReadyTable can point g_buf.Drdy at it.
static DoneFlag privateDrdy[kNumSlots];

// ---- data block header -----------------------------------------------------------------------

static uint32_t bits(uint32_t word, int bit, int width) {
  // width must stay below 32, because 1u << 32 is undefined; the widths used here are at most 16.
  return (word >> bit) & ((1u << width) - 1);
}

// Word 0 holds numel in bits 0-15, func in 16-20, boxnum in 21-23, chan in 24-28 and the three
// overload flags in 29-31. Word 1 holds reqID in 0-4, seqNum in 5-9, refchan in 10-14, inDiscon in
// 15 and numavgs in 16-31. Word 2 is kept whole.
qHdr hdrFromWords(uint32_t w0, uint32_t w1, uint32_t w2) {
  qHdr h;
  h.numel = uint16_t(bits(w0, 0, 16));
  h.func = uint8_t(bits(w0, 16, 5));
  h.boxnum = uint8_t(bits(w0, 21, 3));
  h.chan = uint8_t(bits(w0, 24, 5));
  h.Ovld = bits(w0, 29, 1);
  h.Ovldresp = bits(w0, 30, 1);
  h.Ovldref = bits(w0, 31, 1);
  h.reqID = uint8_t(bits(w1, 0, 5));
  h.seqNum = uint8_t(bits(w1, 5, 5));
  h.refchan = uint8_t(bits(w1, 10, 5));
  h.inDiscon = bits(w1, 15, 1);
  h.numavgs = uint16_t(bits(w1, 16, 16));
  h.hdrlong = w2;
  return h;
}

void hdrToWords(const qHdr &h, uint32_t w[3]) {
  // Each field is masked to its width so a value that is too large cannot spill into its
  // neighbour; for example, chan 33 is stored as 1.
  w[0] = uint32_t(h.numel) | uint32_t(h.func & 0x1F) << 16 | uint32_t(h.boxnum & 0x7) << 21 |
         uint32_t(h.chan & 0x1F) << 24 | uint32_t(h.Ovld) << 29 | uint32_t(h.Ovldresp) << 30 |
         uint32_t(h.Ovldref) << 31;
  w[1] = uint32_t(h.reqID & 0x1F) | uint32_t(h.seqNum & 0x1F) << 5 |
         uint32_t(h.refchan & 0x1F) << 10 | uint32_t(h.inDiscon) << 15 | uint32_t(h.numavgs) << 16;
  w[2] = h.hdrlong;
}

// Reads three consecutive little-endian words with no bounds check; readHdr is the checked form.
qHdr getHdr(const uint8_t *p) {
  return hdrFromWords(getLE32(p), getLE32(p + 4), getLE32(p + 8));
}

void putHdr(uint8_t *p, const qHdr &h) {
  uint32_t w[3];
  hdrToWords(h, w);
  for (int i = 0; i < 3; ++i) putLE32(p + 4 * i, w[i]);
}

// off > size is tested first so that size - off cannot wrap. Example: size 20 and off 16 leave
// only 4 bytes, which is false whenever kHdrBytes is larger.
bool readHdr(const uint8_t *buf, uint32_t size, uint32_t off, qHdr *out) {
  if (!buf || off > size || size - off < kHdrBytes) return false;
  *out = getHdr(buf + off);
  return true;
}

// Encoding again compares the masked word 0 as it would be stored; words 1 and 2 play no part.
bool hdrIsEmpty(const qHdr &h) {
  uint32_t w[3];
  hdrToWords(h, w);
  return w[0] == kHdrEmpty;
}

// These fields are used as table indices, so each one must be below its table size before use.
bool hdrIndicesValid(const qHdr &h) {
  return h.reqID < kNumRequests && h.boxnum < kMaxBoxes && h.chan < kMaxInChans &&
         h.refchan < kMaxInChans;
}

float hdrSpeed(const qHdr &h) {
  // Word 2 read as the bit pattern of a float, not converted from an integer.
  return std::bit_cast<float>(h.hdrlong);
}

int elementSize(int dataType) {
  static const int size[] = {2, 4, 4, 8};
  return dataType >= 0 && dataType < 4 ? size[dataType] : 0;
}

// Counted in 64 bits, so a large noe yields -1 instead of wrapping. Example: noe 1000 of a 4-byte
// type gives kHdrBytes + 4000; a negative noe or an unknown type also gives -1.
int32_t bytesPerFunc(int32_t noe, int dataType) {
  int es = elementSize(dataType);
  if (noe < 0 || es == 0) return -1;
  int64_t bytes = int64_t(kHdrBytes) + int64_t(noe) * es;
  return bytes > INT32_MAX ? -1 : int32_t(bytes);
}

// ---- state -----------------------------------------------------------------------------------

void bufResetForTests() {
  FreeAllBuffers();
  g_buf = BufState{};
  for (DoneFlag &f : privateDrdy) f.store(0);
}

// ---- ready table -----------------------------------------------------------------------------

void bindReadyTable(DoneFlag *table) {
  // Every ready-word accessor goes through this pointer: until it is bound, reads report free and
  // writes are dropped.
  g_buf.Drdy = table;
}

DoneFlag *privateReadyTable() {
  return privateDrdy;
}

bool readyTableUp() {
  return g_buf.Drdy != nullptr;
}

static bool validSlot(int slot) {
  return slot >= 0 && slot < kNumSlots;
}

uint16_t readyWord(int slot) {
  // The low byte is the slot status and the high byte is what pinter prints as the sequence; an
  // unbound table or a bad slot reads as free in both bytes.
  if (!g_buf.Drdy || !validSlot(slot)) return uint16_t(kStatFree << 8 | kStatFree);
  return g_buf.Drdy[slot].load(std::memory_order_acquire);
}

uint8_t slotStat(int slot) {
  return uint8_t(readyWord(slot));
}

void setReadyWord(int slot, uint16_t word) {
  if (!g_buf.Drdy || !validSlot(slot)) return;
  // The release store pairs with the acquire load in readyWord, so writes to the slot made before
  // it are seen by a reader that sees the new word.
  g_buf.Drdy[slot].store(word, std::memory_order_release);
}

void setSlotStat(int slot, uint8_t stat) {
  if (!g_buf.Drdy || !validSlot(slot)) return;
  DoneFlag &w = g_buf.Drdy[slot];
  // The compare-exchange loop replaces only the low byte and keeps whatever high byte is current,
  // retrying when another thread changed the word in between.
  uint16_t old = w.load(std::memory_order_relaxed);
  while (!w.compare_exchange_weak(old, uint16_t((old & 0xFF00) | stat), std::memory_order_release,
                                  std::memory_order_relaxed)) {
  }
}

// ---- buffer pool -----------------------------------------------------------------------------

void setBufferAlignment(uint16_t alignMask) {
  // mask + 1 is rounded up to a power of two with a floor of 64. Example: mask 0x1FF gives 512,
  // and mask 3 gives 4, raised to 64.
  uint32_t need = std::bit_ceil(uint32_t(alignMask) + 1);
  g_buf.bufAlign = need < 64 ? 64 : need;
}

// Uses the first unused entry. The size is rounded up to a multiple of the alignment as
// aligned_alloc needs, e.g. 100 bytes at 64 become 128, all zeroed, while bytesAlloced keeps the
// 100 asked for. Null results come from size 0, no free entry or a failed allocation, and the
// entry stays unused in each case.
uint8_t *allocbuf(uint32_t size, uint8_t **transfer) {
  if (size == 0) return nullptr;
  for (bufEL &e : g_buf.Buflist) {
    if (e.isused) continue;
    size_t align = g_buf.bufAlign;
    size_t rounded = (size_t(size) + align - 1) / align * align;
    auto *p = static_cast<uint8_t *>(std::aligned_alloc(align, rounded));
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    e.thisBuf = p;
    e.thisBufHDL = nullptr;
    e.bytesAlloced = size;
    e.isused = 1;
    if (transfer) *transfer = p;
    return p;
  }
  return nullptr;
}

// Only pool pointers are freed; any other non-null pointer is counted in SRBfreeErrs and left
// alone.
void freebuf(uint8_t *buf) {
  if (!buf) return;
  for (bufEL &e : g_buf.Buflist) {
    if (e.thisBuf == buf) {
      std::free(e.thisBuf);
      e = bufEL{};
      return;
    }
  }
  ++g_buf.SRBfreeErrs;
}

int FreeAllBuffers() {
  for (bufEL &e : g_buf.Buflist) {
    if (e.thisBuf) freebuf(e.thisBuf);
  }
  return 0;
}

int buffersInUse() {
  int n = 0;
  for (const bufEL &e : g_buf.Buflist) n += e.isused ? 1 : 0;
  return n;
}

// ---- slots -----------------------------------------------------------------------------------

void freeoldslot(int slot) {
  // Releases the slot's buffer, unbinds it from its request and marks it free; the high byte of
  // its ready word stays.
  if (!validSlot(slot)) return;
  DataSlot &s = g_buf.slot[slot];
  freebuf(s.InterBuf);
  s.InterBuf = s.InterBufRM = nullptr;
  s.HdrOff = 0;
  s.Srid = kNoRequest;
  s.pSRBstat = nullptr;
  s.kept = false;
  setSlotStat(slot, kStatFree);
}

// Buffers stay allocated: only the statuses, request ids and request-ready states go back to their
// idle values.
void ReInitBufferFlags() {
  for (int i = 0; i < kNumSlots; ++i) {
    setSlotStat(i, kStatFree);
    g_buf.slot[i].Srid = kNoRequest;
    g_buf.req[i].ReqDataisRdy = kReqNone;
  }
}

void prefillBuffer(uint8_t *buf, uint32_t size, int nchans, int32_t bytesPerFunc, bool fillAll) {
  if (!buf) return;
  uint32_t words = size / 4;
  if (words >= 1) putLE32(buf + 4 * (words - 1), 0x76543210);
  if (words >= 2) putLE32(buf + 4 * (words - 2), 0);
  if (fillAll) {
    std::memset(buf, 0xFF, size);
  } else if (words >= 1) {
    putLE32(buf, 0xFFFFFFFF);
  }
  // A step shorter than a header would make the headers overlap, so only the first one is marked.
  if (bytesPerFunc < int32_t(kHdrBytes) && nchans > 1) nchans = 1;
  for (int i = 0; i < nchans; ++i) {
    uint64_t off = uint64_t(i) * uint64_t(bytesPerFunc < 0 ? 0 : bytesPerFunc);
    // Headers that would run past the end of the buffer are skipped. Byte 4 is the low byte of
    // word 1, so only the reqID bits take kHdrUnwritten.
    if (off + kHdrBytes > size) break;
    uint8_t *h = buf + off;
    putLE32(h, kHdrEmpty);
    h[4] = uint8_t((h[4] & 0xE0) | kHdrUnwritten);
  }
}

void prefillSlot(int slot, int nchans, int32_t bytesPerFunc) {
  if (!validSlot(slot)) return;
  DataSlot &s = g_buf.slot[slot];
  // The whole buffer is filled only while trace debugging is on; the header offset starts at 0
  // again.
  prefillBuffer(s.InterBuf, s.SlotNumbytes, nchans, bytesPerFunc, g_dispatch.debug & kDbgTrace);
  s.HdrOff = 0;
}

// ---- channel map helpers ---------------------------------------------------------------------

int inputsOfBox(int box) {
  if (box < 0 || box >= kMaxBoxes) return 0;
  int n = g_inst.MaxInChan4box[box] - g_inst.BaseInChan4box[box];
  // The count is clamped to 0..4 even when the box's channel range is wider or reversed.
  return n < 0 ? 0 : n > 4 ? 4 : n;
}

// Example: base 4 with 3 inputs gives 0b111 << 4 = 0x70, cut to the kMaxInChans low bits.
uint32_t boxInputMask(int box) {
  int n = inputsOfBox(box);
  int base = n ? g_inst.BaseInChan4box[box] : 0;
  if (n == 0 || base < 0 || base >= kMaxInChans) return 0;
  uint32_t own = (1u << n) - 1;
  return (own << base) & ((1u << kMaxInChans) - 1);
}

// ---- dumps -----------------------------------------------------------------------------------

void pqHdr(const uint8_t *hdr) {
  uint32_t w0 = getLE32(hdr), w1 = getLE32(hdr + 4), w2 = getLE32(hdr + 8);
  if (w0 == kHdrEmpty) {
    Printstr("hdr: EMPTY\n");
    return;
  }
  qHdr h = hdrFromWords(w0, w1, w2);
  Printf("hdr:%lx %lx %lx:num=%d.,fnc=%x,bx%d:ch%d(1..)/%d\n\trID=%d,sq=%d,Ov=%d,avg=%d,dsc=%d\n",
         (unsigned long)w0, (unsigned long)w1, (unsigned long)w2, h.numel, h.func, h.boxnum,
         h.chan + 1, h.refchan + 1, h.reqID, h.seqNum, h.Ovld, h.numavgs, h.inDiscon);
}

// Blocks of request r that the dump shows in slot i: its channels in the box of the request that
// owns the slot, at most 5.
static int blocksToShow(int i) {
  const DataSlot &s = g_buf.slot[i];
  // A slot whose Srid is not a valid request falls back to the request with its own index.
  int owner = s.Srid < kNumRequests ? s.Srid : i;
  int n = std::popcount(g_buf.req[i].Dchan & boxInputMask(g_buf.req[owner].Dbox4ID));
  return n > 5 ? 5 : n;
}

// A request or slot is listed when it is busy, or every one when printall is set. Then, for each
// data slot that has a buffer, the headers are printed one channel step apart, stopping before any
// that would run past the slot.
void pinter(int printall) {
  Printf("DBneedbytes=%d.,  Status of requests and InterBuf[]:\n", g_buf.DBneedbytes);
  for (int i = 0; i < kNumSlots; ++i) {
    const DataSlot &s = g_buf.slot[i];
    const DataRequest &r = g_buf.req[i];
    uint16_t w = readyWord(i);
    uint8_t stat = uint8_t(w), seq = uint8_t(w >> 8);
    if (printall || r.ReqDataisRdy != kReqNone || stat != kStatFree) {
      Printf("ReqRdy[%d]:%d, Reqb=%d.,Dfnc=%x,Dch=%lx,Dnoe=%ld.,Dslot=%d\n", i, r.ReqDataisRdy,
             (int)r.ReqNumbytes, r.Dfunc, (unsigned long)r.Dchan, (long)r.Dnoe, r.Dslot);
    }
    if (printall || stat != kStatFree) {
      Printf("Drdy[%d]= %x:%x, Srid=%d,Slun=%d,InterBuf=%lx,HdrOff=%x,dlink=%d.\n", i, stat, seq,
             s.Srid, s.Slun, (unsigned long)(uintptr_t)s.InterBuf, s.HdrOff, r.Dlink2NextBox);
    }
    if (i > g_inst.LastDataSlot || !s.InterBuf) continue;
    qHdr h;
    if (s.HdrOff != 0 && readHdr(s.InterBuf, s.SlotNumbytes, 0, &h)) {
      Printstr("<<< pre");
      pqHdr(s.InterBuf);
    }
    if (!readHdr(s.InterBuf, s.SlotNumbytes, 0, &h) || hdrIsEmpty(h)) continue;
    int32_t step = r.l_lBytesPerFunc;
    int blocks = blocksToShow(i);
    // Same guard as prefillBuffer: a step below the header size would print overlapping headers.
    if (step < int32_t(kHdrBytes) && blocks > 1) blocks = 1;
    for (int k = 0; k < blocks; ++k) {
      uint64_t off = uint64_t(k) * uint64_t(step < 0 ? 0 : step);
      if (off + kHdrBytes > s.SlotNumbytes) break;
      Printf("[%4d] ", (int)off);
      pqHdr(s.InterBuf + off);
    }
  }
}

}  // namespace quarlo
