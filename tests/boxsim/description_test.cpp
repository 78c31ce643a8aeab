// Bus descriptions: what good ones configure, and the reason a bad one gives.
#include <gtest/gtest.h>

#include <string>

#include "boxsim/config.h"

namespace {

using boxsim::BusConfig;
using boxsim::FaultAction;
using boxsim::ServeKind;

TEST(Description, GoodDescriptionsConfigureBoxesOrdersAndFaults) {
  BusConfig c;
  std::string why;
  // Spaces around box entries are accepted. Boxes are separated by commas and bus options by
  // semicolons, and inside a fault the keys are comma-separated too.
  ASSERT_TRUE(boxsim::parse_sim_description(
      " QA4@1, QB1@2/sn=77/state=app/inq=long/maxblock=900/order=script:2.0.1 ,QA2a@6/order=lifo;"
      "order=random:42;fault=delay=2500,t=1,op=0x08,skip=1,times=0;"
      "fault=complete=4:0x11:2:5:0x24:1,code=0x13;align=0;maxxfer=0x20000",
      &c, &why))
      << why;
  // Boxes are indexed by SCSI id, and ids not named must stay empty.
  ASSERT_TRUE(c.boxes[1] && c.boxes[2] && c.boxes[6]);
  EXPECT_FALSE(c.boxes[0] || c.boxes[3] || c.boxes[7]);
  EXPECT_EQ(c.boxes[1]->inputs, 4);
  // Box 1 gives no sn and no state, so it gets serial 1001 and starts in its PROM.
  EXPECT_EQ(c.boxes[1]->serial, 1001);  // 1000 + id unless given
  EXPECT_FALSE(c.boxes[1]->app_running);
  // QB1@2 gives no bw, so 50000 Hz comes from its model.
  EXPECT_EQ(c.boxes[2]->bandwidth_hz, 50000u);
  EXPECT_EQ(c.boxes[2]->serial, 77);
  EXPECT_TRUE(c.boxes[2]->app_running);
  EXPECT_EQ(c.boxes[2]->form, boxsim::InquiryForm::long_form);
  EXPECT_EQ(c.boxes[2]->max_block, 900u);
  ASSERT_TRUE(c.boxes[2]->order);
  EXPECT_EQ(c.boxes[2]->order->kind, ServeKind::script);
  EXPECT_EQ(c.boxes[2]->order->script, (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(c.boxes[6]->suffix, 'a');
  EXPECT_EQ(c.boxes[6]->order->kind, ServeKind::lifo);
  // The bus-wide order is random:42, while boxes 2 and 6 keep their own orders.
  EXPECT_EQ(c.order.kind, ServeKind::random);
  EXPECT_EQ(c.order.seed, 42u);
  ASSERT_EQ(c.faults.size(), 2u);
  EXPECT_EQ(c.faults[0].action, FaultAction::delay);
  EXPECT_EQ(c.faults[0].delay_ms, 2500u);
  EXPECT_EQ(c.faults[0].target, 1);
  EXPECT_EQ(c.faults[0].opcode, 8);
  // A fault without a lun key matches any LUN, stored as -1. Explicit skip=1 and times=0 are kept
  // as given.
  EXPECT_EQ(c.faults[0].lun, -1);
  EXPECT_EQ(c.faults[0].skip, 1u);
  EXPECT_EQ(c.faults[0].times, 0u);
  EXPECT_EQ(c.faults[1].action, FaultAction::complete);
  EXPECT_EQ(c.faults[1].code, 0x13);
  // The six colon-separated values of complete= fill status, ha_stat, targ_stat, sense_key, asc
  // and ascq in that order.
  EXPECT_EQ(c.faults[1].outcome.status, 4);
  EXPECT_EQ(c.faults[1].outcome.ha_stat, 0x11);
  EXPECT_EQ(c.faults[1].outcome.targ_stat, 2);
  EXPECT_EQ(c.faults[1].outcome.sense_key, 5);
  EXPECT_EQ(c.faults[1].outcome.asc, 0x24);
  EXPECT_EQ(c.faults[1].outcome.ascq, 1);
  EXPECT_EQ(c.align_mask, 0);
  EXPECT_EQ(c.max_transfer, 0x20000u);
  // The largest bandwidth the inquiry can carry, and match keys that fit their action.
  ASSERT_TRUE(boxsim::parse_sim_description(
      "QB1@1/bw=100000;fault=ignorereset,t=1;fault=hang,op=0x0A,lun=0,code=0x13", &c, &why))
      << why;
  EXPECT_EQ(c.boxes[1]->bandwidth_hz, 100000u);

  BusConfig empty;
  // An empty description is accepted and configures no box.
  ASSERT_TRUE(boxsim::parse_sim_description("", &empty, &why)) << why;
  for (const auto &b : empty.boxes) EXPECT_FALSE(b);
}

struct BadCase {
  const char *body;
  const char *reason;  // a part of the message
};

class BadDescription : public ::testing::TestWithParam<BadCase> {};

// Checks only that the reason is a substring of the message, so messages can carry extra context.
TEST_P(BadDescription, IsRefusedWithItsReason) {
  BusConfig c;
  std::string why;
  EXPECT_FALSE(boxsim::parse_sim_description(GetParam().body, &c, &why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// The offsets count from 0: in "QA4@1\n" the newline is byte 5, and "QA4@1/sn=" is 9 bytes long,
// so the first non-ASCII byte is at offset 9.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDescription,
    ::testing::Values(
        BadCase{"QA9@1", "unknown model \"QA9\""}, BadCase{"QA4", "lacks @ID"},
        BadCase{"QA4@7", "7 is the adapter"}, BadCase{"QA4@-1", "bad SCSI id"},
        BadCase{"QA4@99999999999999999999", "bad SCSI id"},
        BadCase{"QA4@1,QA2@1", "two boxes at SCSI id 1"}, BadCase{"QA4@1,", "empty box"},
        BadCase{"QA4@1/in=5", "in=5 out of range"}, BadCase{"QA4@1/bw=20500", "multiple of 1000"},
        BadCase{"QA4@1/prom=1.3", "4 printable"},
        BadCase{"QA4@1/colour=red", "unknown box option \"colour\""},
        BadCase{"QA4@1/sn", "not key=value"},
        BadCase{"QA4@1/order=sideways", "unknown serve order"},
        BadCase{"QA4@1/order=script:1.x", "bad step"},
        BadCase{"QA4@1;order=random:", "bad random seed"},
        BadCase{"QA4@1;fault=explode", "unknown fault action"},
        BadCase{"QA4@1;fault=hang=3", "takes no value"},
        BadCase{"QA4@1;fault=delay", "needs a value"},
        BadCase{"QA4@1;fault=complete=0", "must not be 0"},
        BadCase{"QA4@1;fault=complete=1:2:3:4:5:6:7", "at most 6"},
        BadCase{"QA4@1;fault=hang,lun=8", "out of range"},
        BadCase{"QA4@1;fault=hang,when=now", "unknown fault match"},
        BadCase{"QA4@1;align=6", "align must be"}, BadCase{"QA4@1;speed=9", "unknown bus option"},
        BadCase{"QA4@1\n", "control character (byte 0x0A at offset 5)"},
        BadCase{"QA4@1/sn=\xC3\xA9", "non-ASCII byte (byte 0xC3 at offset 9)"},
        // Identities an inquiry answer cannot carry.
        BadCase{"QB1@1/bw=101000", "bw=101000 out of range 1000..100000"},
        BadCase{"QA2a@1/bw=100000", "QA2a shows its suffix only below 100000 Hz"},
        // Match keys that can never apply.
        BadCase{"QA4@1;fault=ignorereset,lun=1", "by t only"},
        BadCase{"QA4@1;fault=ignorereset,t=1,op=0x08", "by t only"},
        BadCase{"QA4@1;fault=hang,op=0x08,code=0x13", "op=0x0A only"},
        BadCase{"QA4@1;fault=hang,lun=3,code=0x13", "LUN 0 only"},
        // Data sources and wiring.
        BadCase{"QA4@1/data=random", "want measure or pattern"},
        BadCase{"QA4@1;data=none", "want measure or pattern"},
        BadCase{"QA4@1/in5=out1", "unknown box option \"in5\""},
        BadCase{"QA4@1/in1=out3", "unknown input term"}, BadCase{"QA4@1/in1=out1@7", "bad box id"},
        BadCase{"QA4@1/in1=out1@2:0.5", "no box at SCSI id 2"},
        BadCase{"QA4@1/ext=out2@3", "no box at SCSI id 3"},
        BadCase{"QA4@1/in1=sine", "bad values in input term"},
        BadCase{"QA4@1/in1=sine:1e3:1:2:3", "bad values"},
        BadCase{"QA4@1/in1=noise:-1", "bad values"}, BadCase{"QA4@1/in1=out1:1:x", "bad values"},
        BadCase{"QA4@1/in1=dc:1+", "unknown input term"},
        BadCase{"QA4@1/in1=dc:1+dc:1+dc:1+dc:1+dc:1+dc:1+dc:1+dc:1+dc:1", "more than 8 terms"}));

TEST(Description, DataSourceAndWiring) {
  BusConfig c;
  std::string why;
  ASSERT_TRUE(boxsim::parse_sim_description(
      "QA4@1/in2=out1:0.5:25+noise:0.1/in3=none/seed=9,QA4@2/data=measure;data=pattern", &c, &why))
      << why;
  EXPECT_EQ(c.data, boxsim::DataKind::pattern);
  EXPECT_FALSE(c.boxes[1]->data);
  EXPECT_EQ(c.boxes[2]->data, boxsim::DataKind::measure);
  EXPECT_EQ(c.boxes[1]->seed, 9u);
  // An absent entry means the default wiring, which differs from in3=none.
  EXPECT_FALSE(c.boxes[1]->wiring[0]);  // the default: output 1
  ASSERT_TRUE(c.boxes[1]->wiring[1]);
  const boxsim::InputWiring &w = *c.boxes[1]->wiring[1];
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].kind, boxsim::InputTerm::wire);
  EXPECT_EQ(w[0].output, 1);
  EXPECT_DOUBLE_EQ(w[0].gain, 0.5);
  EXPECT_DOUBLE_EQ(w[0].delay, 25);
  EXPECT_EQ(w[1].kind, boxsim::InputTerm::noise);
  EXPECT_DOUBLE_EQ(w[1].gain, 0.1);
  ASSERT_TRUE(c.boxes[1]->wiring[2]);
  // in3=none gives a present but empty term list, not the default.
  EXPECT_TRUE(c.boxes[1]->wiring[2]->empty());
}

TEST(Description, OverlongDescriptionIsRefused) {
  BusConfig c;
  std::string why;
  // A 5000-byte description is refused for its length before any box is parsed.
  EXPECT_FALSE(boxsim::parse_sim_description(std::string(5000, 'Q'), &c, &why));
  EXPECT_NE(why.find("too long"), std::string::npos);
}

}  // namespace
