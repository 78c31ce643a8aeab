// The command dispatcher through the C API build: keyword table, initialisation check, echo,
// "debug" and "ioinit" without hardware.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "capi_call.h"

using quarlo::g_args;
using quarlo::g_dispatch;

namespace {

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }
  std::string &printed() { return test::printed(); }
};

TEST_F(Dispatcher, NoInputsReturnAtOnce) {
  quarlo::dispatch(0, nullptr, 0, nullptr);
  EXPECT_EQ(printed(), "");
}

TEST_F(Dispatcher, UnknownKeywordBeforeInitialisation) {
  test::Call c;
  c.str("io").str("x");
  EXPECT_EQ(c.run(), -12345);  // the result keeps its prepared value: no handler ran
  EXPECT_EQ(printed(), "Illegal string at 1st argument\nIOinit must be called first\n");
}

TEST_F(Dispatcher, UnknownKeywordErrorStaysReadable) {
  g_dispatch.debug = quarlo::kDbgNoHardware;
  test::Call c;
  c.str("inpse");
  c.run();
  EXPECT_EQ(printed(), "Illegal string at 1st argument\n");
  EXPECT_STREQ(g_args.errmsgmem, "Illegal string at 1st argument\n");
  EXPECT_EQ(g_args.badarg, 1);
}

TEST_F(Dispatcher, EveryCommandButFiveNeedsInitialisation) {
  const std::string exempt[] = {"ioinit", "debug", "lattice", "rawcommand", "exe"};
  for (int i = 0; i < quarlo::kCommandCount; ++i) {
    std::string kw = quarlo::zMatFuncs[i];
    bool isExempt = std::find(std::begin(exempt), std::end(exempt), kw) != std::end(exempt);
    test::resetDriver();
    test::Call c;
    // Upper case keywords are accepted too. Arguments that no handler can use keep the exempt
    // commands from doing anything that matters here.
    std::string upper = kw;
    for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
    c.str(upper).num(1e9);
    c.run();
    bool reported = printed().find("IOinit must be called first\n") != std::string::npos;
    EXPECT_EQ(reported, !isExempt) << kw;
    EXPECT_STREQ(g_args.lastcmdarg, kw.substr(0, 15).c_str());
    if (!isExempt) {
      EXPECT_EQ(printed(), "IOinit must be called first\n") << kw;
    }
  }
}

// Keywords longer than any are refused whole, never matched by their head or by an earlier text.
TEST_F(Dispatcher, LongKeywordsAreIllegal) {
  g_dispatch.debug = quarlo::kDbgNoHardware;
  for (size_t len : {20u, 120u, 300u}) {
    printed().clear();
    test::Call first;
    first.str("debug").num(1);
    first.run();
    test::Call c;
    c.str("debug" + std::string(len - 5, ' ')).num(3);
    c.run();
    EXPECT_EQ(printed(), "Illegal string at 1st argument\n") << len;
    EXPECT_EQ(g_dispatch.debug, 1u) << len;
  }
}

// The table says which commands make their own first output: the dispatcher prepares the others'
// (a 1-by-1 result), and leaves theirs to the handler.
TEST_F(Dispatcher, TheTableSaysWhoMakesTheResult) {
  g_dispatch.debug = quarlo::kDbgNoHardware;
  for (int i = 0; i < quarlo::kCommandCount; ++i) {
    const quarlo::CommandRow &row = quarlo::commandRow(quarlo::Command(i));
    if (row.handler) continue;  // handlers answer in their own tests
    double storage[4] = {-1, -1, -1, -1};
    matrix out{};
    out.dim[0] = 4;
    out.dim[1] = 1;
    out.pr = storage;
    matrix *plhs[1] = {&out};
    test::Call c;
    c.str(row.keyword);
    auto prhs = c.prhs();
    quarlo::dispatch(1, plhs, (int)prhs.size(), prhs.data());
    const int rows = out.dim[0];  // a field of the packed matrix: read by value
    EXPECT_EQ(rows, row.ownResult ? 4 : 1) << row.keyword;
  }
  EXPECT_TRUE(quarlo::commandRow(quarlo::kGet).ownResult);
  EXPECT_STREQ(quarlo::zMatFuncs[quarlo::kCommandCount], "");
}

TEST_F(Dispatcher, NoHardwareModeNeedsNoInitialisation) {
  g_dispatch.debug = quarlo::kDbgNoHardware;
  test::Call c;
  c.str("get").str("bias");
  EXPECT_EQ(c.run(), 0);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(quarlo::g_inst.nIn, 16);
  EXPECT_EQ(quarlo::g_inst.nOut, 8);
}

// The echo comes before the command runs; what the command itself prints follows it.
using ::testing::StartsWith;

TEST_F(Dispatcher, EchoShowsArgumentsAndRepeatsAsEquals) {
  g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  auto run = [] {
    test::Call c;
    c.str("InpSet").num(1).row({1, 2.5, -0.125, 1.0 / 3});
    c.run();
  };
  run();
  EXPECT_THAT(printed(), StartsWith("\nquarlo(InpSet,1 ,[1 2.5 -0.125 0.3333333 ])"));
  for (int i = 0; i < 25; ++i) {
    printed().clear();
    run();
    EXPECT_THAT(printed(), StartsWith("=")) << i;
  }
  printed().clear();
  run();  // after 25 repeats the echo is shown in full again
  EXPECT_THAT(printed(), StartsWith("\nquarlo(InpSet,1 ,[1 2.5 -0.125 0.3333333 ])"));
}

TEST_F(Dispatcher, EchoKeepsPercentSignsAndMarksTheGroup) {
  g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  quarlo::g_inst.IndyState = 1;
  test::Call c;
  c.str("process").str("Lines78%").str("%s%n%d");
  c.run();
  EXPECT_THAT(printed(), StartsWith("\nquarlo(process,Lines78%,%s%n%d) [Main]"));
}

TEST_F(Dispatcher, EchoCutsLongArgumentLists) {
  g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  test::Call c;
  c.str("compute").str(std::string(30, 's'));
  std::vector<double> many(40, 12345.5);
  c.row(many).num(1).num(2);
  c.run();
  std::string expected = "\nquarlo(compute," + std::string(19, 's') + ",[";
  while (expected.size() <= 90) expected += "12345.5 ";
  expected += "] ...)";
  EXPECT_THAT(printed(), StartsWith(expected));
}

TEST_F(Dispatcher, EchoOfHugeNumbersKeepsItsForm) {
  g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  test::Call c;
  c.str("inpset").row({-1.7976931348623157e308, 1e300, 999999999999999.0, 1e15});
  c.run();
  EXPECT_THAT(printed(),
              StartsWith("\nquarlo(inpset,[-1.79769e+308 1e+300 999999999999999 1e+15 ])"));
}

TEST_F(Dispatcher, InstatusIsNotEchoed) {
  g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  test::Call c;
  c.str("instatus");
  c.run();
  EXPECT_EQ(printed(), "");
}

TEST_F(Dispatcher, DebugCodesSetFlagsAndBadCodesChangeNothing) {
  test::Call set;
  set.str("debug").num(9);
  set.run();
  EXPECT_EQ(g_dispatch.debug, 9u);
  EXPECT_TRUE(g_dispatch.m_bNoScsi);

  for (double bad : {33.0, -401.0, (double)NAN}) {
    printed().clear();
    test::Call c;
    c.str("misc").num(bad);
    EXPECT_EQ(c.run(), -12345) << bad;  // no operation ran
    EXPECT_NE(printed().find("2nd argument must be between -400 and 32\n"), std::string::npos);
    EXPECT_EQ(g_dispatch.debug, 9u);
  }

  test::Call read;
  read.str("debug").num(-91);
  EXPECT_EQ(read.run(), 9);

  test::Call msgs;
  msgs.str("debug").num(-97);
  msgs.run();
  EXPECT_TRUE(g_args.DBmsgs);
  test::Call service;
  service.str("debug").num(-30);
  EXPECT_EQ(service.run(), 0);  // service operations answer 0 without hardware
}

TEST_F(Dispatcher, IoinitWithoutHardware) {
  test::Call c;
  c.str("IOinit").str("c:\\quarlo\\vbin\\quarlo.out").num(1);
  EXPECT_EQ(c.run(3), 2);
  EXPECT_EQ(c.out(1), 2);
  EXPECT_EQ(c.out(2), 20000);
  EXPECT_EQ(printed(), "InitAction test of Printstr\n");
  EXPECT_EQ(quarlo::g_inst.IOinitDone[0], -1);

  // Initialised without hardware: commands run without "IOinit must be called first".
  printed().clear();
  g_dispatch.debug = 0;
  test::Call after;
  after.str("get").str("bias");
  after.run();
  EXPECT_EQ(printed(), "");
}

TEST_F(Dispatcher, IoinitArgumentErrors) {
  const struct {
    std::function<void(test::Call &)> args;
    const char *message;
  } cases[] = {
      {[](test::Call &c) { c.str("ioinit"); }, "Quarlo(ioinit,...) Too few arguments!\n"},
      {[](test::Call &c) { c.str("ioinit").num(3); }, "2nd arg must be filename string\n"},
      {[](test::Call &c) { c.str("ioinit").str("f").num(129); },
       "Quarlo(ioinit,... 129) 3rd argument must be between 0 and 128\n"},
  };
  for (const auto &k : cases) {
    test::resetDriver();
    test::Call c;
    k.args(c);
    EXPECT_EQ(c.run(), -12345);
    EXPECT_EQ(printed(), k.message);
    EXPECT_EQ(quarlo::g_inst.IOinitDone[0], 0);
    EXPECT_FALSE(quarlo::g_inst.DLLinitDone);
  }
}

TEST_F(Dispatcher, MissingResultStorageRunsNothing) {
  test::Call c;
  c.str("debug").num(5);
  std::vector<const matrix *> prhs = c.prhs();
  matrix noStorage{};
  matrix *plhs[1] = {&noStorage};
  quarlo::dispatch(1, plhs, (int)prhs.size(), prhs.data());
  EXPECT_EQ(printed(), "failed to alloc result\n");
  EXPECT_EQ(g_dispatch.debug, 0u);
}

// The thread log (the Octave build records every command's thread): eight ids at most, each new one
// traced once with debug bit 3 and the keyword of its command.
TEST_F(Dispatcher, ThreadLogKeepsEightThreadsAndTracesEachNewOnce) {
  std::snprintf(quarlo::g_args.lastcmdarg, sizeof quarlo::g_args.lastcmdarg, "instatus");
  quarlo::logCallingThread(0x1a2b);  // not traced without debug bit 3
  quarlo::setDebug(8);
  quarlo::logCallingThread(0x1a2b);
  quarlo::logCallingThread(0x3c4d);
  quarlo::logCallingThread(0x3c4d);
  EXPECT_EQ(printed(), "New ThreadID = 3c4d, NumThreads = 2 [instatus]\n");
  for (uint32_t tid = 1; tid <= 7; ++tid) quarlo::logCallingThread(tid);
  EXPECT_EQ(g_dispatch.NumThreads, 8);
  EXPECT_NE(printed().find("NumThreads = 8 [instatus]\n"), std::string::npos);
  EXPECT_EQ(printed().find("ThreadID = 7,"), std::string::npos);  // the ninth is not recorded
  EXPECT_EQ(g_dispatch.ThreadIDs[7], 6u);
}

// What only the Octave build does answers as the C API build specifies: -78 gives -1, -73 and -74
// do nothing, and "statespace" sends nothing.
TEST_F(Dispatcher, OctaveOnlyOperationsInTheCApiBuild) {
  test::Call free;
  free.str("debug").num(-78).str("/proc");
  EXPECT_EQ(free.run(), -1);
  for (double code : {-73.0, -74.0}) {
    test::Call c;
    c.str("debug").num(code);
    c.run();
  }
  quarlo::g_inst.IOinitDone[0] = -1;
  quarlo::setDebug(1);
  test::Call ss;
  ss.str("statespace").str("go");
  ss.run();
  EXPECT_EQ(printed(), "");
}

}  // namespace
