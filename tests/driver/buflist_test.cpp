// Transfer buffers and slots: the data block header codec on aligned and unaligned bytes and on
// values a box must not be trusted with, the buffer pool, the slot bookkeeping, the pre-fill of a
// posted buffer and the dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "buflist.h"
#include "capi_call.h"

using quarlo::g_buf;
using quarlo::qHdr;

namespace {

// Writes three 32-bit words as 12 little-endian bytes, one byte at a time, so the layout does not
// depend on host byte order or on the alignment of p.
void putWords(uint8_t *p, uint32_t w0, uint32_t w1, uint32_t w2) {
  const uint32_t w[3] = {w0, w1, w2};
  for (int i = 0; i < 12; ++i) p[i] = uint8_t(w[i / 4] >> (8 * (i % 4)));
}

// Resets the whole driver (capture hook included) and then the buffer module before each test, and
// resets the buffers again afterwards so that no pool entry or slot state carries into the next
// test.
class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    quarlo::bufResetForTests();
  }
  void TearDown() override { quarlo::bufResetForTests(); }
  std::string &printed() { return test::printed(); }
};

// ---- header codec ----------------------------------------------------------------------------

struct HdrCase {
  const char *name;
  uint32_t w0, w1, w2;
  qHdr want;
};

// Builds an expected header field by field, in the order the table columns use, so a row can say
// exactly which fields a set of words must produce.
qHdr hdr(uint16_t numel, uint8_t func, uint8_t box, uint8_t chan, bool ov, bool ovresp, bool ovref,
         uint8_t req, uint8_t seq, uint8_t ref, bool discon, uint16_t avgs, uint32_t hl) {
  qHdr h;
  h.numel = numel;
  h.func = func;
  h.boxnum = box;
  h.chan = chan;
  h.Ovld = ov;
  h.Ovldresp = ovresp;
  h.Ovldref = ovref;
  h.reqID = req;
  h.seqNum = seq;
  h.refchan = ref;
  h.inDiscon = discon;
  h.numavgs = avgs;
  h.hdrlong = hl;
  return h;
}

// Compares every field separately so that a failure names the field that decoded wrongly rather
// than just reporting two unequal structs.
void expectSame(const qHdr &got, const qHdr &want) {
  EXPECT_EQ(got.numel, want.numel);
  EXPECT_EQ(got.func, want.func);
  EXPECT_EQ(got.boxnum, want.boxnum);
  EXPECT_EQ(got.chan, want.chan);
  EXPECT_EQ(got.Ovld, want.Ovld);
  EXPECT_EQ(got.Ovldresp, want.Ovldresp);
  EXPECT_EQ(got.Ovldref, want.Ovldref);
  EXPECT_EQ(got.reqID, want.reqID);
  EXPECT_EQ(got.seqNum, want.seqNum);
  EXPECT_EQ(got.refchan, want.refchan);
  EXPECT_EQ(got.inDiscon, want.inDiscon);
  EXPECT_EQ(got.numavgs, want.numavgs);
  EXPECT_EQ(got.hdrlong, want.hdrlong);
}

// Bit layout the rows rely on: word 0 holds numel in bits 0-15, func in 16-20, box in 21-23, chan
// in 24-28 and the three flags in 29-31. Word 1 holds reqID in 0-4, seqNum in 5-9, refchan in
// 10-14, inDiscon in 15 and numavgs in 16-31. Word 2 is hdrlong. Tracing "typical": 0x05230200
// gives numel 0x0200 = 512, func 3, box 1 and chan 5. 0x00280522 gives req 2, seq 9, ref 1 and 40
// averages.
const HdrCase kHdrCases[] = {
    {"zero", 0, 0, 0, hdr(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
    {"all_ones", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
     hdr(0xFFFF, 31, 7, 31, 1, 1, 1, 31, 31, 31, 1, 0xFFFF, 0xFFFFFFFF)},
    // 512 elements of function 3 from box 1, channel 6 (0-based 5), request 2, sequence 9,
    // reference channel 2 (0-based 1), 40 averages, 1000 samples counted.
    {"typical", 0x05230200, 0x00280522, 1000, hdr(512, 3, 1, 5, 0, 0, 0, 2, 9, 1, 0, 40, 1000)},
    // Each flag bit alone lands in its own field only.
    {"Ovld", 1u << 29, 0, 0, hdr(0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0)},
    {"Ovldresp", 1u << 30, 0, 0, hdr(0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0)},
    {"Ovldref", 1u << 31, 0, 0, hdr(0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0)},
    {"inDiscon", 0, 1u << 15, 0, hdr(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0)},
    // Fields next to each other at their largest values do not leak into one another.
    {"func_box_chan", 0x1FFF0000, 0, 0, hdr(0, 31, 7, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
    {"req_seq_ref", 0, 0x7FFF, 0, hdr(0, 0, 0, 0, 0, 0, 0, 31, 31, 31, 0, 0, 0)},
    {"empty_mark", quarlo::kHdrEmpty, 16, 0, hdr(0xFFFF, 31, 7, 31, 1, 0, 0, 16, 0, 0, 0, 0, 0)},
};

// Lets gtest name a failing case by its row name rather than dumping the raw struct bytes.
void PrintTo(const HdrCase &c, std::ostream *os) {
  *os << c.name;
}

class HdrCodec : public ::testing::TestWithParam<HdrCase> {};

// The 0xA5 guard bytes and shifts 0 to 3 cover every alignment a header can have inside a transfer
// buffer. Encoding the expected header into a second guarded buffer must reproduce buf byte for
// byte, which proves that putHdr inverts getHdr and writes exactly 12 bytes.
TEST_P(HdrCodec, DecodesAtEveryAlignmentAndWritesTheSameBytes) {
  const HdrCase &c = GetParam();
  for (int shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    uint8_t buf[20];
    std::memset(buf, 0xA5, sizeof buf);
    putWords(buf + shift, c.w0, c.w1, c.w2);
    expectSame(quarlo::getHdr(buf + shift), c.want);

    uint8_t out[20];
    std::memset(out, 0xA5, sizeof out);
    quarlo::putHdr(out + shift, c.want);
    EXPECT_EQ(std::memcmp(out, buf, sizeof buf), 0);  // the bytes around stay as they were
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HdrCodec, ::testing::ValuesIn(kHdrCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each 0xFF is masked to its field width: func 31, box 7 and chan 31 fill bits 16-28 of word 0
// (0x1FFF0000), and req, seq and ref fill bits 0-14 of word 1 (0x7FFF).
TEST(HdrFields, ValuesWiderThanTheirFieldAreCutToIt) {
  qHdr h = hdr(0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0);
  uint32_t w[3];
  quarlo::hdrToWords(h, w);
  EXPECT_EQ(w[0], 0x1FFF0000u);  // numel and the flags stay 0
  EXPECT_EQ(w[1], 0x7FFFu);      // inDiscon and numavgs stay 0
}

// The accepted ranges are request 0-15, box 0-6 and channel and reference channel 0-27. Anything
// the 5- or 3-bit fields can carry beyond that must be refused before it is used as a table index.
TEST(HdrFields, IndicesFromABoxAreCheckedAgainstTheTables) {
  struct {
    uint8_t req, box, chan, ref;
    bool ok;
  } cases[] = {
      {15, 6, 27, 27, true},                       // the largest of each that the tables hold
      {16, 0, 0, 0, false},                        // the "not written" mark
      {31, 0, 0, 0, false},  {0, 7, 0, 0, false},  // an eighth box
      {0, 0, 28, 0, false},                        // a 29th channel
      {0, 0, 0, 31, false},
  };
  for (const auto &c : cases) {
    qHdr h = hdr(0, 0, c.box, c.chan, 0, 0, 0, c.req, 0, c.ref, 0, 0, 0);
    EXPECT_EQ(quarlo::hdrIndicesValid(h), c.ok)
        << int(c.req) << " " << int(c.box) << " " << int(c.chan) << " " << int(c.ref);
  }
}

// hdrlong is reinterpreted bit for bit as an IEEE single; its integer value is not converted.
TEST(HdrFields, SpeedIsTheFloatInTheThirdWord) {
  qHdr h;
  h.hdrlong = 0x42C80000;  // 100.0f
  EXPECT_FLOAT_EQ(quarlo::hdrSpeed(h), 100.0f);
}

// A header is read only if off + 12 <= size. For example, off 13 in 24 bytes needs 25 bytes and is
// refused. In 32-bit arithmetic, 0xFFFFFFF8 + 12 would wrap to 4 and pass a naive sum check, so
// the check must not overflow. On refusal the output header keeps its prior contents.
TEST(HdrRead, OnlyHeadersWhollyInsideTheBuffer) {
  uint8_t buf[24] = {};
  putWords(buf + 12, 7, 8, 9);
  struct {
    uint32_t size, off;
    bool ok;
  } cases[] = {
      {24, 12, true},
      {24, 13, false},
      {11, 0, false},
      {24, 24, false},
      {24, 0xFFFFFFF8u, false},
      {0xFFFFFFFFu, 0xFFFFFFFAu, false},  // an offset near the end of the range does not wrap
  };
  for (const auto &c : cases) {
    qHdr h = hdr(1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1);
    EXPECT_EQ(quarlo::readHdr(buf, c.size, c.off, &h), c.ok) << c.size << " " << c.off;
    EXPECT_EQ(h.hdrlong, c.ok ? 9u : 1u);  // untouched when refused
  }
  qHdr h;
  EXPECT_FALSE(quarlo::readHdr(nullptr, 24, 0, &h));
}

// Size is 12 header bytes plus noe elements of 2, 4, 4 or 8 bytes for types 0 to 3, so 10 elements
// of type 3 give 12 + 80 = 92. With type 3, 268435454 elements give 12 + 2147483632 = 0x7FFFFFFC.
// One more element exceeds INT32_MAX, so the result is -1, the same as for an unknown type or a
// negative count.
TEST(BlockSize, ElementSizesAndSizesThatDoNotFit) {
  struct {
    int32_t noe;
    int type;
    int32_t bytes;
  } cases[] = {
      {10, 0, 32},
      {10, 1, 52},
      {10, 2, 52},
      {10, 3, 92},
      {0, 3, 12},
      {10, 4, -1},
      {10, -1, -1},
      {-1, 0, -1},                 // a negative count
      {0x7FFFFFFF, 3, -1},         // more than 32 bits signed
      {268435454, 3, 0x7FFFFFFC},  // the largest that fits
      {268435455, 3, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(quarlo::bytesPerFunc(c.noe, c.type), c.bytes) << c.noe << " " << c.type;
  }
}

// ---- pool ------------------------------------------------------------------------------------

TEST_F(Buffers, PoolHandsOutSixteenThenReusesAFreedEntry) {
  std::vector<uint8_t *> bufs;
  // Every entry must be 64-byte aligned and distinct, and the transfer pointer reported must be
  // the same address the caller gets.
  for (int i = 0; i < quarlo::kNumPoolBuffers; ++i) {
    uint8_t *transfer = nullptr;
    uint8_t *p = quarlo::allocbuf(100 + i, &transfer);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(transfer, p);
    EXPECT_EQ(uintptr_t(p) % 64, 0u);
    std::memset(p, 0x5A, 100 + i);  // every byte asked for is usable
    bufs.push_back(p);
  }
  EXPECT_EQ(std::set<uint8_t *>(bufs.begin(), bufs.end()).size(), bufs.size());
  // The pointer is preset to 1 so the test can see that a failed allocation leaves the caller's
  // out-parameter alone.
  uint8_t *transfer = reinterpret_cast<uint8_t *>(1);
  EXPECT_EQ(quarlo::allocbuf(8, &transfer), nullptr);
  EXPECT_EQ(transfer, reinterpret_cast<uint8_t *>(1));  // untouched on failure

  // Freeing entry 5 clears only that entry, and the next allocation takes that freed entry rather
  // than failing. FreeAllBuffers returns 0 here, and no free error is counted.
  quarlo::freebuf(bufs[5]);
  EXPECT_EQ(g_buf.Buflist[5].isused, 0);
  EXPECT_EQ(g_buf.Buflist[5].thisBuf, nullptr);
  uint8_t *again = quarlo::allocbuf(64, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(g_buf.Buflist[5].thisBuf, again);
  EXPECT_EQ(g_buf.Buflist[5].bytesAlloced, 64u);
  EXPECT_EQ(quarlo::buffersInUse(), 16);
  EXPECT_EQ(quarlo::FreeAllBuffers(), 0);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  EXPECT_EQ(g_buf.SRBfreeErrs, 0u);
}

// A zero size is refused. Freeing a pointer the pool never handed out, or one byte past a pool
// buffer, counts a free error and frees nothing, whereas a null pointer is ignored without
// counting. That is why the count is 2 and not 3.
TEST_F(Buffers, ZeroSizeAndUnknownPointers) {
  EXPECT_EQ(quarlo::allocbuf(0, nullptr), nullptr);
  uint8_t *p = quarlo::allocbuf(32, nullptr);
  uint8_t stranger[32];
  quarlo::freebuf(stranger);
  quarlo::freebuf(p + 1);
  quarlo::freebuf(nullptr);
  EXPECT_EQ(g_buf.SRBfreeErrs, 2u);
  EXPECT_EQ(g_buf.Buflist[0].thisBuf, p);  // nothing freed
  EXPECT_EQ(quarlo::buffersInUse(), 1);
}

// Writing the last of the 131072 bytes checks that the whole requested size is backed, and
// bytesAlloced records the exact request.
TEST_F(Buffers, SizesOfWholeMultiplesOf64KiBAreKeptAndFreed) {
  uint8_t *p = quarlo::allocbuf(2 * 65536, nullptr);
  ASSERT_NE(p, nullptr);
  p[2 * 65536 - 1] = 1;
  EXPECT_EQ(g_buf.Buflist[0].bytesAlloced, 2u * 65536);
  quarlo::FreeAllBuffers();  // AddressSanitizer reports the buffer if it were not freed
  EXPECT_EQ(quarlo::buffersInUse(), 0);
}

// The adapter reports an alignment mask, and the boundary used is mask + 1: 0x1FF gives 512 and
// 0xFFFF gives 65536. A mask of 0 falls back to 64.
TEST_F(Buffers, AlignmentFollowsTheAdapter) {
  quarlo::setBufferAlignment(0x1FF);
  for (int i = 0; i < 4; ++i) {
    uint8_t *p = quarlo::allocbuf(13, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % 512, 0u);
  }
  quarlo::setBufferAlignment(0);
  EXPECT_EQ(g_buf.bufAlign, 64u);
  quarlo::setBufferAlignment(0xFFFF);
  EXPECT_EQ(g_buf.bufAlign, 65536u);
}

// ---- ready words and slots -------------------------------------------------------------------

TEST_F(Buffers, ReadyWordsNeedABoundTable) {
  // Before a table is bound, reads report the free status and writes are dropped rather than
  // dereferencing nothing.
  EXPECT_FALSE(quarlo::readyTableUp());
  EXPECT_EQ(quarlo::slotStat(3), quarlo::kStatFree);
  quarlo::setReadyWord(3, 1);  // nothing to write into

  // Each ready word keeps the status in its low byte and the sequence in its high byte.
  // setSlotStat replaces only the low byte, so 0x0201 becomes 0x020F with sequence 0x02 kept.
  // Indices past the slots, and -1, never write the table; reading index 16 yields 0x0F0F even
  // though table[16] still holds 0x7777.
  quarlo::DoneFlag table[24];
  for (auto &f : table) f.store(0x7777);
  quarlo::bindReadyTable(table);
  EXPECT_EQ(quarlo::readyWord(15), 0x7777);
  quarlo::setReadyWord(15, 0x0201);
  EXPECT_EQ(quarlo::slotStat(15), 1);
  quarlo::setSlotStat(15, quarlo::kStatFree);
  EXPECT_EQ(table[15].load(), 0x020F);  // seq kept
  quarlo::setReadyWord(16, 0);          // beyond the slots: the transport's own flags
  quarlo::setReadyWord(-1, 0);
  EXPECT_EQ(table[16].load(), 0x7777);
  EXPECT_EQ(quarlo::readyWord(16), 0x0F0F);
}

// Releasing a slot returns its buffer to the pool and clears every pointer, the header offset, the
// request id and the status pointer. It keeps SlotNumbytes and the sequence byte of the ready
// word, so 0x0301 becomes 0x030F.
TEST_F(Buffers, FreeOldSlotReleasesTheBufferAndKeepsTheLength) {
  quarlo::bindReadyTable(quarlo::privateReadyTable());
  quarlo::DataSlot &s = g_buf.slot[4];
  s.InterBuf = s.InterBufRM = quarlo::allocbuf(96, nullptr);
  s.SlotNumbytes = 96;
  s.Srid = 4;
  s.HdrOff = 48;
  // Static so the status pointer stored in the slot stays valid for as long as the slot holds it.
  static const uint8_t statusByte = 1;
  s.pSRBstat = &statusByte;
  quarlo::setReadyWord(4, 0x0301);

  quarlo::freeoldslot(4);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  EXPECT_EQ(s.InterBuf, nullptr);
  EXPECT_EQ(s.InterBufRM, nullptr);
  EXPECT_EQ(s.HdrOff, 0u);
  EXPECT_EQ(s.Srid, quarlo::kNoRequest);
  EXPECT_EQ(s.pSRBstat, nullptr);
  EXPECT_EQ(s.SlotNumbytes, 96u);
  EXPECT_EQ(quarlo::readyWord(4), 0x030F);
  EXPECT_EQ(g_buf.SRBfreeErrs, 0u);
}

// ReInitBufferFlags must clear all three kinds of bookkeeping together: ready status, the slot's
// request id and the request's ready state.
TEST_F(Buffers, ReInitMarksEverySlotAndRequestFree) {
  quarlo::bindReadyTable(quarlo::privateReadyTable());
  for (int i = 0; i < quarlo::kNumSlots; ++i) {
    quarlo::setReadyWord(i, 1);
    g_buf.slot[i].Srid = uint8_t(i);
    g_buf.req[i].ReqDataisRdy = quarlo::kReqReady;
  }
  quarlo::ReInitBufferFlags();
  for (int i = 0; i < quarlo::kNumSlots; ++i) {
    EXPECT_EQ(quarlo::slotStat(i), quarlo::kStatFree);
    EXPECT_EQ(g_buf.slot[i].Srid, quarlo::kNoRequest);
    EXPECT_EQ(g_buf.req[i].ReqDataisRdy, quarlo::kReqNone);
  }
}

// ---- pre-fill --------------------------------------------------------------------------------

uint32_t wordAt(const uint8_t *p, size_t off) {
  // Reads four bytes back as a little-endian word, mirroring putWords.
  return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
         uint32_t(p[off + 3]) << 24;
}

// A 48-byte buffer with two 24-byte blocks gets an empty-mark header at offsets 0 and 24, and
// reqID set to the unwritten mark. With fillAll, the buffer is first filled with all-ones bits, so
// the top three bits of byte 4 read 0xE0. Without it, they keep 0xC3 & 0xE0 = 0xC0. Without
// fillAll, the last two words hold the values checked below, and nothing past size is touched.
TEST_F(Buffers, PrefillOfTwoBlocksMarksBothHeadersEmpty) {
  for (bool fillAll : {false, true}) {
    SCOPED_TRACE(fillAll);
    uint8_t buf[64];
    std::memset(buf, 0xC3, sizeof buf);
    quarlo::prefillBuffer(buf, 48, 2, 24, fillAll);
    for (size_t off : {0, 24}) {
      EXPECT_EQ(wordAt(buf, off), quarlo::kHdrEmpty);
      EXPECT_EQ(buf[off + 4] & 0x1F, quarlo::kHdrUnwritten);
      // The three bits above reqID keep what the buffer held there.
      EXPECT_EQ(buf[off + 4] & 0xE0, fillAll ? 0xE0 : 0xC0);
      printed().clear();
      quarlo::pqHdr(buf + off);
      EXPECT_EQ(printed(), "hdr: EMPTY\n");
    }
    if (!fillAll) {
      EXPECT_EQ(wordAt(buf, 44), 0x76543210u);
      EXPECT_EQ(wordAt(buf, 40), 0u);
    }
    for (size_t i = 48; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xC3) << i;  // nothing beyond
  }
}

// Each row is a channel count or block size that would lead a naive loop past size. The 16 guard
// bytes after size must stay 0xC3, and whenever at least one whole header fits, the first one is
// still marked empty.
TEST_F(Buffers, PrefillWritesNothingOutsideTheBuffer) {
  struct {
    uint32_t size;
    int nchans;
    int32_t bytesPerFunc;
  } cases[] = {
      {48, 5, 24},           // more channels than blocks fit
      {30, 2, 24},           // the second header would cross the end
      {50, 1, 12},           // a size that is not a whole number of words
      {7, 1, 24},            // too small for one header
      {3, 1, 24},            // too small for one word
      {48, 3, 0},            // a block size smaller than a header
      {48, 3, -24},          // a negative block size
      {48, 28, 0x7FFFFFFF},  // a huge block size
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> mem(c.size + 16, 0xC3);
    quarlo::prefillBuffer(mem.data(), c.size, c.nchans, c.bytesPerFunc, false);
    for (size_t i = c.size; i < mem.size(); ++i) EXPECT_EQ(mem[i], 0xC3) << i;
    if (c.size >= 12) {
      EXPECT_EQ(wordAt(mem.data(), 0), quarlo::kHdrEmpty);
    }
  }
}

// With the trace debug bit set, prefillSlot fills the whole slot, so word 12 becomes all ones
// instead of keeping old contents. It also rewinds HdrOff to 0 so reading starts at the first
// block again.
TEST_F(Buffers, PrefillOfASlotFillsAllWithDebugBit8) {
  quarlo::DataSlot &s = g_buf.slot[2];
  s.InterBuf = s.InterBufRM = quarlo::allocbuf(64, nullptr);
  s.SlotNumbytes = 64;
  s.HdrOff = 20;
  quarlo::g_dispatch.debug = quarlo::kDbgTrace;
  quarlo::prefillSlot(2, 1, 64);
  EXPECT_EQ(s.HdrOff, 0u);
  EXPECT_EQ(wordAt(s.InterBuf, 0), quarlo::kHdrEmpty);
  EXPECT_EQ(wordAt(s.InterBuf, 12), 0xFFFFFFFFu);
}

// ---- dumps -----------------------------------------------------------------------------------

TEST_F(Buffers, HeaderPrint) {
  // Starting at buf + 1 makes the header unaligned. The words are the "typical" row with bit 29
  // added, so the dump shows Ov=1. Channel and reference channel print 1-based.
  uint8_t buf[13];
  putWords(buf + 1, 0x25230200, 0x00280522, 1000);  // unaligned; Ovld set
  quarlo::pqHdr(buf + 1);
  EXPECT_EQ(printed(),
            "hdr:25230200 280522 3e8:num=512.,fnc=3,bx1:ch6(1..)/2\n"
            "\trID=2,sq=9,Ov=1,avg=40,dsc=0\n");
}

// Two 4-input boxes; request 1 of box 0 asked for channels 2 and 3 in blocks of 24 bytes and its
// answer sits in slot 1 with a header at an offset that is not a multiple of 4.
class Dump : public Buffers {
 protected:
  // Dchan 0x6 selects 0-based channels 1 and 2, which print as ch2 and ch3. With 25-byte blocks,
  // the second header starts at offset 25. The ready word 1 marks the slot busy with sequence 0,
  // and prefillSlot runs before the real headers are written over it.
  void SetUp() override {
    Buffers::SetUp();
    quarlo::InstrumentState &s = quarlo::g_inst;
    s.iFirstBox = 0;
    s.iLastBox = 1;
    s.BaseInChan4box[1] = 4;
    s.MaxInChan4box[0] = 4;
    s.MaxInChan4box[1] = 8;
    s.LastDataSlot = 13;
    quarlo::bindReadyTable(quarlo::privateReadyTable());
    quarlo::ReInitBufferFlags();
    quarlo::DataSlot &sl = g_buf.slot[1];
    sl.InterBuf = sl.InterBufRM = quarlo::allocbuf(50, nullptr);
    sl.SlotNumbytes = 50;
    sl.Srid = 1;
    sl.Slun = 2;
    quarlo::DataRequest &r = g_buf.req[1];
    r.ReqDataisRdy = quarlo::kReqNotReady;
    r.ReqNumbytes = 50;
    r.Dfunc = 0x11;
    r.Dchan = 0x6;
    r.Dnoe = 6;
    r.Dslot = 1;
    r.Dbox4ID = 0;
    r.Dlink2NextBox = -1;
    r.l_lBytesPerFunc = 25;
    quarlo::prefillSlot(1, 2, 25);
    putWords(sl.InterBuf, 0x01110006, 0x00010001, 6);
    putWords(sl.InterBuf + 25, 0x02110006, 0x00010021, 6);
    quarlo::setReadyWord(1, 1);
    printed().clear();
  }
  // Builds the two lines the dump prints for request 1 and slot 1; InterBuf's address is printed
  // as lowercase hex without a prefix.
  std::string slotLines() {
    char addr[40];
    snprintf(addr, sizeof addr, "%lx", (unsigned long)(uintptr_t)g_buf.slot[1].InterBuf);
    return std::string("ReqRdy[1]:0, Reqb=50.,Dfnc=11,Dch=6,Dnoe=6.,Dslot=1\n") +
           "Drdy[1]= 1:0, Srid=1,Slun=2,InterBuf=" + addr + ",HdrOff=0,dlink=-1.\n";
  }
};

// func 0x11 prints in hex, numel 6 prints in decimal with a trailing dot, and the two headers
// differ only in channel and in the sequence number.
const char *const kFirstLine = "DBneedbytes=0.,  Status of requests and InterBuf[]:\n";
const char *const kHeader0 =
    "[   0] hdr:1110006 10001 6:num=6.,fnc=11,bx0:ch2(1..)/1\n\trID=1,sq=0,Ov=0,avg=1,dsc=0\n";
const char *const kHeader25 =
    "[  25] hdr:2110006 10021 6:num=6.,fnc=11,bx0:ch3(1..)/1\n\trID=1,sq=1,Ov=0,avg=1,dsc=0\n";

TEST_F(Dump, ShowsBusySlotsWithTheirHeaders) {
  quarlo::pinter(0);
  EXPECT_EQ(printed(), kFirstLine + slotLines() + kHeader0 + kHeader25);
}

// An HdrOff of 25 means the block at 0 has already been consumed, and the dump shows that earlier
// header with the "<<< prehdr" mark.
TEST_F(Dump, ShowsTheConsumedHeaderFirst) {
  g_buf.slot[1].HdrOff = 25;
  quarlo::pinter(0);
  std::string text = printed();
  EXPECT_NE(text.find("<<< prehdr:1110006 10001 6:"), std::string::npos) << text;
}

// Prefilling again turns the first header back into the empty mark, so the dump stops after the
// slot lines and does not show the block at 25 either.
TEST_F(Dump, AnEmptyFirstHeaderEndsTheSlot) {
  quarlo::prefillSlot(1, 2, 25);
  quarlo::pinter(0);
  EXPECT_EQ(printed(), kFirstLine + slotLines());
}

// Each hostile size, together with a channel mask wider than the box, must not move the dump past
// the first header or outside the 50-byte buffer, so exactly one "[  " offset line appears.
TEST_F(Dump, HostileBlockSizesStayInsideTheBuffer) {
  for (int32_t size : {0, -25, 0x7FFFFFFF}) {
    SCOPED_TRACE(size);
    g_buf.req[1].l_lBytesPerFunc = size;
    g_buf.req[1].Dchan = 0xFFFFFFFF;  // more channels than the box has
    printed().clear();
    quarlo::pinter(0);
    const std::string text = printed();
    EXPECT_NE(text.find("[   0] hdr:1110006"), std::string::npos) << text;
    EXPECT_EQ(text.find("[  "), text.rfind("[  "));  // one header only
  }
}

// pinter(1) lists every request and slot, free ones included. A free slot shows status f and Srid
// 16, with zeroed pointer, offset and link.
TEST_F(Dump, PrintAllShowsFreeEntries) {
  quarlo::pinter(1);
  const std::string text = printed();
  for (int i = 0; i < quarlo::kNumSlots; ++i) {
    EXPECT_NE(text.find("ReqRdy[" + std::to_string(i) + "]:"), std::string::npos) << i;
    EXPECT_NE(text.find("Drdy[" + std::to_string(i) + "]= "), std::string::npos) << i;
  }
  EXPECT_NE(text.find("Drdy[0]= f:0, Srid=16,Slun=0,InterBuf=0,HdrOff=0,dlink=0.\n"),
            std::string::npos);
}

}  // namespace
