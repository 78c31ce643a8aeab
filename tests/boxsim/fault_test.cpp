// Fault rules: what each action does to the commands it matches, and how rules match and count.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace boxsim_test {
namespace {

using boxsim::Direction;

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

TEST_F(SimBus, HangEndsOnlyByAbort) {
  make("QA4@1;fault=hang,op=0x00");
  SlotPtr s = unit_ready(1, 0);
  advance(3600000);
  EXPECT_FALSE(s->done);
  EXPECT_EQ(bus->pending_commands(), 1u);
  EXPECT_TRUE(bus->abort(s.get()));
  bus->wait_idle();
  ASSERT_TRUE(s->done);
  EXPECT_EQ(s->o.status, SS_ABORTED);
  EXPECT_FALSE(bus->abort(s.get()));  // nothing left to abort
  EXPECT_EQ(bus->pending_commands(), 0u);
}

struct CompleteCase {
  const char *rule;
  Outcome expected;
};

class CompleteTable : public SimBus, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteTable, CompletesWithTheGivenStatus) {
  make(std::string("QA4@1/state=app;") + GetParam().rule);
  SlotPtr s = packet(1, {0x5100});
  ASSERT_TRUE(s->done);
  const Outcome &e = GetParam().expected;
  EXPECT_EQ(s->o.status, e.status);
  EXPECT_EQ(s->o.ha_stat, e.ha_stat);
  EXPECT_EQ(s->o.targ_stat, e.targ_stat);
  EXPECT_EQ(s->o.sense_key, e.sense_key);
  EXPECT_EQ(s->o.asc, e.asc);
  EXPECT_EQ(s->o.ascq, e.ascq);
  EXPECT_TRUE(bus->packet_log().empty());  // the box never saw it
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CompleteTable,
    ::testing::Values(CompleteCase{"fault=complete=4:0x11", {SS_ERR, HASTAT_SEL_TO, 0, 0, 0, 0, 0}},
                      CompleteCase{"fault=complete=4:0:2:6:0x29:1,code=0x51",
                                   {SS_ERR, 0, STATUS_CHKCOND, 6, 0x29, 1, 0}},
                      CompleteCase{"fault=complete=2,lun=0", {SS_ABORTED, 0, 0, 0, 0, 0, 0}},
                      CompleteCase{"fault=refuse,op=0x0A", {SS_BUFFER_TOO_BIG, 0, 0, 0, 0, 0, 0}}));

TEST_F(SimBus, ShortTransferMovesOnlyItsBytes) {
  make("QA4@1/state=app;fault=short=10,op=0x08,lun=5;fault=short=4,op=0x3B");
  SlotPtr r = receive(1, 5, 16);
  bus->push_data(1, 5, std::vector<uint8_t>(16, 7));
  bus->wait_idle();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->o.status, SS_ERR);
  EXPECT_EQ(r->o.ha_stat, HASTAT_DO_DU);
  EXPECT_EQ(r->o.transferred, 10u);
  EXPECT_EQ(r->buf[9], 7);
  EXPECT_EQ(r->buf[10], 0);
  SlotPtr w = write_buffer(1, 0, 0x2000, words({5, 6}));
  EXPECT_EQ(w->o.ha_stat, HASTAT_DO_DU);
  EXPECT_EQ(bus->read_memory(1, 0, 0x2000, 2), (std::vector<uint32_t>{5, 0}));
}

TEST_F(SimBus, IgnoredAbortLeavesTheCommandAndResetEndsIt) {
  make("QA4@1/state=app;fault=ignoreabort,lun=6");
  SlotPtr r = receive(1, 6, 20);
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

TEST_F(SimBus, VanishedBoxTimesOutFromThenOn) {
  make("QA4@1/state=app,QA4@2/state=app;fault=vanish,t=1,code=0x11");
  EXPECT_EQ(packet(1, {0x1000})->o.status, SS_COMP);
  SlotPtr s = packet(1, {0x1100});
  EXPECT_EQ(s->o.status, SS_ERR);
  EXPECT_EQ(s->o.ha_stat, HASTAT_SEL_TO);
  EXPECT_EQ(inquiry(1)->o.ha_stat, HASTAT_SEL_TO);
  EXPECT_FALSE(bus->present(1));
  EXPECT_EQ(inquiry(2)->o.status, SS_COMP);
  bus->set_present(1, true);
  EXPECT_EQ(inquiry(1)->o.status, SS_COMP);
}

TEST_F(SimBus, RulesMatchByFieldsAndCountWithSkipAndTimes) {
  make("QA4@1/state=app,QA4@2/state=app;fault=refuse,t=1,code=0x50,skip=1,times=2");
  auto status_of = [&](uint8_t t, uint32_t w) { return packet(t, {w})->o.status; };
  EXPECT_EQ(status_of(2, 0x5000), SS_COMP);  // other target
  EXPECT_EQ(status_of(1, 0x5100), SS_COMP);  // other code
  EXPECT_EQ(status_of(1, 0x5000), SS_COMP);  // skipped
  EXPECT_EQ(status_of(1, 0x5000), SS_BUFFER_TOO_BIG);
  EXPECT_EQ(status_of(1, 0x5000), SS_BUFFER_TOO_BIG);
  EXPECT_EQ(status_of(1, 0x5000), SS_COMP);  // used up
  // A rule added at run time, firing on every match.
  boxsim::FaultRule r;
  r.action = boxsim::FaultAction::refuse;
  r.opcode = 0x12;
  r.times = 0;
  bus->add_fault(r);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inquiry(2)->o.status, SS_BUFFER_TOO_BIG);
  bus->clear_faults();
  EXPECT_EQ(inquiry(2)->o.status, SS_COMP);
}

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
