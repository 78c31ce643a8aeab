// The C API library end to end (libquarloc32bc.so through quarloc.h only) against a simulated box
// that answers data requests after 150 ms: the outcomes of QuarloDataGet, notices through the
// notification descriptor (also one that arrives while a command runs), the debug texts.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarloc.h"

namespace {

constexpr uint32_t kReady = 0x8003;
constexpr uint16_t kTimea = 1, kAspeca = 3;

std::string lastError() {
  char *t = nullptr;
  GetLastQuarloString(&t);
  return t ? t : "";
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// The messages for w that wait now (the driver's own are handled on the way).
std::vector<QuarloMsg> take(QuarloHwnd w) {
  std::vector<QuarloMsg> got;
  QuarloMsg m;
  while (QuarloGetMessage(&m)) {
    if (m.hwnd == w) got.push_back(m);
  }
  return got;
}

class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QUARLO_BUS", "sim:QA4@1/answer=150", 1);
    int16_t in = 0, out = 0;
    int32_t bw = 0;
    ASSERT_EQ(QuarloIOinit(QUARLO_TEST_FIRMWARE, 0, &in, &out, &bw), 1) << lastError();
    ASSERT_EQ(in, 4);
    double dfac;
    QuarloInpSet(0xF, 512, bw, 0, 0, 0, 0, 0, &dfac);
    QuarloCompute(0xF, 0, nullptr, nullptr);
  }
  static void TearDownTestSuite() { ExitQuarlo(); }

  void SetUp() override {
    window = QuarloCreateWindow(nullptr, nullptr);
    fd = QuarloMessageFd();
    ASSERT_NE(window, 0u);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { QuarloDestroyWindow(window); }

  // Waits (at most 5 s) for the data-ready message of handle h.
  bool waitReady(int32_t h) {
    for (int i = 0; i < 50; ++i) {
      for (const QuarloMsg &m : take(window)) {
        if (m.message == kReady && int32_t(m.wparam) == h) return true;
      }
      readable(fd, 100);
    }
    return false;
  }

  QuarloHwnd window = 0;
  int fd = -1;
};

TEST_F(Library, DataGetTellsItsOutcomes) {
  std::vector<float> data(4 * 512 * 2);
  int32_t seq[2] = {}, hdr[8] = {};
  const int32_t h = QuarloDataReq(512, 0x3, 0, kAspeca, 0, 0, window, kReady);
  ASSERT_GE(h, 0) << lastError();
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 2, 512, nullptr, seq, hdr),
            QUARLO_DATA_NOTREADY);
  EXPECT_FALSE(readable(fd, 0));
  ASSERT_TRUE(waitReady(h));
  EXPECT_FALSE(readable(fd, 0));  // nothing left waiting

  // Too little room for the values, or for the header words of two channels: nothing is read.
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 2, 511, nullptr, seq, hdr),
            QUARLO_DATA_TOOSMALL);
  EXPECT_NE(lastError().find("more than the storage given"), std::string::npos) << lastError();
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 1, 1024, nullptr, seq, hdr),
            QUARLO_DATA_TOOSMALL);
  // The right room reads them, once.
  data[2 * 512] = -7;
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 2, 512, nullptr, seq, hdr), 0) << lastError();
  EXPECT_EQ(data[2 * 512], -7);  // nothing written past the values
  EXPECT_GT(seq[0], 0);
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 2, 512, nullptr, seq, hdr), QUARLO_DATA_NONE);
  EXPECT_EQ(QuarloDataGet(9, data.data(), 2, 512, nullptr, nullptr, nullptr), QUARLO_DATA_NONE);
}

// A notice that arrives while a command pumps the thread's messages waits for the client.
TEST_F(Library, NoticeDuringACommandIsKept) {
  const int32_t h = QuarloDataReq(512, 0x1, 0, kTimea, 0, 0, window, kReady);
  ASSERT_GE(h, 0) << lastError();
  // "delayms" with a second argument lets the thread's messages through while 400 ms pass.
  double ms = 400, yield = 1;
  matrix kw{}, a{}, b{};
  kw.dmode = 1;
  kw.dim[0] = 1;
  kw.dim[1] = 7;
  kw.pr = const_cast<char *>("DelayMs");
  a.dim[0] = a.dim[1] = b.dim[0] = b.dim[1] = 1;
  a.pr = &ms;
  b.pr = &yield;
  matrix *args[3] = {&kw, &a, &b};
  mexFunction(0, nullptr, 3, args);
  EXPECT_TRUE(readable(fd, 0));
  const std::vector<QuarloMsg> got = take(window);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kReady);
  EXPECT_EQ(int32_t(got[0].wparam), h);
  EXPECT_GT(got[0].lparam, 0);  // the ready value
  EXPECT_FALSE(readable(fd, 0));
  std::vector<float> data(512);
  EXPECT_EQ(QuarloDataGet(int16_t(h), data.data(), 1, 512, nullptr, nullptr, nullptr), 0);
}

// A window's routine runs on QuarloDispatchMessage; a destroyed window's messages are dropped.
TEST_F(Library, DispatchAndDestroy) {
  static std::vector<uintptr_t> seen;
  seen.clear();
  auto proc = [](QuarloHwnd, uint32_t msg, uintptr_t wparam, intptr_t, void *user) {
    seen.push_back(msg == kReady ? wparam : ~uintptr_t(0));
    *static_cast<int *>(user) += 1;
  };
  int calls = 0;
  QuarloHwnd w = QuarloCreateWindow(proc, &calls);
  const int32_t h = QuarloDataReq(512, 0x1, 0, kTimea, 0, 0, w, kReady);
  ASSERT_GE(h, 0);
  bool got = false;
  for (int i = 0; i < 50 && !got; ++i) {
    readable(fd, 100);
    QuarloMsg m;
    while (QuarloGetMessage(&m)) {
      QuarloDispatchMessage(&m);
      got = true;
    }
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, std::vector<uintptr_t>{uintptr_t(h)});
  QuarloDataAbort(int16_t(h));

  const int32_t h2 = QuarloDataReq(512, 0x1, 0, kTimea, 0, 0, w, kReady);
  ASSERT_GE(h2, 0);
  QuarloDestroyWindow(w);
  for (int i = 0; i < 5; ++i) {
    readable(fd, 100);
    EXPECT_TRUE(take(w).empty());
  }
  EXPECT_GT(QuarloDataRdy(int16_t(h2)), 0);  // the driver's notice ran; the data wait
  QuarloDataAbort(int16_t(h2));
  EXPECT_EQ(calls, 1);
}

// -24/-25 (PROM, firmware) answer with texts: QuarloDebug keeps them in storage of their own size,
// never in the 16-bit results; QuarloDebugText gives them to the caller's buffers.
TEST_F(Library, DebugTexts) {
  int16_t r1 = 0x1111, r2 = 0x2222, r3 = 0;
  QuarloDebug(-24, 1, 0, 0, 0, &r1, &r2, &r3);
  EXPECT_EQ(r1, 0x1111);
  EXPECT_EQ(r2, 0x2222);
  char when[32], ver[32];
  QuarloDebugText(-24, 1, 0, 0, when, ver, sizeof when, &r3);
  EXPECT_STREQ(ver, "1.39") << lastError();
  EXPECT_GT(strlen(when), 0u);
  char tiny1[3], tiny2[3];
  QuarloDebugText(-24, 1, 0, 0, tiny1, tiny2, sizeof tiny1, nullptr);
  EXPECT_STREQ(tiny2, "1.");
}

TEST_F(Library, GainBiasAndVersions) {
  EXPECT_EQ(QuarloGetGain(0), 0.0f);
  EXPECT_EQ(QuarloGetGain(5), 0.0f);
  EXPECT_GT(QuarloGetGain(1), 0.0f);
  EXPECT_LE(strlen(GetQuarlover()), 4u);
  EXPECT_STREQ(GetQuarloDLLver(), "3.26");
}

}  // namespace

namespace {

// Status notices reach the window too: each status block the box sends posts one.
TEST_F(Library, StatusNotices) {
  constexpr uint32_t kStatus = 0x8004;
  QuarloStatusCallback(window, kStatus);
  bool got = false;
  for (int i = 0; i < 30 && !got; ++i) {
    QuarloInStatus();  // every command asks the boxes for their status again
    readable(fd, 100);
    for (const QuarloMsg &m : take(window)) got |= m.message == kStatus;
  }
  QuarloStatusCallback(0, 0);
  EXPECT_TRUE(got);
}

}  // namespace
