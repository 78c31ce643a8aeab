// The SCSI transport against the simulated bus: pool and done flags, waits and time-outs with
// their second chance, receives in pieces, aborts, device resets, refusals, completion routines,
// NoPosting mode and shut-down.
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "quarlo_packets.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using namespace quarlo;

const uint32_t kProbe = 0x5900;  // a header-only packet every running box takes

// An abort that ends its command: "Abort succeeded!" unless the command had already ended when
// the abort was confirmed (then only traced).
auto AbortEnded() {
  return ::testing::AnyOf(::testing::Eq(""), ::testing::Eq("Abort succeeded!\n"));
}

// ---- pool and done flags ---------------------------------------------------------------------

// The run with QUARLO_TEST_BACKEND=sg must reach the boxes through the sg backend, not the
// simulated adapter: otherwise it would test nothing new.
TEST_F(Transport, TheAdapterIsTheBackendTheRunNames) {
  up("sim:QA4@1");
  ASSERT_EQ(quarlo::hostInquiry(0), SS_COMP);
  const char *backend = std::getenv("QUARLO_TEST_BACKEND");
  const std::string expected =
      backend && std::string(backend) == "sg" ? "Linux sg 0      " : "Quarlo sim bus  ";
  EXPECT_EQ(std::string(quarlo::g_xfer.HostAdaptorName), expected);
}

TEST_F(Transport, TwentyFourCommandsInFlightThenNoBlock) {
  up("sim:QA4@1/state=app;fault=delay=1000,lun=0,op=0x08,times=0");
  std::vector<std::array<uint8_t, 8>> bufs(25);
  for (int h = 1; h <= kNumSRB; ++h) {
    ASSERT_EQ(recrec(1, 0, bufs[h - 1].data(), 8, gethandleptr(h), 0), 0);
    SRBcontainer *c = getSRBPtrfrompFlag(gethandleptr(h));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->indexSRB, uint32_t(h));  // numbered 1 to 24 in order
  }
  EXPECT_EQ(countbusySRB(), 24);
  EXPECT_EQ(recrec(1, 0, bufs[24].data(), 8, gethandleptr(1), 0), kNoBlock);
  EXPECT_EQ(printed(),
            "Allocsrb Failed: srbcnt =24, buf = 0\nfailed to allocate srb in recrec\n"
            "cp NULL in ~ASPIcommand6()\n");

  // The box answers them all; the one on block 24 is finished like the others.
  advance(1000);
  ASSERT_TRUE(eventually([] { return countbusySRB() == 0; }));
  for (int h = 1; h <= kNumSRB; ++h) {
    EXPECT_EQ(flag(h), SS_COMP) << h;
    EXPECT_EQ(bufs[h - 1][2], 0x01) << h;  // the box's link block
  }
}

TEST_F(Transport, DoneFlagHandlesAndThePoolOfFlags) {
  up("sim:QA4@1/state=app");
  DoneFlag *list = nullptr;
  getisAspiDos(&list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(gethandleptr(5), &list[4]);
  EXPECT_EQ(gethandleptr(0), nullptr);
  EXPECT_EQ(gethandleptr(25), nullptr);

  std::vector<DoneFlag *> taken;
  while (DoneFlag *f = getdunptr()) taken.push_back(f);
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken.front(), &list[16]);
  freedunptr(&list[3]);  // a slot's ready word is not the pool's
  EXPECT_EQ(getdunptr(), nullptr);

  // A waited command with no flag of its own and none left: "no request block", nothing sent,
  // nothing written anywhere.
  const uint32_t probe[] = {kProbe};
  EXPECT_EQ(SendIcmd(1, 0, probe, 1), kNoBlock);
  uint8_t buf[8];
  EXPECT_EQ(recrec(1, 0, buf, 8, nullptr, 1), kNoBlock);
  EXPECT_EQ(countbusySRB(), 0);
  for (DoneFlag *f : taken) freedunptr(f);
  EXPECT_EQ(freePoolFlags(), 8);
  EXPECT_EQ(SendIcmd(1, 0, probe, 1), SS_COMP);
  settle();
  EXPECT_EQ(freePoolFlags(), 8);
}

// ---- send time-outs and the second chance ------------------------------------------------------

struct SendTimeouts {
  uint32_t bytes;
  uint32_t limit;
};

class SendTimeout : public Transport, public ::testing::WithParamInterface<SendTimeouts> {};

// Every send to LUN 1 hangs until aborted. The first send that runs out gets a second wait; once
// a second wait has run out too, later sends go straight to the abort.
TEST_P(SendTimeout, SecondChanceOnceThenStraightToTheAbort) {
  const auto [bytes, limit] = GetParam();
  up("sim:QA4@1/state=app;fault=hang,lun=1,op=0x0A,times=0");
  std::vector<uint8_t> data(bytes, 0x5A);
  client.start([&] { return sendsend(1, 1, data.data(), bytes, nullptr, 1); });
  ASSERT_TRUE(awaitWait(limit));
  timeOut();
  ASSERT_TRUE(awaitWait(limit));  // the second chance
  timeOut();
  ASSERT_TRUE(awaitWait(500));  // the abort procedure waits for the command first
  timeOut();
  EXPECT_EQ(client.join(), SS_ABORTED);
  EXPECT_EQ(elapsed(), 2 * limit + 500);
  EXPECT_THAT(printed(), AbortEnded());
  EXPECT_TRUE(g_xfer.secondChanceUsed);

  const uint64_t before = elapsed();
  client.start([&] { return sendsend(1, 1, data.data(), bytes, nullptr, 1); });
  ASSERT_TRUE(awaitWait(limit));
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  EXPECT_EQ(client.join(), SS_ABORTED);
  EXPECT_EQ(elapsed() - before, limit + 500);
  settle();
  EXPECT_EQ(countbusySRB(), 0);
  EXPECT_EQ(freePoolFlags(), 8);
}

INSTANTIATE_TEST_SUITE_P(BySize, SendTimeout,
                         ::testing::Values(SendTimeouts{4000, 2000}, SendTimeouts{4001, 4000}));

TEST_F(Transport, ASecondWaitThatSucceedsKeepsTheSecondChance) {
  up("sim:QA4@1/state=app;fault=delay=3000,op=0x0A");
  client.start([] {
    const uint32_t probe[] = {kProbe};
    return SendIcmd(1, 0, probe, 1);
  });
  ASSERT_TRUE(awaitWait(2000));
  timeOut();
  ASSERT_TRUE(awaitWait(2000));
  advance(1000);  // the box answers 3000 ms after the send
  EXPECT_EQ(client.join(), SS_COMP);
  EXPECT_EQ(client.endedAt() - kStart, 3000u);
  EXPECT_EQ(printed(), "^");
  EXPECT_FALSE(g_xfer.secondChanceUsed);
}

// The other waited primitives: each waits its own limit, then aborts (after waiting 500 ms more
// for the command); an inquiry that ran out reports 0, the others the aborted status.
struct PrimitiveTimeout {
  const char *name;
  const char *fault;
  int (*run)();
  uint32_t limit;
  int result;
};

class PrimitiveTimeouts : public Transport,
                          public ::testing::WithParamInterface<PrimitiveTimeout> {};

TEST_P(PrimitiveTimeouts, WaitItsLimitThenAbort) {
  const PrimitiveTimeout &c = GetParam();
  up(std::string("sim:QA4@1;") + c.fault);
  client.start(c.run);
  ASSERT_TRUE(awaitWait(c.limit));
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  EXPECT_EQ(client.join(), c.result);
  EXPECT_EQ(elapsed(), c.limit + 500);
  settle();
  EXPECT_EQ(countbusySRB(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrimitiveTimeouts,
    ::testing::Values(PrimitiveTimeout{"inquiry", "fault=hang,op=0x12",
                                       [] { return sendinq(1, 0, nullptr, 1); }, 8000, 0},
                      PrimitiveTimeout{"unit ready", "fault=hang,op=0x00",
                                       [] { return tstunitrdy(1, 0, 0, nullptr, 1); }, 2000,
                                       SS_ABORTED},
                      PrimitiveTimeout{"write buffer", "fault=hang,op=0x3B",
                                       [] {
                                         static const uint8_t data[8] = {};
                                         return writebuf(1, 0, data, 8, 0x2000, 0);
                                       },
                                       2000, SS_ABORTED}),
    [](const auto &info) {
      std::string n = info.param.name;
      for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// ---- receives --------------------------------------------------------------------------------

// A receive on LUN 0 that asks for nothing in particular is answered with the box's link block
// (a 16-bit ramp 0, 1, 2, ... from its first word 0x00010000) filling the whole receive: each
// piece is a receive of its own to the box, so the ramp shows where each piece began.
TEST_F(Transport, ALongReceiveGoesInPiecesOf65000Bytes) {
  up("sim:QA4@1/state=app");
  std::vector<uint8_t> buf(150000, 0xAA);
  EXPECT_EQ(recrec(1, 0, buf.data(), 150000, nullptr, 1), SS_COMP);
  for (size_t i = 0; i < buf.size(); i += 2) {
    const size_t k = (i % 65000) / 2;  // halfword index within its piece
    ASSERT_EQ(buf[i] | buf[i + 1] << 8, int(k & 0xFFFF)) << i;
  }
  settle();
  EXPECT_EQ(g_thread.DBcompletions, 1u);  // one command, finished once after its last piece
}

// A receive in pieces has its LUN to itself: a receive posted on that LUN meanwhile waits until
// it has ended (the box could otherwise fill it between two pieces), then goes on; one on another
// LUN does not wait. A held receive that is aborted, or still held at shut-down, ends at once as
// aborted without ever reaching the bus.
TEST_F(Transport, AReceiveInPiecesHasItsLunToItself) {
  up("sim:QA4@1/state=app;fault=delay=100,lun=0,op=0x08,times=0");
  std::vector<uint8_t> a(150000), b(64), c(64), d(64);
  ASSERT_EQ(recrec(1, 0, a.data(), 150000, gethandleptr(3), 0), 0);
  ASSERT_EQ(recrec(1, 0, b.data(), 64, gethandleptr(4), 0), 0);
  ASSERT_EQ(recrec(1, 0, c.data(), 64, gethandleptr(5), 0), 0);
  ASSERT_EQ(recrec(1, 1, d.data(), 64, gethandleptr(6), 0), 0);
  const auto held = [](int h) {
    std::lock_guard<std::recursive_mutex> lk(g_srb.lock);
    SRBcontainer *s = getSRBPtrfrompFlag(gethandleptr(h));
    return s && s->thisptr && s->thisptr->held;
  };
  EXPECT_FALSE(held(3));
  ASSERT_TRUE(held(4));
  ASSERT_TRUE(held(5));  // else the abort below would wait for the bus
  EXPECT_FALSE(held(6));
  EXPECT_EQ(killReqData(gethandleptr(5)), 0);  // ended here and now, with no wait
  EXPECT_EQ(flag(5), SS_ABORTED);
  EXPECT_EQ(printed(), "");
  const auto piecesLeft = [] {
    std::lock_guard<std::recursive_mutex> lk(g_srb.lock);
    SRBcontainer *s = getSRBPtrfrompFlag(gethandleptr(3));
    return s ? s->totalbytes : -1;
  };
  for (int piece = 1; piece <= 2; ++piece) {
    busCaughtUp();  // the piece is in: its delay runs
    advance(100);
    ASSERT_TRUE(eventually([&] { return piecesLeft() == 150000 - 65000 * piece; }));
    EXPECT_TRUE(held(4)) << "piece " << piece;
  }
  busCaughtUp();
  advance(100);
  ASSERT_TRUE(eventually([] { return flag(3) == SS_COMP; }));
  EXPECT_FALSE(held(4));
  busCaughtUp();
  advance(100);
  ASSERT_TRUE(eventually([] { return flag(4) == SS_COMP; }));
  EXPECT_EQ(c, std::vector<uint8_t>(64));  // never filled
}

TEST_F(Transport, AHeldReceiveEndsFirstAtShutDown) {
  useBus("sim:QA4@1/state=app;fault=delay=100,lun=0,op=0x08,times=0");
  static uint8_t a[150000], b[64];
  client.start([] {
    if (initASPI() != 1) return -1;
    if (recrec(1, 0, a, sizeof a, gethandleptr(3), 0) != 0) return -2;
    if (recrec(1, 0, b, sizeof b, gethandleptr(4), 0) != 0) return -3;
    qrlmexAtExit();
    return 0;
  });
  ASSERT_TRUE(awaitWait(500));  // for the receive on the bus; the held one is over already
  EXPECT_EQ(flag(4), SS_ABORTED);
  EXPECT_EQ(flag(3), 0);
  timeOut();
  ASSERT_EQ(client.join(), 0);
  EXPECT_NE(flag(3), 0);  // aborted, or ended by the bus's stop
  EXPECT_TRUE(g_srb.kept.empty());
}

TEST_F(Transport, AFailedMiddlePieceFailsTheReceive) {
  up("sim:QA4@1/state=app;fault=complete=4:0:2:4:0x44:0,lun=0,op=0x08,skip=1");
  std::vector<uint8_t> buf(150000, 0xAA);
  EXPECT_EQ(recrec(1, 0, buf.data(), 150000, nullptr, 1), SS_ERR);
  EXPECT_EQ(buf[2], 0x01);       // the first piece arrived
  EXPECT_EQ(buf[130002], 0x00);  // the third was never asked for
  settle();
  const SRBstatus &r = g_thread.DBlastResult[1][0];
  EXPECT_EQ(r.completionstatus, SS_ERR);
  EXPECT_EQ(r.target_status, STATUS_CHKCOND);
  EXPECT_EQ(r.target_AddSense, 0x44);
  EXPECT_EQ(countbusySRB(), 0);
}

// The receive runs out after 3000 + 5 ms: result 5, flag 5, not aborted. The caller's buffer is
// gone by the time the box answers; the answer lands in the command's own buffer, and the flag
// takes the real status.
TEST_F(Transport, ATimedOutReceiveStaysOutstandingWithoutTheCallersBuffer) {
  up("sim:QA4@1/state=app;fault=delay=5000,lun=0,op=0x08");
  auto *buf = new uint8_t[64];
  client.start([buf] { return recrec(1, 0, buf, 64, gethandleptr(3), 1); });
  ASSERT_TRUE(awaitWait(3000));
  timeOut();
  ASSERT_TRUE(awaitWait(5));
  timeOut();
  EXPECT_EQ(client.join(), kRecTimedOut);
  EXPECT_EQ(flag(3), kRecTimedOut);
  EXPECT_EQ(printed(), "\nTimed out waiting for Receive T1:L0 after 3000 ms\n");
  delete[] buf;
  advance(5000);
  ASSERT_TRUE(eventually([] { return flag(3) == SS_COMP; }));
  EXPECT_EQ(countbusySRB(), 0);
}

TEST_F(Transport, APoolFlagOfATimedOutReceiveGoesBackWhenTheBoxAnswers) {
  up("sim:QA4@1/state=app;fault=delay=5000,lun=0,op=0x08");
  std::array<uint8_t, 8> buf{};
  client.start([&] { return recrec(1, 0, buf.data(), 8, nullptr, 1); });
  ASSERT_TRUE(awaitWait(3000));
  timeOut();
  ASSERT_TRUE(awaitWait(5));
  timeOut();
  EXPECT_EQ(client.join(), kRecTimedOut);
  EXPECT_EQ(freePoolFlags(), 7);  // still the command's
  advance(5000);
  ASSERT_TRUE(eventually([] { return freePoolFlags() == 8; }));
  EXPECT_EQ(buf[2], 0);  // the late answer never reached the caller's buffer
}

// ---- aborts ----------------------------------------------------------------------------------

TEST_F(Transport, AnAbortTheBoxIgnoresLeavesTheSendOutstanding) {
  up("sim:QA4@1/state=app;fault=ignoreabort,lun=1,times=0;fault=hang,lun=1,times=0");
  g_args.DBmsgs = true;
  g_xfer.secondChanceUsed = true;
  uint8_t data[16] = {};
  client.start([&] { return sendsend(1, 1, data, 16, nullptr, 1); });
  ASSERT_TRUE(awaitWait(2000));
  busCaughtUp();  // the send hangs with its abort ignored
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  ASSERT_TRUE(awaitWait(500));  // the abort was accepted; the command does not end
  timeOut();
  EXPECT_EQ(client.join(), 0);
  EXPECT_EQ(printed(), "Aborting... T1:L1 srb still pending 1/2 sec after abort\n");
  EXPECT_EQ(g_xfer.DBabortFailures, 1u);
  EXPECT_EQ(countbusySRB(), 1);  // still in flight, with the waiter's flag
  EXPECT_EQ(freePoolFlags(), 7);
}

TEST_F(Transport, KillingAReceiveByItsFlag) {
  up("sim:QA4@1/state=app");
  uint8_t buf[8];
  ASSERT_EQ(recrec(1, 2, buf, 8, gethandleptr(6), 0), 0);
  client.start([] { return killReqData(gethandleptr(6)); });
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  EXPECT_EQ(client.join(), 0);
  EXPECT_THAT(printed(), AbortEnded());
  EXPECT_EQ(flag(6), SS_ABORTED);
  EXPECT_EQ(killReqData(gethandleptr(6)), 0);  // nothing left to abort

  g_xfer.DBnoAbort = true;  // the abort is skipped: flag 3, still outstanding
  ASSERT_EQ(recrec(1, 2, buf, 8, gethandleptr(6), 0), 0);
  client.start([] { return killReqData(gethandleptr(6)); });
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  EXPECT_EQ(client.join(), 1);
  EXPECT_EQ(flag(6), SS_ABORT_FAIL);
}

// ---- device reset, vanishing box, refusals ---------------------------------------------------

TEST_F(Transport, DeviceResetOutcomes) {
  up("sim:QA4@1/state=app,QA4@2/state=app;fault=ignorereset,t=2");
  g_xfer.DBmex = true;
  uint8_t buf[8];
  ASSERT_EQ(recrec(2, 1, buf, 8, gethandleptr(1), 0), 0);
  clearPrinted();
  EXPECT_EQ(devReset(0, 1), SS_COMP);
  EXPECT_EQ(devReset(0, 2), SS_ERR);
  EXPECT_EQ(devReset(0, 4), SS_ERR);  // nobody there
  EXPECT_EQ(printed(),
            "Device Reset succeeded: Target 1\n"
            "Device Reset failed: Target 2, status 4\n"
            "Device Reset failed: Target 4, status 4\n");
  settle();
  EXPECT_EQ(flag(1), 0);  // the box that ignored the reset still holds its receive
  EXPECT_EQ(countbusySRB(), 1);
}

TEST_F(Transport, ABoxThatVanishesMidCommand) {
  up("sim:QA4@1/state=app;fault=vanish,t=1,lun=0,op=0x08");
  g_args.DBmsgs = true;
  uint8_t buf[8];
  EXPECT_EQ(recrec(1, 0, buf, 8, nullptr, 1), SS_ERR);
  settle();
  char line[80];
  SCSIerrorstring(line, sizeof line, &g_thread.DBlastResult[1][0], 1, 0);
  EXPECT_STREQ(line, "Target:Lun 1:0 [11  0] HASTAT_SEL_TO \n");
  const uint32_t probe[] = {kProbe};
  EXPECT_EQ(SendIcmd(1, 0, probe, 1), SS_ERR);  // gone for every later command
  EXPECT_EQ(countbusySRB(), 0);
}

TEST_F(Transport, RefusedTransfersLeakNoBlock) {
  up("sim:QA4@1/state=app/maxblock=900;fault=refuse,lun=1,op=0x0A,times=0");
  std::vector<uint8_t> data(1000, 1);
  for (int i = 0; i < 30; ++i) {  // more than the pool holds
    EXPECT_EQ(sendsend(1, 1, data.data(), 16, nullptr, 1), kRefused);
    EXPECT_EQ(writebuf(1, 0, data.data(), 1000, 0x2000, 0), kRefused);  // above maxblock
    EXPECT_EQ(writebuf(1, 0, data.data(), 8, 0, -1), SS_COMP);          // CHANGE DEFINITION
  }
  // Refused by the transport itself, nothing sent: a send longer than one transfer carries, and
  // a receive into a buffer the adapter cannot align.
  std::vector<uint8_t> big(70000);
  EXPECT_EQ(sendsend(1, 1, big.data(), 70000, nullptr, 1), kNoBlock);
  EXPECT_EQ(recrec(1, 1, big.data() + 1, 8, gethandleptr(2), 0), kRefused);
  EXPECT_EQ(flag(2), kRefused);
  EXPECT_EQ(printed(),
            "Transfer of 70000. bytes is more than one transfer carries (65000.)\n"
            "Buffer alignment error\n");
  settle();
  EXPECT_EQ(countbusySRB(), 0);
  EXPECT_EQ(freePoolFlags(), 8);
}

// WRITE BUFFER's CDB carries page, 24-bit word address and length: what it wrote reads back
// through the box's memory read (a packet, then a receive on LUN 0).
TEST_F(Transport, WriteBufferReadsBack) {
  up("sim:QA4@1/state=app");
  const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(writebuf(1, 0, data, 8, 0x12345, 0), SS_COMP);
  ASSERT_EQ(SendIt(1, build(qSetsrcAddr{0x12345})), 1);
  uint8_t back[8] = {};
  ASSERT_EQ(recrec(1, 0, back, 8, nullptr, 1), SS_COMP);
  EXPECT_EQ(std::memcmp(back, data, 8), 0);
  const int32_t samples[] = {1, -1};
  EXPECT_EQ(SendSampleBlock(1, buildSampleBlock(0x25, 1, 0, 0, samples, 2)), SS_COMP);
}

// ---- inquiry and readiness ---------------------------------------------------------------------

TEST_F(Transport, InquiryAnswerAndOutcomeAreKeptBeforeTheFlag) {
  up("sim:QA4@1,QA4@2/state=app");
  for (int t : {1, 2}) {
    ASSERT_EQ(sendinq(t, 0, nullptr, 1), SS_COMP);
    // Read right after the flag, without waiting for the worker.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(g_thread.inquiryAnswer[t]) + 8, 4), "ORVN");
    EXPECT_EQ(g_thread.DBlastResult[t][0].completionstatus, SS_COMP);
  }
  EXPECT_EQ(sendinq(3, 0, nullptr, 1), SS_ERR);
  EXPECT_EQ(g_thread.DBlastResult[3][0].host_status, HASTAT_SEL_TO);
  EXPECT_EQ(tstunitrdy(1, 7, 0, nullptr, 1), SS_ERR);  // the PROM: not ready on LUN 7
  EXPECT_EQ(g_thread.DBlastResult[1][7].target_Sense, 0x02);
  EXPECT_EQ(tstunitrdy(2, 7, 0, nullptr, 1), SS_COMP);
}

TEST_F(Transport, HostAdapterInquiry) {
  g_xfer.DBinq = true;
  up("sim:QA4@1;align=15;maxxfer=40000");
  EXPECT_EQ(g_xfer.HAscsiID, 7);
  EXPECT_STREQ(g_xfer.HostAdaptorName, "Quarlo sim bus  ");
  EXPECT_EQ(g_srb.alignMask, 15);
  EXPECT_EQ(maxPiece(), 40000u);
  EXPECT_NE(printed().find("\nMaxXferLen = 40000., Max Targets = 8, Unique  800000f, align=f"),
            std::string::npos)
      << printed();
}

// ---- completion routines and NoPosting -------------------------------------------------------

std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_arg{0};
std::thread::id g_thread_of_call;

void onReceive(uint32_t arg) {
  g_arg = arg;
  g_thread_of_call = std::this_thread::get_id();
  ++g_calls;
}

TEST_F(Transport, CompletionRoutinesRunOnTheClientsThreadWithTheLowHalfOfTheirArgument) {
  up("sim:QA4@1/state=app");
  g_calls = 0;
  uint8_t buf[8];
  ASSERT_LE(recrec(1, 0, buf, 8, gethandleptr(4), 0, onReceive, 0x12345), 1);  // 1: done already
  ASSERT_TRUE(eventually([] {
    DoYield();
    return g_calls.load() == 1;
  }));
  EXPECT_EQ(g_arg.load(), 0x2345u);
  EXPECT_EQ(g_thread_of_call, std::this_thread::get_id());
  EXPECT_EQ(flag(4), SS_COMP);

  // An address no routine can have is refused; the receive goes on without one.
  ASSERT_LE(
      recrec(1, 0, buf, 8, gethandleptr(4), 0, reinterpret_cast<CompletionRoutine>(0x1234), 7), 1);
  ASSERT_TRUE(eventually([] { return flag(4) == SS_COMP; }));
  EXPECT_EQ(printed(), "recrec: bad Callback??? 1234\n");
  DoYield();
  EXPECT_EQ(g_calls.load(), 1);
}

// Both the caller (scsiComplete) and the worker may see a block end first; either way each
// command is finished exactly once and its block goes back to the pool.
TEST_F(Transport, NoPostingFinishesEachCommandOnce) {
  up("sim:QA4@1/state=app");
  g_thread.NoPosting = true;
  uint8_t buf[8];
  int byCaller = 0;
  for (int i = 0; i < 50; ++i) {
    DoneFlag *f = gethandleptr(1 + i % 16);
    ASSERT_LE(recrec(1, 0, buf, 8, f, 0), 1);
    const uint8_t *st = getSRBstatusPtrfrompFlag(f);
    if (st) {
      while (loadStatus(st) == 0) std::this_thread::yield();
      byCaller += scsiComplete(f) == SS_COMP;
    }
    ASSERT_TRUE(eventually([f] { return f->load() == SS_COMP; }));
    EXPECT_EQ(scsiComplete(f), 0);
    // The block goes back once the worker has taken its notification too.
    ASSERT_TRUE(eventually([] { return countbusySRB() == 0; }));
  }
  EXPECT_EQ(g_thread.DBcompletions, 50u);
  RecordProperty("finished by the caller", byCaller);
}

// ---- shut-down ---------------------------------------------------------------------------------

// A receive whose abort the box ignores: shutting down still ends it (unloading the bus library
// stops the bus), and the transport frees nothing the bus could still write into.
TEST_F(Transport, ShutDownStopsTheBusBeforeFreeing) {
  useBus("sim:QA4@1/state=app;fault=ignoreabort,lun=1,times=0;fault=hang,lun=1,times=0");
  g_args.DBmsgs = true;
  static uint8_t buf[8];
  client.start([] {
    if (initASPI() != 1) return -1;
    if (recrec(1, 1, buf, 8, gethandleptr(2), 0) != 0) return -2;
    // The bus takes commands in order: once this has ended, the receive hangs.
    if (tstunitrdy(1, 0, 0, nullptr, 1) != SS_COMP) return -3;
    qrlmexAtExit();
    return 0;
  });
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  ASSERT_EQ(client.join(), 0);
  EXPECT_NE(printed().find("\nfailed to kill all srbs\n"), std::string::npos) << printed();
  EXPECT_EQ(flag(2), SS_ABORTED);  // ended by the bus's stop and finished by the worker
  EXPECT_TRUE(g_srb.kept.empty());
  EXPECT_FALSE(transportUp());
  EXPECT_EQ(g_aspi.lib, nullptr);
}

TEST_F(Transport, WithoutABusLibraryTheTransportStillComesUpAndDown) {
  g_thread.DBforceNOloadASPI = true;
  EXPECT_EQ(initASPI(), -4);
  EXPECT_TRUE(transportUp());
  EXPECT_TRUE(g_thread.DLL_inited);
  qrlmexAtExit();
  EXPECT_FALSE(transportUp());
  EXPECT_EQ(printed(), "");
}

}  // namespace
}  // namespace transport_test
