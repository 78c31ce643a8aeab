// The status channel end to end: "ioinit" on the simulated bus primes one standing status request
// per box; what the boxes report (bias, overloads, events, speed) reaches the status state and the
// client's notices, polled and notification-driven; the set-up commands read it ("rpmreq get");
// shut-down stops every request and frees every buffer; the independent box and the main group
// keep their own set-up and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/bus.h"
#include "capi_call.h"
#include "platform/reset.h"
#include "platform/window.h"
#include "qrlinit.h"
#include "qrlscsi_thread.h"
#include "quarlo_setup.h"
#include "reqstat.h"
#include "srblist.h"

namespace {

using quarlo::g_inst;
using quarlo::g_setup;
using quarlo::g_status;
using test::printed;

const std::string kImage = QUARLO_FIRMWARE;

class StatusOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }
  void TearDown() override {
    quarlo::resetForTests();
    boxsim::reset_for_tests();
    qp::platform_reset_for_tests();
  }

  // Brings the described boxes up; the first command after it does not wait for the boxes to
  // settle after their download.
  static void up(const std::string &description, double flags = 0) {
    setenv("QUARLO_BUS", description.c_str(), 1);
    ioinit(flags);
  }
  static double ioinit(double flags) {
    test::Call c;
    c.str("ioinit").str(kImage).num(flags);
    const double nin = c.run();
    g_inst.timeafterload = 0;
    return nin;
  }
  static double run(const std::string &keyword) {
    test::Call c;
    c.str(keyword);
    return c.run();
  }
  static double run(test::Call &c) { return c.run(); }
  static double debug(double code, double arg) {
    test::Call c;
    c.str("debug").num(code).num(arg);
    return c.run();
  }
  static std::shared_ptr<boxsim::Bus> sim() { return boxsim::active_bus(); }

  static uint16_t statusWord(int box) {
    return quarlo::gethandleptr(quarlo::kNumSlotFlags - box)->load();
  }
  // Waits (real time, bounded) until cond holds, pumping the client thread's messages as the
  // transport's waits do, so notification-driven requests complete.
  static ::testing::AssertionResult eventually(const std::function<bool()> &cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      qp::pump_messages();
      if (cond()) return ::testing::AssertionSuccess();
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "condition not reached";
  }
  // Every box of the group has a status block waiting.
  static ::testing::AssertionResult blocksArrived(int boxes) {
    return eventually([boxes] {
      for (int b = 0; b < boxes; ++b)
        if ((statusWord(b) & 0xFF) != 1) return false;
      return true;
    });
  }
  // Status packets (0x50..0x53) the bus saw, as (target, command word) in order.
  static std::vector<std::pair<int, uint32_t>> statusPackets(const boxsim::Bus &bus) {
    std::vector<std::pair<int, uint32_t>> out;
    for (const auto &e : bus.packet_log()) {
      if (e.lun != 0 || e.bytes.size() < 4) continue;
      const uint32_t w = uint32_t(e.bytes[0]) | uint32_t(e.bytes[1]) << 8 |
                         uint32_t(e.bytes[2]) << 16 | uint32_t(e.bytes[3]) << 24;
      const uint32_t cmnd = (w >> 8) & 0xFF;
      if (cmnd >= 0x50 && cmnd <= 0x53) out.emplace_back(e.target, w);
    }
    return out;
  }
};

// Polled: the first pass asks every box at once and for its bias; later passes decode what the
// boxes reported and ask again.
TEST_F(StatusOverTheBus, PolledPassesDecodeBiasOverloadsEventsAndSpeed) {
  up("sim:QA4@1/rpm=1500,QA4@2/bias=2");
  EXPECT_EQ(g_status.BiasDetected, -1);  // not known before the boxes tell
  EXPECT_EQ(statusWord(0), 5);
  EXPECT_EQ(statusWord(1), 5);

  run("getstat");
  using Packets = std::vector<std::pair<int, uint32_t>>;
  EXPECT_EQ(statusPackets(*sim()), (Packets{{1, 0x15100}, {2, 0x15100}}));
  ASSERT_TRUE(blocksArrived(2));
  run("getstat");
  EXPECT_EQ(g_status.BiasDetected, 2);
  {
    test::Call c;
    c.str("get").str("bias");
    EXPECT_EQ(c.run(), 2);
  }
  EXPECT_EQ(g_status.statreqpending[0], 1);  // asked again, the plain form
  EXPECT_EQ(statusPackets(*sim()).back(), (std::pair<int, uint32_t>{2, 0x5000}));

  sim()->report_overloads(2, 0x9);
  sim()->push_report(1, boxsim::make_event_report(1, 0x03));
  ASSERT_TRUE(blocksArrived(2));
  run("getstat");
  EXPECT_EQ(quarlo::getovlinfo(1), 0x90u);  // inputs 1 and 4 of the second box: channels 5 and 8
  double chans[quarlo::kMaxInChans];
  ASSERT_EQ(quarlo::overloadedChannels(chans), 2);
  EXPECT_EQ(chans[0], 5);
  EXPECT_EQ(chans[1], 8);
  EXPECT_EQ(g_status.errcode, 1);
  EXPECT_EQ(g_status.errbyte2, 3);
  EXPECT_STREQ(quarlo::geterrorstr(g_status.errcode), "MultiBox Sync Cable Error");

  // "rpmreq update" makes the first box report its speed; "rpmreq get" reads it once.
  test::Call update;
  update.str("rpmreq").str("update");
  run(update);
  ASSERT_TRUE(eventually([] { return (statusWord(0) & 0xFF) == 1; }));
  test::Call get;
  get.str("rpmreq").str("get");
  EXPECT_EQ(run(get), 25.0);
  EXPECT_EQ(run(get), -1);
}

// Notification-driven: "statuscallback" with a window (the C API form) kills the polled requests
// and asks again with the completion routine; each block then runs StatCallBack on the client's
// thread, which decodes, asks again and posts the client's message.
TEST_F(StatusOverTheBus, NotifiedModePostsTheClientsMessageForEachBlock) {
  up("sim:QA4@1/rpm=600,QA4@2");
  run("getstat");  // polled requests outstanding
  ASSERT_TRUE(blocksArrived(2));

  struct Notice {
    uintptr_t wparam;
    intptr_t lparam;
    bool operator==(const Notice &) const = default;
  };
  std::vector<Notice> got;
  qp::Hwnd wnd = qp::window_create(
      "test", "status notices",
      [](qp::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *user) {
        if (msg == 0x0401) static_cast<std::vector<Notice> *>(user)->push_back({wparam, lparam});
      },
      &got);
  test::Call cb;
  cb.str("statuscallback").num(double(wnd)).num(0x0401);
  run(cb);
  EXPECT_EQ(g_status.useStatCallBack[0], 2);
  EXPECT_EQ(g_status.useStatCallBack[1], 2);
  // The immediate answers of both boxes arrive as notices without another command.
  ASSERT_TRUE(eventually([&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0], (Notice{0, 0}));
  const uint32_t requests = g_status.DBreqstatcnt;

  got.clear();
  sim()->report_overloads(1, 0x2);
  ASSERT_TRUE(eventually([&] { return !got.empty(); }));
  EXPECT_EQ(got[0], (Notice{0, 0x2}));         // channel 2
  EXPECT_GT(g_status.DBreqstatcnt, requests);  // the routine asked again by itself

  got.clear();
  test::Call update;
  update.str("rpmreq").str("update");
  run(update);
  ASSERT_TRUE(eventually([&] { return !got.empty(); }));
  EXPECT_EQ(got[0].wparam, 2u);  // a new speed
  test::Call get;
  get.str("rpmreq").str("get");
  EXPECT_EQ(run(get), 10.0);
  qp::window_destroy(wnd);
}

// Shut-down stops each box's request (the kill packet) and takes it back, frees every buffer and
// leaves no request block in use; the next bring-up primes the channel again.
TEST_F(StatusOverTheBus, ShutDownStopsEveryRequestAndFreesEveryBuffer) {
  up("sim:QA4@1,QA2a@3");
  run("getstat");
  ASSERT_TRUE(blocksArrived(2));
  run("getstat");  // decoded; both asked again and outstanding
  EXPECT_EQ(statusWord(0), 0);
  EXPECT_EQ(statusWord(1), 0);
  // A data slot's buffer, as a data request leaves it.
  ASSERT_NE(quarlo::allocbuf(4096, &quarlo::g_buf.slot[0].InterBuf), nullptr);
  const std::shared_ptr<boxsim::Bus> bus = sim();
  bus->clear_packet_log();

  debug(-79, 0);
  using Packets = std::vector<std::pair<int, uint32_t>>;
  EXPECT_EQ(statusPackets(*bus), (Packets{{1, 0x5200}, {3, 0x5200}}));
  EXPECT_EQ(bus->pending_receives(1, 6), 0u);
  EXPECT_EQ(bus->pending_receives(3, 6), 0u);
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  EXPECT_EQ(quarlo::countbusySRB(), 0);
  EXPECT_TRUE(quarlo::g_srb.kept.empty());
  EXPECT_FALSE(quarlo::readyTableUp());
  for (int b = 0; b < quarlo::kMaxBoxes; ++b) {
    EXPECT_EQ(g_status.statreqpending[b], 0) << b;
    EXPECT_FALSE(g_status.hasStatbuf[b]) << b;
    EXPECT_EQ(g_status.useStatCallBack[b], g_status.defaultStatCallBack) << b;
  }
  for (const quarlo::DataSlot &s : quarlo::g_buf.slot) EXPECT_EQ(s.InterBuf, nullptr);

  quarlo::g_args.Printfar = test::capturePrintf;
  EXPECT_EQ(ioinit(0), 6);
  EXPECT_EQ(statusWord(0), 5);
  EXPECT_EQ(statusWord(1), 5);
  EXPECT_TRUE(g_status.hasStatbuf[1]);
}

// A QB1 runs on its own beside a QA4: each group has its own clock, bandwidth and set-up, and
// gets them back when it is addressed again.
TEST_F(StatusOverTheBus, EachGroupKeepsItsSetupAndClock) {
  up("sim:QA4@1,QB1@2", 16);
  EXPECT_EQ(g_inst.IndyState, 2);
  EXPECT_EQ(g_setup.gSclockHz, 128000);
  EXPECT_EQ(g_setup.g_MBW, 50000);
  EXPECT_EQ(ioinit(32), 4);  // the main group
  EXPECT_EQ(g_setup.gSclockHz, 51200);
  EXPECT_EQ(g_setup.g_MBW, 20000);

  test::Call mainCompute;
  mainCompute.str("compute").row({1, 3});
  EXPECT_EQ(run(mainCompute), 0);
  g_setup.lEnableChannelMask = 0x5;
  g_setup.gSclockHz = 48000;  // as "inpset" with another clock leaves it
  g_setup.g_MBW = 18750;

  debug(-93, 2);
  EXPECT_EQ(g_setup.gSclockHz, 128000);
  EXPECT_EQ(g_setup.g_MBW, 50000);
  EXPECT_EQ(g_setup.Compute.Aspecs, 0u);
  EXPECT_EQ(g_setup.lEnableChannelMask, 0u);
  test::Call indyCompute;
  indyCompute.str("compute").row({2});
  EXPECT_EQ(run(indyCompute), 0);

  debug(-93, 1);
  EXPECT_EQ(g_setup.gSclockHz, 48000);
  EXPECT_EQ(g_setup.g_MBW, 18750);
  EXPECT_EQ(g_setup.Compute.Aspecs, 0x5u);
  EXPECT_EQ(g_setup.lEnableChannelMask, 0x5u);
  debug(-93, 2);
  EXPECT_EQ(g_setup.Compute.Aspecs, 0x2u);
  EXPECT_EQ(g_setup.gSclockHz, 128000);
}

}  // namespace
