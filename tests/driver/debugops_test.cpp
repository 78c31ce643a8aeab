// The service operations of "debug" (codes -6 to -58) through the C API dispatcher against
// simulated boxes: the argument readers and their messages, the setters, the records, the service
// packets as the boxes took them, the write-buffer link test, the last results, the program that
// -54 starts, and what runs without hardware.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "debugops.h"
#include "meminf32.h"
#include "qrlscsi_xfer.h"
#include "service_fixture.h"

namespace {

using quarlo::g_inq;
using quarlo::g_xfer;
using service_test::Arg;
using service_test::debug;
using service_test::Outputs;
using transport_test::printed;
using S = std::string;

class DebugOps : public service_test::Service {};

// ---- argument readers --------------------------------------------------------------------------

TEST_F(DebugOps, ArgumentErrorsStopTheOperationWithTheirMessage) {
  // Each case pairs an argument list for -55 with the exact message that must appear both in the
  // captured output and in g_args.errmsgmem.
  struct Case {
    std::vector<Arg> args;
    const char *message;
  };
  // Positions count the name "debug" as Argument 0 and the code as Argument 1, so the first listed
  // value is Argument 2. An empty list fails there, a string there is not a double, one number
  // moves the shortage to 3, and 1e12 at 2 is out of range.
  const Case cases[] = {
      {{}, "QRLdll Error: Expect more parameters  at Argument 2\n"},
      {{S("two")}, "QRLdll Error: Expect double at Argument 2\n"},
      {{3.0}, "QRLdll Error: Expect more parameters  at Argument 3\n"},
      {{3.0, S("x")}, "QRLdll Error: Expect double at Argument 3\n"},
      {{1e12, 5.0}, "QRLdll Error: Value out of range at Argument 2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Clearing first makes printed() hold only this case's text, so an exact comparison is
    // possible.
    transport_test::clearPrinted();
    debug(-55, c.args);  // DBforceNOloadASPI, DBforcehalfLoadASPI
    EXPECT_EQ(printed(), c.message);
    EXPECT_STREQ(quarlo::g_args.errmsgmem, c.message);
    // The flag staying false shows that a failed read stops -55 before any setter runs.
    EXPECT_FALSE(quarlo::g_thread.DBforceNOloadASPI);
  }
  // Integer classes and fractions: the first element, truncated toward zero.
  debug(-55, {1.9, 0.2});
  // 1.9 truncates to 1, switching DBforceNOloadASPI on, while 0.2 truncates to 0, so
  // DBforcehalfLoadASPI stays off.
  EXPECT_TRUE(quarlo::g_thread.DBforceNOloadASPI);
  EXPECT_FALSE(quarlo::g_thread.DBforcehalfLoadASPI);

  // The call array is built by hand: "debug" at index 0, -55 at 1, "abc" at 2. GetArgString takes
  // the count 3 and then the index.
  test::Call text;
  text.str("debug").num(-55).str("abc");
  // Eight bytes hold "abc" and its terminator.
  char dst[8];
  EXPECT_TRUE(quarlo::GetArgString(text.prhs().data(), 3, 2, dst, sizeof dst));
  EXPECT_STREQ(dst, "abc");
  transport_test::clearPrinted();
  // Index 1 holds the number -55, so reading it as text fails and prints the message naming that
  // index.
  EXPECT_FALSE(quarlo::GetArgString(text.prhs().data(), 3, 1, dst, sizeof dst));
  EXPECT_EQ(printed(), "QRLdll Error: Expect String at Argument 1\n");
  // The third argument of decodearg bounds how many words are searched. "discon" sits at index 2
  // and is not found with a bound of 2, and "Done" fails because matching keeps case.
  const char *const words[] = {"done", "bufsize", "discon", ""};
  EXPECT_EQ(quarlo::decodearg("bufsize", words, 3), 1);
  EXPECT_EQ(quarlo::decodearg("discon", words, 2), -1);
  EXPECT_EQ(quarlo::decodearg("Done", words, 3), -1);
}

TEST_F(DebugOps, TargetsAndLunsFromArgumentsAreBounded) {
  boxes("sim:QA4@1/state=app", {1});
  // Each pair is a code and arguments with one target, LUN or adapter value past its bound. -33
  // appears twice, so both 8 and a lone -1 are refused.
  const std::pair<double, std::vector<Arg>> refused[] = {
      {-58, {8.0}}, {-48, {9.0}},  {-34, {1.0, 8.0}}, {-35, {1.0, -1.0}}, {-50, {9.0}},
      {-33, {8.0}}, {-33, {-1.0}}, {-44, {12.0}},     {-32, {8.0}},
  };
  for (const auto &[code, args] : refused) {
    SCOPED_TRACE(code);
    transport_test::clearPrinted();
    debug(code, args, 2);
    // Only the shared prefix is checked, so the wording after "Expect a" may differ from code to
    // code.
    EXPECT_NE(printed().find("QRLdll Error: Expect a"), std::string::npos) << printed();
  }
  // No refused call moved the adapter or sent a packet to the box.
  EXPECT_EQ(g_xfer.HA, 0);
  EXPECT_TRUE(sent().empty());
  // -1 for the adapter with the forced form: adapter 0, forced.
  debug(-33, {-1.0, 1.0});
  EXPECT_EQ(g_xfer.HA, 0);
  EXPECT_EQ(g_inq.HAforce, 0);
}

// ---- setters -----------------------------------------------------------------------------------

TEST_F(DebugOps, SettersTable) {
  // Each row gives a code, its arguments, a reader for the global it sets, the default expected
  // after a reset, and the value expected after the call.
  struct Case {
    double code;
    std::vector<Arg> args;
    std::function<long long()> read;
    long long before, after;
  };
  using quarlo::g_load;
  using quarlo::g_srb;
  using quarlo::g_thread;
  // Rows also pin bounds. -40 and -41 take seconds and store milliseconds, so 2.5 gives 2500, and
  // -1 leaves 3000. -46 accepts 0 but ignores 7 and -1. -49 turns 1001 into 1000 and 2 into 4, and
  // ignores 5000 and 0. -52 ignores 0 and 70000.
  const Case cases[] = {
      {-8, {}, [] { return g_xfer.usewaitmode; }, 0, 1},
      {-11, {}, [] { return g_xfer.DBmex; }, 0, 1},
      {-30, {}, [] { return g_xfer.DBnoAbort; }, 0, 1},
      {-16, {4096.0}, [] { return g_load.maxaddr; }, 0x6300, 4096},
      {-17, {64.0}, [] { return g_load.minaddr; }, 0x1040, 64},
      {-40, {2.5}, [] { return g_xfer.WaitLimitRec; }, 3000, 2500},
      {-40, {-1.0}, [] { return g_xfer.WaitLimitRec; }, 3000, 3000},
      {-41, {1.0}, [] { return g_xfer.WaitLimitSend; }, 2000, 1000},
      {-46, {7.0}, [] { return g_inq.write_target; }, 5, 5},
      {-46, {-1.0}, [] { return g_inq.write_target; }, 5, 5},
      {-46, {0.0}, [] { return g_inq.write_target; }, 5, 0},
      {-49, {5000.0}, [] { return g_load.LoadBufsize; }, 4088, 4088},
      {-49, {0.0}, [] { return g_load.LoadBufsize; }, 4088, 4088},
      {-49, {1001.0}, [] { return g_load.LoadBufsize; }, 4088, 1000},
      {-49, {2.0}, [] { return g_load.LoadBufsize; }, 4088, 4},
      {-51, {0.0}, [] { return g_load.DBpatchEnable; }, 1, 0},
      {-52, {0.0}, [] { return g_srb.MAXxferBytes; }, 65000, 65000},
      {-52, {70000.0}, [] { return g_srb.MAXxferBytes; }, 65000, 65000},
      {-52, {512.0}, [] { return g_srb.MAXxferBytes; }, 65000, 512},
      {-53, {1.0}, [] { return g_thread.NoPosting; }, 0, 1},
      {-57, {1.0}, [] { return g_xfer.DBinq; }, 0, 1},
      {-57, {}, [] { return g_xfer.DBinq; }, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Each row starts from the defaults, so one row's setting cannot leak into the next row's
    // before value.
    quarlo::resetForTests();
    // The print hook is set after every reset so messages keep going to the capture.
    quarlo::g_args.Printfar = transport_test::capture;
    // ASSERT stops a row whose default changed, instead of blaming the operation.
    ASSERT_EQ(c.read(), c.before);
    debug(c.code, c.args);
    EXPECT_EQ(c.read(), c.after);
  }
  // Reading back: -42 aborts allowed, -53 the old setting, -7/-10/-29 switch off again.
  EXPECT_EQ(debug(-42), 1);
  // -30 sets DBnoAbort, which -42 then reports as 0.
  debug(-30);
  EXPECT_EQ(debug(-42), 0);
  debug(-29);
  // -53 returns the previous NoPosting: setting 1 returns the old 0, then setting 0 returns that
  // 1.
  EXPECT_EQ(debug(-53, {1.0}), 0);
  EXPECT_EQ(debug(-53, {0.0}), 1);
}

// ---- records -----------------------------------------------------------------------------------

TEST_F(DebugOps, RecordsByTargetRules) {
  // Box 1 is a QA4 with its default serial, and box 3 is a QA2 with serial 4711.
  boxes("sim:QA4@1/state=app,QA2@3/state=app/sn=4711/tagged=1/nd=1", {1, 3});
  g_inq.write_target = 5;  // holds no instrument
  Outputs o;
  // -6 with a negative target: the highest instrument becomes write_target.
  EXPECT_EQ(debug(-6, {-1.0}, 3, 0, &o), 4711);
  EXPECT_EQ(g_inq.write_target, 3);
  EXPECT_EQ(o.num[1], 1);                    // "," at byte 43
  EXPECT_EQ(o.num[2], 1);                    // "!" at byte 44
  EXPECT_EQ(debug(-6, {2.0}, 3, 0, &o), 0);  // no box at 2

  // Rule B: write_target moves to the first instrument when it holds none.
  g_inq.write_target = 5;
  // Box 1 is the first instrument, so -20 answers its serial 1001 and write_target becomes 1.
  EXPECT_EQ(debug(-20, {-1.0}, 4, 0, &o), 1001);
  EXPECT_EQ(g_inq.write_target, 1);
  EXPECT_EQ(o.num[1], 4);
  EXPECT_EQ(o.num[2], 2);
  EXPECT_EQ(o.num[3], 1);  // QA4
  // For an empty target the result and the outputs all read 0.
  EXPECT_EQ(debug(-20, {2.0}, 4, 0, &o), 0);
  EXPECT_EQ(o.num[1], 0);
  EXPECT_EQ(o.num[2], 0);

  // -37 for box 3 answers 1024 with outputs 64 and 2.
  EXPECT_EQ(debug(-37, {3.0}, 3, 0, &o), 1024);
  EXPECT_EQ(o.num[1], 64);
  EXPECT_EQ(o.num[2], 2);

  // -58 tells the two boxes apart, answering 1 only for box 3.
  EXPECT_EQ(debug(-58, {3.0}), 1);
  EXPECT_EQ(debug(-58, {1.0}), 0);
  EXPECT_EQ(debug(-48, {1.0}, 2, 2, &o), 1);
  // The string output is the first 28 bytes of box 1's stored inquiry text.
  EXPECT_EQ(o.str(1), std::string(g_inq.scsiInqText[1], 28));
  EXPECT_EQ(o.str(1).substr(0, 4), "ORVN");

  transport_test::clearPrinted();
  debug(-19);
  const std::string p = printed();
  // rfind at position 0 tests for a prefix: the version line followed by box 1's line.
  EXPECT_EQ(p.rfind("Quarlo.dll 01\\23\\01 19:16 Linux V3.26\nID 1: SN 1001 ", 0), 0u) << p;
  EXPECT_NE(p.find("ID 3: SN 4711  ND"), std::string::npos) << p;
}

TEST_F(DebugOps, NoInstrumentsListsOnlyTheVersion) {
  // With no boxes set up, -19 prints the version line and nothing more.
  debug(-19);
  EXPECT_EQ(printed(), "Quarlo.dll 01\\23\\01 19:16 Linux V3.26\n");
}

TEST_F(DebugOps, BuildTimesAdapterNamesAndVersionUnderUtc) {
  // UTC makes the formatted build times the same on every host; the variable is removed again at
  // the end.
  setenv("TZ", "UTC", 1);
  tzset();
  // Box 1 has no state and stays in its PROM. Box 2 runs with a build time of 978307200, which is
  // 2001-01-01 00:00 in UTC.
  boxes("sim:QA4@1,QA4@2/state=app/fwtime=978307200", {1, 2});
  Outputs o;
  // With 0b0110, outputs 1 and 2 are read back as text and output 3 as a number.
  EXPECT_EQ(debug(-24, {1.0}, 4, 0b0110, &o), 1);  // in its PROM
  EXPECT_EQ(o.str(1), "12\\31\\99 11:59");         // 0x386C9A86
  EXPECT_EQ(o.str(2), "1.39");
  EXPECT_EQ(o.num[3], 1);
  EXPECT_EQ(debug(-25, {2.0}, 4, 0b0110, &o), 1);  // its application runs
  EXPECT_EQ(o.str(1), "01\\01\\01 00:00");
  EXPECT_EQ(o.str(2), "3.19");
  EXPECT_EQ(debug(-25, {3.0}, 4, 0b0110, &o), 0);  // no box: no time

  // -26 answers 0 and copies the two adapter names kept in g_xfer.
  EXPECT_EQ(debug(-26, {}, 3, 0b0110, &o), 0);
  EXPECT_EQ(o.str(1), g_xfer.ASPImgrName);
  EXPECT_EQ(o.str(2), g_xfer.HostAdaptorName);
  EXPECT_FALSE(o.str(1).empty());
  EXPECT_EQ(debug(-27, {}, 3, 0b0110, &o), 1);
  EXPECT_EQ(o.str(1), "01\\23\\01 19:16 ");
  EXPECT_EQ(o.str(2), "3.26");
  // -45 with two outputs answers 0 and sets its first output to 1.
  EXPECT_EQ(debug(-45, {}, 2, 0, &o), 0);
  EXPECT_EQ(o.num[1], 1);
  unsetenv("TZ");
  tzset();
}

// ---- service packets ---------------------------------------------------------------------------

TEST_F(DebugOps, DateIdentityAndMemoryWordPackets) {
  // UTC lets gmtime_r reproduce the second, minute and hour fields the date packet carries.
  setenv("TZ", "UTC", 1);
  tzset();
  boxes("sim:QA4@1/state=app,QA4@2/state=app", {1, 2});
  struct Case {
    std::vector<Arg> args;
    uint32_t sn, banks;
    const char *message;
  };
  const Case cases[] = {
      {{1234.0}, 1234, 0x0000, ""},
      {{1234.0, 32.0, 8.0}, 1234, 0x0800, "DRAM : 1st bank: 0. Mbytes, 2nd bank: 8. Mbytes\n"},
      {{77.0, 16.0}, 77, 0x0010, "DRAM : 1st bank: 16. Mbytes, 2nd bank: 0. Mbytes\n"},
  };
  for (const Case &c : cases) {
    bus()->clear_packet_log();
    transport_test::clearPrinted();
    // Reading the clock before and after brackets the seconds value that -22 put in word 1.
    const uint32_t before = uint32_t(time(nullptr));
    debug(-22, c.args);
    const uint32_t after = uint32_t(time(nullptr));
    EXPECT_EQ(printed(), c.message);
    const auto s = sent();
    // -22 sends two packets to write_target: the date first, then the serial and banks.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].target, 1);  // write_target
    ASSERT_EQ(s[0].words.size(), 5u);
    EXPECT_EQ(s[0].words[0], 0x00000404u);
    const uint32_t t = s[0].words[1];
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    const time_t tt = t;
    struct tm u {};
    gmtime_r(&tt, &u);
    EXPECT_EQ(s[0].words[2], uint32_t(u.tm_sec));
    EXPECT_EQ(s[0].words[3], uint32_t(u.tm_min));
    EXPECT_EQ(s[0].words[4], uint32_t(u.tm_hour));
    EXPECT_EQ(s[1].words, (std::vector<uint32_t>{0x00010402, c.sn, c.banks}));
  }
  // The last row leaves box 1 holding serial 77.
  EXPECT_EQ(bus()->box_config(1).serial, 77);

  bus()->clear_packet_log();
  debug(-21, {2.0});
  // 7 is past the valid targets, so this packet goes to write_target 1.
  debug(-21, {7.0});  // outside 0-6: write_target
  // Hex float literals give the exact values 0x1234 and 0xABCDEF as doubles: first the address,
  // then the word.
  debug(-31, {0x1234.0p0, 0xABCDEF.0p0});
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].target, 2);
  EXPECT_EQ(s[1].target, 1);
  EXPECT_EQ(s[2].target, 1);
  EXPECT_EQ(s[2].words, (std::vector<uint32_t>{0x00040402, 0x1234, 0xABCDEF}));
  EXPECT_NE(printed().find("about to write abcdef to 1234\n"), std::string::npos);
  // Reading page 0 at 0x1234 shows the box stored the word.
  EXPECT_EQ(bus()->read_memory(1, 0, 0x1234, 1), std::vector<uint32_t>{0xABCDEF});
  unsetenv("TZ");
  tzset();
}

TEST_F(DebugOps, ChannelLayoutGoesToEveryRunningBox) {
  boxes("sim:QA2@1/state=app,QA4@3/state=app,QA4@4", {1, 3});
  // Only boxes whose application runs get the layout, so the PROM-only box at 4 gets no packet.
  quarlo::setchanum(0);
  const auto s = sent();
  // Boxes 1 (inputs 1-2) and 3 (inputs 3-6); the box at 4 runs only its PROM.
  const std::vector<uint32_t> boxWords{0x00010201, 0x01030603};
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].target, 1);
  // Both packets carry the same two box words; their headers differ only in the top byte, 0x00 and
  // then 0x01.
  EXPECT_EQ(s[0].words, (std::vector<uint32_t>{0x00010202, boxWords[0], boxWords[1]}));
  EXPECT_EQ(s[1].target, 3);
  EXPECT_EQ(s[1].words, (std::vector<uint32_t>{0x01030202, boxWords[0], boxWords[1]}));
}

TEST_F(DebugOps, ChannelLayoutAfterADownloadToSeveralBoxes) {
  boxes("sim:QA4@1/state=app,QA4@2/state=app", {1, 2});
  // A nonzero timeafterload marks a recent download; -23 sends the layout and clears it to 0.
  quarlo::g_inst.timeafterload = qp::tick_count();
  debug(-23);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].words[0], 0x01050202u);
  EXPECT_EQ(quarlo::g_inst.timeafterload, 0u);
}

// ---- write-buffer link test --------------------------------------------------------------------

TEST_F(DebugOps, WriteBufferTestWritesTheRampAtPageFE) {
  boxes("sim:QA4@1/state=app", {1});
  EXPECT_EQ(debug(-28), 0);
  // Page 0xFE at 0x888888 is where -28 writes its default 256 words.
  const std::vector<uint32_t> mem = bus()->read_memory(1, 0xFE, 0x888888, 256);
  ASSERT_EQ(mem.size(), 256u);
  // Word j holds 2j in its low half and 2j+1 in its high half; for example, j = 3 gives
  // 0x00070006.
  for (uint32_t j = 0; j < 256; ++j) ASSERT_EQ(mem[j], (2 * j) | (2 * j + 1) << 16) << j;
  EXPECT_EQ(printed(), "");
  // A length below one word still moves one word (no data would start execution at the address).
  EXPECT_EQ(debug(-28, {0.0}), 0);
  // Six bytes still leave the application running afterwards.
  EXPECT_EQ(debug(-28, {6.0}), 0);
  EXPECT_TRUE(bus()->app_running(1));
  // 16777216 bytes (2^24) are refused with result 1 and the message below.
  EXPECT_EQ(debug(-28, {16777216.0}), 1);
  EXPECT_EQ(printed(), "Write Buffer Test: 16777216. bytes do not fit one WRITE BUFFER\n");
}

TEST_F(DebugOps, WriteBufferTestFailures) {
  struct Case {
    const char *fault;
    std::string message;
  };
  // The first fault refuses the command, printed as status e6. The second fault's fields reappear
  // in order: status 4, host 0, target 2, sense 5, asc 21 and 0.
  const Case cases[] = {
      {"refuse,op=0x3B", "Write Buffer Test failed, status=e6,Host_Status=0,target_Status=0\n"},
      {"complete=4:0:2:5:0x21:0,op=0x3B",
       "Write Buffer Test failed, status=4,Host_Status=0,target_Status=2\n"
       " sense=5,asc=21, asq0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    boxes(std::string("sim:QA4@1/state=app;fault=") + c.fault, {1});
    EXPECT_EQ(debug(-28, {64.0}), 1);
    EXPECT_EQ(printed(), c.message);
    // Both the simulator and the transport are reset, so the next case starts on a new bus.
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
  }
}

// ---- last results ------------------------------------------------------------------------------

TEST_F(DebugOps, TestUnitReadyAndLastResults) {
  // The fault completes command 0x00 on LUN 3 with status 4, target status 2, sense 6 and asc
  // 0x29.
  boxes("sim:QA4@1;fault=complete=4:0:2:6:0x29:0,lun=3,op=0x00,times=0", {1});
  Outputs o;
  // LUN 0 is outside the fault: the call answers 1 and prints nothing.
  EXPECT_EQ(debug(-34, {1.0, 0.0}, 4, 0, &o), 1);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(debug(-34, {-1.0, 3.0}, 4, 0, &o), 4);  // rule A: write_target 1
  EXPECT_EQ(o.num[1], 4);
  EXPECT_EQ(o.num[2], 2);
  EXPECT_EQ(o.num[3], 0);
  const std::string line = printed();
  EXPECT_EQ(line.rfind("Target:Lun 1:3 ", 0), 0u) << line;
  EXPECT_NE(line.find("(06:29:00)"), std::string::npos) << line;

  transport_test::clearPrinted();
  // With one output, -35 prints the line stored for target 1, LUN 3 again.
  EXPECT_EQ(debug(-35, {1.0, 3.0}, 1), 0);
  EXPECT_EQ(printed(), line);
  transport_test::clearPrinted();
  debug(-35, {1.0, 3.0}, 4, 0, &o);  // several outputs: no line
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(o.num[1], 4);
  // The box is in its PROM: LUN 7 is not ready, but -39 lists LUNs 0-6 only.
  EXPECT_EQ(debug(-34, {1.0, 7.0}), 4);
  transport_test::clearPrinted();
  debug(-39);
  // Only the LUN 3 line is listed, not the LUN 7 result.
  EXPECT_EQ(printed(), line);
}

TEST_F(DebugOps, PoolAndCounterListings) {
  // The hang fault on LUN 2 keeps the receive below busy, so the listing has an SRB to show.
  boxes("sim:QA4@1/state=app;fault=hang,lun=2", {1});
  uint8_t buf[8];
  // ReqData answers 0 while its receive of 8 bytes stays outstanding.
  ASSERT_EQ(quarlo::ReqData(1, 2, 8, buf, quarlo::gethandleptr(1)), 0);
  debug(-13);
  const std::string p = printed();
  EXPECT_NE(p.find("DBwbErr = 0,WndProcASPIcnt="), std::string::npos) << p;
  EXPECT_NE(p.find("1 SRBs busy, 1st is "), std::string::npos) << p;
  EXPECT_NE(p.find("] Status = 0, CDB=8 40 0 0 8 0,HaStat=0,TargStat =0\n"), std::string::npos)
      << p;
  EXPECT_NE(p.find("func=8=Receive   ,lun=2, buflen = 8., status = 0\n"), std::string::npos) << p;
  EXPECT_EQ(debug(-23), 23);
  // -12 blocks in its abort, so it runs on the client thread while the test drives the clock.
  client.start([] { return int(debug(-12)); });  // the receive is aborted
  // awaitWait returns once the grace wait has begun, and timeOut then ends it.
  ASSERT_TRUE(awaitWait(500));                   // the abort procedure's grace wait
  timeOut();
  client.join();
  EXPECT_NE(printed().find("waitorKillSRB"), std::string::npos);
  EXPECT_FALSE(g_xfer.DBmex);  // tracing restored
  EXPECT_EQ(quarlo::gethandleptr(1)->load(), SS_ABORTED);
}

// ---- heap and memory ---------------------------------------------------------------------------

TEST_F(DebugOps, HeapAndMemoryProbes) {
  Outputs o;
  // With three outputs -18 answers 1, and output 2 is a percentage from 0 to 100.
  EXPECT_EQ(debug(-18, {}, 3, 0, &o), 1);
  EXPECT_GE(o.num[1], 0);
  EXPECT_GE(o.num[2], 0);
  EXPECT_LE(o.num[2], 100);
  // Any other output count gets -12345 and no values.
  EXPECT_EQ(debug(-18, {}, 2, 0, &o), -12345);  // three outputs or nothing

  quarlo::MemoryStatus m;
  ASSERT_TRUE(
      quarlo::parseMeminfo("MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:     250 kB\n"
                           "SwapTotal:      64 kB\nSwapFree:       16 kB\n",
                           &m));
  // Sizes are kB times 1024, so 1000 kB gives 1024000. The load is 100 - 250*100/1000 = 75.
  EXPECT_EQ(m.TotalPhys, 1024000u);
  EXPECT_EQ(m.AvailPhys, 256000u);
  EXPECT_EQ(m.MemoryLoad, 75u);
  EXPECT_EQ(m.TotalPageFile, 65536u);
  EXPECT_EQ(m.AvailPageFile, 16384u);
  // Text holding only SwapTotal is refused.
  EXPECT_FALSE(quarlo::parseMeminfo("SwapTotal: 5 kB\n", &m));

  EXPECT_EQ(quarlo::psysheap(1), 1);
  quarlo::pmeminfo(1);
  const std::string p = printed();
  EXPECT_NE(p.find("HeapValidate returns 1\nMemoryLoad    = "), std::string::npos) << p;
  EXPECT_NE(p.find(".%, TotalPhys = "), std::string::npos) << p;
  EXPECT_NE(p.find("\nTotalPageFile = "), std::string::npos) << p;
  EXPECT_NE(p.find("\nTotalVirtual  = "), std::string::npos) << p;
}

// ---- the rescan program ------------------------------------------------------------------------

TEST_F(DebugOps, RescanProgramFromPath) {
  // The process id keeps the directory apart from other runs.
  const std::string dir = ::testing::TempDir() + "rescan" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string marker = dir + "/ran";
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // With PATH holding only the empty directory, the lookup of rescan.exe fails with errno 2.
  setenv("PATH", dir.c_str(), 1);
  debug(-54);
  EXPECT_EQ(printed(), "spawnlp('rescan.exe') failed, errno =2 [file not found]\n");

  {
    // The script only creates the marker file, so its existence proves the program ran.
    std::ofstream f(dir + "/rescan.exe");
    f << "#!/bin/sh\n: > '" << marker << "'\n";
  }
  chmod((dir + "/rescan.exe").c_str(), 0700);
  transport_test::clearPrinted();
  debug(-54);
  // PATH is restored right after the second call.
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // The marker, the script and the directory are removed so later runs start empty.
  remove(marker.c_str());
  remove((dir + "/rescan.exe").c_str());
  rmdir(dir.c_str());
}

// ---- without hardware --------------------------------------------------------------------------

TEST_F(DebugOps, WithoutHardwareOnlyTheQueriesRun) {
  debug(1);  // no-hardware mode
  Outputs o;
  EXPECT_EQ(debug(-27, {}, 3, 0b0110, &o), 1);
  EXPECT_EQ(o.str(2), "3.26");
  EXPECT_EQ(debug(-45, {}, 2, 0, &o), 0);
  EXPECT_EQ(debug(-20, {-1.0}, 4, 0, &o), 0);
  EXPECT_EQ(debug(-26, {}, 3, 0b0110, &o), 0);
  EXPECT_EQ(debug(-25, {-1.0}, 2, 0b0010, &o), 0);
  // Every other code answers 0 and changes nothing, whatever its arguments.
  EXPECT_EQ(debug(-42), 0);
  EXPECT_EQ(debug(-23), 0);
  // In this mode -41 leaves the default 2000 in place.
  debug(-41, {9.0});
  EXPECT_EQ(g_xfer.WaitLimitSend, 2000u);
  // Without hardware, -55 with no arguments prints no argument error.
  debug(-55);
  EXPECT_EQ(printed(), "");
  // Codes outside the table, such as -80 and -83, also answer 0.
  EXPECT_EQ(debug(-80), 0);
  EXPECT_EQ(debug(-83, {-5.0, 1.0}), 0);
  EXPECT_EQ(debug(-28), 0);
  // -28 did not bring the transport up and left no SRB busy.
  EXPECT_FALSE(quarlo::transportUp());
  EXPECT_EQ(quarlo::countbusySRB(), 0);
}

}  // namespace
