// The firmware loader: COFF images from mkcoff's writer loaded through a recording box, the block
// rules, the 230 fall-back, the checksum, loadandgo's results, and broken images refused.
#include <gtest/gtest.h>

#include <cstring>

#include "cloadsub.h"
#include "loader_fixture.h"

using quarlo::g_load;
using test::Memory;
using test::RecordingBox;

namespace {

// Sections a linked program has, with a .cinit table placed before the sections it must follow.
const char *const kProgram = R"(
entry 0x1000
section .cinit
record 0x2000
seq 20 0x100
record 0x2100
words 7 8 9
section .text addr=0x1000
seq 1500 0x08000000 3
section .data page=1 addr=0x1800
words 0x11 0x22 0x33
section .bss addr=0x2000 size=512
)";

class Loader : public ::testing::Test {
 protected:
  // Each test begins with test::resetLoader on the fixture's RecordingBox; tests that loop over
  // cases call it again for each case, so that one case's blocks, memory and loader globals do not
  // carry into the next.
  void SetUp() override { test::resetLoader(&box); }
  // Writes the image of a description to a file and loads it with cloadmain.
  int load(const coffgen::Description &d, int xfersize = 0) {
    // The TempFile keeps the written image on disk for this call only. An xfersize of 0 leaves the
    // block size at its default of 4088 bytes, as the rounding cases below show.
    test::TempFile f(coffgen::write(d));
    return quarlo::cloadmain(f.path(), false, xfersize);
  }
  // The box records every block, write, refusal and start the loader makes, and the memory those
  // writes leave behind.
  RecordingBox box;
};

// Each header variant is put before kProgram, and the loaded memory must match the description's
// oracle. Cases whose target order is little must also match the first such case, so neither the
// header byte order nor the optional header size may change any loaded word.
TEST_F(Loader, EitherByteOrderAndHeaderSizeLoadsEveryWordOfTheImage) {
  const struct {
    const char *head;
  } cases[] = {
      {""},
      {"byteorder big\n"},
      {"opthdr 0\n"},
      {"byteorder big\nopthdr 12\n"},
      {"target big\n"},
      {"byteorder big\ntarget big\nopthdr 40\n"},
  };
  // Holds the memory of the first little-target case; every later little-target case is compared
  // against it.
  Memory little;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    test::resetLoader(&box);

    const coffgen::Description d = test::describe(std::string(c.head) + kProgram);
    // On failure the loader's stated reason is printed with the assertion.
    ASSERT_EQ(load(d), 0) << g_load.lastImageError;
    EXPECT_EQ(box.memory, test::expectedMemory(d));
    EXPECT_EQ(g_load.loaderror, 0);
    if (d.target_order == coffgen::Order::little) {
      // The header byte order changes nothing in memory.
      if (little.empty()) little = box.memory;
      EXPECT_EQ(box.memory, little);
    }
  }
}

// Traced: .text has 1500 words, which is 6000 bytes. That gives a 4088-byte block of 1022 words at
// 0x1000, then 1912 bytes at 0x1000 + 1022. .data is 3 words (12 bytes) on page 1. Then come the
// records: 20 words (80 bytes) at 0x2000 and 3 words (12 bytes) at 0x2100. .cinit is written last
// even though it comes first in the text.
TEST_F(Loader, SectionsGoInBlocksOfLoadBufsizeAndCinitComesLast) {
  ASSERT_EQ(load(test::describe(kProgram)), 0);
  // .text: 6000 bytes in blocks of 4088 at advancing word addresses; .data; then the records.
  ASSERT_EQ(box.blocks.size(), 5u);
  const struct {
    uint8_t page;
    uint32_t addr, nbytes;
  } expected[] = {{0, 0x1000, 4088},
                  {0, 0x1000 + 1022, 1912},
                  {1, 0x1800, 12},
                  {0, 0x2000, 80},
                  {0, 0x2100, 12}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(box.blocks[i].page, expected[i].page) << i;
    EXPECT_EQ(box.blocks[i].addr, expected[i].addr) << i;
    EXPECT_EQ(box.blocks[i].nbytes, expected[i].nbytes) << i;
  }
}

// xfersize is rounded down to whole 4-byte words: 1001 becomes 1000 and 999 becomes 996. 6 is
// raised to 8, 0 picks 4088, and anything above 4088 is capped at 4088.
TEST_F(Loader, BlockSizesAreRoundedDownToWholeWords) {
  const struct {
    int xfersize;
    int bufsize;
  } cases[] = {{1001, 1000}, {1000, 1000}, {999, 996},  {6, 8},
               {0, 4088},    {4088, 4088}, {5000, 4088}};
  for (const auto &c : cases) {
    test::resetLoader(&box);

    ASSERT_EQ(load(test::describe("section .text addr=0x1000\nseq 3000 1\n"), c.xfersize), 0);
    EXPECT_EQ(g_load.LoadBufsize, c.bufsize) << c.xfersize;
    // Every block except the last must be exactly bufsize bytes; the last one carries what is left
    // of the 12000 bytes.
    for (size_t i = 0; i + 1 < box.blocks.size(); ++i)
      EXPECT_EQ(box.blocks[i].nbytes, uint32_t(c.bufsize)) << c.xfersize;
    EXPECT_EQ(box.memory,
              test::expectedMemory(test::describe("section .text addr=0x1000\nseq 3000 1\n")));
  }
}

// Records of many lengths read in blocks of every size from 8 bytes up: record headers and data
// cut at every position of a block end.
TEST_F(Loader, CinitRecordsCrossBlockEndsAtEveryPosition) {
  // Every block, the records included, is expected on page 3, the page given to .bss.
  std::string text = "section .bss page=3 addr=0x3000 size=64\nsection .cinit\n";
  // Mixing one-word records with longer ones puts record counts, addresses and data words at every
  // offset from a block end as bufsize steps by one word.
  const int lengths[] = {1, 2, 3, 5, 1, 17, 2, 40, 1, 1, 9};
  uint32_t addr = 0x3000, value = 1;
  for (int n : lengths) {
    text += "record " + std::to_string(addr) + "\nseq " + std::to_string(n) + " " +
            std::to_string(value) + "\n";
    // Records start 50 words apart, more than the longest record of 40 words, so no record
    // overwrites another. Values step by 1000 so each record's words are distinct.
    addr += 50, value += 1000;
  }
  for (const char *order : {"little", "big"}) {
    const coffgen::Description d = test::describe(std::string("target ") + order + "\n" + text);
    // Each 4-byte step moves every block boundary by one word relative to the records.
    for (int bufsize = 8; bufsize <= 260; bufsize += 4) {
      test::resetLoader(&box);

      ASSERT_EQ(load(d, bufsize), 0);
      ASSERT_EQ(box.memory, test::expectedMemory(d)) << order << " blocks of " << bufsize;
      for (const test::Block &b : box.blocks) EXPECT_EQ(b.page, 3);
    }
  }
}

TEST_F(Loader, CinitHeaderStartingFourBytesBeforeABlockEnd) {
  // The first record fills 4084 bytes of the first 4088-byte block; the second record's count
  // ends that block and its address starts the next.
  const coffgen::Description d = test::describe(
      "section .cinit\nrecord 0x4000\nseq 1019 1\nrecord 0x5000\nwords 0xAAAA 0xBBBB\n");
  // Traced: 2 header words plus 1019 data words make 1021 words, or 4084 bytes. That leaves
  // exactly one word, the second count, before the 4088-byte block ends.
  ASSERT_EQ(load(d), 0);
  EXPECT_EQ(box.memory, test::expectedMemory(d));
  EXPECT_EQ((box.memory[{0, 0x5000}]), 0xAAAAu);
  EXPECT_EQ((box.memory[{0, 0x5001}]), 0xBBBBu);
}

// dummy (flag 0x1) and noload (flag 0x2) carry words, yet none may reach memory. .bss and empty
// have sizes but no words.
TEST_F(Loader, SkippedSectionsLeaveNoWord) {
  const coffgen::Description d = test::describe(R"(
section .text addr=0x1000
words 1 2 3
section dummy addr=0x1100 flags=0x1
words 4 5
section noload addr=0x1200 flags=0x2
words 6 7
section .bss addr=0x1300 size=16
section empty addr=0x1400 size=16
section .cinit flags=0x40
words 0x1500 0x9
section copy addr=0x1600 flags=0x10
words 10
)");
  ASSERT_EQ(load(d), 0);
  // A ".cinit" without flag 0x10 is ordinary data written at its address; a flag 0x10 section of
  // another name too.
  const Memory expected = {{{0, 0x1000}, 1}, {{0, 0x1001}, 2}, {{0, 0x1002}, 3},
                           {{0, 0}, 0x1500}, {{0, 1}, 9},      {{0, 0x1600}, 10}};
  EXPECT_EQ(box.memory, expected);
  // The oracle must skip and place sections just as the loader does.
  EXPECT_EQ(test::expectedMemory(d), expected);
}

// The box refuses blocks over 900 bytes. 2048 words are 8192 bytes. The refused 4088-byte block is
// re-sent as 900 × 4 + 488, and the remaining 4104 bytes then go as 900 × 4 + 504, so the smaller
// size holds from the refusal on.
TEST_F(Loader, A230ShrinksTheBlocksTo900BytesForGood) {
  box.maxBlock = 900;
  const coffgen::Description d = test::describe("section .text addr=0x1000\nseq 2048 0x77\n");
  ASSERT_EQ(load(d), 0);
  EXPECT_EQ(test::printed(), "\nReducing TransferSize");
  // Only the first 4088-byte block is refused; no 900-byte block is.
  EXPECT_EQ(box.refused, std::vector<uint32_t>{4088});
  EXPECT_EQ(box.blockSizes(),
            (std::vector<uint32_t>{900, 900, 900, 900, 488, 900, 900, 900, 900, 504}));
  EXPECT_EQ(box.memory, test::expectedMemory(d));
  EXPECT_EQ(g_load.loaderror, 0);
  EXPECT_EQ(g_load.LoadBufsize, 900);

  // Later downloads of the process keep the small blocks.
  box.blocks.clear();
  test::printed().clear();
  // No reset before this load: LoadBufsize stays at 900, so the first block is already 900 bytes
  // and nothing is printed.
  ASSERT_EQ(load(d), 0);
  EXPECT_EQ(box.blocks.front().nbytes, 900u);
  EXPECT_EQ(test::printed(), "");
}

// Each case's box refuses even the size the loader falls back to. loadandgo must then report
// kLoadWriteFailed with error 230 and leave the box unstarted with no image words.
TEST_F(Loader, ABlockRefusedEvenAtTheSmallestSizeFailsTheLoad) {
  const struct {
    uint32_t maxBlock;
    int xfersize;
  } cases[] = {{512, 0}, {512, 900}, {400, 600}};
  for (const auto &c : cases) {
    test::resetLoader(&box);
    box.maxBlock = c.maxBlock;
    g_load.XferSize = c.xfersize;
    test::TempFile f(coffgen::write(test::describe("section .text addr=0x1000\nseq 2048 1\n")));
    // The second argument is the target; the LoadandgoResults checks show every block going to it.
    EXPECT_EQ(quarlo::loadandgo(f.path(), 2), quarlo::kLoadWriteFailed) << c.maxBlock;
    EXPECT_EQ(g_load.lastWBerror, 230);
    EXPECT_TRUE(box.starts.empty()) << "a box with a hole in its image must not be started";
    EXPECT_TRUE(box.imageMemory().empty());
  }
}

// Both block limits must give the same sum; the 900 case re-sends the refused block in pieces, and
// those words must not be counted twice.
TEST_F(Loader, ChecksumCountsEveryWordInsideTheWindowOnce) {
  // Words from 0x1000 to 0x6FFF; the window is 0x1040 to 0x62FF. Shrinking blocks re-send one
  // block in pieces: its words still count once.
  const coffgen::Description d = test::describe("section .text addr=0x1000\nseq 0x6000 5 7\n");
  uint32_t sum = 0;
  // seq 0x6000 5 7 puts 5 + (a - 0x1000) × 7 at address a. The sum wraps modulo 2^32, as the
  // loader's uint32 total does.
  for (uint32_t a = 0x1040; a < 0x6300; ++a) sum += 5 + (a - 0x1000) * 7;
  for (uint32_t maxBlock : {4088u, 900u}) {
    test::resetLoader(&box);
    box.maxBlock = maxBlock;
    ASSERT_EQ(load(d), 0);
    EXPECT_EQ(g_load.loadcksum, sum) << maxBlock;
    EXPECT_EQ(g_load.loadckerr, 0);
  }
}

// Calls upcksum directly. Case {0x103F, 8} covers words 0x103F and 0x1040, and only 0x1040 is
// inside the window. In {0x2000, 6}, 0x2000 is counted and the trailing 2 bytes raise loadckerr.
// The last case spans 0x103E to 0x6301, since 0x103E + 0x52C4 = 0x6302.
TEST_F(Loader, ChecksumWindowEdges) {
  const struct {
    uint32_t addr, nbytes;
    uint32_t sum;  // words are their own addresses
    int ckerr;
  } cases[] = {
      {0x1000, 0x40 * 4, 0, 0},    // ends just before 0x1040
      {0x103F, 8, 0x1040, 0},      // one word inside
      {0x62FF, 8, 0x62FF, 0},      // 0x6300 is outside
      {0x6300, 4, 0, 0},           // starts at the end
      {0x6301, 4, 0, 0},           // beyond
      {0x2000, 6, 0x2000, 1},      // a torn word is counted as an error
      {0x103E, 0x52C4 * 4, 0, 0},  // the whole window: computed below
  };
  for (const auto &c : cases) {
    // upcksum adds into these globals, so each case clears them first.
    g_load.loadcksum = 0;
    g_load.loadckerr = 0;
    std::vector<uint8_t> bytes(c.nbytes);
    // Byte i is byte i % 4 of word addr + i / 4, least significant first, so each word equals its
    // own address.
    for (uint32_t i = 0; i < c.nbytes; ++i) bytes[i] = uint8_t((c.addr + i / 4) >> (8 * (i % 4)));
    quarlo::upcksum(bytes.data(), c.nbytes, c.addr);
    uint32_t sum = c.sum;
    // The whole-window case is recognised by its size, and its sum is computed here rather than
    // written into the table.
    if (c.nbytes == 0x52C4 * 4)
      for (uint32_t a = 0x1040; a < 0x6300; ++a) sum += a;
    EXPECT_EQ(g_load.loadcksum, sum) << std::hex << c.addr;
    EXPECT_EQ(g_load.loadckerr, c.ckerr) << std::hex << c.addr;
  }
}

// ---- loadandgo ------------------------------------------------------------------------------

TEST_F(Loader, LoadandgoResults) {
  // The good image is built once and written to a fresh temporary file for each case.
  const std::vector<uint8_t> good = coffgen::write(test::describe(kProgram));
  const struct {
    const char *what;
    int isApplionflag, isrunning;
    bool file;
    int failWrite;  // -1 none; 0 the manager name; 1 the first image block
    int startResult;
    int result;
    bool started;
  } cases[] = {
      {"loaded and started", 1, 0, true, -1, 1, quarlo::kLoadStarted, true},
      {"no instrument", 0, 0, true, -1, 1, quarlo::kLoadNoInstrument, false},
      {"application runs", 2, 2, true, -1, 1, quarlo::kLoadRunning, false},
      {"file missing", 1, 0, false, -1, 1, quarlo::kLoadNoImage, false},
      {"name refused", 1, 0, true, 0, 1, quarlo::kLoadWriteFailed, false},
      {"block refused", 1, 0, true, 1, 1, quarlo::kLoadWriteFailed, false},
      {"start refused", 1, 0, true, -1, 4, quarlo::kLoadWriteFailed, true},
      {"start timed out", 1, 0, true, -1, 0, quarlo::kLoadWriteFailed, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test::resetLoader(&box);

    // An isApplionflag of 0 gives kLoadNoInstrument. 2 with isrunning 2 gives kLoadRunning. A
    // startResult of 1 starts the box; 4 (refused) and 0 (timed out) still record the start
    // attempt but give kLoadWriteFailed.
    box.identity.isApplionflag = uint8_t(c.isApplionflag);
    box.identity.isrunning = uint8_t(c.isrunning);
    box.failWrite = c.failWrite;
    box.startResult = c.startResult;
    // Preset to 5 so the later check shows write_target becoming the given target 3 only when
    // isApplionflag is nonzero.
    quarlo::g_inq.write_target = 5;
    test::TempFile f(good);
    // The ".gone" suffix names a file that does not exist, which must give kLoadNoImage with no
    // block sent.
    const std::string name = c.file ? f.path() : std::string(f.path()) + ".gone";
    EXPECT_EQ(quarlo::loadandgo(name.c_str(), 3), c.result);
    EXPECT_EQ(box.starts.size(), c.started ? 1u : 0u);
    if (c.started) {
      // The start goes to kProgram's entry address.
      EXPECT_EQ(box.starts[0], 0x1000u);
    }
    EXPECT_EQ(quarlo::g_inq.write_target, c.isApplionflag ? 3 : 5);
    for (const test::Block &b : box.blocks) EXPECT_EQ(b.target, 3);
    if (c.result == quarlo::kLoadStarted) {
      EXPECT_EQ(box.imageMemory(), test::expectedMemory(test::describe(kProgram)));
      EXPECT_EQ(quarlo::isrunningAfterLoad(c.result), 1);
    }
    if (c.result == quarlo::kLoadNoImage) {
      EXPECT_TRUE(box.blocks.empty());
    }
  }
  // isrunningAfterLoad maps kLoadStarted to 1, kLoadRunning to 2 and kLoadWriteFailed to 0.
  EXPECT_EQ(quarlo::isrunningAfterLoad(quarlo::kLoadRunning), 2)
      << "an application that runs counts as running";
  EXPECT_EQ(quarlo::isrunningAfterLoad(quarlo::kLoadWriteFailed), 0);
}

// The interrupt patch for PROM 1.02, 19 words of DSP code.
constexpr uint32_t kPatchint[] = {0x600010B7, 0x620012DB, 0x0F200000, 0x082044AB, 0x10600001,
                                  0x152044AB, 0x0E200000, 0x60001109, 0x620010E5, 0x600010BB,
                                  0x60001109, 0x03760001, 0x74000021, 0x620021DA, 0x600010AD,
                                  0x03760101, 0x74000021, 0x62002349, 0x60001109};

// With patching enabled, "1.02" and "1.00" each get one word at an address that depends on the
// PROM and print "!". "1.02" also gets kPatchint at 0x810AC. All three enabled cases get the two
// words at 0xC00000 and 0xC00001. With patching disabled, nothing is written beyond the image.
TEST_F(Loader, PromPatchesAndManagerName) {
  const std::vector<uint8_t> image =
      coffgen::write(test::describe("section .text addr=0x1000\nwords 1\n"));
  const struct {
    const char *prom;
    bool patchEnable;
    const char *printed;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // address, word; besides the image
  } cases[] = {
      {"1.02", true, "!", {{0x844B3, 0x00C3FC00}, {0xC00000, 0x414D4953}, {0xC00001, 0x20495053}}},
      {"1.00", true, "!", {{0x82B6A, 0x00C3FC00}, {0xC00000, 0x414D4953}, {0xC00001, 0x20495053}}},
      {"1.39", true, "", {{0xC00000, 0x414D4953}, {0xC00001, 0x20495053}}},
      {"1.02", false, "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prom);
    test::resetLoader(&box);

    // Five bytes copy the four version characters and the literal's terminating NUL.
    memcpy(box.identity.promver, c.prom, 5);
    g_load.DBpatchEnable = c.patchEnable;
    test::TempFile f(image);
    ASSERT_EQ(quarlo::loadandgo(f.path(), 1), quarlo::kLoadStarted);
    EXPECT_EQ(test::printed(), c.printed);
    Memory extra;
    // Only addresses at or above 0x80000 are collected, so the image word at 0x1000 stays out of
    // extra.
    for (const auto &[k, v] : box.memory)
      if (k.second >= 0x80000) extra[k] = v;
    Memory expected;
    for (const auto &[a, w] : c.words) expected[{0, a}] = w;
    if (std::string(c.prom) == "1.02" && c.patchEnable)
      for (uint32_t i = 0; i < std::size(kPatchint); ++i) expected[{0, 0x810AC + i}] = kPatchint[i];
    EXPECT_EQ(extra, expected);
    // The checksum covers the image only.
    EXPECT_EQ(g_load.loadcksum, 0u);
  }
}

// ".out" is added only when the last path component has no dot. Dots in directory names (dir.x,
// q.d) do not count, both separators are recognised, and an empty name gives ".out".
TEST_F(Loader, OutNameRule) {
  const struct {
    const char *given, *opened;
  } cases[] = {
      {"quarlo", "quarlo.out"},
      {"quarlo.out", "quarlo.out"},
      {"fw.bin", "fw.bin"},
      {"dir.x\\name", "dir.x\\name.out"},
      {"dir.x/name", "dir.x/name.out"},
      {"c:\\quarlo\\vbin\\quarlo.out", "c:\\quarlo\\vbin\\quarlo.out"},
      {"/opt/q.d/fw", "/opt/q.d/fw.out"},
      {"./fw", "./fw.out"},
      {"", ".out"},
  };
  for (const auto &c : cases) EXPECT_EQ(quarlo::imageFileName(c.given), c.opened) << c.given;

  // The rule in use: a name without extension opens the ".out" file.
  const std::vector<uint8_t> image =
      coffgen::write(test::describe("section .text addr=0x1000\nwords 1\n"));
  test::TempFile f(image, "named.out");
  std::string bare = f.path();
  // Drops the 4-character ".out" so cloadmain must add it back. One word in memory shows the file
  // was found.
  bare.resize(bare.size() - 4);
  EXPECT_EQ(quarlo::cloadmain(bare.c_str(), false, 0), 0);
  EXPECT_EQ(box.memory.size(), 1u);
}

// ---- broken images --------------------------------------------------------------------------

// Offsets in an image of kBroken (little-endian headers, a.out header of 28 bytes).
constexpr size_t kSec0 = 20 + 28, kSec1 = kSec0 + 40;  // .text, .cinit
// The .cinit words follow the 300 .text words: count 3, 0x2000, 1, 2, 3, count 1, 0x2010, 4, 0.
constexpr size_t kCinit = kSec0 + 80 + 300 * 4;
// kCinit assumes the section data starts right after the two 40-byte section headers, with .text's
// 1200 bytes first. Changing this text moves every offset the broken-image edits use.
const char *const kBroken = R"(
section .text addr=0x1000
seq 300 1
section .cinit
record 0x2000
words 1 2 3
record 0x2010
words 4
)";

// Writes v least significant byte first, to match the little-endian headers. The vector must
// already hold at + 3, since it is indexed, not grown.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}

TEST_F(Loader, BrokenImagesAreRefusedWithNothingWritten) {
  const std::vector<uint8_t> good = coffgen::write(test::describe(kBroken));
  using Edit = void (*)(std::vector<uint8_t> &);
  // Traced edits: a size of 0x40000000 words is 2^32 bytes, which wraps to 0. An address of
  // 0xFFFF00 plus 300 words passes 0xFFFFFF. A record at 0xFFFFFE with 3 words passes it too. A
  // .cinit size of 6 words ends after count 3, its address, 1, 2, 3 and count 1, so the second
  // record's address is cut off.
  const struct {
    const char *what;
    Edit edit;
    const char *reason;  // found in the reason given
  } cases[] = {
      {"empty file", [](std::vector<uint8_t> &b) { b.clear(); }, "file header cut short"},
      {"cut in the file header", [](std::vector<uint8_t> &b) { b.resize(19); },
       "file header cut short"},
      {"not COFF", [](std::vector<uint8_t> &b) { put16(b, 0, 0x0092); }, "not a TMS320C3x/C4x"},
      {"cut in the optional header", [](std::vector<uint8_t> &b) { b.resize(40); },
       "optional header"},
      {"optional header too big", [](std::vector<uint8_t> &b) { put16(b, 16, 0xFFFF); },
       "optional header"},
      {"cut in the section headers", [](std::vector<uint8_t> &b) { b.resize(kSec1 + 39); },
       "section headers"},
      {"too many sections", [](std::vector<uint8_t> &b) { put16(b, 2, 0xFFFF); },
       "section headers"},
      {"cut in the section data", [](std::vector<uint8_t> &b) { b.resize(b.size() - 30); },
       "past the end of the file"},
      {"huge size", [](std::vector<uint8_t> &b) { put32(b, kSec0 + 16, 0x7FFFFFFF); },
       "past the end of the file"},
      {"size wrapping to 0 bytes",
       [](std::vector<uint8_t> &b) { put32(b, kSec0 + 16, 0x40000000); },
       "past the end of the file"},
      {"negative size", [](std::vector<uint8_t> &b) { put32(b, kSec0 + 16, 0xFFFFFFFF); },
       "negative"},
      {"data offset beyond the file",
       [](std::vector<uint8_t> &b) { put32(b, kSec0 + 20, 0x7FFFFF00); },
       "past the end of the file"},
      {"negative data offset", [](std::vector<uint8_t> &b) { put32(b, kSec0 + 20, 0x80000000); },
       "negative"},
      {"address beyond 24 bits", [](std::vector<uint8_t> &b) { put32(b, kSec0 + 12, 0x1000000); },
       "24-bit"},
      {"words wrapping the address space",
       [](std::vector<uint8_t> &b) { put32(b, kSec0 + 12, 0xFFFF00); }, "24-bit"},
      {"negative address", [](std::vector<uint8_t> &b) { put32(b, kSec0 + 12, 0xFFFFFFFF); },
       "24-bit"},
      {".cinit beyond the file", [](std::vector<uint8_t> &b) { put32(b, kSec1 + 16, 1000); },
       "past the end of the file"},
      {"record count past .cinit", [](std::vector<uint8_t> &b) { put32(b, kCinit, 8); },
       "run past the end of .cinit"},
      {"record count huge", [](std::vector<uint8_t> &b) { put32(b, kCinit, 0xFFFFFFFF); },
       "run past the end of .cinit"},
      {"record address beyond 24 bits",
       [](std::vector<uint8_t> &b) { put32(b, kCinit + 4, 0x1002000); }, "24-bit"},
      {"record wrapping the address space",
       [](std::vector<uint8_t> &b) { put32(b, kCinit + 4, 0xFFFFFE); }, "24-bit"},
      {"record header cut by the section end",
       [](std::vector<uint8_t> &b) { put32(b, kSec1 + 16, 6); },  // ends after the 2nd count
       "header cut short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test::resetLoader(&box);

    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    test::TempFile f(bytes);
    // The same broken file must also make cloadmain return 1, still with no write.
    EXPECT_EQ(quarlo::loadandgo(f.path(), 2), quarlo::kLoadNoImage);
    EXPECT_EQ(box.writes, 0) << "nothing may be written for a broken image";
    EXPECT_TRUE(box.starts.empty());
    EXPECT_NE(std::string(g_load.lastImageError).find(c.reason), std::string::npos)
        << g_load.lastImageError;
    EXPECT_NE(test::printed().find("Not a loadable image: "), std::string::npos);
    EXPECT_EQ(quarlo::cloadmain(f.path(), false, 0), 1);
    EXPECT_EQ(box.writes, 0);
  }
}

// 0xFFFFFE with two words ends at 0xFFFFFF, and a record sits at 0xFFFFFF itself. Both must load,
// so the top 24-bit address is accepted, as is a record at 0.
TEST_F(Loader, RecordsAtTheEdgesOfTheAddressSpaceAreAccepted) {
  const coffgen::Description d = test::describe(R"(
section top addr=0xFFFFFE
words 1 2
section .cinit
record 0xFFFFFF
words 3
record 0
words 4
)");
  ASSERT_EQ(load(d), 0) << g_load.lastImageError;
  EXPECT_EQ(box.memory, test::expectedMemory(d));
}

TEST_F(Loader, TheFirmwareImageOfTheBuildLoadsAsItsDescriptionSays) {
  // Both paths come from macros: one names the description text and the other the image built from
  // it.
  FILE *f = fopen(QUARLO_FIRMWARE_DESC, "rb");
  ASSERT_TRUE(f);
  std::string text;
  char buf[4096];
  // Reads the description whole, in 4096-byte chunks, until fread returns 0.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  ASSERT_EQ(quarlo::loadandgo(QUARLO_FIRMWARE, 1), quarlo::kLoadStarted) << g_load.lastImageError;
  EXPECT_EQ(box.imageMemory(), test::expectedMemory(test::describe(text)));
  // The entry point must match the 0x1000 the description gives.
  EXPECT_EQ(g_load.entrypt, 0x1000);
}

}  // namespace
