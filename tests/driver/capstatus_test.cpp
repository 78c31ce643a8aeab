// "capstatus", "instatus" and the bias query on crafted status blocks: each block lands in a box's
// record as the transport's completion leaves it and is decoded by the status channel (over a
// recording port, nothing sent), then the query reports it. Also the wait for a capture answer on
// a polled channel under the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/bus.h"
#include "capi_call.h"
#include "doyield.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "reqstat_capture.h"
#include "status_group.h"
#include "wait_watch.h"

using boxsim::make_status_block;
using quarlo::g_capture;
using quarlo::g_inst;
using quarlo::g_status;

namespace {

// A status port that sends and posts nothing and answers success.
quarlo::StatusPort quietPort() {
  quarlo::StatusPort p;
  p.send = [](void *, int, uint32_t) { return 1; };
  p.post = [](void *, int, uint8_t *, uint32_t, bool) { return 0; };
  p.takeBack = [](void *, int) {};
  return p;
}

// A query's outputs: up to four, each with room for `room` values (a C API caller's storage).
struct Query {
  test::Call args;
  double values[4][8] = {};
  char text[40] = {};
  matrix m[4] = {};

  explicit Query(std::vector<std::string> words, std::vector<double> numbers = {}, int box = -1) {
    args.str(words[0]);
    if (box >= 0) args.num(box);
    for (size_t i = 1; i < words.size(); ++i) args.str(words[i]);
    for (double v : numbers) args.num(v);
  }
  // Runs the handler with nlhs outputs of `room` values each (output 3 a string when textOut).
  double run(quarlo::Handler h, int nlhs, int room = 8, bool textOut = false) {
    matrix *plhs[4];
    for (int k = 0; k < 4; ++k) {
      for (double &v : values[k]) v = -7;
      m[k] = matrix{};
      m[k].dim[0] = room;
      m[k].dim[1] = 1;
      m[k].pr = values[k];
      if (k == 2 && textOut) {
        m[k].dmode = 1;
        m[k].dim[1] = int(sizeof text);
        m[k].pr = text;
      }
      plhs[k] = &m[k];
    }
    values[0][0] = -12345;
    std::vector<const matrix *> p = args.prhs();
    quarlo::g_args.badarg = 0;
    h(nlhs, plhs, int(p.size()) - 1, p.data(), values[0]);
    return values[0][0];
  }
  // The values output k holds, as the handler sized it.
  std::vector<double> out(int k) const {
    const int n = m[k].dim[0] * m[k].dim[1];
    return std::vector<double>(values[k], values[k] + n);
  }
};

class CaptureStatus : public test::StatusGroupTest {
 protected:
  void SetUp() override {
    StatusGroupTest::SetUp();
    layout({4, 4});
    port_ = quietPort();
    g_status.statusPort = &port_;
  }
  // The group after its "ioinit".
  static void layout(const std::vector<int> &inputs) {
    StatusGroupTest::layout(inputs);
    g_inst.IOinitDone[0] = g_inst.nBoxes;
  }
  // The block arrives and the channel decodes it.
  static void decode(int box, const boxsim::StatusBlock &blk) {
    arrive(box, blk);
    quarlo::ReqNewstatus(box);
  }
  quarlo::StatusPort port_;
};

double capstatus(std::vector<std::string> words, int box = -1) {
  Query q(std::move(words), {}, box);
  return q.run(quarlo::GetCapStatus, 1);
}

TEST_F(CaptureStatus, CaptureStateFromBlocks) {
  // Done, reported once.
  decode(0, make_status_block(0x51, 0, 0, true));
  EXPECT_EQ(capstatus({"capstatus", "done"}), 1.0);
  EXPECT_EQ(capstatus({"capstatus", "done"}), 0.0);

  // A capture state block of box 1 (disconnected), and a buffer size answer of box 0.
  decode(1, make_status_block(0x53, 4, 0x2, false, {0x1000, 5, 6, 7}));
  decode(0, make_status_block(0x54, 1, 0, false, {0x800}));
  const std::pair<const char *, double> box1[] = {{"bufsize", 0x1000}, {"discon", 1},
                                                  {"frames", 5},       {"samps", 6},
                                                  {"cursamps", 7},     {"wait", -12345}};
  for (auto [word, value] : box1) EXPECT_EQ(capstatus({"capstatus", word}, 1), value) << word;
  EXPECT_EQ(capstatus({"capstatus", "bufsize"}), 0x800);

  // While box 1's capture answer is pending its state is not reported; box 0's still is.
  g_status.capreqpending[1] = 1;
  EXPECT_EQ(capstatus({"capstatus", "bufsize"}, 1), -1.0);
  EXPECT_EQ(capstatus({"capstatus", "frames"}, 1), -1.0);
  EXPECT_EQ(capstatus({"capstatus", "bufsize"}, 0), 0x800);
  decode(1, make_status_block(0x52, 4, 0, false, {0x2000, 9, 10, 11}));
  EXPECT_EQ(capstatus({"capstatus", "frames"}, 1), 9);
  EXPECT_EQ(capstatus({"capstatus", "discon"}, 1), 0);

  // The last sample count of a channel (the data path fills it).
  g_capture.TClastchansamps[2] = 4096;
  Query last({"capstatus", "lastsamp4chan"}, {3});
  EXPECT_EQ(last.run(quarlo::GetCapStatus, 1), 4096);
  Query beyond({"capstatus", "lastsamp4chan"}, {17});
  EXPECT_EQ(beyond.run(quarlo::GetCapStatus, 1), -12345);

  // A box outside the group, a keyword outside the table: nothing reported.
  test::printed().clear();
  EXPECT_EQ(capstatus({"capstatus", "frames"}, 2), -12345);
  EXPECT_EQ(capstatus({"capstatus", "framez"}), -12345);
  EXPECT_NE(test::printed().find("Illegal string"), std::string::npos) << test::printed();
}

TEST_F(CaptureStatus, OverloadMaskPerBox) {
  struct Case {
    std::vector<int> inputs;
    std::vector<uint8_t> ovld;  // per box, from capture state blocks
    double mask;
  };
  const Case cases[] = {
      {{2, 4}, {0xF, 0x1}, 0x7},  // a 2-input box keeps 2 bits
      {{4, 4}, {0x0, 0x2}, 0x20},
      {{4, 4, 4}, {0x1, 0xF, 0x8}, 0x8F1},
      {{1, 4}, {0xF, 0x0}, 0x1},  // a 1-input box never reports its neighbour's inputs
  };
  for (const Case &c : cases) {
    quarlo::bufResetForTests();
    quarlo::statusResetForTests();
    quarlo::bindReadyTable(quarlo::privateReadyTable());
    quarlo::ReInitBufferFlags();
    g_status.statusPort = &port_;
    layout(c.inputs);
    for (size_t b = 0; b < c.ovld.size(); ++b) {
      decode(int(b), make_status_block(0x52, 4, c.ovld[b], false, {1, 2, 3, 4}));
    }
    EXPECT_EQ(capstatus({"capstatus", "ovld"}), c.mask) << c.inputs.size();
  }
}

TEST_F(CaptureStatus, EchoedInputSetUp) {
  struct Case {
    unsigned decCode;
    int modeltype;
    double mbw, bandwidth;
  };
  const Case cases[] = {
      {3, 1, 20000, 2000},  {3, 3, 50000, 5000},
      {0, 1, 20000, 20000}, {13, 1, 20000, 20000.0 / 32767},
      {14, 1, 20000, 0},    {15, 3, 50000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.decCode);
    g_inst.g_modeltype = c.modeltype;
    quarlo::g_setup.g_MBW = c.mbw;
    // Word 0 of the input set-up: DecCode bits 16-19, inputs 1, 2 and 4 enabled (bits 26-29).
    const uint32_t w0 = 0x1102 | c.decCode << 16 | 0xBu << 26;
    decode(0, make_status_block(0x55, 3, 0, false, {w0, 1024, 1234}));
    Query q({"capstatus", "inpset"});
    EXPECT_EQ(q.run(quarlo::GetCapStatus, 4), 1024);
    EXPECT_DOUBLE_EQ(q.out(1)[0], c.bandwidth);
    EXPECT_EQ(q.out(2), std::vector<double>{1234});
    EXPECT_EQ(q.out(3), (std::vector<double>{1, 2, 4}));
    // Reported once: the next query has nothing new.
    Query again({"capstatus", "inpset"});
    EXPECT_EQ(again.run(quarlo::GetCapStatus, 4), 0);
    EXPECT_EQ(again.out(1), std::vector<double>{0});
    EXPECT_EQ(again.out(3), std::vector<double>{0});
  }
}

TEST_F(CaptureStatus, DoneNoticeIsRegisteredAndTheChannelNotified) {
  decode(0, make_status_block(0x51, 0, 0, true));
  Query q({"capstatus", "donecallback"}, {1234, 0x401});
  EXPECT_EQ(q.run(quarlo::GetCapStatus, 1), 1);
  EXPECT_EQ(g_status.cbcap.wnd, 1234u);
  EXPECT_EQ(g_status.cbcap.msg, 0x401u);
  EXPECT_EQ(g_status.useStatCallBack[0], 1);
  EXPECT_EQ(g_status.testdone, 1);  // not cleared
  Query bad({"capstatus", "donecallback"}, {1234, 3e9});
  bad.run(quarlo::GetCapStatus, 1);
  EXPECT_EQ(g_status.cbcap.msg, 0x401u);
}

// ---- instatus ----------------------------------------------------------------------------------

TEST_F(CaptureStatus, InputStatusReportsEachEventOnce) {
  decode(1, make_status_block(0x51, 0, 0x2, false));
  decode(0, make_status_block(0x50, 4, 0, false, {0x12340004, 11, 22, 33}));
  Query q({"instatus"});
  q.run(quarlo::GetInStatus, 3, 8, true);
  EXPECT_EQ(q.out(0), std::vector<double>{6});
  EXPECT_EQ(q.out(1), (std::vector<double>{4, 11, 22, 33}));
  EXPECT_STREQ(q.text, "");  // no text for event 4
  Query again({"instatus"});
  again.run(quarlo::GetInStatus, 3, 8, true);
  EXPECT_EQ(again.out(1).size(), 3u);
  EXPECT_EQ(again.out(1)[0], 0);  // the code; the other words stay as they were
  EXPECT_STREQ(again.text, "");

  decode(0, make_status_block(0x50, 2, 0, false, {0x00050301, 0x18123}));
  Query named({"instatus"});
  named.run(quarlo::GetInStatus, 4, 8, true);
  EXPECT_EQ(named.out(0), std::vector<double>{6});
  EXPECT_EQ(named.out(1), (std::vector<double>{1, 3, 5}));
  EXPECT_STREQ(named.text, "MultiBox Sync Cable Error");
  EXPECT_EQ(named.out(3), (std::vector<double>{1, 0x123}));
  EXPECT_EQ(g_status.OverLapError, 0);

  decode(1, make_status_block(0x51, 0, 0, false));
  Query none({"instatus"});
  none.run(quarlo::GetInStatus, 1);
  EXPECT_EQ(none.out(0), std::vector<double>{0});
}

// A C API caller's error-code output has room for three values: an event 4 report fills it.
TEST_F(CaptureStatus, EventFourIntoThreeValues) {
  decode(0, make_status_block(0x50, 4, 0, false, {0x12340004, 11, 22, 33}));
  Query q({"instatus"});
  q.run(quarlo::GetInStatus, 2, 3);
  EXPECT_EQ(q.out(1), (std::vector<double>{4, 11, 22}));
  EXPECT_EQ(q.values[1][3], -7);  // never past the caller's storage
  EXPECT_EQ(g_status.errcode, 0);
}

TEST_F(CaptureStatus, BiasState) {
  g_status.BiasDetected = -1;
  EXPECT_EQ(quarlo::GetBias(), -1);
  decode(0, make_status_block(0x50, 1, 0, false, {9 | 1 << 8}));
  EXPECT_EQ(quarlo::GetBias(), 1);
}

// Through the dispatcher: the commands reach their handlers.
TEST_F(CaptureStatus, CommandsThroughTheDispatcher) {
  arrive(0, make_status_block(0x53, 4, 0, true, {0x40, 1, 2, 3}));
  test::Call c;
  c.str("capstatus").str("discon");
  EXPECT_EQ(c.run(), 1);  // the dispatcher's status pass decoded the block first
  test::Call d;
  d.str("capstatus").str("done");
  EXPECT_EQ(d.run(), 1);
  test::Call get;
  get.str("get").str("bias");
  g_status.BiasDetected = 1;
  EXPECT_EQ(get.run(), 1);
  test::Call in;
  in.str("instatus");
  EXPECT_EQ(in.run(), 0);
}

// ---- wait --------------------------------------------------------------------------------------

class CaptureWait : public CaptureStatus {
 protected:
  void SetUp() override {
    CaptureStatus::SetUp();
    qp::manual_clock_install(1000);
    watch_.reset();
    // Box 0's request is outstanding and its capture answer awaited.
    quarlo::setReadyWord(quarlo::statusSlotOf(0), 0);
    g_status.capreqpending[0] = 1;
  }
  void TearDown() override {
    if (th_.joinable()) th_.join();
    CaptureStatus::TearDown();
  }
  void start() {
    th_ = std::thread([this] { result_ = capstatus({"capstatus", "frames", "wait"}); });
  }

  std::thread th_;
  std::atomic<double> result_{0};
  test::WaitWatch watch_;
};

TEST_F(CaptureWait, AnswerArrivesDuringTheWait) {
  start();
  ASSERT_TRUE(watch_.inNewWait(2000));
  qp::manual_clock_advance(500);
  arrive(0, make_status_block(0x52, 4, 0, false, {0x100, 77, 0, 0}));
  th_.join();
  EXPECT_EQ(result_, 77);
  EXPECT_EQ(g_status.capreqpending[0], 0);
  EXPECT_EQ(qp::now_ms(), 1500u);
}

TEST_F(CaptureWait, NoAnswerWithinThreeSeconds) {
  quarlo::setDebug(quarlo::kDbgTrace);
  start();
  ASSERT_TRUE(watch_.inNewWait(2000));
  watch_.timeOut();
  ASSERT_TRUE(watch_.inNewWait(1000));
  watch_.timeOut();
  th_.join();
  EXPECT_EQ(result_, -1.0);
  EXPECT_EQ(qp::now_ms(), 4000u);
  EXPECT_EQ(test::printed(),
            "Capstatus: Drdy[].stat =0,capreqpending=1.\nstatresp while waiting 4 capstat\n"
            "GetCapStatus timeout\n");
}

}  // namespace
