// busprobe's settings, log, start-up and link tests against the simulated bus on the manual clock.
// The dialog's pauses advance the manual clock, so a MultiLoad pass of 7.3 s passes at once and
// the timing line is exact; waits on boxes that answer late run with a ticking clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boxsim/boxsim.h"
#include "boxsim/packets.h"
#include "busprobe.h"
#include "busprobedlg.h"
#include "platform/clock.h"
#include "platform/reset.h"
#include "qrlinq.h"
#include "qrlscsi_xfer.h"
#include "quarlo.h"

namespace {

namespace fs = std::filesystem;
using busprobe::Dialog;
using busprobe::Profile;
using busprobe::Settings;

// ---- settings --------------------------------------------------------------------------------

TEST(Settings, DefaultsRulesAndIntegerReading) {
  struct Case {
    std::string text;
    std::function<void(const Settings &)> check;
  };
  const std::string long_name(100, 'L');
  const Case cases[] = {
      {"",  // no file: the defaults
       [](const Settings &s) {
         EXPECT_EQ(s.LogFile, "busprobe.log");
         EXPECT_EQ(s.SCSI_ID, 5);
         EXPECT_EQ(s.XFERSIZE, 100);
         EXPECT_EQ(s.REPEAT, 6);
         EXPECT_EQ(s.NUMREQS, 1);
         EXPECT_EQ(s.DOTIMING, 0);
         EXPECT_EQ(s.useRandom, 0);
       }},
      {"[QUARLOTEST]\nDBMEX=1\n",  // both check boxes follow DBMEX
       [](const Settings &s) {
         EXPECT_EQ(s.DOTIMING, 1);
         EXPECT_EQ(s.useRandom, 1);
       }},
      {"[quarlotest]\nDBMEX=1\ndotiming = 0\n",  // useRandom follows the value read for DOTIMING
       [](const Settings &s) {
         EXPECT_EQ(s.DOTIMING, 0);
         EXPECT_EQ(s.useRandom, 0);
       }},
      {"[QUARLOTEST]\nSCSI_ID=-3\nXFERSIZE=-5\nREPEAT=70000\nNUMREQS=12abc\nLUN=x7\n",
       [](const Settings &s) {
         EXPECT_EQ(s.SCSI_ID, 8);     // negative: Auto
         EXPECT_EQ(s.XFERSIZE, 100);  // below 1
         EXPECT_EQ(s.REPEAT, 4464);   // 16 bits
         EXPECT_EQ(s.NUMREQS, 12);    // leading digits
         EXPECT_EQ(s.LUN, 0);         // none
       }},
      {"[Other]\nSCSI_ID=2\n[QUARLOTEST]\nLogFile=" + long_name + "\n",
       [&](const Settings &s) {
         EXPECT_EQ(s.SCSI_ID, 5);  // another section's key does not count
         EXPECT_EQ(s.LogFile, long_name.substr(0, 80));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    c.check(busprobe::read_settings(Profile::from_text(c.text)));
  }
  EXPECT_EQ(busprobe::read_settings(Profile::load("/nonexistent/Quarlo.ini")).SCSI_ID, 5);
}

TEST(Timing, LineForAKnownClock) {
  EXPECT_EQ(busprobe::timing_line(busprobe::kReceive, 1, 3, 1000, 10),
            "Rcv: Md =1,   3x1000b Total =   10 ms, /frame = 3.333 ms, /byte= 3.333 us");
}

// ---- the program against the simulated bus ---------------------------------------------------

// Advances the manual clock by 1 ms at a time while it lives, for waits on late answers.
class Ticker {
 public:
  Ticker()
      : th_([this] {
          while (!stop_) {
            qp::manual_clock_advance(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    quarlo::resetForTests();
    qp::manual_clock_install(1000);
    char tmpl[] = "/tmp/busprobe-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir + "/reg");
    setenv("QUARLO_REGISTRY", (dir + "/reg").c_str(), 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    d.pause = [](uint32_t ms) { qp::manual_clock_advance(ms); };
    d.wall_clock = [] { return std::time_t(946684800); };  // 2000-01-01 00:00:00 UTC
    d.message_box = [this](const char *caption, const char *text) {
      boxes.push_back(std::string(caption) + ": " + text);
    };
    d.report = [this](const std::string &s) { statuses.push_back(s); };
    settings.LogFile = dir + "/busprobe.log";
  }
  void TearDown() override {
    if (started) d.quit();
    boxsim::reset_for_tests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
    unsetenv("QUARLO_BUS");
    unsetenv("QUARLO_REGISTRY");
    fs::remove_all(dir);
  }

  bool start(const std::string &bus) {
    setenv("QUARLO_BUS", bus.c_str(), 1);
    started = d.startup(settings);
    return started;
  }
  std::string log_text() const {
    std::ifstream f(settings.LogFile);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Runs one "Start Test" of kind and returns its status.
  std::string run(int kind) {
    d.click_test(kind);
    d.start_test();
    return d.status;
  }
  static std::shared_ptr<boxsim::Bus> bus() { return boxsim::active_bus(); }
  // The link test packets (qTSTREC) the box received, as their second word.
  static std::vector<uint32_t> link_packets() {
    std::vector<uint32_t> w;
    for (const auto &e : bus()->packet_log())
      if (e.lun == 0 && e.bytes.size() == 8 && e.bytes[1] == boxsim::code::kLinkTest)
        w.push_back(boxsim::le32(&e.bytes[4]));
    return w;
  }
  // The box's test-mode packets on LUN 2, as "mode/param".
  static std::vector<std::string> test_modes() {
    std::vector<std::string> m;
    for (const auto &e : bus()->packet_log())
      if (e.lun == 2 && e.decoded.name == "testmode")
        m.push_back(std::to_string(e.bytes[1]) + "/" + std::to_string(e.bytes[2]));
    return m;
  }
  void boot_box(int t = 1) {
    d.image_path = QUARLO_FIRMWARE;
    d.target = t;
    run(busprobe::kInquiry);
    d.load();
    ASSERT_EQ(d.status, "Load OK");
  }

  Dialog d;
  Settings settings;
  std::string dir;
  bool started = false;
  std::vector<std::string> boxes, statuses;
};

TEST_F(Probe, StartUpLogsItsHeaderSettingsAndTwoInquiryPassesAndAppends) {
  settings.REPEAT = 0;
  settings.HostAdaptor = 2;  // one adapter here: becomes 0
  ASSERT_TRUE(start("sim:QA4@5"));
  EXPECT_EQ(d.repeat, 7);  // restored as 7 after the start-up inquiry
  EXPECT_EQ(statuses, (std::vector<std::string>{"Passed", "Passed"}));
  EXPECT_EQ(d.box_text, "Prom");
  EXPECT_EQ(d.tagged_text, "Tagged Queuing is NOT Supported");
  EXPECT_EQ(d.image_path, busprobe::kDefaultImagePath);  // no registry value
  const std::string head =
      "----------------------------------------------------------\n"
      "Busprb95.exe  ----------Logging on Sat Jan  1 00:00:00 2000\n"
      "Host Adaptor selected as 2\n"
      "XferSize = 100\n"
      " doAbortTest = 0, NumReqs = 1\n";
  std::string log = log_text();
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_NE(log.find("\n1 Host Adaptors present, using # 0\n"), std::string::npos);
  EXPECT_NE(log.find("scsiFig[5]: isSCSI=1,isApp =1 isrunning=0\n"), std::string::npos);
  EXPECT_NE(log.find("DBrepeatlimit = 0 ???, set to 7\n"), std::string::npos);
  d.quit();
  started = false;

  // A second run appends.
  ASSERT_TRUE(start("sim:QA4@5"));
  d.quit();
  started = false;
  log = log_text();
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_NE(log.find(head.substr(0, 120), head.size()), std::string::npos);
}

TEST_F(Probe, RegistryValueNamesTheImageWhenItIsAString) {
  struct Case {
    const char *line;
    std::string expected;
  };
  const Case cases[] = {
      {"\"OutFilePath\"=\"/opt/quarlo/quarlo.out\"", "/opt/quarlo/quarlo.out"},
      {"\"OutFilePath\"=dword:1", busprobe::kDefaultImagePath},
      {"\"Other\"=\"x\"", busprobe::kDefaultImagePath},
  };
  for (const Case &c : cases) {
    std::ofstream(dir + "/reg/00.reg") << "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Quarlo]\n"
                                       << c.line << "\n";
    std::string path;
    const int r = busprobe::lookup_out_file_path(&path);
    EXPECT_EQ(r == 0 ? path : std::string(busprobe::kDefaultImagePath), c.expected) << c.line;
    EXPECT_EQ(r, c.expected == busprobe::kDefaultImagePath ? 0x20 : 0) << c.line;
  }
}

TEST_F(Probe, AnAdapterNumberAbove7IsIgnored) {
  settings.HostAdaptor = 9;
  ASSERT_TRUE(start("sim:QA4@5"));
  EXPECT_EQ(log_text().find("Host Adaptor selected"), std::string::npos);
  EXPECT_EQ(quarlo::g_xfer.HA, 0);
}

TEST_F(Probe, WithoutABusLibraryTheProgramEndsAfterItsMessage) {
  EXPECT_FALSE(start("nonsense:"));
  EXPECT_EQ(boxes, (std::vector<std::string>{"ORVN Test Abort: No ASPI Driver Available"}));
}

TEST_F(Probe, ScanMakesTheFirstBoxTheTarget) {
  settings.SCAN = 1;
  ASSERT_TRUE(start("sim:QA4@3,QB1@4"));
  EXPECT_EQ(d.target, 3);
  const std::string log = log_text();
  EXPECT_NE(log.find("SCSI id 3: ORVN    Quarlo DSA"), std::string::npos) << log;
  EXPECT_NE(log.find("SCSI id 4: "), std::string::npos);
}

TEST_F(Probe, InquiryOfAnEmptyIdEndsWithItsError) {
  ASSERT_TRUE(start("sim:QA4@1"));  // target 5 holds no box
  EXPECT_EQ(statuses.back(), "Error 4, cnt=1");
  EXPECT_TRUE(d.any_failed);
  EXPECT_NE(log_text().find("Target:Lun 5:0 [11  0] HASTAT_SEL_TO \n"), std::string::npos);
}

TEST_F(Probe, LoadReportsAMissingImageThenLoadsAndSetsTheTestModes) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  d.image_path = dir + "/missing.out";
  d.load();
  EXPECT_EQ(d.status, "File not found: [" + dir + "/missing.out]");
  EXPECT_NE(log_text().find("Failed to load " + dir + "/missing.out,error=2\n"), std::string::npos);
  d.image_path = QUARLO_FIRMWARE;
  d.load();
  EXPECT_EQ(d.status, "Load OK");
  EXPECT_EQ(d.box_text, "quarlo.out");
  EXPECT_TRUE(bus()->app_running(1));
  EXPECT_EQ(test_modes(), (std::vector<std::string>{"6/0", "3/0", "1/0"}));
}

TEST_F(Probe, MultiLoadCountsItsDownloadsAndTimesThem) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  d.image_path = QUARLO_FIRMWARE;
  d.timing = true;
  d.repeat = 2;
  EXPECT_EQ(run(busprobe::kMultiLoad), "0 Bad downloads of 2");
  EXPECT_FALSE(bus()->app_running(1));  // each pass ends with the reboot
  EXPECT_EQ(d.box_text, "Prom");
  // 4000 + 2000 + 1000 + 300 ms of pauses per pass, and nothing else on the manual clock.
  const std::string log = log_text();
  EXPECT_NE(log.find("0 Bad downloads of 2\n"), std::string::npos);
  EXPECT_NE(log.find("MultiLoad: Md =0,   2x 100b Total =14600 ms, /frame = 7300.000 ms, "
                     "/byte= 73000.000 us\n"),
            std::string::npos)
      << log;

  d.image_path = dir + "/missing.out";
  d.repeat = 1;
  EXPECT_EQ(run(busprobe::kMultiLoad), "1 Bad downloads of 1");
  EXPECT_TRUE(d.any_failed);
}

TEST_F(Probe, SendAndReceiveMoveTheirWordsAndComparePlainOrRandom) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  boot_box();
  d.xfer_size = 101;  // 100 bytes for Send and Receive
  d.repeat = 3;
  bus()->clear_packet_log();
  EXPECT_EQ(run(busprobe::kSend), "Passed");
  const auto sends = bus()->packet_log();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].bytes.size(), 100u);
  EXPECT_EQ(boxsim::le32(&sends[0].bytes[4]), 0x00030002u);  // words 0, 1, 2, 3, ...
  d.xfer_size = 1000;  // word 255 is preset, and overwritten by the box
  EXPECT_EQ(run(busprobe::kReceive), "Passed");

  // Random on: the box and the program step one generator from each inquiry on.
  d.click_random(true);
  d.xfer_size = 64;
  EXPECT_EQ(run(busprobe::kInquiry), "Passed");
  bus()->clear_packet_log();
  EXPECT_EQ(run(busprobe::kSend), "Passed");
  EXPECT_EQ(run(busprobe::kReceive), "Passed");
  const auto rnd = bus()->packet_log();
  ASSERT_FALSE(rnd.empty());
  EXPECT_EQ(rnd[0].bytes[0] | rnd[0].bytes[1] << 8, 13851);    // the first generator word
  EXPECT_EQ(test_modes(), (std::vector<std::string>{"5/0"}));  // the Receive test's mode

  // Timing on: the words are not filled in. The buffer keeps what earlier sends put in its first
  // 100 bytes; the rest was zeroed when it grew.
  d.click_timing(true);
  d.xfer_size = 2000;
  bus()->clear_packet_log();
  EXPECT_EQ(run(busprobe::kSend), "Passed");
  const auto timed = bus()->packet_log();
  ASSERT_EQ(timed.back().bytes.size(), 2000u);
  EXPECT_EQ(std::count(timed.back().bytes.begin() + 100, timed.back().bytes.end(), 0), 1900);
  EXPECT_FALSE(d.any_failed);
}

// Wrong data from the box: the first bad word, a dump that stops at the buffer's end, MisCompare.
TEST_F(Probe, ReceiveMisCompareDumpsAroundTheFirstBadWord) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  boot_box();
  d.xfer_size = 16;
  std::vector<uint8_t> block(16);
  for (int i = 0; i < 8; ++i) block[2 * i] = uint8_t(i);
  block[14] = 0x77;  // the last word
  bus()->push_data(1, 0, block);
  EXPECT_EQ(run(busprobe::kReceive), "MisCompare, cnt=1");
  std::string log = log_text();
  EXPECT_NE(log.find("1st compare error *(recbuf+7) = 77 (expect 7),numwords=8,bytes=10\n"
                     " 3 4 5 6 [77]\n"
                     "Receive(16.) failed, error=666\n"
                     "Target:Lun 1:0 [ 0  0]  OK \n"),
            std::string::npos)
      << log;
  block[14] = 7;
  block[2] = 0x55;  // word 1: the dump starts at the bad word
  bus()->push_data(1, 0, block);
  EXPECT_EQ(run(busprobe::kReceive), "MisCompare, cnt=1");
  log = log_text();
  EXPECT_NE(log.find(" [55] 2 3 4 5 6 7\n"), std::string::npos) << log;
}

TEST_F(Probe, RecSendModesAndTheirPackets) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  boot_box();
  Ticker ticker;
  const char *const texts[] = {"Passed (LUNs 1-1) with Send while Receive\n",
                               "Passed (LUNs 1-1) with No Disconnect\n",
                               "Passed (LUNs 1-1) with Disconnect\n", "Passed (LUNs 1-1) Huh?\n"};
  for (int m = 0; m < 4; ++m) {
    bus()->clear_packet_log();
    d.mode = m;
    d.repeat = 5;  // one pass whatever the repeat count
    EXPECT_EQ(run(busprobe::kRecSend), texts[m]);
    EXPECT_EQ(d.passes, 1);
    // wait10tics | bytes << 8 | first LUN << 16 | receives << 24
    const uint32_t delay = m == 0 ? 100 : m == 2 ? 20 : 0;
    std::vector<uint32_t> expected = {delay | 24u << 8 | 1u << 16 | 1u << 24};
    if (m == 0) expected.push_back(delay | 1u << 16 | 1u << 24);  // again with byte count 0
    EXPECT_EQ(link_packets(), expected) << m;
  }
  EXPECT_FALSE(d.any_failed);
}

// Random on: a status receive on LUN 6 stands during the test, and the box is asked to answer it.
TEST_F(Probe, RecSendWithRandomWatchesTheStatusLun) {
  struct Case {
    const char *bus;
    const char *status;
    bool failed;
  };
  const Case cases[] = {
      {"sim:QA4@1", "Passed (LUNs 1-1) with No Disconnect\n", false},
      {"sim:QA4@1;fault=hang,lun=6,op=0x08", "No Response:LUN 6", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bus);
    settings.SCSI_ID = 1;
    ASSERT_TRUE(start(c.bus));
    boot_box();
    d.mode = 1;
    d.click_random(true);
    {
      Ticker ticker;
      EXPECT_EQ(run(busprobe::kRecSend), c.status);
    }
    EXPECT_EQ(d.any_failed, c.failed);
    EXPECT_EQ(bus()->pending_receives(1, 6), 0u);  // answered, or taken back
    d.quit();
    started = false;
    boxsim::reset_for_tests();
    quarlo::resetForTests();
    d.any_failed = false;
  }
}

TEST_F(Probe, RecSendPostsAtMostSevenReceivesAndSaysSo) {
  settings.SCSI_ID = 1;
  settings.NUMREQS = 9;
  ASSERT_TRUE(start("sim:QA4@1"));
  boot_box();
  Ticker ticker;
  d.mode = 1;
  bus()->clear_packet_log();
  // The box answers at most 6 receives of a link test: the seventh (LUN 7) stays unanswered.
  EXPECT_EQ(run(busprobe::kRecSend), "Failed (LUNs 1-7) with No Disconnect\n");
  EXPECT_EQ(link_packets(), (std::vector<uint32_t>{24u << 8 | 1u << 16 | 7u << 24}));
  EXPECT_EQ(bus()->pending_receives(1, 7), 0u);  // taken back
}

// The abort step first posts a 16-byte receive on each LUN and takes it back after 2 s.
TEST_F(Probe, RecSendAbortStepTakesItsReceivesBackFirst) {
  settings.SCSI_ID = 1;
  settings.NUMREQS = 2;
  settings.DoAbortTest = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  boot_box();
  d.mode = 1;
  bus()->clear_packet_log();
  {
    Ticker ticker;
    EXPECT_EQ(run(busprobe::kRecSend), "Passed (LUNs 1-2) with No Disconnect\n");
  }
  EXPECT_EQ(link_packets(), (std::vector<uint32_t>{24u << 8 | 1u << 16 | 2u << 24}));
  EXPECT_EQ(bus()->pending_receives(1, 1) + bus()->pending_receives(1, 2), 0u);
}

TEST_F(Probe, RecSendWithoutTheApplicationAsksForItFirst) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  Ticker ticker;
  d.mode = 1;
  EXPECT_EQ(run(busprobe::kRecSend), "Failed (LUNs 1-1) with No Disconnect\n");
  EXPECT_EQ(boxes,
            (std::vector<std::string>{
                "ORVN BUSPROBE: Quarlo.Out should be downloaded before performing this test"}));
}

TEST_F(Probe, WriteBufferWritesToTheSelectedTarget) {
  settings.SCSI_ID = 2;
  ASSERT_TRUE(start("sim:QA4@1,QA4@2"));
  quarlo::g_inq.write_target = 1;
  d.xfer_size = 101;  // sends 100 bytes
  EXPECT_EQ(run(busprobe::kWriteBuffer), "Passed");
  const auto words = bus()->read_memory(2, 0xFE, 0x888888, 26);
  EXPECT_EQ(words[0], 0x00010000u);
  EXPECT_EQ(words[24], 0x00310030u);
  EXPECT_EQ(words[25], 0u);
  EXPECT_EQ(bus()->memory_words_written(1), 0u);
}

TEST_F(Probe, TestUnitReadyOnTheChosenLun) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  d.lun = 7;  // ready only while the application runs
  EXPECT_EQ(run(busprobe::kTestUnitReady), "Error 4, cnt=1");
  EXPECT_NE(log_text().find("tstunitrdy(1:7) Test Failed- Code 4\n"
                            "Target:Lun 1:7 [ 0  2] ERR CHKCOND  (02:04:01)  NOTREADY  \n"),
            std::string::npos)
      << log_text();
  boot_box();
  d.repeat = 4;
  EXPECT_EQ(run(busprobe::kTestUnitReady), "Passed");
  EXPECT_EQ(d.passes, 4);
}

TEST_F(Probe, RepeatZeroRunsUntilStoppedAfterThePass) {
  settings.SCSI_ID = 1;
  ASSERT_TRUE(start("sim:QA4@1"));
  std::atomic<bool> stop{true};
  d.stop = &stop;
  d.repeat = 0;
  EXPECT_EQ(run(busprobe::kTestUnitReady), "Passed");
  EXPECT_EQ(d.passes, 1);
}

TEST_F(Probe, ChangingTheTargetInquiresIt) {
  settings.SCSI_ID = -1;  // Auto: "Start Test" makes it 5
  ASSERT_TRUE(start("sim:QA4@5/state=app/tagged=1"));
  EXPECT_EQ(d.target, 5);
  EXPECT_EQ(d.box_text, "Quarlo.out");
  EXPECT_EQ(d.tagged_text, "Tagged Queuing is  Supported");
  // Set when the target changed from Auto to 5, and again at the end of the start-up.
  EXPECT_EQ(test_modes(), (std::vector<std::string>{"6/0", "3/0", "1/0", "6/0", "3/0", "1/0"}));
  d.click_timing(true);  // goes out at once
  EXPECT_EQ(test_modes().size(), 7u);
  EXPECT_EQ(test_modes().back(), "4/0");
}

}  // namespace
