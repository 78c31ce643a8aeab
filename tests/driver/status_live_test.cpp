// The status channel of boxes that "ioinit" brought up over the simulated bus, under the manual
// clock: capture queries answered by the boxes and waited for in both channel modes, the done
// notice to a window, the bias read with its notice already posted, "instatus" from the blocks
// the boxes send, and the service operations on a group that was downloaded for real.
//
// Commands run on the test's thread, which owns the notification window, so the notices of the
// notification-driven channel run inside its waits; a thread beside it moves the clock once the
// command is inside the wait it expects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/bus.h"
#include "capi_call.h"
#include "doyield.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "platform/window.h"
#include "qrlinit.h"
#include "qrlinq.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "reqstat.h"
#include "srblist.h"
#include "wait_watch.h"

namespace {

using quarlo::g_inst;
using quarlo::g_status;
using test::printed;

const std::string kImage = QUARLO_FIRMWARE;
constexpr uint64_t kStart = 1000;

using Arg = std::variant<double, std::string, std::vector<double>>;

// One dispatcher call with up to four outputs of 8 values each (output 3 a string when asked).
struct Outs {
  double v[4][8] = {};
  char text[48] = {};
  matrix m[4] = {};
  std::vector<double> out(int k) const {
    return std::vector<double>(v[k], v[k] + m[k].dim[0] * m[k].dim[1]);
  }
};

double call(const std::vector<Arg> &args, int nlhs = 1, Outs *o = nullptr, bool text3 = false) {
  test::Call c;
  for (const Arg &a : args) {
    if (auto *s = std::get_if<std::string>(&a)) {
      c.str(*s);
    } else if (auto *row = std::get_if<std::vector<double>>(&a)) {
      c.row(*row);
    } else {
      c.num(std::get<double>(a));
    }
  }
  Outs local;
  Outs &out = o ? *o : local;
  matrix *plhs[4];
  for (int k = 0; k < 4; ++k) {
    for (double &x : out.v[k]) x = -7;
    out.m[k] = matrix{};
    out.m[k].dim[0] = 8;
    out.m[k].dim[1] = 1;
    out.m[k].pr = out.v[k];
    if (k == 2 && text3) {
      out.m[k].dmode = 1;
      out.m[k].dim[0] = 1;
      out.m[k].dim[1] = int(sizeof out.text);
      out.m[k].pr = out.text;
    }
    plhs[k] = &out.m[k];
  }
  out.v[0][0] = -12345;
  std::vector<const matrix *> prhs = c.prhs();
  quarlo::dispatch(nlhs, plhs, int(prhs.size()), prhs.data());
  return out.v[0][0];
}

class LiveStatus : public ::testing::Test {
 protected:
  enum class Mode { polled, notified };

  void SetUp() override {
    test::resetDriver();
    qp::manual_clock_install(kStart);
    watch_.reset();
  }
  void TearDown() override {
    if (beside_.joinable()) beside_.join();
    // Stopping the bus ends the status receives, so shutting down has nothing left to wait for.
    boxsim::reset_for_tests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
  }

  static std::shared_ptr<boxsim::Bus> sim() { return boxsim::active_bus(); }
  static uint16_t statusWord(int box) {
    return quarlo::gethandleptr(quarlo::kNumSlotFlags - box)->load();
  }

  // "ioinit" over the described bus (without the pause between boxes, which would wait for the
  // clock); unless asked to wait, the boxes count as settled after their download.
  static double ioinit(const std::string &description, bool settled = true) {
    setenv("QUARLO_BUS", description.c_str(), 1);
    g_inst.DBinterBoxWait = 0;
    const double nin = call({std::string("ioinit"), kImage});
    EXPECT_NE(g_inst.timeafterload, 0u);
    if (settled) g_inst.timeafterload = 0;
    return nin;
  }

  // Brings the boxes up with the channel in the given mode, then lets the first answers (the
  // immediate status with the bias report) through: afterwards every box has a request
  // outstanding and nothing queued.
  void up(const std::string &description, Mode mode) {
    ASSERT_GT(ioinit(description), 0) << printed();
    mode_ = mode;
    for (int &m : g_status.useStatCallBack) m = mode == Mode::polled ? 0 : 1;
    call({std::string("getstat")});
    ASSERT_TRUE(drained());
    printed().clear();
  }

  // Waits (real time, bounded) until cond holds; with pump the test's thread handles its messages
  // meanwhile, as a client's waits do.
  static ::testing::AssertionResult eventually(const std::function<bool()> &cond,
                                               bool pump = true) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (pump) qp::pump_messages();
      if (cond()) return ::testing::AssertionSuccess();
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "condition not reached";
  }

  // Every block the boxes sent is decoded: each box has a request outstanding, nothing arrived
  // and nothing queued. A polled channel is driven by commands ("getstat").
  ::testing::AssertionResult drained() {
    ::testing::AssertionResult r = eventually([this] {
      if (mode_ == Mode::polled) call({std::string("getstat")});
      for (int b = 0; b < g_inst.nBoxes; ++b) {
        const uint8_t id = uint8_t(g_inst.ID4box[b]);
        if (statusWord(b) != 0 || sim()->report_queue_size(id) != 0 ||
            !sim()->status_request_pending(id))
          return false;
      }
      return true;
    });
    if (!r) {
      for (int b = 0; b < g_inst.nBoxes; ++b) {
        const uint8_t id = uint8_t(g_inst.ID4box[b]);
        r << "; box " << b << ": ready word " << statusWord(b) << ", queued "
          << sim()->report_queue_size(id) << ", armed " << sim()->status_request_pending(id)
          << ", mode " << g_status.useStatCallBack[b];
      }
    }
    return r;
  }

  // Runs fn beside the test's thread (one at a time).
  void beside(std::function<void()> fn) {
    if (beside_.joinable()) beside_.join();
    beside_ = std::thread(std::move(fn));
  }
  void joinBeside() {
    if (beside_.joinable()) beside_.join();
  }

  // Runs a command while every wait of limit ms it makes is timed out beside it (the kill of a
  // status request waits that long for the request to end before it aborts it).
  double timingOut(uint32_t limit, const std::vector<Arg> &args, int nlhs = 1, Outs *o = nullptr) {
    std::atomic<bool> stop{false};
    beside([this, limit, &stop] {
      while (watch_.inNewWait(limit, &stop)) watch_.timeOut();
    });
    const double r = call(args, nlhs, o);
    stop = true;
    joinBeside();
    return r;
  }
  static void advance(uint64_t ms) { qp::manual_clock_advance(ms); }
  static uint64_t elapsed() { return qp::now_ms() - kStart; }

  // A capture of 7 frames on input 1, ended, then "playback", "getstat": the capture state answer
  // is pending.
  void captureThenAsk(Mode mode, const std::string &more = "") {
    up("sim:QA4@1/capture=500" + more, mode);
    call({std::string("capture"), std::vector<double>{1}, 7.0});
    sim()->wait_idle();  // the box has the request: its capture time runs from now
    advance(500);        // the capture ends: the box reports testDone
    ASSERT_TRUE(eventually([this] {
      if (mode_ == Mode::polled) call({std::string("getstat")});
      return g_status.testdone == 1;
    }));
    ASSERT_TRUE(drained());
    call({std::string("playback"), std::string("getstat")});
    ASSERT_EQ(g_status.capreqpending[0], 1);
    sim()->wait_idle();
    start_ = qp::now_ms();
  }
  double framesWait() {
    return call({std::string("capstatus"), std::string("frames"), std::string("wait")});
  }

  Mode mode_ = Mode::notified;
  std::thread beside_;
  test::WaitWatch watch_;
  uint64_t start_ = 0;
};

// "capstatus", "frames", "wait": the box answers 500 ms into the wait; the answer's frame count is
// the capture's. In both channel modes the answer is decoded inside the wait.
TEST_F(LiveStatus, CaptureAnswerArrivesDuringTheWait) {
  for (Mode mode : {Mode::polled, Mode::notified}) {
    SCOPED_TRACE(mode == Mode::polled ? "polled" : "notified");
    captureThenAsk(mode);
    beside([this] {
      ASSERT_TRUE(watch_.inNewWait(2000));
      advance(500);
    });
    EXPECT_EQ(framesWait(), 7);
    joinBeside();
    EXPECT_EQ(qp::now_ms() - start_, 500u);
    EXPECT_EQ(g_status.capreqpending[0], 0);
    EXPECT_EQ(call({std::string("capstatus"), std::string("bufsize")}), 1024.0 * 1024);
    EXPECT_EQ(call({std::string("capstatus"), std::string("discon")}), 0);
    EXPECT_EQ(call({std::string("capstatus"), std::string("done")}), 1);
    EXPECT_EQ(call({std::string("capstatus"), std::string("done")}), 0);
    TearDown();
    SetUp();
  }
}

// A box that never answers: the polled wait gives up after 2000 + 1000 ms, the notified one
// after 2000 ms; the query reports the pending answer as -1.
TEST_F(LiveStatus, NoCaptureAnswer) {
  for (Mode mode : {Mode::polled, Mode::notified}) {
    SCOPED_TRACE(mode == Mode::polled ? "polled" : "notified");
    // The box never sees the capture query.
    captureThenAsk(mode, ";fault=complete=1,t=1,op=0x0A,code=0x34");
    beside([this, mode] {
      ASSERT_TRUE(watch_.inNewWait(2000));
      watch_.timeOut();
      if (mode == Mode::polled) {
        ASSERT_TRUE(watch_.inNewWait(1000));
        watch_.timeOut();
      }
    });
    EXPECT_EQ(framesWait(), -1.0);
    joinBeside();
    EXPECT_EQ(qp::now_ms() - start_, mode == Mode::polled ? 3000u : 2000u);
    EXPECT_EQ(g_status.capreqpending[0], 1);
    EXPECT_EQ(call({std::string("capstatus"), std::string("frames")}), -1.0);
    TearDown();
    SetUp();
  }
}

// The C API form of the done notice: a window and a message. Registering it makes the polled
// channel notification-driven: the request each box has outstanding is asked again with the
// completion routine. Each status block that arrives while the capture is done (and not yet
// read) posts the notice, with wParam = lParam = 1.
TEST_F(LiveStatus, DoneNoticeToAWindow) {
  up("sim:QA4@1,QA4@2", Mode::polled);
  struct Notice {
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
  };
  std::vector<Notice> got;
  qp::Hwnd wnd = qp::window_create(
      "test", "done notices",
      [](qp::Hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, void *user) {
        static_cast<std::vector<Notice> *>(user)->push_back({msg, wparam, lparam});
      },
      &got);
  // Each box's polled request is killed (the box ends its receive at once) and asked again.
  const uint64_t before = qp::now_ms();
  for (double box : {0.0, 1.0}) {
    EXPECT_EQ(timingOut(500, {std::string("capstatus"), box, std::string("donecallback"),
                              double(wnd), 1026.0}),
              0);
  }
  EXPECT_EQ(qp::now_ms(), before);
  EXPECT_TRUE(got.empty());
  mode_ = Mode::notified;
  EXPECT_EQ(g_status.useStatCallBack[0], 2);
  EXPECT_EQ(g_status.useStatCallBack[1], 2);
  call({std::string("capture"), std::vector<double>{1, 5}, 3.0});  // both boxes end at once
  ASSERT_TRUE(eventually([&] { return got.size() == 2; }));        // one notice per box's block
  ASSERT_TRUE(drained());
  for (const Notice &n : got) {
    EXPECT_EQ(n.msg, 0x402u);
    EXPECT_EQ(n.wparam, 1u);
    EXPECT_EQ(n.lparam, 1);
  }
  EXPECT_EQ(call({std::string("capstatus"), std::string("done")}), 1);
  EXPECT_EQ(call({std::string("capstatus"), std::string("done")}), 0);

  // Read: a later block posts no done notice.
  got.clear();
  sim()->report_overloads(1, 0x1);
  ASSERT_TRUE(drained());
  EXPECT_TRUE(got.empty());
  qp::window_destroy(wnd);
}

// The bias is not known until the box reports it; a read while the report's notice already waits
// in the client's queue handles that notice first and gives the box's state.
TEST_F(LiveStatus, BiasReadHandlesTheNoticeAlreadyPosted) {
  ASSERT_EQ(ioinit("sim:QA4@1/bias=2"), 4);
  EXPECT_EQ(g_status.BiasDetected, -1);
  call({std::string("statuscallback")});  // notification-driven; asks at once and for the bias
  EXPECT_EQ(g_status.useStatCallBack[0], 2);
  ASSERT_TRUE(eventually(
      [] {
        qp::Msg m;
        return qp::peek_message(&m, false);
      },
      false));
  EXPECT_EQ(g_status.BiasDetected, -1);
  EXPECT_EQ(call({std::string("get"), std::string("bias")}), 2);
}

// Polled: "instatus" decodes what the boxes sent in its own status pass and reports it: the
// overloaded channels (a 2-input box's flags limited to its inputs), each event once, the
// overlap state once.
TEST_F(LiveStatus, InputStatusFromTheBoxesBlocks) {
  up("sim:QA2@1,QA2@2", Mode::polled);
  sim()->report_overloads(2, 0xF);  // both inputs of the second box: channels 3 and 4
  sim()->push_report(1, boxsim::make_event_report(4, 0x1234, {11, 22, 33}, 0x1));
  ASSERT_TRUE(
      eventually([] { return (statusWord(0) & 0xFF) == 1 && (statusWord(1) & 0xFF) == 1; }, false));

  Outs o;
  call({std::string("instatus")}, 4, &o, true);
  EXPECT_EQ(o.out(0), (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(o.out(1), (std::vector<double>{4, 11, 22, 33}));
  EXPECT_EQ(o.out(3), (std::vector<double>{0, 0}));
  EXPECT_EQ(statusWord(0), 0);  // decoded and asked again
  call({std::string("instatus")}, 3, &o, true);
  EXPECT_EQ(o.out(1)[0], 0);  // reported once
  EXPECT_STREQ(o.text, "");

  // An unlisted event of box 0 with two report words: the overlap state, and its text.
  sim()->report_overloads(2, 0);
  sim()->push_report(1, boxsim::make_event_report(5, 0x0201, {0x18123}));
  ASSERT_TRUE(
      eventually([] { return (statusWord(0) & 0xFF) == 1 && (statusWord(1) & 0xFF) == 1; }, false));
  call({std::string("instatus")}, 4, &o, true);
  EXPECT_EQ(o.out(0), std::vector<double>{0});
  EXPECT_EQ(o.out(1), (std::vector<double>{5, 1, 2}));
  EXPECT_STREQ(o.text, "Error 6");
  EXPECT_EQ(o.out(3), (std::vector<double>{1, 0x123}));
  call({std::string("instatus")}, 4, &o, true);
  EXPECT_EQ(o.out(3), (std::vector<double>{0, 0x123}));
}

// After a real download to two boxes: the first command waits for the boxes to settle and sends
// each box the channel layout; memory read-back and a link test then work beside the live
// status channel, which keeps its requests.
TEST_F(LiveStatus, ServiceOperationsAfterADownload) {
  ASSERT_EQ(ioinit("sim:QA4@1,QA4@2", false), 8) << printed();
  sim()->clear_packet_log();
  advance(g_inst.timeafterload - qp::tick_count());  // the boxes have settled
  call({std::string("debug"), -23.0});
  std::vector<std::pair<int, std::vector<uint32_t>>> layouts;
  sim()->wait_idle();
  for (const boxsim::PacketLogEntry &e : sim()->packet_log()) {
    if (e.lun != 0 || e.decoded.code != 0x02) continue;
    layouts.push_back({e.target, e.decoded.words});
  }
  using Layouts = decltype(layouts);
  const uint32_t box0 = 0x00010401, box1 = 0x01020805;  // inputs 1-4 at id 1, 5-8 at id 2
  EXPECT_EQ(layouts, (Layouts{{1, {0x00010202, box0, box1}}, {2, {0x01050202, box0, box1}}}));
  EXPECT_EQ(g_inst.timeafterload, 0u);
  mode_ = Mode::polled;  // as "ioinit" leaves the channel
  ASSERT_TRUE(drained());

  // Memory read-back of the first box through a data slot.
  call({std::string("debug"), -46.0, 1.0});
  call({std::string("debug"), -31.0, double(0x3000), double(0x5A5A1234)});
  EXPECT_EQ(call({std::string("debug"), -47.0, double(0x3000), 4.0}), double(0x5A5A1234));

  // The link test on LUN 1 of box 1: the box answers 1 ms after the request.
  beside([] {
    ASSERT_TRUE(eventually([] { return sim()->pending_receives(2, 1) == 1; }, false));
    advance(1);
  });
  EXPECT_EQ(call({std::string("debug"), -81.0, 1.0, 1.0, 1.0}), 1);
  joinBeside();
  for (int k = 0; k <= g_inst.LastDataSlot; ++k) EXPECT_EQ(quarlo::slotStat(k), quarlo::kStatFree);
  ASSERT_TRUE(drained());
  EXPECT_EQ(g_status.statreqpending[0], 1);
  EXPECT_EQ(g_status.statreqpending[1], 1);
}

}  // namespace

// A box that reports its identity on the status channel (event 12): its record takes the serial
// number, memory sizes and versions; the service queries read them.
TEST_F(LiveStatus, IdentityReportedOnTheStatusChannel) {
  up("sim:QA4@1,QA4@2", Mode::polled);
  boxsim::BoxConfig other = sim()->box_config(2);
  other.serial = 4711;
  other.sram_kw = 128;
  other.dram_kw = 2048;
  other.prom_version = {'2', '-', '0', '7'};
  other.code_version = {'3', '.', '3', '0'};
  sim()->push_report(2, boxsim::make_inquiry_report(other));
  ASSERT_TRUE(eventually([] { return (statusWord(1) & 0xFF) == 1; }, false));
  Outs o;
  call({std::string("instatus")}, 3, &o, true);
  EXPECT_STREQ(o.text, "Error 13");
  const quarlo::SCSIidConfig &r = quarlo::g_inq.scsiFig[2];
  EXPECT_EQ(r.serialnum, 4711);
  EXPECT_STREQ(r.promver, "2.07");
  EXPECT_STREQ(r.codever, "3.30");
  EXPECT_EQ(call({std::string("debug"), -37.0, 2.0}, 2, &o), 2048);
  EXPECT_EQ(o.v[1][0], 128);
  EXPECT_EQ(quarlo::g_inq.scsiFig[1].serialnum, 1001);  // the other box's record is its own
}

// Debug -70 switches the transport's NoPosting mode: the status channel stops and the next pass
// asks again, now watching each receive's status byte; blocks are decoded as before. Back in
// posting mode the same.
TEST_F(LiveStatus, NoPostingModeOfTheStatusChannel) {
  up("sim:QA4@1,QA4@2", Mode::polled);
  for (double mode : {1.0, 0.0}) {
    SCOPED_TRACE(mode);
    sim()->clear_packet_log();
    timingOut(500, {std::string("debug"), -70.0, mode});
    EXPECT_EQ(quarlo::g_thread.NoPosting, mode != 0);
    EXPECT_EQ(statusWord(0), quarlo::kStatNoStatus);  // killed
    EXPECT_EQ(g_status.statreqpending[0], 0);
    EXPECT_EQ(sim()->pending_receives(1, 6), 0u);
    call({std::string("getstat")});
    EXPECT_EQ(g_status.statreqpending[0], 1);
    EXPECT_EQ(quarlo::g_buf.slot[quarlo::statusSlotOf(0)].pSRBstat != nullptr, mode != 0);
    sim()->report_overloads(2, 0x4);
    ASSERT_TRUE(eventually([] { return quarlo::statusSlotStat(1) == 1; }, false));
    Outs o;
    call({std::string("instatus")}, 1, &o);
    EXPECT_EQ(o.out(0), std::vector<double>{7});
    EXPECT_EQ(g_status.statreqpending[1], 1);  // asked again
    sim()->report_overloads(2, 0);
    ASSERT_TRUE(drained());
  }
  // Out of range: nothing changes.
  call({std::string("debug"), -70.0, 33.0});
  EXPECT_FALSE(quarlo::g_thread.NoPosting);
}

namespace {

// The codes of the channel and link test packets the bus saw, as (target, code), in order.
std::vector<std::pair<int, int>> channelPackets(const boxsim::Bus &bus = *boxsim::active_bus()) {
  std::vector<std::pair<int, int>> out;
  for (const boxsim::PacketLogEntry &e : bus.packet_log()) {
    const int code = e.decoded.code;
    if (e.lun == 0 && ((code >= 0x50 && code <= 0x53) || code == 0x01))
      out.emplace_back(e.target, code);
  }
  return out;
}
using Packets = std::vector<std::pair<int, int>>;

}  // namespace

// The box answers a kill at once (it ends the request's receive with an empty block): the kill of
// one box's request and the shut-down of groups of 2 and 7 boxes take no time on the manual clock
// and abort nothing; every box got its kill packet and holds no status receive afterwards.
TEST_F(LiveStatus, KillsAreAnsweredAtOnce) {
  std::string seven = "sim:QA4@0";
  for (int id = 1; id < 7; ++id) seven += ",QA4@" + std::to_string(id);
  struct Case {
    const char *name;
    std::string bus;
    std::vector<Arg> command;
    Packets kills;
    bool shutDown;
  };
  const Case cases[] = {
      {"-3 of box 1", "sim:QA4@1,QA4@2", {std::string("debug"), -3.0, 1.0}, {{2, 0x52}}, false},
      {"shut-down of 2 boxes",
       "sim:QA4@1,QA4@2",
       {std::string("debug"), -79.0},
       {{1, 0x52}, {2, 0x52}},
       true},
      {"shut-down of 7 boxes",
       seven,
       {std::string("debug"), -79.0},
       {{0, 0x52}, {1, 0x52}, {2, 0x52}, {3, 0x52}, {4, 0x52}, {5, 0x52}, {6, 0x52}},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    up(c.bus, Mode::polled);
    const std::shared_ptr<boxsim::Bus> bus = sim();
    bus->clear_packet_log();
    const uint64_t before = qp::now_ms();
    const uint32_t aborts = quarlo::g_xfer.DBabortsPending;
    timingOut(500, c.command);  // a wait for a kill would be timed out, and seen
    EXPECT_EQ(qp::now_ms(), before);
    EXPECT_EQ(quarlo::g_xfer.DBabortsPending, aborts);
    EXPECT_EQ(channelPackets(*bus), c.kills);
    for (const auto &[id, code] : c.kills) EXPECT_EQ(bus->pending_receives(uint8_t(id), 6), 0u);
    if (!c.shutDown) {
      EXPECT_EQ(statusWord(1), quarlo::kStatNoStatus);
      EXPECT_EQ(statusWord(0), 0);  // the other box's request runs on
    }
    TearDown();
    SetUp();
  }
}

// A box that never sees the kill packet keeps its request: the transport waits its 500 ms for the
// receive to end, then aborts it; the slot is idle and the next pass asks again.
TEST_F(LiveStatus, KillOfABoxThatNeverSeesIt) {
  up("sim:QA4@1;fault=complete=1,t=1,op=0x0A,code=0x52", Mode::polled);
  const uint32_t aborts = quarlo::g_xfer.DBabortsPending;
  const uint64_t before = qp::now_ms();
  beside([this] {
    ASSERT_TRUE(watch_.inNewWait(500));
    watch_.timeOut();  // the wait after the abort ends with the bus's answer, in real time
  });
  call({std::string("debug"), -3.0, 0.0});
  joinBeside();
  EXPECT_EQ(qp::now_ms() - before, 500u);
  EXPECT_EQ(quarlo::g_xfer.DBabortsPending, aborts + 1);
  EXPECT_EQ(statusWord(0), quarlo::kStatNoStatus);
  EXPECT_EQ(sim()->pending_receives(1, 6), 0u);
  // The box still holds its request: its next report waits for the receive the next pass posts.
  sim()->report_overloads(1, 0x2);
  EXPECT_TRUE(eventually([] {
    call({std::string("getstat")});
    return quarlo::getovlinfo(1) == 0x2u;
  }));
}

// A kill that cannot take the receive back (the box never sees the kill and ignores the abort):
// the receive's ready word and record stay the transport's, so its late end cannot overwrite an
// idle mark or land on a newer request, and nothing is posted beside it; a link test on LUN 6 is
// refused meanwhile. Its end comes later, scripted: a device reset (2) or the box's next report
// (1, decoded, not lost). The next pass retires it and asks again: one receive, one request.
TEST_F(LiveStatus, KillThatCannotTakeTheReceiveBack) {
  struct Case {
    const char *name;
    bool reset;
    uint16_t lateWord;
    uint32_t ovld;
  };
  for (const Case &c : {Case{"ended by a device reset", true, 2, 0},
                        Case{"filled by the box's report", false, 1, 0x3}}) {
    SCOPED_TRACE(c.name);
    up("sim:QA4@1;fault=complete=1,t=1,op=0x0A,code=0x52;fault=ignoreabort,lun=6,op=0x08,times=0",
       Mode::polled);
    timingOut(500, {std::string("debug"), -3.0, 0.0});  // the grace wait, the wait after the abort
    ASSERT_EQ(statusWord(0), 0);  // (marked idle, the next pass would post beside it)
    EXPECT_EQ(g_status.statreqpending[0], 0);
    EXPECT_EQ(sim()->pending_receives(1, 6), 1u);
    sim()->clear_packet_log();
    call({std::string("getstat")});
    EXPECT_EQ(call({std::string("debug"), -86.0, 1.0}), -12345);
    EXPECT_NE(printed().find("Link test on LUN 6 refused: the status request of target 1 could "
                             "not be stopped\n"),
              std::string::npos)
        << printed();
    EXPECT_TRUE(channelPackets().empty());
    EXPECT_EQ(sim()->pending_receives(1, 6), 1u);

    if (c.reset) {
      call({std::string("debug"), -32.0, 1.0});
    } else {
      sim()->report_overloads(1, uint8_t(c.ovld));
    }
    ASSERT_TRUE(eventually([&] { return statusWord(0) == c.lateWord; }, false));
    call({std::string("getstat")});
    EXPECT_EQ(g_status.statreqpending[0], 1);
    sim()->wait_idle();
    EXPECT_EQ(sim()->pending_receives(1, 6), 1u);
    EXPECT_EQ(channelPackets(), (Packets{{1, 0x50}}));
    EXPECT_EQ(quarlo::getovlinfo(1), c.ovld);

    sim()->report_overloads(1, 0x8);  // the channel runs on
    ASSERT_TRUE(drained());
    EXPECT_EQ(quarlo::getovlinfo(1), 0x8u);
    TearDown();
    SetUp();
  }
}

// A link test on LUN 6 while the status channel runs, in both modes: the box's status request is
// stopped for the test (the kill answered at once) and asked again after it; the other box's is
// left alone. The test gets its own answer, and a report the box makes during the test waits for
// the channel's next request and is decoded as sent. With delay 202 the test is refused.
TEST_F(LiveStatus, LinkTestOnTheStatusLun) {
  for (Mode mode : {Mode::polled, Mode::notified}) {
    SCOPED_TRACE(mode == Mode::polled ? "polled" : "notified");
    up("sim:QA4@1,QA4@2", mode);
    const uint8_t errcode = g_status.errcode;  // the bias report's
    sim()->clear_packet_log();
    beside([] {
      // Once the box has the link request: its answer (due in 1 ms), then a report of inputs 1
      // and 3. Were the channel's receive still posted, the answer would land there and the
      // report in the test's receive.
      ASSERT_TRUE(eventually(
          [] {
            for (const auto &p : channelPackets())
              if (p.second == 0x01) return true;
            return false;
          },
          false));
      advance(1);
      sim()->wait_idle();
      sim()->report_overloads(1, 0x5);
    });
    EXPECT_EQ(call({std::string("debug"), -86.0, 1.0}), 1) << printed();
    joinBeside();
    EXPECT_EQ(channelPackets(), (Packets{{1, 0x52}, {1, 0x01}, {1, 0x50}}));
    EXPECT_EQ(g_status.statreqpending[0], 1);
    EXPECT_EQ(statusWord(1), 0);
    ASSERT_TRUE(drained());
    EXPECT_EQ(quarlo::getovlinfo(1), 0x5u);
    EXPECT_EQ(g_status.errcode, errcode);
    for (int k = 0; k <= g_inst.LastDataSlot; ++k)
      EXPECT_EQ(quarlo::slotStat(k), quarlo::kStatFree);

    sim()->clear_packet_log();
    printed().clear();
    EXPECT_EQ(call({std::string("debug"), -86.0, 202.0}), -12345);
    EXPECT_EQ(printed(),
              "Link test with delay 202 on LUN 6 refused: the answer would land in the status "
              "channel\n");
    EXPECT_TRUE(channelPackets().empty());
    EXPECT_EQ(statusWord(0), 0);
    TearDown();
    SetUp();
  }
}
