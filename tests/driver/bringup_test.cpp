// "ioinit" end to end through the C API build's dispatcher, the transport and the bus library's
// simulated bus: boxes found, downloaded with the build's firmware image, numbered, grouped and
// primed; a repeat that changes nothing; faults during the bring-up; the independent box and the
// switching between groups; shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boxsim/boxsim.h"
#include "capi_call.h"
#include "cloadg.h"
#include "platform/reset.h"
#include "qrlinq.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"
#include "srblist.h"

namespace {

using quarlo::g_inst;
using test::printed;

const std::string kImage = QUARLO_FIRMWARE;

struct Init {
  double nin = 0, nout = 0, bw = 0;
};

class Bringup : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }
  void TearDown() override {
    quarlo::resetForTests();
    boxsim::reset_for_tests();
    qp::platform_reset_for_tests();
  }

  // The bus library reads QUARLO_BUS when the transport loads it; every shut-down unloads it.
  static void bus(const std::string &description) { setenv("QUARLO_BUS", description.c_str(), 1); }
  static std::shared_ptr<boxsim::Bus> sim() { return boxsim::active_bus(); }

  static Init ioinit(const std::string &file, double flags = 0) {
    test::Call c;
    c.str("ioinit").str(file).num(flags);
    Init r;
    r.nin = c.run(3);
    r.nout = c.out(1);
    r.bw = c.out(2);
    return r;
  }
  static double debug(double code, double arg) {
    test::Call c;
    c.str("debug").num(code).num(arg);
    return c.run();
  }
  static double debug(double code) {
    test::Call c;
    c.str("debug").num(code);
    return c.run();
  }

  // The boxes have settled after their download: the next command does not wait the 2 s for it
  // (that wait of the dispatcher is not what these tests look at).
  static void settled() {
    EXPECT_NE(g_inst.timeafterload, 0u);
    g_inst.timeafterload = 0;
  }

  static uint16_t readyWord(int slot) { return quarlo::gethandleptr(slot + 1)->load(); }
  static bool contains(const std::string &text) {
    return printed().find(text) != std::string::npos;
  }
};

TEST_F(Bringup, TwoBoxesFoundDownloadedNumberedAndPrimed) {
  bus("sim:QA4@1,QA4@2");
  const Init r = ioinit(kImage);
  EXPECT_EQ(r.nin, 8);
  EXPECT_EQ(r.nout, 4);
  EXPECT_EQ(r.bw, 20000);
  EXPECT_EQ(printed(), "InitAction test of Printstr\n");
  ASSERT_TRUE(sim());
  EXPECT_TRUE(sim()->app_running(1));
  EXPECT_TRUE(sim()->app_running(2));

  EXPECT_EQ(g_inst.nBoxes, 2);
  EXPECT_EQ(g_inst.IOinitDone[0], 2);
  EXPECT_EQ(g_inst.iFirstBox, 0);
  EXPECT_EQ(g_inst.iLastBox, 1);
  const int ids[] = {1, 2}, baseIn[] = {0, 4}, maxIn[] = {4, 8}, baseOut[] = {0, 2},
            maxOut[] = {2, 4};
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(g_inst.ID4box[b], ids[b]);
    EXPECT_EQ(g_inst.Box4ID[ids[b]], b);
    EXPECT_EQ(g_inst.BaseInChan4box[b], baseIn[b]);
    EXPECT_EQ(g_inst.MaxInChan4box[b], maxIn[b]);
    EXPECT_EQ(g_inst.BaseOutChan4box[b], baseOut[b]);
    EXPECT_EQ(g_inst.MaxOutChan4box[b], maxOut[b]);
    EXPECT_EQ(g_inst.boxfig[b], &quarlo::g_inq.scsiFig[ids[b]]);
    EXPECT_EQ(quarlo::g_inq.scsiFig[ids[b]].isrunning, 1);  // downloaded and started now
  }
  int box = -1;
  EXPECT_EQ(quarlo::getIchan(6, &box), 2);
  EXPECT_EQ(box, 1);
  EXPECT_EQ(g_inst.g_modeltype, 1);
  EXPECT_EQ(quarlo::g_setup.gSclockHz, 51200);
  EXPECT_EQ(quarlo::g_setup.g_MBW, 20000);
  EXPECT_EQ(g_inst.LastDataSlot, 13);
  EXPECT_NE(g_inst.timeafterload, 0u);
  for (int ch = 1; ch <= 8; ++ch) EXPECT_FLOAT_EQ(g_inst.Tscale[ch], 0.00043159258f);
  // Data slots free, the status slots of both boxes primed.
  for (int slot = 0; slot <= 13; ++slot) EXPECT_EQ(readyWord(slot), 0x0F) << slot;
  EXPECT_EQ(readyWord(14), 5);
  EXPECT_EQ(readyWord(15), 5);

  // A second "ioinit" with the same boxes: no download, the same channels, the slots and status
  // left as they are.
  const size_t written1 = sim()->memory_words_written(1);
  quarlo::gethandleptr(16)->store(1);  // box 0's status block has arrived
  settled();
  printed().clear();
  const Init again = ioinit(kImage);
  EXPECT_EQ(again.nin, 8);
  EXPECT_EQ(again.nout, 4);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(sim()->memory_words_written(1), written1);
  EXPECT_EQ(readyWord(15), 1);
  EXPECT_EQ(readyWord(3), 0x0F);
  EXPECT_EQ(g_inst.IOinitDone[0], 2);
  EXPECT_EQ(g_inst.MaxInChan4box[1], 8);

  // Shut-down: every request block freed, the transport down; commands need "ioinit" again.
  debug(-79);
  EXPECT_FALSE(quarlo::transportUp());
  EXPECT_EQ(quarlo::g_aspi.lib, nullptr);
  EXPECT_EQ(quarlo::countbusySRB(), 0);
  EXPECT_TRUE(quarlo::g_srb.kept.empty());
  EXPECT_TRUE(quarlo::g_thread.keptEvents.empty());
  EXPECT_TRUE(g_inst.WasInited);
  EXPECT_FALSE(g_inst.DLLinitDone);
  EXPECT_EQ(g_inst.IOinitDone[0], 0);
  EXPECT_EQ(g_inst.LastDataSlot, -1);
  quarlo::g_args.Printfar = test::capturePrintf;  // shut-down dropped the hook
  printed().clear();
  test::Call after;
  after.str("inpset");
  after.run();
  EXPECT_EQ(printed(), "IOinit must be called first\n");

  // Up again: the transport comes up anew over a new simulated bus, whose boxes start in their
  // PROMs and are loaded again.
  EXPECT_EQ(ioinit(kImage).nin, 8);
  EXPECT_TRUE(quarlo::transportUp());
  EXPECT_TRUE(sim()->app_running(2));
  EXPECT_EQ(quarlo::g_inq.scsiFig[1].isrunning, 1);
}

// Faults and refusals during the bring-up: what "ioinit" answers, what it says, which boxes run.
TEST_F(Bringup, FaultMatrix) {
  const std::string missing = "/nonexistent/quarlo.out";
  const struct {
    const char *name;
    const char *bus;
    std::string file;
    bool allowMix;  // debug -76 first
    double nin, nout, bw;
    int nBoxes;
    std::vector<int> running;  // ids whose application runs afterwards
    const char *says;          // a line of what was printed ("" = nothing but the greeting)
  } cases[] = {
      {"missing firmware file",
       "QA4@1,QA4@2",
       missing,
       false,
       0,
       0,
       20000,
       2,
       {},
       "Download File Not Found [/nonexistent/quarlo.out]\n"},
      {"missing file, one box running",
       "QA4@1/state=app,QA4@2",
       missing,
       false,
       4,
       2,
       20000,
       2,
       {1},
       "Download File Not Found [/nonexistent/quarlo.out]\n"},
      {"no file name", "QA4@1,QA4@2", "", false, 0, 0, 20000, 2, {}, ""},
      {"1 MB of DRAM",
       "QA4@1,QA4@2/dram=256",
       kImage,
       false,
       0,
       0,
       20000,
       1,
       {1},
       "Current software requires that more than 1 Megabyte of DRAM memory\n"
       "be installed in the Quarlo.  Download aborted!\n"},
      {"1 MB of DRAM, running",
       "QA4@1/state=app/dram=256",
       kImage,
       false,
       0,
       0,
       20000,
       0,
       {1},
       "Download aborted!\n"},
      {"255 K words of DRAM",
       "QA4@1/dram=255,QA4@2/dram=512",
       kImage,
       false,
       8,
       4,
       20000,
       2,
       {1, 2},
       ""},
      {"QA4 and QA2",
       "QA4@1,QA2@2",
       kImage,
       false,
       0,
       0,
       20000,
       2,
       {1, 2},
       "Can't combine QA2, QA2a, QA4, and QB1!\n"
       "IndyBox=-1,ModelCode=0,g_modeltype = 1, thismodel =0, k1=0\nnBoxes=2\n"},
      {"QA4 and QA2 without a file name", "QA4@1,QA2@2", "", false, 0, 0, 20000, 2, {}, ""},
      {"QA2 and QA2a",
       "QA2@1,QA2a@2",
       kImage,
       false,
       0,
       0,
       20000,
       2,
       {1, 2},
       "Can't combine QA2, QA2a, QA4, and QB1!\n"},
      {"QA2 and QA2a, mixing allowed", "QA2@1,QA2a@2", kImage, true, 4, 3, 20000, 2, {1, 2}, ""},
      {"QA4 and QA2a, mixing allowed",
       "QA4@1,QA2a@2",
       kImage,
       true,
       0,
       0,
       20000,
       2,
       {1, 2},
       "Can't combine QA2, QA2a, QA4, and QB1!\n"},
      {"QB1", "QB1@3/state=app", kImage, false, 2, 1, 50000, 1, {3}, ""},
      {"a box vanishes during the download",
       "QA4@1,QA4@2;fault=vanish,t=2,op=0x3B,skip=3",
       kImage,
       false,
       4,
       2,
       20000,
       2,
       {1},
       "DownLoad error to SCSI ID 2 \n"},
      {"a check condition during the download",
       "QA4@1,QA4@2;fault=complete=4:0:2:5:0x24:0,t=2,op=0x3B,skip=2",
       kImage,
       false,
       4,
       2,
       20000,
       2,
       {1},
       "DownLoad error to SCSI ID 2 \n"},
      {"a check condition on INQUIRY",
       "QA4@1,QA4@2;fault=complete=4:0:2:5:0x24:0,t=2,op=0x12",
       kImage,
       false,
       4,
       2,
       20000,
       1,
       {1},
       ""},
      {"230 during the load",
       "QA4@1;fault=refuse,t=1,op=0x3B,skip=1",
       kImage,
       false,
       4,
       2,
       20000,
       1,
       {1},
       "\nReducing TransferSize"},
      {"running boxes: no download",
       "QA4@1/state=app,QA4@2/state=app/inq=short",
       kImage,
       false,
       8,
       4,
       20000,
       2,
       {1, 2},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    quarlo::resetForTests();
    boxsim::reset_for_tests();
    test::resetDriver();
    bus(std::string("sim:") + c.bus);
    if (c.allowMix) debug(-76);
    const Init r = ioinit(c.file);
    EXPECT_EQ(r.nin, c.nin);
    EXPECT_EQ(r.nout, c.nout);
    EXPECT_EQ(r.bw, c.bw);
    EXPECT_EQ(g_inst.nBoxes, c.nBoxes);
    if (*c.says) {
      EXPECT_TRUE(contains(c.says)) << printed();
    } else {
      EXPECT_EQ(printed(), "InitAction test of Printstr\n");
    }
    ASSERT_TRUE(sim());
    for (int id = 0; id < 7; ++id) {
      if (!sim()->has_box(uint8_t(id))) continue;
      const bool running = std::find(c.running.begin(), c.running.end(), id) != c.running.end();
      EXPECT_EQ(sim()->app_running(uint8_t(id)), running) << "id " << id;
      // A box found running is never loaded again.
      if (std::string(c.bus).find(std::to_string(id) + "/state=app") != std::string::npos) {
        EXPECT_EQ(sim()->memory_words_written(uint8_t(id)), 0u) << "id " << id;
      }
    }
  }
}

// Three boxes: the last one found runs on its own as the independent box.
TEST_F(Bringup, TheIndependentBoxAndSwitchingGroups) {
  bus("sim:QA4@1,QA4@2,QA2a@3");
  // "ioinit" for the independent box: only it is loaded; it has the group's channels 1 and 2.
  Init r = ioinit(kImage, 16);
  EXPECT_EQ(r.nin, 2);
  EXPECT_EQ(r.nout, 2);
  EXPECT_TRUE(sim()->app_running(3));
  EXPECT_FALSE(sim()->app_running(1));
  EXPECT_EQ(g_inst.IndyBox, 2);
  EXPECT_EQ(g_inst.IndyState, 2);
  EXPECT_EQ(g_inst.IOinitDone[1], 1);
  EXPECT_EQ(g_inst.iFirstBox, 2);
  EXPECT_EQ(g_inst.iLastBox, 2);
  EXPECT_EQ(g_inst.LastDataSlot, 12);
  EXPECT_EQ(readyWord(13), 5);  // the independent box's status slot is primed
  int box = -1;
  EXPECT_EQ(quarlo::getIchan(2, &box), 2);
  EXPECT_EQ(box, 2);
  EXPECT_EQ(quarlo::getIchan(3, &box), 0);
  settled();
  {
    test::Call c;
    c.str("debug").num(-77);
    EXPECT_EQ(c.run(2), 3);  // three boxes, the independent one active
    EXPECT_EQ(c.out(1), 2);
  }

  // "ioinit" for the main group: the other two boxes are loaded; the independent box is left out
  // of the scan and keeps running.
  r = ioinit(kImage, 32);
  EXPECT_EQ(r.nin, 8);
  EXPECT_EQ(r.nout, 4);
  EXPECT_TRUE(sim()->app_running(1));
  EXPECT_TRUE(sim()->app_running(2));
  EXPECT_EQ(g_inst.IndyState, 1);
  EXPECT_EQ(g_inst.IOinitDone[0], 2);
  EXPECT_EQ(g_inst.nBoxes, 2);
  EXPECT_EQ(g_inst.LastDataSlot, 12);  // slot 13 stays the independent box's status slot
  EXPECT_EQ(quarlo::getIchan(8, &box), 4);
  EXPECT_EQ(box, 1);

  // Each group keeps its measurement set-up, channel mask and input scales.
  quarlo::g_setup.Compute.Aspecs = 0xFF;
  quarlo::g_setup.lEnableChannelMask = 0xFF;
  g_inst.Tscale[1] = 0.001f;
  settled();
  debug(-93, 2);
  EXPECT_EQ(g_inst.IndyState, 2);
  EXPECT_EQ(g_inst.nIn, 2);
  EXPECT_EQ(g_inst.nBoxes, 1);
  EXPECT_EQ(g_inst.iFirstBox, 2);
  EXPECT_EQ(quarlo::g_setup.Compute.Aspecs, 0u);
  EXPECT_EQ(quarlo::g_setup.lEnableChannelMask, 0u);
  EXPECT_FLOAT_EQ(g_inst.Tscale[1], 0.00043159258f);
  EXPECT_EQ(quarlo::getIchan(1, &box), 1);
  EXPECT_EQ(box, 2);
  quarlo::g_setup.Compute.Aspecs = 0x3;

  debug(-93, 1);
  EXPECT_EQ(g_inst.nIn, 8);
  EXPECT_EQ(g_inst.nOut, 4);
  EXPECT_EQ(g_inst.iFirstBox, 0);
  EXPECT_EQ(g_inst.iLastBox, 1);
  EXPECT_EQ(quarlo::g_setup.Compute.Aspecs, 0xFFu);
  EXPECT_EQ(quarlo::g_setup.lEnableChannelMask, 0xFFu);
  EXPECT_FLOAT_EQ(g_inst.Tscale[1], 0.001f);
  EXPECT_EQ(quarlo::getIchan(1, &box), 1);
  EXPECT_EQ(box, 0);

  debug(-93, 2);
  EXPECT_EQ(quarlo::g_setup.Compute.Aspecs, 0x3u);
  printed().clear();
  debug(-93, 0);
  EXPECT_EQ(printed(), "Cannot revert from Indy Box mode \n");
  EXPECT_EQ(g_inst.IndyState, 2);

  // Shut-down leaves with the main group active and both groups to be initialised again.
  debug(-79);
  EXPECT_EQ(g_inst.IndyState, 1);
  EXPECT_EQ(g_inst.IOinitDone[0], 0);
  EXPECT_EQ(g_inst.IOinitDone[1], 0);
  EXPECT_FALSE(quarlo::transportUp());
}

TEST_F(Bringup, AnIndependentBoxNeedsTwoBoxes) {
  bus("sim:QA4@1");
  EXPECT_EQ(ioinit(kImage, 16).nin, 4);
  EXPECT_EQ(g_inst.IndyState, 0);
  EXPECT_EQ(g_inst.IndyBox, -1);
  EXPECT_EQ(g_inst.IOinitDone[0], 1);
  EXPECT_FALSE(g_inst.indyTablesActive);  // the box works with the main group's scales and set-up
}

// The bring-up's own port to the boxes stands in for the transport: an adapter that reports its
// own SCSI id outside 0-7 shows eight running QA4 boxes.
TEST_F(Bringup, AtMostSevenBoxesAndTwentyEightInputs) {
  quarlo::LoaderPort port;
  port.inquire = [](void *, int target) {
    quarlo::SCSIidConfig &r = quarlo::g_inq.scsiFig[target];
    r = quarlo::SCSIidConfig{};
    r.isSCSIdevice = r.isApplionflag = 1;
    r.isrunning = 2;
    r.ModelCode = 1;
    r.bw = 20000;
    r.inchans = 4;
    r.outchans = 2;
    r.dramKw = 1024;
    return 1;
  };
  quarlo::g_load.port = &port;
  g_inst.DLLinitDone = true;  // the transport start already answered: one adapter
  g_inst.haveINITed = 1;
  quarlo::g_thread.NumAdapters = 1;
  quarlo::g_xfer.HAscsiID = 9;
  EXPECT_EQ(quarlo::InitAction(kImage.c_str()), 28);
  EXPECT_EQ(g_inst.nBoxes, 7);
  EXPECT_EQ(g_inst.nOut, 14);
  EXPECT_EQ(g_inst.ID4box[6], 6);
  EXPECT_EQ(g_inst.LastDataSlot, 8);
  EXPECT_EQ(printed(), "At most 7 boxes are used: SCSI ID 7 is left out\n");
  for (int b = -1; b <= 7; ++b) EXPECT_EQ(quarlo::boxInGroup(b), b >= 0 && b < 7) << b;
  quarlo::g_load.port = nullptr;
}

}  // namespace
