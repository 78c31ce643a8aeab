// Sample conversion: the blocks of a ready group (findslots status 1), walked along the group's
// slot list, become the client's values. Everything is counted in bytes: a block's header, its
// elements and its padding may each be split over two or more listed slots, and an element split
// over a slot boundary is put together from both sides before it is converted.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dataops.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "quarlo.h"
#include "reqstat.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarlo {

namespace {

// The group's bytes, entry after entry of its slot list.
class Cursor {
 public:
  explicit Cursor(int handle) : base_(g_buf.req[handle]) {}

  // Points at list entry e; false when the entry is not a usable slot.
  bool open(int e) {
    if (e >= kMaxSlotList || base_.Dslotlist[e] >= kNumSlots) return false;
    const int s = base_.Dslotlist[e];
    DataSlot &sl = g_buf.slot[s];
    if (!sl.InterBuf || base_.Dslotbytes[e] < 0 ||
        uint64_t(sl.HdrOff) + uint64_t(base_.Dslotbytes[e]) > sl.SlotNumbytes)
      return false;
    e_ = e;
    slot_ = s;
    L_ = uint32_t(base_.Dslotbytes[e]);
    if (g_thread.NoPosting && sl.HdrOff == 0) scsiComplete(&g_buf.Drdy[s]);
    return true;
  }
  // Moves to the next entry once this one is exhausted, freeing a used-up slot.
  bool next() {
    release();
    if (!open(e_ + 1)) {
      ok_ = false;
      return false;
    }
    return true;
  }
  // Frees the current slot when the group has used it up.
  void release() {
    if (slot_ >= 0 && base_.Dslotdone[e_]) {
      if (g_thread.NoPosting) scsiComplete(&g_buf.Drdy[slot_]);
      g_buf.slot[slot_].SlotNumbytes = 0;
      freeoldslot(slot_);
    }
    slot_ = -1;
  }
  // The last slot: freed when used up, else it keeps its further data behind HdrOff.
  void finish() {
    if (slot_ < 0) return;
    if (base_.Dslotdone[e_] && L_ == 0) {
      release();
    } else if (g_dispatch.debug & kDbgTrace) {
      Printf("lSlotNumbytes=%d. after ToDbl for slot %d\n",
             int(g_buf.slot[slot_].SlotNumbytes - g_buf.slot[slot_].HdrOff), slot_);
    }
  }
  const uint8_t *here() const { return g_buf.slot[slot_].InterBuf + g_buf.slot[slot_].HdrOff; }
  uint32_t left() const { return L_; }
  int owner() const { return base_.Dslotreq[e_]; }
  void consume(uint32_t n) {
    L_ -= n;
    g_buf.slot[slot_].HdrOff += n;
  }
  // Copies n bytes (n <= 16) into out, across entries; false when the list runs out.
  bool gather(uint8_t *out, uint32_t n) {
    while (n > 0) {
      if (L_ == 0 && !next()) return false;
      const uint32_t k = std::min(n, L_);
      memcpy(out, here(), k);
      consume(k);
      out += k;
      n -= k;
    }
    return true;
  }
  // Skips n bytes across entries.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (L_ == 0 && !next()) return false;
      const uint32_t k = uint32_t(std::min<uint64_t>(n, L_));
      consume(k);
      n -= k;
    }
    return true;
  }
  bool ok() const { return ok_; }

 private:
  DataRequest &base_;
  int e_ = -1;
  int slot_ = -1;
  uint32_t L_ = 0;
  bool ok_ = true;
};

// Element loads. The host is little-endian, like the box's byte order, so a copy of the bytes is
// the value; the copies compile to plain loads that the loops below can vectorise.
static_assert(std::endian::native == std::endian::little,
              "conversion assumes a little-endian host");
int16_t le16(const uint8_t *p) {
  int16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The runs of one element format into one output type: real parts, and imaginary parts (the
// complex formats, where each element holds the imaginary part after the real one).
template <class Out, class In, class Scale>
inline __attribute__((always_inline)) void convertRun(Out *__restrict re, Out *__restrict im,
                                                      const uint8_t *__restrict p, int64_t count,
                                                      Scale k) {
  constexpr int64_t size = sizeof(In);
  if (im) {
    for (int64_t j = 0; j < count; ++j) {
      In a, b;
      memcpy(&a, p + 2 * size * j, sizeof a);
      memcpy(&b, p + 2 * size * j + size, sizeof b);
      re[j] = Out(a * k);
      im[j] = Out(b * k);
    }
  } else {
    for (int64_t j = 0; j < count; ++j) {
      In a;
      memcpy(&a, p + size * j, sizeof a);
      re[j] = Out(a * k);
    }
  }
}

// On x86-64 each run is built a second time for AVX2 (twice the vector width), taken when the
// processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

template <class Out, class In, class Scale>
__attribute__((target("avx2"))) void convertRunAvx2(Out *re, Out *im, const uint8_t *p,
                                                    int64_t count, Scale k) {
  convertRun<Out, In>(re, im, p, count, k);
}

// The complex 16-bit split, eight elements a step, as far as they go; returns how many it did. A
// byte shuffle puts the four real parts of each 16-byte half before its four imaginary parts, and
// a lane permute gathers the real halves and the imaginary halves: what the compiler makes of the
// plain loop takes several shuffles more.
__attribute__((target("avx2"))) int64_t splitInt16Avx2(int16_t *__restrict re,
                                                       int16_t *__restrict im,
                                                       const uint8_t *__restrict p, int64_t count) {
  const __m256i parts = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                         4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  int64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * j));
    const __m256i q = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, parts), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(re + j), _mm256_castsi256_si128(q));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(im + j), _mm256_extracti128_si256(q, 1));
  }
  return j;
}
#else
bool haveAvx2() {
  return false;
}
template <class Out, class In, class Scale>
void convertRunAvx2(Out *re, Out *im, const uint8_t *p, int64_t count, Scale k) {
  convertRun<Out, In>(re, im, p, count, k);
}
int64_t splitInt16Avx2(int16_t *, int16_t *, const uint8_t *, int64_t) {
  return 0;
}
#endif

template <class Out, class In, class Scale>
void convert(Out *re, Out *im, const uint8_t *p, int64_t count, Scale k) {
  if (haveAvx2()) {
    convertRunAvx2<Out, In>(re, im, p, count, k);
  } else {
    convertRun<Out, In>(re, im, p, count, k);
  }
}

// C API form, complex 16-bit integers: the parts apart, unscaled.
void splitInt16(int16_t *re, int16_t *im, const uint8_t *p, int64_t count) {
  const int64_t done = haveAvx2() ? splitInt16Avx2(re, im, p, count) : 0;
  convertRun<int16_t, int16_t>(re + done, im + done, p + 4 * done, count - done, int16_t(1));
}

// Writes elements of one channel: element index i (0-based within the channel), count elements
// from bytes p. Real and imaginary parts for the complex formats.
struct Writer {
  const DataDest &d;
  int type;       // 0..3
  int chans;      // columns
  int64_t n;      // elements per column
  int col = 0;    // column being written
  double k0 = 0;  // doubles form, integer formats: value x (x * Tscale) formed in single precision
  float x = 1;    // the channel's factor

  int64_t pos(int64_t i) const {
    if (d.capi && type == 0 && g_data.InterleaveTime) return i * chans + col;
    return int64_t(col) * n + i;
  }
  void put(int64_t i, const uint8_t *p, int64_t count) const {
    const int64_t at = pos(i);  // runs are contiguous except the interleaved C API form
    if (d.capi) {
      switch (type) {
        case 0: {
          int16_t *re = static_cast<int16_t *>(d.re);
          if (!g_data.InterleaveTime) {
            memcpy(re + at, p, size_t(count) * 2);
          } else {
            for (int64_t j = 0; j < count; ++j) re[pos(i + j)] = le16(p + 2 * j);
          }
          break;
        }
        case 1:
          splitInt16(static_cast<int16_t *>(d.re) + at, static_cast<int16_t *>(d.im) + at, p,
                     count);
          break;
        case 2:
          convert<float, float>(static_cast<float *>(d.re) + at, nullptr, p, count, x);
          break;
        default:
          convert<float, float>(static_cast<float *>(d.re) + at, static_cast<float *>(d.im) + at, p,
                                count, x);
          break;
      }
      return;
    }
    double *re = static_cast<double *>(d.re) + at;
    double *im = type == 1 || type == 3 ? static_cast<double *>(d.im) + at : nullptr;
    if (type <= 1) {
      convert<double, int16_t>(re, im, p, count, k0);
    } else {
      convert<double, float>(re, im, p, count, double(x));
    }
  }
  void zeros(int64_t i, int64_t count) const {
    const bool complex = type == 1 || type == 3;
    for (int64_t j = i; j < i + count; ++j) {
      const int64_t at = pos(j);
      if (!d.capi) {
        static_cast<double *>(d.re)[at] = 0;
        if (complex) static_cast<double *>(d.im)[at] = 0;
      } else if (type <= 1) {
        static_cast<int16_t *>(d.re)[at] = 0;
        if (complex) static_cast<int16_t *>(d.im)[at] = 0;
      } else {
        static_cast<float *>(d.re)[at] = 0;
        if (complex) static_cast<float *>(d.im)[at] = 0;
      }
    }
  }
};

}  // namespace

bool ToDouble(int handle, DataDest *dest) {
  DataDest &d = *dest;
  if (!readyTableUp()) {
    err("Drdy not Accessible\n");
    return false;
  }
  DataRequest &base = g_buf.req[handle];
  const int s0 = base.Dslotlist[0];
  if (s0 > g_inst.LastDataSlot || s0 >= kNumSlots) {
    Printstr(" invalid index in todoubles !\n");
    return false;
  }
  Cursor cur(handle);
  if (!cur.open(0)) {
    err("InterBuf not Accessible\n");
    return false;
  }
  if (g_args.DBmsgs && base.Dslotreq[0] != handle) Printstr("slot request mismatch\n");

  const int type = base.DataType;
  const int e = elementSize(type);
  const int64_t n = base.Dnoe;
  const int chans = groupChannels(handle);
  const bool twoChan = isTwoChannel(base.Dfunc);
  if (e == 0 || n <= 0 || chans == 0) {
    err("InterBuf not Accessible\n");
    return false;
  }
  if ((type == 1 || type == 3) && !d.im) {
    Printstr("pw == NULL in ToDouble\n");
    return false;
  }

  Writer w{d, type, chans, n};
  int64_t z = 0;  // padding elements of every channel
  uint8_t firstSeq = 0;
  uint32_t ovlMask = 0;
  d.novl = 0;
  d.nhdrs = 0;
  int j = 0;
  for (int c = 1; c <= kMaxInChans; ++c) {
    if (!(base.Dchan >> (c - 1) & 1)) continue;
    // The header, put together when it is split over two slots.
    uint8_t hb[kHdrBytes];
    if (cur.left() == 0 && !cur.next()) break;
    if (cur.left() >= kHdrBytes) {
      memcpy(hb, cur.here(), kHdrBytes);
      cur.consume(kHdrBytes);
    } else if (!cur.gather(hb, kHdrBytes)) {
      break;
    }
    qHdr h = getHdr(hb);
    if (!funcMatches(base.Dfunc, h.func) || !hdrIndicesValid(h) || h.chan != c - 1 ||
        h.reqID != cur.owner()) {
      if (g_dispatch.debug & kDbgTrace) pinter(0);
      errf("function mismatch,kres=%d,Dfunc[%d]=%x,ph->func=%x\n", s0, handle, base.Dfunc, h.func);
      return false;
    }
    if (h.func != base.Dfunc) {
      if (g_data.DBwhoi) Printstr("forcing WHOI\n");
      h.func = uint8_t(base.Dfunc);
    }
    if (j == 0) {
      // The padding: a block of more than 65535 elements says 65535 when it is full.
      const int64_t told = h.numel == 0xFFFF && n >= 0xFFFF ? n : h.numel;
      if (told != n) {
        Printf("NOE mismatch: k=%d, numel=%d., uReqdEl= %d.\n", handle, int(h.numel), int(n));
        z = std::max<int64_t>(n - told, 0);
      }
      firstSeq = h.seqNum;
      d.seq[0] = double(uint32_t(h.seqNum + 1) << (h.inDiscon ? 8 : 0));
      if (base.bGetRPS) {
        const float v = hdrSpeed(h);
        d.seq[1] = d.capi ? (std::isfinite(v) && std::fabs(v) < 2e9f ? std::trunc(v) : 0) : v;
      } else {
        d.seq[1] = h.hdrlong;
      }
    } else if (g_args.DBmsgs && h.seqNum != firstSeq && !g_buf.req[cur.owner()].bIsImmed) {
      Printf("Sequence # mismatch : SeqNum = %d, ph->seqNum = %d ph =%lx\n", firstSeq, h.seqNum,
             0ul);
    }
    uint32_t words[3];
    hdrToWords(h, words);
    d.hdrs[2 * d.nhdrs] = words[0];
    d.hdrs[2 * d.nhdrs + 1] = words[1];
    ++d.nhdrs;
    g_capture.TClastchansamps[c - 1] = h.hdrlong;
    if (h.Ovld) {
      if (twoChan) {
        if (h.Ovldresp) ovlMask |= 1u << h.chan;
        if (h.Ovldref) ovlMask |= 1u << h.refchan;
      } else if (d.novl < kMaxInChans) {
        d.ovl[d.novl++] = c;
      }
    }

    // The elements: runs within a slot, an element split over a boundary put together.
    w.col = j;
    w.x = g_buf.Dscale[j];
    w.k0 = double(w.x * g_inst.Tscale[c]);
    const int64_t q = n - z;
    int64_t i = 0;
    while (i < q) {
      if (cur.left() == 0 && !cur.next()) break;
      const int64_t whole = std::min<int64_t>(cur.left() / uint32_t(e), q - i);
      if (whole > 0) {
        w.put(i, cur.here(), whole);
        cur.consume(uint32_t(whole * e));
        i += whole;
      } else {
        uint8_t el[16];
        if (!cur.gather(el, uint32_t(e))) break;
        w.put(i, el, 1);
        ++i;
      }
    }
    if (i < q || !cur.skip(uint64_t(z) * uint64_t(e))) {
      err("InterBuf not Accessible\n");
      return false;
    }
    w.zeros(q, z);
    ++j;
  }
  if (j != chans || !cur.ok()) {
    err("InterBuf not Accessible\n");
    return false;
  }

  if (twoChan && ovlMask) {
    for (int b = 0; b < kMaxInChans && d.novl < kMaxInChans; ++b)
      if (ovlMask >> b & 1) d.ovl[d.novl++] = b + 1;
    if (g_dispatch.debug & kDbgTrace)
      Printf("bIs2Chan : uOvldbits = %lx, novl=%d,ovl[0]=%d,ovl[1]=%d\n", (unsigned long)ovlMask,
             d.novl, int(d.ovl[0]), int(d.ovl[1]));
  }
  if (d.novl == 0) d.ovl[d.novl++] = 0;

  int ids[kNumRequests];
  int nids = 0;
  for (int r = handle; r >= 0 && r < kNumRequests && nids < kNumRequests;
       r = g_buf.req[r].Dlink2NextBox) {
    if (std::find(ids, ids + nids, r) != ids + nids) break;
    ids[nids++] = r;
  }
  for (int k = 0; k < nids; ++k) {
    g_buf.req[ids[k]].Dnoe = 0;
    g_buf.req[ids[k]].ReqDataisRdy = kReqNone;
    g_buf.req[ids[k]].ReqNumbytes = 0;
  }
  cur.finish();
  return true;
}

}  // namespace quarlo
