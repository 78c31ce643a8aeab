// mkcoff: the image layout byte by byte in both byte orders, the description's errors, and the
// program's output (whole or none).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coffgen.h"

namespace {

const char *const kTiny = R"(# a small image
timestamp 0x01020304
section .text addr=0x1000
words 0x11223344 0x55667788
section .bss page=2 addr=0x2000 size=16
section .cinit
record 0x2000
words 0xA
)";

std::vector<uint8_t> image(const std::string &text) {
  coffgen::Description d;
  std::string why;
  EXPECT_TRUE(coffgen::parse(text, &d, &why)) << why;
  return coffgen::write(d);
}

uint32_t field(const std::vector<uint8_t> &b, size_t at, int bytes, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(b.at(at + i)) << 8 * (big ? bytes - 1 - i : i);
  return v;
}

TEST(Mkcoff, ImageLayoutInBothByteOrders) {
  // offset, bytes, value: file header, a.out header, three section headers, then the data.
  const struct {
    size_t at;
    int bytes;
    uint32_t value;
  } header[] = {
      {0, 2, 0x0093},  {2, 2, 3},       {4, 4, 0x01020304}, {8, 4, 0},       {12, 4, 0},
      {16, 2, 28},     {18, 2, 0x0003}, {20, 2, 0x0108},    {24, 4, 2},      {28, 4, 0},
      {32, 4, 16},     {36, 4, 0x1000}, {40, 4, 0x1000},    {44, 4, 0},      {56, 4, 0x1000},
      {60, 4, 0x1000}, {64, 4, 2},      {68, 4, 168},       {84, 2, 0x0020}, {96, 4, 0x2000},
      {104, 4, 16},    {108, 4, 0},     {124, 2, 0x0080},   {136, 4, 0},     {140, 4, 0},
      {144, 4, 4},     {148, 4, 176},   {164, 2, 0x0010},
  };
  const std::vector<uint8_t> data = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,  // .text
                                     1,    0,    0,    0,    0,    0x20, 0,    0,
                                     0xA,  0,    0,    0,    0,    0,    0,    0};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "little");
    const std::vector<uint8_t> b = image(std::string(big ? "byteorder big\n" : "") + kTiny);
    ASSERT_EQ(b.size(), 168 + data.size());
    for (const auto &h : header) EXPECT_EQ(field(b, h.at, h.bytes, big), h.value) << h.at;
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 56), std::string(".text\0\0\0", 8));
    EXPECT_EQ(b[48 + 39], 0) << "page";
    EXPECT_EQ(b[88 + 39], 2) << "page";
    // The data words are in the target's order whatever the headers' order.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 168, b.end()), data);
  }
  // A big-endian target: flag 0x200, data words high byte first.
  const std::vector<uint8_t> bt = image(std::string("target big\n") + kTiny);
  EXPECT_EQ(field(bt, 18, 2, false), 0x0203u);
  EXPECT_EQ(field(bt, 168, 4, true), 0x11223344u);
  EXPECT_EQ(field(bt, 176, 4, true), 1u);
}

TEST(Mkcoff, OptionalHeaderSizes) {
  for (uint32_t size : {0u, 12u, 28u, 40u}) {
    const std::vector<uint8_t> b = image("opthdr " + std::to_string(size) + "\n" + kTiny);
    EXPECT_EQ(field(b, 16, 2, false), size);
    EXPECT_EQ(std::string(b.begin() + 20 + size, b.begin() + 25 + size), ".text") << size;
    if (size != 28) {
      for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(b[20 + i], 0) << size;
    }
  }
}

TEST(Mkcoff, DescriptionErrors) {
  const struct {
    const char *text, *why;
  } cases[] = {
      {"bogus 1", "line 1: unknown keyword \"bogus\""},
      {"byteorder middle", "line 1: little or big expected"},
      {"section .text\nbyteorder big", "line 2: byteorder must come before the first section"},
      {"opthdr 70000", "line 1: a number expected"},
      {"entry", "line 1: entry takes one number"},
      {"words 1", "line 1: words outside a section"},
      {"section", "line 1: section needs a name"},
      {"section .text page=256", "line 1: bad section attribute \"page=256\""},
      {"section .text colour=1", "line 1: unknown section attribute \"colour\""},
      {"section .text\nwords 0x100000000", "line 2: a 32-bit word expected"},
      {"section .text\nwords 12z", "line 2: a 32-bit word expected"},
      {"section .text\nfill 3", "line 2: fill COUNT WORD"},
      {"section .text\nseq 1 2 3 4", "line 2: seq COUNT START [STEP]"},
      {"record 5", "line 1: record outside a section"},
      {"section .name_too_long", "section .name_too_long: name must have 1-8 characters"},
      {"section x addr=0x1000000", "section x: address beyond 24 bits"},
      {"section x addr=0xFFFFFF\nwords 1 2", "section x: words run past the 24-bit address space"},
      {"section x addr=0xFFFFFF size=2", "section x: words run past the 24-bit address space"},
      {"section x size=2\nwords 1", "section x: size= is for sections without data"},
      {"section .cinit\nrecord 0xFFFFFF\nwords 1 2",
       "section .cinit: a record runs past the 24-bit address space"},
  };
  for (const auto &c : cases) {
    coffgen::Description d;
    std::string why;
    EXPECT_FALSE(coffgen::parse(c.text, &d, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(Mkcoff, DataItemsAndRecords) {
  coffgen::Description d;
  std::string why;
  ASSERT_TRUE(
      coffgen::parse("section a\nwords 1 2 # two\nfill 2 7\nseq 3 10 5\nseq 2 0xFFFFFFFF\n"
                     "section .cinit\nrecord 0x10\nseq 2 1\nrecord 0x20\n",
                     &d, &why))
      << why;
  EXPECT_EQ(d.sections[0].raw(), (std::vector<uint32_t>{1, 2, 7, 7, 10, 15, 20, 0xFFFFFFFF, 0}));
  EXPECT_EQ(d.sections[1].raw(), (std::vector<uint32_t>{2, 0x10, 1, 2, 0, 0x20, 0}));
}

std::string run(const std::string &args) {
  const std::string err = testing::TempDir() + "mkcoff_err_" + std::to_string(getpid());
  const int status = std::system((std::string(MKCOFF) + " " + args + " 2>" + err).c_str());
  std::ifstream f(err);
  std::stringstream s;
  s << f.rdbuf();
  remove(err.c_str());
  return std::to_string(WEXITSTATUS(status)) + ":" + s.str();
}

TEST(Mkcoff, TheProgramWritesTheWholeImageOrNothing) {
  const std::string dir = testing::TempDir() + "mkcoff_" + std::to_string(getpid());
  const std::string desc = dir + ".desc", out = dir + ".out", bad = dir + ".bad";
  std::ofstream(desc) << kTiny;
  std::ofstream(bad) << "section .text\nwords 1\nsection x addr=0x1000000\n";

  EXPECT_EQ(run(desc + " " + out), "0:");
  std::ifstream f(out, std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(written, image(kTiny));

  remove(out.c_str());
  EXPECT_EQ(run(bad + " " + out), "1:mkcoff: " + bad + ": section x: address beyond 24 bits\n");
  EXPECT_EQ(access(out.c_str(), F_OK), -1) << "no output from a bad description";
  EXPECT_EQ(access((out + ".tmp").c_str(), F_OK), -1);
  EXPECT_EQ(run(desc + " /nonexistent/dir/x.out").substr(0, 41),
            "1:mkcoff: cannot write /nonexistent/dir/x");
  EXPECT_EQ(run(desc), "2:usage: mkcoff DESCRIPTION OUTPUT\n");
  remove(desc.c_str());
  remove(bad.c_str());
}

}  // namespace
