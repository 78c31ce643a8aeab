// Memory read-back (-47, ReadQrlMem) and the receive link tests (-80 to -87, TestReceive) through
// the C API dispatcher against simulated boxes under the manual clock: the receive lengths, the
// words read and printed, the link test's result codes, and the borrowed slots, which are all
// free again afterwards unless an abort could not take a receive back: then the slot stays busy,
// and a late answer lands in memory that is still the slot's (AddressSanitizer watches).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doyield.h"
#include "service_fixture.h"
#include "testops.h"

namespace {

using quarlo::g_buf;
using service_test::Arg;
using service_test::debug;
using service_test::Outputs;
using transport_test::printed;

class LinkTests : public service_test::Service {
 protected:
  // Starts a debug call on the client thread; its result lands in result_.
  void start(double code, std::vector<Arg> args) {
    client.start([this, code, args] {
      result_ = debug(code, args);
      return 0;
    });
  }

  // The waits of a receive that never ends, each timed out in turn: the slot's 2000 ms, then the
  // abort procedure's grace wait of 500 ms and, when the box ignores the abort, its last 500 ms.
  // Sends and TEST UNIT READY wait 1000 ms here, so they are never mistaken for these.
  // The clock moves only once the bus has taken the receive in: one it has not yet taken is
  // aborted whatever its fault rules say, and that abort ends the last wait on the transport's
  // worker thread, in real time, while the test would be timing that wait out.
  void timeOutHungReceive(bool abortIgnored) {
    ASSERT_TRUE(awaitWait(2000));
    busCaughtUp();
    timeOut();
    ASSERT_TRUE(awaitWait(500));
    timeOut();
    if (abortIgnored) {
      ASSERT_TRUE(awaitWait(500));
      timeOut();
    }
    client.join();
  }

  static void allSlotsFree() {
    for (int k = 0; k <= quarlo::g_inst.LastDataSlot; ++k) {
      EXPECT_EQ(quarlo::slotStat(k), quarlo::kStatFree) << k;
      EXPECT_EQ(g_buf.slot[k].InterBuf, nullptr) << k;
      EXPECT_FALSE(g_buf.slot[k].kept) << k;
    }
    EXPECT_EQ(quarlo::buffersInUse(), 0);
  }

  // The link test packets the box took (code 0x01), as their second word.
  static std::vector<uint32_t> linkRequests() {
    std::vector<uint32_t> out;
    for (const Sent &s : sent()) {
      if (!s.words.empty() && (s.words[0] & 0xFF00) == 0x0100) out.push_back(s.words[1]);
    }
    return out;
  }

  void hungMemoryRead(bool ignoreAbort) {
    std::string d = "sim:QA4@1/state=app;fault=hang,lun=0,op=0x08";
    if (ignoreAbort) d += ";fault=ignoreabort,lun=0,op=0x08";
    boxes(d, {1});
    quarlo::g_xfer.WaitLimitSend = 1000;
    debug(-31, {double(0x2000), 1234.0});
    start(-47, {double(0x2000), 8.0});
    timeOutHungReceive(ignoreAbort);
    EXPECT_EQ(result_, -12345);  // nothing read
    EXPECT_NE(printed().find("ReadQrlMem timed out... \n"), std::string::npos) << printed();
    if (!ignoreAbort) {
      allSlotsFree();
      return;
    }
    // Without the hung receive the next read would hang as well: stop here.
    ASSERT_TRUE(g_buf.slot[0].kept);
    ASSERT_NE(g_buf.slot[0].InterBuf, nullptr);
    ASSERT_TRUE(quarlo::receiveOutstanding(0));
    // The next read takes slot 1; the box answers it with the first read's address.
    transport_test::clearPrinted();
    debug(-97);
    EXPECT_EQ(debug(-47, {double(0x2000), 8.0}), 1234);
    EXPECT_NE(printed().find("waiting for slot 1\n"), std::string::npos) << printed();
    EXPECT_TRUE(g_buf.slot[0].kept);
    EXPECT_EQ(quarlo::buffersInUse(), 1);
    // A device reset ends the hung receive; the next borrower frees its slot.
    debug(-32, {1.0});
    ASSERT_TRUE(eventually([] { return !quarlo::receiveOutstanding(0); }));
    quarlo::reclaimKeptSlots();
    allSlotsFree();
  }

  double result_ = 0;
};

TEST(ReceiveLength, RoundedToWholeWordsThenToEightBytes) {
  const std::pair<uint32_t, uint32_t> table[] = {
      {1, 8},   {4, 8},   {5, 8},   {8, 8}, {12, 16},        {16, 16},
      {24, 24}, {25, 32}, {28, 32}, {0, 0}, {0xFFFFFFFD, 0}, {0xFFFFFFF4, 0xFFFFFFF8}};
  for (auto [bytes, length] : table) EXPECT_EQ(quarlo::receiveLength(bytes), length) << bytes;
}

// ---- memory read-back --------------------------------------------------------------------------

TEST_F(LinkTests, MemoryReadBackPrintsOneLinePerWord) {
  boxes("sim:QA4@1/state=app", {1});
  for (uint32_t j = 0; j < 4; ++j) debug(-31, {double(0x2000 + j), double(0x11111111u * (j + 1))});
  debug(-97);  // DBmsgs
  const char *lines[] = {"  2000 : 11111111\n", "  2001 : 22222222\n", "  2002 : 33333333\n",
                         "  2003 : 44444444\n"};
  const std::pair<double, int> reads[] = {{5, 2}, {12, 3}, {16, 4}};
  for (auto [bytes, count] : reads) {
    SCOPED_TRACE(bytes);
    bus()->clear_packet_log();
    transport_test::clearPrinted();
    EXPECT_EQ(debug(-47, {double(0x2000), bytes}), double(0x11111111));
    std::string want = "Sent message to target 1, waiting for slot 0\nAddr       Value\n";
    for (int j = 0; j < count; ++j) want += lines[j];
    EXPECT_EQ(printed(), want);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].words, (std::vector<uint32_t>{0x00070401, 0x2000}));
    allSlotsFree();
  }
  // No bytes: nothing is read.
  bus()->clear_packet_log();
  EXPECT_EQ(debug(-47, {double(0x2000), 0.0}), -12345);
  EXPECT_TRUE(sent().empty());
}

TEST_F(LinkTests, NoFreeDataSlotReadsNothing) {
  boxes("sim:QA4@1/state=app", {1});
  for (int k = 0; k <= quarlo::g_inst.LastDataSlot; ++k) quarlo::setSlotStat(k, 1);
  EXPECT_EQ(debug(-47, {double(0x2000), 8.0}), -12345);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(quarlo::buffersInUse(), 0);
  EXPECT_EQ(quarlo::ReadQrlMem(0x2000, 8, nullptr, 0), 0);
}

// A receive that never ends: the abort takes it back, or (ignoreabort) it cannot, and the slot
// stays busy while the next read borrows another one.
TEST_F(LinkTests, HungMemoryReadIsTakenBack) {
  hungMemoryRead(false);
}

TEST_F(LinkTests, HungMemoryReadKeepsItsSlotWhileOutstanding) {
  hungMemoryRead(true);
}

// ---- link tests --------------------------------------------------------------------------------

TEST_F(LinkTests, LinkTestResults) {
  struct Case {
    const char *name;
    const char *bus;
    double code;
    std::vector<Arg> args;
    int pushLun;    // >= 0: 24 bytes of 0xAB wait on this LUN before the test
    int answerLun;  // >= 0: the box's answer is due in 1 ms; the clock moves once a receive
                    // waits on this LUN
    double result;
    std::vector<uint32_t> requests;  // second words of the link test packets
    const char *printed;
  };
  const Case cases[] = {
      {"LUN 0, the link block", "", -80, {}, -1, -1, 1, {}, ""},
      {"LUN 0, a wrong first word", "", -80, {}, 0, -1, 2, {}, "Failed TSTREC, lun 0, rval = 2\n"},
      {"LUN 0 ignores 201 and 202", "", -80, {202.0}, -1, -1, 1, {}, ""},
      {"LUN 1", "", -81, {1.0}, -1, 1, 1, {0x01011801}, ""},
      {"LUN 5, a wrong first word",
       "",
       -85,
       {201.0},
       5,
       -1,
       2,
       {},
       "Failed TSTREC, lun 5, rval = 2\n"},
      {"LUN 6 unchecked", "", -86, {201.0}, 6, -1, 1, {}, ""},
      {"LUN 7 unchecked", "", -87, {201.0}, 7, -1, 1, {}, ""},
      {"three receives, no data check", "", -81, {1.0, 3.0}, -1, 3, 1, {0x03011801}, ""},
      {"the request refused",
       ";fault=refuse,code=0x01",
       -81,
       {1.0, 2.0},
       -1,
       -1,
       0x1E6,
       {},
       "Failed TSTREC, lun 3, rval = 1e6\n"},
      {"box 1", "", -84, {1.0, 1.0, 1.0}, -1, 4, 1, {0x01041801}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boxes(std::string("sim:QA4@1/state=app,QA4@2/state=app") + c.bus, {1, 2});
    if (c.pushLun >= 0) bus()->push_data(1, uint8_t(c.pushLun), std::vector<uint8_t>(24, 0xAB));
    if (c.answerLun < 0) {
      result_ = debug(c.code, c.args);
    } else {
      const uint8_t target = c.code == -84 ? 2 : 1, lun = uint8_t(c.answerLun);
      start(c.code, c.args);
      ASSERT_TRUE(eventually([&] { return bus()->pending_receives(target, lun) == 1; }));
      advance(1);
      client.join();
    }
    EXPECT_EQ(result_, c.result);
    EXPECT_EQ(printed(), c.printed);
    EXPECT_EQ(linkRequests(), c.requests);
    allSlotsFree();
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::bufResetForTests();
  }
}

// A refused receive: its status (230) when the refusal comes through the completion, or 230 OR
// 0x200 when it is refused before the receive call returns; the bus may do either.
TEST_F(LinkTests, ARefusedReceive) {
  boxes("sim:QA4@1/state=app;fault=refuse,lun=2,op=0x08", {1});
  const double r = debug(-82, {1.0});
  EXPECT_TRUE(r == 0xE6 || r == 0x2E6) << r;
  EXPECT_EQ(printed(),
            r == 0xE6 ? "Failed TSTREC, lun 2, rval = e6\n" : "Failed TSTREC, lun 2, rval = 2e6\n");
  EXPECT_EQ(linkRequests(), std::vector<uint32_t>{0x01021801});
  allSlotsFree();
}

TEST_F(LinkTests, DelayZeroSpinsAndDelayCodesGoToTheBox) {
  boxes("sim:QA4@1/state=app", {1});
  start(-81, {});  // delay 0: 100 ms before the receive is posted
  ASSERT_TRUE(awaitWait(100));
  timeOut();
  client.join();
  EXPECT_EQ(result_, 1);

  // 300 asks for 44 tens of ticks: the box answers after 44 ms.
  bus()->clear_packet_log();
  start(-81, {300.0});
  ASSERT_TRUE(eventually([] { return bus()->pending_receives(1, 1) == 1; }));
  advance(44);
  client.join();
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(linkRequests(), std::vector<uint32_t>{0x0101182C});
  allSlotsFree();

  // 202: the box is asked, nothing is posted, the result is left as it was.
  bus()->clear_packet_log();
  EXPECT_EQ(debug(-81, {202.0}), -12345);
  EXPECT_EQ(linkRequests(), std::vector<uint32_t>{0x010118CA});
  EXPECT_EQ(bus()->pending_receives(1, 1), 0u);
  allSlotsFree();
}

// Send while receiving: the request again with bytes 0 after the receive is posted; more than 20 ms
// for that second send sets 0x1000.
TEST_F(LinkTests, SecondSendSlowerThan20Ms) {
  boxes("sim:QA4@1/state=app;fault=delay=25,code=0x01,skip=1", {1});
  start(-83, {-5.0, 1.0});
  ASSERT_TRUE(eventually([] { return bus()->pending_receives(1, 3) == 1; }));
  ASSERT_TRUE(awaitWait(2000));  // the second send
  advance(25);
  client.join();
  EXPECT_EQ(result_, double(0x1001));
  EXPECT_EQ(linkRequests(), (std::vector<uint32_t>{0x01031805, 0x01030005}));
  allSlotsFree();
}

// Delay 201 on LUN 2: nothing asked of the box, nothing arrives within 2000 ms; the receive is
// taken back with a TEST UNIT READY on LUN 2.
TEST_F(LinkTests, NothingArrives) {
  boxes("sim:QA4@1/state=app", {1});
  quarlo::g_xfer.WaitLimitSend = 1000;
  start(-82, {201.0});
  timeOutHungReceive(false);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(printed().rfind("Failed TSTREC, lun 2, rval = 0\n", 0), 0u) << printed();
  EXPECT_TRUE(linkRequests().empty());
  EXPECT_EQ(bus()->pending_receives(1, 2), 0u);
  {
    std::lock_guard<std::recursive_mutex> lk(quarlo::g_srb.lock);
    EXPECT_EQ(quarlo::g_thread.DBlastResult[1][2].completionstatus, SS_COMP);  // TEST UNIT READY
  }
  allSlotsFree();
}

// The receive cannot be taken back: its slot and buffer stay the slot's until the late answer has
// landed in them; only then is the slot freed.
TEST_F(LinkTests, LateAnswerLandsInAKeptSlot) {
  boxes("sim:QA4@1/state=app;fault=ignoreabort,lun=2", {1});
  quarlo::g_xfer.WaitLimitSend = 1000;
  start(-82, {201.0});
  timeOutHungReceive(true);
  EXPECT_EQ(result_, 0);
  ASSERT_TRUE(g_buf.slot[0].kept);
  uint8_t *kept = g_buf.slot[0].InterBuf;
  ASSERT_NE(kept, nullptr);

  // Another link test borrows slot 1 meanwhile.
  EXPECT_EQ(debug(-80), 1);
  EXPECT_TRUE(g_buf.slot[0].kept);

  bus()->push_data(1, 2, std::vector<uint8_t>(24, 0x5A));
  ASSERT_TRUE(eventually([] { return !quarlo::receiveOutstanding(0); }));
  EXPECT_EQ(kept[0], 0x5A);
  EXPECT_EQ(debug(-80), 1);  // reclaims the kept slot first
  allSlotsFree();
}

TEST_F(LinkTests, LunsBeyondSevenAreRefusedBeforeAnythingIsTaken) {
  boxes("sim:QA4@1/state=app", {1});
  EXPECT_EQ(debug(-86, {1.0, 3.0}), -12345);
  EXPECT_EQ(printed(), "Quarlo(debug,... 3) 4th argument must be between 1 and 2\n");
  EXPECT_TRUE(sent().empty());
  transport_test::clearPrinted();
  bus()->push_data(1, 6, std::vector<uint8_t>(24, 0xAB));
  bus()->push_data(1, 7, std::vector<uint8_t>(24, 0xAB));
  EXPECT_EQ(debug(-86, {201.0, 2.0}), 1);  // LUNs 6 and 7
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(quarlo::TestReceive(7, 24, nullptr, 0, 0, 2), 0);
  EXPECT_EQ(quarlo::TestReceive(0, 24, nullptr, 0, 7, 1), 0);
  allSlotsFree();
}

}  // namespace
