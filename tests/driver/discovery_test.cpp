// Box discovery over the transport and the simulated bus: the scan of an adapter, the records the
// completion path decodes, the short inquiry settled on LUN 7, null inquiries, and an inquiry
// that runs out.
#include <string>

#include "cloadg.h"
#include "qrlinq_scan.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using namespace quarlo;

class Discovery : public Transport {
 protected:
  void up(const std::string &description) {
    Transport::up(description);
    inqResetForTests();
    installInquiryDecoding();
    g_load.port = &transportPort();
  }
  void TearDown() override {
    g_load.port = nullptr;
    Transport::TearDown();
  }
};

TEST_F(Discovery, ScanOfAnAdapter) {
  up("sim:QA4@1,QA4@2/state=app,QA2@4");
  int first = -1;
  EXPECT_EQ(scanall(-1, &first), 3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(g_inq.write_target, 2);  // the box whose application runs
  const struct {
    int id;
    uint8_t device, instrument, running, model;
    int16_t inputs;
  } records[] = {
      {0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 1, 4}, {2, 1, 1, 2, 1, 4},
      {3, 0, 0, 0, 0, 0}, {4, 1, 1, 0, 0, 2}, {7, 0, 0, 0, 0, 0},  // 7: the adapter itself
  };
  for (const auto &r : records) {
    SCOPED_TRACE(r.id);
    const SCSIidConfig &f = g_inq.scsiFig[r.id];
    EXPECT_EQ(f.isSCSIdevice, r.device);
    EXPECT_EQ(f.isApplionflag, r.instrument);
    EXPECT_EQ(f.isrunning, r.running);
    EXPECT_EQ(f.ModelCode, r.model);
    EXPECT_EQ(f.inchans, r.inputs);
  }
  EXPECT_EQ(std::string(g_inq.scsiInqText[4]).substr(0, 4), "ORVN");

  g_inq.DBskipID = 2;
  EXPECT_EQ(scanall(-1, nullptr), 2);

  // Config finds the adapter with boxes and remembers it.
  g_inq.DBskipID = -1;
  EXPECT_EQ(Config(), g_inq.scsiFig);
  EXPECT_TRUE(g_inq.FoundQuarlo);
  EXPECT_EQ(g_xfer.HA, 0);
  EXPECT_EQ(printed(), "");
}

TEST_F(Discovery, NoAdapterWithBoxes) {
  up("sim:");
  EXPECT_EQ(Config(), nullptr);
  EXPECT_FALSE(g_inq.FoundQuarlo);
}

// A running application that answers with a state letter the driver does not know.
TEST_F(Discovery, AShortInquiryIsSettledOnLun7) {
  const struct {
    const char *bus;
    uint8_t running;
  } cases[] = {
      {"sim:QA4@1/state=app/inq=short", 2},
      {"sim:QA4@1/state=app/inq=short;fault=complete=4:0:2:2:4:1,t=1,lun=7", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bus);
    boxsim::reset_for_tests();
    transportResetForTests();
    up(c.bus);
    EXPECT_EQ(inquire(1, 0), SS_COMP);
    const SCSIidConfig &r = g_inq.scsiFig[1];
    EXPECT_EQ(r.isrunning, c.running);
    // Memory sizes, serial and versions were not reported: assumed, and marked so.
    EXPECT_EQ(r.defaulted, 1);
    EXPECT_EQ(r.sramKw, 60);
    EXPECT_EQ(r.dramKw, 768);
    EXPECT_EQ(r.serialnum, 1234);
    EXPECT_STREQ(r.promver, "1.39");
    EXPECT_EQ(r.inchans, 4);
  }
}

// An inquiry that completes without moving data reads as four zero vendor bytes.
TEST_F(Discovery, ANullInquiryKeepsTheRecordAndIsNoticedOnce) {
  up("sim:QA4@1/state=app/sn=4711;fault=complete=1,t=1,op=0x12,skip=1,times=2");
  ASSERT_EQ(inquire(1, 0), SS_COMP);
  const SCSIidConfig before = g_inq.scsiFig[1];
  EXPECT_EQ(before.serialnum, 4711);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(inquire(1, 0), SS_COMP);
    EXPECT_EQ(memcmp(&g_inq.scsiFig[1], &before, sizeof before), 0);
  }
  EXPECT_EQ(g_inq.nullInquiries, 2);
  EXPECT_EQ(printed(), "\nNull Inquiry String Seen, Quarlo assumed!\n");
}

// The box takes no notice of the abort and answers long after the wait ran out: the record is
// cleared when the wait runs out, and the late answer is not decoded into it.
TEST_F(Discovery, AnInquiryThatRunsOutClearsTheRecord) {
  up("sim:QA4@1/state=app;fault=delay=20000,t=1,op=0x12,skip=1;"
     "fault=ignoreabort,t=1,op=0x12,skip=1");
  ASSERT_EQ(inquire(1, 0), SS_COMP);
  ASSERT_EQ(g_inq.scsiFig[1].isApplionflag, 1);
  client.start([] { return inquire(1, 0); });
  ASSERT_TRUE(awaitWait(8000));
  // The bus takes commands in on its own thread, and its fault rules apply only then: an abort of
  // an inquiry it has not taken in yet ends it at once, the rules never count it, and the delay
  // meant for it would fall on the next inquiry instead (which the stopped clock never ends).
  busCaughtUp(1);
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  ASSERT_TRUE(awaitWait(500));
  timeOut();
  EXPECT_EQ(client.join(), 0);
  EXPECT_EQ(g_inq.scsiFig[1].isSCSIdevice, 0);
  EXPECT_EQ(g_inq.scsiFig[1].isApplionflag, 0);

  advance(20000);  // the box answers now
  ASSERT_TRUE(eventually([] { return countbusySRB() == 0; }));
  EXPECT_EQ(g_inq.scsiFig[1].isApplionflag, 0);

  // The next inquiry is decoded again.
  EXPECT_EQ(inquire(1, 0), SS_COMP);
  EXPECT_EQ(g_inq.scsiFig[1].isrunning, 2);
}

}  // namespace
}  // namespace transport_test
