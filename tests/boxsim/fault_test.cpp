// Fault rules: what each action does to the commands it matches, and how rules match and count.
#include <gtest/gtest.h>

#include <sstream>

#include "sim_fixture.h"

namespace boxsim_test {
namespace {

using boxsim::Direction;

// The rule holds inquiries (op=0x12) on target 1 for exactly 5000 ticks of the manual clock: at
// 4999 the command is still pending, and one more tick makes it due.
TEST_F(SimBus, DelayHoldsTheCompletionOnTheManualClock) {
  make("QA4@1;fault=delay=5000,t=1,op=0x12");
  SlotPtr s = inquiry(1);
  advance(4999);
  EXPECT_FALSE(s->done);
  advance(1);
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->o.status, SS_COMP);
  EXPECT_EQ(s->buf[45], 'B');     // the data were there before the completion
  EXPECT_TRUE(inquiry(1)->done);  // times=1: the next one is not held
}

// Even a full 3,600,000 ticks do not end a hung TEST UNIT READY. Only the abort does, and once it
// has completed a second abort finds nothing and returns false.
TEST_F(SimBus, HangEndsOnlyByAbort) {
  make("QA4@1;fault=hang,op=0x00");
  SlotPtr s = unit_ready(1, 0);
  advance(3600000);
  EXPECT_FALSE(s->done);
  EXPECT_EQ(bus->pending_commands(), 1u);
  EXPECT_TRUE(bus->abort(s.get()));
  // The abort call only accepts the request; the test checks the SS_ABORTED completion after
  // wait_idle.
  bus->wait_idle();
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->o.status, SS_ABORTED);
  EXPECT_FALSE(bus->abort(s.get()));  // nothing left to abort
  EXPECT_EQ(bus->pending_commands(), 0u);
}

// One rule text, appended to a single box in application state, and the whole Outcome the packet
// must end with, compared field by field through ==.
struct CompleteCase {
  const char *rule;
  Outcome expected;
};

class CompleteTable : public SimBus, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteTable, CompletesWithTheGivenStatus) {
  make(std::string("QA4@1/state=app;") + GetParam().rule);
  SlotPtr s = packet(1, pkt::req_status_now());
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->o, GetParam().expected);
  EXPECT_TRUE(bus->packet_log().empty());  // the box never saw it
}

// The rows match with no filter, by lun, and by op=0x0A; code=0x51 still matches this packet. Each
// rule ends the packet with the listed Outcome.
INSTANTIATE_TEST_SUITE_P(
    Rules, CompleteTable,
    ::testing::Values(CompleteCase{"fault=complete=4:0x11", {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
                      CompleteCase{"fault=complete=4:0:2:6:0x29:1,code=0x51",
                                   {SS_ERR, 0, STATUS_CHKCOND, 6, 0x29, 1, 0}},
                      CompleteCase{"fault=complete=2,lun=0", {SS_ABORTED, 0, 0, 0, 0, 0, 0}},
                      CompleteCase{"fault=refuse,op=0x0A", {SS_BUFFER_TOO_BIG, 0, 0, 0, 0, 0, 0}}));

// Two short rules: one matches the receive on lun 5 (op 0x08), the other matches write_buffer (op
// 0x3B).
TEST_F(SimBus, ShortTransferMovesOnlyItsBytes) {
  make("QA4@1/state=app;fault=short=10,op=0x08,lun=5;fault=short=4,op=0x3B");
  SlotPtr r = receive(1, 5, 16);
  // The receive is posted first and the 16 bytes arrive afterwards, so the short rule cuts them at
  // delivery: bytes 0-9 hold 7 and byte 10 keeps its zero.
  bus->push_data(1, 5, std::vector<uint8_t>(16, 7));
  bus->wait_idle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->o.status, SS_ERR);
  EXPECT_EQ(r->o.ha_stat, HASTAT_DO_DU);
  EXPECT_EQ(r->o.transferred, 10u);
  EXPECT_EQ(r->buf[9], 7);
  EXPECT_EQ(r->buf[10], 0);
  // Two words are 8 bytes, and short=4 lets only the first word reach memory at 0x2000, so the
  // second reads back 0.
  SlotPtr w = write_buffer(1, 0, 0x2000, words({5, 6}));
  EXPECT_EQ(w->o.ha_stat, HASTAT_DO_DU);
  EXPECT_EQ(bus->read_memory(1, 0, 0x2000, 2), (std::vector<uint32_t>{5, 0}));
}

TEST_F(SimBus, IgnoredAbortLeavesTheCommandAndResetEndsIt) {
  make("QA4@1/state=app;fault=ignoreabort,lun=6");
  SlotPtr r = receive(1, 6, 20);
  // A second receive on lun 1, which the rule does not match, shows that the device reset ends
  // every pending command of the target.
  SlotPtr other = receive(1, 1, 8);
  EXPECT_TRUE(bus->abort(r.get()));  // accepted ...
  bus->wait_idle();
  EXPECT_FALSE(r->done);  // ... but the box takes no notice
  auto reset = std::make_shared<Slot>();
  ASSERT_TRUE(bus->reset_device(1, [reset](const Outcome &o) {
    reset->o = o;
    reset->done = true;
  }));
  bus->wait_idle();
  ASSERT_TRUE(reset->done && r->done && other->done);
  EXPECT_EQ(reset->o.status, SS_COMP);
  EXPECT_EQ(r->o.status, SS_ABORTED);
  EXPECT_EQ(other->o.status, SS_ABORTED);
  EXPECT_TRUE(bus->app_running(1));  // a device reset does not stop the application
}

// The reset of target 1 completes with SS_ERR and ha_stat 0, and its pending receive stays open.
// Target 3 has no box, so its reset gets a selection time-out. Both callbacks run, in the order
// the resets were issued.
TEST_F(SimBus, IgnoredResetAndResetOfAnAbsentId) {
  make("QA4@1/state=app;fault=ignorereset,t=1");
  SlotPtr r = receive(1, 6, 20);
  auto out = std::make_shared<std::vector<Outcome>>();
  for (uint8_t t : {1, 3}) bus->reset_device(t, [out](const Outcome &o) { out->push_back(o); });
  bus->wait_idle();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].status, SS_ERR);
  EXPECT_EQ((*out)[0].ha_stat, 0);
  EXPECT_EQ((*out)[1].status, SS_ERR);
  EXPECT_EQ((*out)[1].ha_stat, HASTAT_SEL_TO);
  EXPECT_FALSE(r->done);
}

// The vanish rule fires on the first packet to target 1 with code 0x11. From then on every command
// to id 1 times out and present(1) is false, until set_present brings the box back. Box 2 is not
// touched.
TEST_F(SimBus, VanishedBoxTimesOutFromThenOn) {
  make("QA4@1/state=app,QA4@2/state=app;fault=vanish,t=1,code=0x11");
  EXPECT_EQ(packet(1, pkt::inp_gain(1, 0))->o.status, SS_COMP);
  SlotPtr s = packet(1, pkt::inp_set(0, 0, 0));
  EXPECT_EQ(s->o.status, SS_ERR);
  EXPECT_EQ(s->o.ha_stat, HASTAT_SEL_TO);
  EXPECT_EQ(inquiry(1)->o.ha_stat, HASTAT_SEL_TO);
  EXPECT_FALSE(bus->present(1));
  EXPECT_EQ(inquiry(2)->o.status, SS_COMP);
  bus->set_present(1, true);
  EXPECT_EQ(inquiry(1)->o.status, SS_COMP);
}

// skip=1 and times=2 count only matching commands. The first match on target 1 with code 0x50
// passes, the next two are refused, and the fourth passes again because the rule is used up.
TEST_F(SimBus, RulesMatchByFieldsAndCountWithSkipAndTimes) {
  make("QA4@1/state=app,QA4@2/state=app;fault=refuse,t=1,code=0x50,skip=1,times=2");
  auto status_of = [&](uint8_t t, pkt::Words w) { return packet(t, w)->o.status; };
  EXPECT_EQ(status_of(2, pkt::req_status()), SS_COMP);      // other target
  EXPECT_EQ(status_of(1, pkt::req_status_now()), SS_COMP);  // other code
  EXPECT_EQ(status_of(1, pkt::req_status()), SS_COMP);      // skipped
  EXPECT_EQ(status_of(1, pkt::req_status()), SS_BUFFER_TOO_BIG);
  EXPECT_EQ(status_of(1, pkt::req_status()), SS_BUFFER_TOO_BIG);
  EXPECT_EQ(status_of(1, pkt::req_status()), SS_COMP);  // used up
  // A rule added at run time, firing on every match.
  boxsim::FaultRule r;
  r.action = boxsim::FaultAction::refuse;
  r.opcode = 0x12;
  r.times = 0;
  bus->add_fault(r);
  // The same rule is added twice; both calls succeed.
  EXPECT_TRUE(bus->add_fault(r));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inquiry(2)->o.status, SS_BUFFER_TOO_BIG);
  // After clear_faults the inquiry completes again, so both copies of the rule are gone.
  bus->clear_faults();
  EXPECT_EQ(inquiry(2)->o.status, SS_COMP);
  // A rule that can never apply is refused.
  r.action = boxsim::FaultAction::ignore_reset;
  EXPECT_FALSE(bus->add_fault(r));
  EXPECT_EQ(inquiry(2)->o.status, SS_COMP);
}

// What one TEST UNIT READY on LUN 0 meets under a set of rules, told step by step: at once, after
// a second, after an abort, after a device reset of its target.
std::string fate(SimBus &t, const std::string &rules) {
  // fate is called twice in one test on the same fixture, and each call begins with make and the
  // given rules.
  t.make("QA4@1/state=app;" + rules);
  SlotPtr s = t.unit_ready(1, 0);
  // seen returns "pending" while the command is open; otherwise it returns the Outcome as
  // qaspi::PrintTo prints it, the text the table rows spell out.
  auto seen = [&s] {
    if (!s->done) return std::string("pending");
    std::ostringstream o;
    qaspi::PrintTo(s->o, &o);
    return o.str();
  };
  std::string out = seen();
  t.advance(1000);
  out += " | " + seen();
  const bool accepted = t.bus->abort(s.get());
  t.bus->wait_idle();
  out += std::string(" | abort ") + (accepted ? "accepted: " : "refused: ") + seen();
  // The reset has no callback, so the string records only what the TEST UNIT READY itself ends
  // with.
  t.bus->reset_device(1, nullptr);
  t.bus->wait_idle();
  return out + " | reset: " + seen();
}

struct ComboCase {
  const char *a, *b;
  const char *fate;
};

class RuleCombination : public SimBus, public ::testing::WithParamInterface<ComboCase> {};

// Both rule orders must produce the same step-by-step string, so the result cannot depend on the
// order the rules are listed in.
TEST_P(RuleCombination, ActsTheSameInEitherOrder) {
  const ComboCase &c = GetParam();
  const std::string ab = fate(*this, std::string("fault=") + c.a + ";fault=" + c.b);
  const std::string ba = fate(*this, std::string("fault=") + c.b + ";fault=" + c.a);
  EXPECT_EQ(ab, c.fate);
  EXPECT_EQ(ba, c.fate);
}

// Readings of the rows: hang with ignoreabort lasts until the reset aborts it. The 500-tick delay
// is over by the 1000-tick step, so complete has already ended the command and the abort is
// refused. refuse with hang ends the command at once. vanish with complete=2 ends it at once with
// a selection time-out.
INSTANTIATE_TEST_SUITE_P(
    Pairs, RuleCombination,
    ::testing::Values(
        ComboCase{"hang,lun=0", "ignoreabort,lun=0",
                  "pending | pending | abort accepted: pending | reset: SS_ABORTED HASTAT_OK targ "
                  "0x00 sense 0/00/00, 0 bytes"},
        ComboCase{"delay=500,lun=0", "complete=4:0x11,lun=0",
                  "pending | SS_ERR HASTAT_SEL_TO targ 0x00 sense 0/00/00, 0 bytes | abort "
                  "refused: SS_ERR HASTAT_SEL_TO targ 0x00 sense 0/00/00, 0 bytes | reset: SS_ERR "
                  "HASTAT_SEL_TO targ 0x00 sense 0/00/00, 0 bytes"},
        ComboCase{"refuse,lun=0", "hang,lun=0",
                  "SS_BUFFER_TOO_BIG HASTAT_OK targ 0x00 sense 0/00/00, 0 bytes | "
                  "SS_BUFFER_TOO_BIG HASTAT_OK targ 0x00 sense 0/00/00, 0 bytes | abort refused: "
                  "SS_BUFFER_TOO_BIG HASTAT_OK targ 0x00 sense 0/00/00, 0 bytes | reset: "
                  "SS_BUFFER_TOO_BIG HASTAT_OK targ 0x00 sense 0/00/00, 0 bytes"},
        ComboCase{"vanish,t=1", "complete=2,t=1",
                  "SS_ERR HASTAT_SEL_TO targ 0x00 sense 0/00/00, 0 bytes | SS_ERR HASTAT_SEL_TO "
                  "targ 0x00 sense 0/00/00, 0 bytes | abort refused: SS_ERR HASTAT_SEL_TO targ "
                  "0x00 sense 0/00/00, 0 bytes | reset: SS_ERR HASTAT_SEL_TO targ 0x00 sense "
                  "0/00/00, 0 bytes"}));

// When vanish fires on target 1, its pending receives on lun 1 and lun 2 end with the same
// selection time-out as the packet that matched.
TEST_F(SimBus, AVanishingBoxEndsWhatItHadPending) {
  make("QA4@1/state=app,QA4@2/state=app;fault=hang,lun=2;fault=vanish,t=1,code=0x11");
  SlotPtr data = receive(1, 1, 8);  // a data LUN: waits for the box
  SlotPtr hung = receive(1, 2, 8);
  SlotPtr other = receive(2, 1, 8);
  EXPECT_FALSE(data->done || hung->done);
  SlotPtr gone = packet(1, pkt::inp_set(0, 0, 0));
  for (const SlotPtr &s : {gone, data, hung}) {
    ASSERT_TRUE(s->done);
    EXPECT_EQ(s->o, outcome(SS_ERR, HASTAT_SEL_TO));
  }
  EXPECT_FALSE(other->done);  // the other box goes on
  // A reset of the id answers selection time-out; nothing of it is left pending.
  auto reset = std::make_shared<Slot>();
  bus->reset_device(1, [reset](const Outcome &o) {
    reset->o = o;
    reset->done = true;
  });
  bus->wait_idle();
  ASSERT_TRUE(reset->done);
  EXPECT_EQ(reset->o, outcome(SS_ERR, HASTAT_SEL_TO));
  // The one command left is box 2's receive.
  EXPECT_EQ(bus->pending_commands(), 1u);
  // Back on the bus, then taken off by hand: the same.
  bus->set_present(1, true);
  SlotPtr again = receive(1, 1, 8);
  EXPECT_FALSE(again->done);
  // Taking the box off by hand ends its pending receive the same way the vanish rule did.
  bus->set_present(1, false);
  bus->wait_idle();
  ASSERT_TRUE(again->done);
  EXPECT_EQ(again->o, outcome(SS_ERR, HASTAT_SEL_TO));
}

// shutdown ends the open receive with SS_ABORTED, and afterwards submit returns false, even for a
// default Command.
TEST_F(SimBus, ShutdownAbortsWhatIsPending) {
  make("QA4@1/state=app");
  SlotPtr r = receive(1, 6, 20);
  bus->shutdown();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->o.status, SS_ABORTED);
  boxsim::Command c;
  EXPECT_FALSE(bus->submit(c));
}

}  // namespace
}  // namespace boxsim_test
