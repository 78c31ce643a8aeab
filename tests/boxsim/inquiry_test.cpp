// The 62-byte INQUIRY answer per model and state, read back the way the driver decodes it.
#include <gtest/gtest.h>

#include <string>

#include "boxsim/inquiry.h"
#include "sim_fixture.h"

namespace boxsim_test {
namespace {

// The driver's reading of an answer: model designator, state, memory, versions and serial.
struct Decoded {
  int bandwidth, inputs, outputs, model_code;
  char state;
  int sram, dram, serial;
  std::string revision, app_version;
  uint32_t time, app_time;
};

Decoded decode(const uint8_t *a) {
  Decoded d{};
  const int p = a[28] == '-' ? 26 : 27;
  auto digit = [&](int i) { return int(a[i]) - '0'; };
  d.bandwidth = digit(p) * 10000 + digit(p + 1) * 1000;
  if (a[p - 1] >= '1' && a[p - 1] <= '9') d.bandwidth += digit(p - 1) * 100000;
  if (unsigned(d.bandwidth) > 100000) d.bandwidth = 20000;
  d.inputs = digit(p + 3);
  d.model_code = d.bandwidth == 50000                   ? 3
                 : d.inputs == 4                        ? 1
                 : (a[p + 5] == 'a' || a[p + 5] == 'A') ? 2
                                                        : 0;
  d.outputs = digit(p + 4);
  d.state = char(a[45]);
  d.sram = a[46] | a[47] << 8;
  d.dram = a[48] | a[49] << 8;
  for (int i = 36; i < 52 && a[i] >= '0' && a[i] <= '9'; ++i) d.serial = d.serial * 10 + digit(i);
  d.revision.assign(reinterpret_cast<const char *>(a + 32), 4);
  d.app_version.assign(reinterpret_cast<const char *>(a + 54), 4);
  d.time = boxsim::le32(a + 50);
  d.app_time = boxsim::le32(a + 58);
  return d;
}

struct InquiryCase {
  const char *description;  // body of a sim: description with one box at id 2
  bool start;               // download and start the application first
  const char *designator;   // bytes 26-31
  int bandwidth, inputs, outputs, model_code;
  char state;
  const char *revision, *app_version;
  uint32_t time, app_time;
};

const InquiryCase kCases[] = {
    // PROM state: the revision and time are the PROM's.
    {"QA2@2/sn=17/prom=1.02/promtime=5", false, "20-21 ", 20000, 2, 1, 0, 'B', "1.02", "", 5, 0},
    {"QA2a@2/sn=17", false, "20-22a", 20000, 2, 2, 2, 'B', "1.39", "", 0x386C9A86, 0},
    {"QA4@2/sn=17", false, "20-42 ", 20000, 4, 2, 1, 'B', "1.39", "", 0x386C9A86, 0},
    {"QB1@2/sn=17", false, "50-21 ", 50000, 2, 1, 3, 'B', "1.39", "", 0x386C9A86, 0},
    // Application state " ": the revision and time are the application's.
    {"QA4@2/sn=17/fw=3.25/fwtime=9", true, "20-42 ", 20000, 4, 2, 1, ' ', "3.25", "", 9, 0},
    {"QA2a@2/sn=17/bw=30000/in=1", true, "30-12a", 30000, 1, 2, 2, ' ', "3.19", "", 0x386C9A86, 0},
    // Long form "_": PROM revision and time, then the application's version and time.
    {"QB1@2/sn=17/inq=long/prom=1.40/promtime=7/fw=4.01/fwtime=8", true, "50-21 ", 50000, 2, 1, 3,
     '_', "1.40", "4.01", 7, 8},
    {"QA4@2/sn=17/state=app/inq=long", false, "20-42 ", 20000, 4, 2, 1, '_', "1.39", "3.19",
     0x386C9A86, 0x386C9A86},
    // A bandwidth of 100 kHz moves the designator one byte on.
    {"QA2@2/sn=17/bw=100000/in=3/out=1", false, "100-31", 100000, 3, 1, 0, 'B', "1.39", "",
     0x386C9A86, 0},
    // Short inquiry: a letter the driver does not know.
    {"QA4@2/sn=17/state=app/inq=short", false, "20-42 ", 20000, 4, 2, 1, '*', "3.19", "",
     0x386C9A86, 0},
};

class InquiryTable : public SimBus, public ::testing::WithParamInterface<InquiryCase> {};

TEST_P(InquiryTable, AnswersTheBytesTheDriverDecodes) {
  const InquiryCase &c = GetParam();
  make(c.description);
  if (c.start) boot(2);
  SlotPtr s = inquiry(2);
  ASSERT_TRUE(s->done);
  ASSERT_EQ(s->o.status, SS_COMP);
  ASSERT_EQ(s->o.transferred, 62u);
  const uint8_t *a = s->buf.data();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 8), 4), "ORVN");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 26), 6), c.designator);
  Decoded d = decode(a);
  EXPECT_EQ(d.bandwidth, c.bandwidth);
  EXPECT_EQ(d.inputs, c.inputs);
  EXPECT_EQ(d.outputs, c.outputs);
  EXPECT_EQ(d.model_code, c.model_code);
  EXPECT_EQ(d.state, c.state);
  EXPECT_EQ(d.serial, 17);
  EXPECT_EQ(d.sram, 64);
  EXPECT_EQ(d.dram, 1024);
  EXPECT_EQ(d.revision, c.revision);
  EXPECT_EQ(d.time, c.time);
  if (c.state == '_') {
    EXPECT_EQ(d.app_version, c.app_version);
    EXPECT_EQ(d.app_time, c.app_time);
  } else {
    EXPECT_EQ(d.app_time, 0u);
  }
  EXPECT_EQ(a[43], ' ');
  EXPECT_EQ(a[44], ' ');
}

INSTANTIATE_TEST_SUITE_P(Models, InquiryTable, ::testing::ValuesIn(kCases));

TEST_F(SimBus, InquiryFlagsMemoryAndAbsentIds) {
  make("QA4@1/tagged=1/nd=1/sram=60/dram=256/sn=65535,QA2@5");
  SlotPtr s = inquiry(1);
  ASSERT_EQ(s->o.status, SS_COMP);
  EXPECT_EQ(s->buf[43], ',');
  EXPECT_EQ(s->buf[44], '!');
  Decoded d = decode(s->buf.data());
  EXPECT_EQ(d.sram, 60);
  EXPECT_EQ(d.dram, 256);
  EXPECT_EQ(d.serial, 65535);
  // Ids without a box, and the adapter's own id, end in a selection time-out.
  for (uint8_t id : {0, 2, 3, 4, 6, 7}) {
    SlotPtr n = inquiry(id);
    ASSERT_TRUE(n->done) << int(id);
    EXPECT_EQ(n->o.status, SS_ERR) << int(id);
    EXPECT_EQ(n->o.ha_stat, HASTAT_SEL_TO) << int(id);
  }
  // A receive shorter than 62 bytes takes the first bytes only.
  SlotPtr part = run(5, 0, cdb6(0x12, 0, 36), {}, boxsim::Direction::in, 36);
  EXPECT_EQ(part->o.status, SS_COMP);
  EXPECT_EQ(part->o.transferred, 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&part->buf[8]), 4), "ORVN");
}

TEST_F(SimBus, UnitReadyOnLun7OnlyWhileTheApplicationRuns) {
  make("QA4@1");
  SlotPtr s = unit_ready(1, 7);
  EXPECT_EQ(s->o.status, SS_ERR);
  EXPECT_EQ(s->o.targ_stat, STATUS_CHKCOND);
  EXPECT_EQ(s->o.sense_key, 0x02);
  EXPECT_EQ(unit_ready(1, 0)->o.status, SS_COMP);
  boot(1);
  EXPECT_EQ(unit_ready(1, 7)->o.status, SS_COMP);
  EXPECT_EQ(inquiry(1)->buf[45], ' ');
}

}  // namespace
}  // namespace boxsim_test
