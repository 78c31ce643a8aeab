// What each export of the C API hands the dispatcher: the keyword, the arguments in order and the
// number of outputs, with the dispatcher replaced by a recorder. Also the calls refused before
// the dispatcher (null data, QuarloDataGet's own checks) and results copied back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cqrlif.h"
#include "quarlo.h"
#include "quarloc.h"

namespace {

// Each dispatched command, rendered by recorder as one string "nlhs:arg,arg,...", in call order;
// tests clear it before the calls they check.
std::vector<std::string> g_calls;
// What the recorder writes into every numeric output (element i of output k: answer + k + i).
double g_answer = 0;

// Spells one argument the way the expected strings do: character data (dmode 1) in single quotes,
// a 1x1 numeric as a bare %g number, anything else as its elements in storage order in brackets
// followed by its dimensions; a 1x2 holding 1 and 3 gives "[1 3]1x2".
std::string render(const matrix *m) {
  if (m->dmode == 1) return std::string("'") + static_cast<const char *>(m->pr) + "'";
  const double *p = static_cast<const double *>(m->pr);
  // Element count is rows times columns, so a matrix with a zero dimension renders as empty
  // brackets plus its dimensions.
  const int count = m->dim[0] * m->dim[1];
  char buf[32];
  if (m->dim[0] == 1 && m->dim[1] == 1) {
    snprintf(buf, sizeof buf, "%g", p[0]);
    return buf;
  }
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    snprintf(buf, sizeof buf, i ? " %g" : "%g", p[i]);
    s += buf;
  }
  snprintf(buf, sizeof buf, "]%dx%d", m->dim[0], m->dim[1]);
  return s + buf;
}

// Stands in for the dispatcher: records the output count and rendered inputs, then fills each
// numeric output so that what the export copies back can be checked; with g_answer 4 and three 1x1
// outputs, they get 4, 5 and 6.
void recorder(int nlhs, matrix *plhs[], int nrhs, matrix *prhs[]) {
  std::string s = std::to_string(nlhs) + ":";
  for (int i = 0; i < nrhs; ++i) s += (i ? "," : "") + render(prhs[i]);
  g_calls.push_back(s);
  for (int k = 0; k < nlhs; ++k) {
    matrix *m = plhs[k];
    // Outputs holding character data, or with no storage, are left as they are.
    if (m->dmode != 0 || !m->pr) continue;
    double *p = static_cast<double *>(m->pr);
    // Element i of output k gets g_answer + k + i; with g_answer 2, a single 1x3 output gets 2, 3,
    // 4, and three 1x1 outputs get the same values.
    for (int i = 0; i < m->dim[0] * m->dim[1]; ++i) p[i] = g_answer + k + i;
  }
}

// Every test starts from reset library and C API state, with the recorder as dispatcher, an empty
// log and g_answer 0.
class Marshal : public ::testing::Test {
 protected:
  void SetUp() override {
    quarlo::resetForTests();
    quarlo::capiResetForTests();
    // The recorder is installed after both resets, so it is what each test's calls reach.
    quarlo::g_capi.dispatch = recorder;
    g_calls.clear();
    g_answer = 0;
  }
  // The C API state is reset again after each test, before the next one starts.
  void TearDown() override { quarlo::capiResetForTests(); }
  // Builds a std::string straight from t, so GetLastQuarloString must leave t pointing at text.
  static std::string lastError() {
    char *t = nullptr;
    GetLastQuarloString(&t);
    return t;
  }
};

// One table row: a name for failure messages, the export call, and what that call must produce.
struct Case {
  const char *name;
  std::function<void()> call;
  const char *expected;
};

// Each row must cause exactly one dispatcher call, whose string gives the number of outputs before
// the colon, then the keyword and arguments as render spells them.
TEST_F(Marshal, EachExportBuildsItsCommand) {
  // gain holds a 1 and then zeros, which the sendcal row spells as [1 0 0 0 0 0 0 0 0 0]10x1.
  double d = 0, three[3] = {}, gain[10] = {1}, off[10] = {}, dac[4] = {}, out18[18] = {};
  double coef[5] = {1, 2, 3, 4, 5}, samples[3] = {0.5, -0.5, 0.25}, u[4] = {}, y[4] = {};
  double p[2], q[3];
  int16_t s1, s2, s3, resp[2] = {1, 2}, ref[2] = {3, 3}, win[2] = {3, 25}, errs[3], ovlp[2];
  const int32_t raw[7] = {0x300, 2, 3, 4, 5, 6, 7};
  // Channel masks appear as 1-based channel lists: 0x5 becomes [1 3]1x2, 0x6 [2 3]1x2, and 0x1 the
  // scalar 1. Codes past a keyword table show up as '' (isAC 3, rpmreq option 6).
  const Case cases[] = {
      {"ioinit", [&] { QuarloIOinit("fw.out", 8, &s1, &s2, nullptr); }, "3:'IOinit','fw.out',8"},
      {"inpgain dc", [&] { QuarloInpGain(3, 10, 0.5, 0, 0, 0, &d); },
       "1:'InpGain',3,10,'Offset',0.5,'DC'"},
      {"inpgain auto", [&] { QuarloInpGain(3, 10, 0, 2, 2, 0, &d); },
       "1:'InpGain',3,10,'Offset',0,'Bias','Auto'"},
      {"inpgain cal", [&] { QuarloInpGain(3, 10, 0, 1, 1, 7, &d); },
       "1:'InpGain',3,10,'Offset',0,'AC','Cal',7"},
      // isAC outside the table: a keyword the command reports, never an index past it.
      {"inpgain isAC 3", [&] { QuarloInpGain(1, 10, 0, 3, 0, 0, &d); },
       "1:'InpGain',1,10,'Offset',0,''"},
      {"inpset full", [&] { QuarloInpSet(0x5, 1024, 2000, 500, 1, 50, 1, 25600, &d); },
       "1:'InpSet',[1 3]1x2,1024,'Sclock',25600,'BW',2000,'Cfreq',500,'NoFilt','Overlap',50,"
       "'ExtClk'"},
      {"inpset sclock 51200", [&] { QuarloInpSet(0x1, 512, 20000, 0, 0, 0, 0, 51200, &d); },
       "1:'InpSet',1,512,'BW',20000,'Filt'"},
      {"inpset sclock 0", [&] { QuarloInpSet(0x1, 512, 20000, 0, 0, 0, 0, 0, &d); },
       "1:'InpSet',1,512,'BW',20000,'Filt'"},
      {"trigger", [&] { QuarloTrigger(0x3, 1, 1, 30, 1, 10, 50, 1, 0, 1); },
       "1:'Trigger',[1 2]1x2,'every','ManArm','Delay',10,'Level',50,'PosSlope','UnFilt','LoHys',"
       "'SourceO',1"},
      {"trigger clamps", [&] { QuarloTrigger(0x1, 7, -1, 4, 0, 0, 0, 0, 1, 0); },
       "1:'Trigger',1,'freerun','AutoArm','Delay',0,'Level',0,'NegSlope','Filt','HiHys',"
       "'SourceI',4"},
      {"datareq", [&] { QuarloDataReq(1024, 0x6, 1, 3, 2, 1, 7, 0x8001); },
       "1:'DataReq',1024,[2 3]1x2,'aspeca','First',2,'NoWait','Immed','Ref',1,'Callback',7,"
       "32769"},
      {"datareq code 10", [&] { QuarloDataReq(16, 0x1, 0, 10, 0, 0, 0, 0); },
       "1:'DataReq',16,1,'~','First',0,'NoWait'"},
      {"datareq code 14", [&] { QuarloDataReq(16, 0x1, 0, 14, 0, 0, 0, 0); },
       "1:'DataReq',16,1,'timei','First',0,'NoWait'"},
      {"datardy", [&] { QuarloDataRdy(4); }, "1:'DataRdy',4"},
      {"dataabort", [&] { QuarloDataAbort(4); }, "0:'DataAbort',4"},
      {"capstatus", [&] { QuarloCapStatus(4, 1, 2, 0, 0); }, "1:'CapStatus',2,'samps','Wait'"},
      {"capstatus clamp", [&] { QuarloCapStatus(11, 0, 0, 0, 0); }, "1:'CapStatus','bufsize'"},
      {"capstatus window", [&] { QuarloCapStatus(0, 0, 0, 5, 99); },
       "1:'CapStatus','donecallback',5,99"},
      {"capture", [&] { QuarloCapture(8); }, "0:'Capture',[1 2]1x2,8"},
      {"compute", [&] { QuarloCompute(0x3, 2, resp, ref); },
       "1:'Compute',[1 2]1x2,[1 2]1x2,[3 3]1x2"},
      {"compute auto only", [&] { QuarloCompute(0x1, 0, nullptr, nullptr); }, "1:'Compute',1"},
      {"process", [&] { QuarloProcess(0x5, 2, 10, 1, 0, 1, 5, win); },
       "0:'Process',[1 3]1x2,'peak',10,'TimeAvg','OvldRej','nodblhit','manreject','NoZpad',"
       "'LinesAll','Window',3"},
      {"event", [&] { QuarloEvent(0x1, 12); }, "1:'Event',1,'avgstop'"},
      {"outlevel", [&] { QuarloOutLevel(1, 2, 0.1, 0); }, "0:'OutLevel',1,2,'Offset',0.1"},
      {"outlevel ramp", [&] { QuarloOutLevel(1, 2, 0, 3); },
       "0:'OutLevel',1,2,'Offset',0,'RampTime',3"},
      {"outsine", [&] { QuarloOutSine(2, 1000, 0, 0); }, "0:'OutSine',2,1000"},
      {"outsine two", [&] { QuarloOutSine(2, 1000, 1500, 0.5); }, "0:'OutSine',2,1000,1500,0.5"},
      {"outsine ratio 1", [&] { QuarloOutSine(2, 1000, 0, 1); }, "0:'OutSine',2,1000,0"},
      {"outpulse", [&] { QuarloOutPulse(1, 50, 9, &d); }, "1:'OutPulse',1,50,'square'"},
      {"outburst chirp", [&] { QuarloOutBurst(1, 2, 3, 7, 900, 100, 1, 5, three); },
       "3:'OutBurst',1,2,3,'chirp',900,'StartF',100,'NoFilt','Count',5"},
      {"outburst rand", [&] { QuarloOutBurst(1, 2, 3, 0, 4, 100, 0, 0, nullptr); },
       "3:'OutBurst',1,2,3,'rand',4,'Cfreq',100"},
      {"outphase", [&] { QuarloOutPhase(1, 90); }, "0:'OutPhase',1,90"},
      {"sendarb", [&] { QuarloSendArb(samples, 1, 3, 0, 2); },
       "1:'SendArb',[0.5 -0.5 0.25]3x1,1,3,0,2"},
      {"sendint", [&] { QuarloSendInt(samples, 1, 3, 4, 5); },
       "1:'SendInt',[0.5 -0.5 0.25]3x1,1,3,4,5"},
      {"sendcal", [&] { QuarloSendCal(2, gain, off, dac, out18, "save"); },
       "0:'SendCal','Chan',2,'IGain',[1 0 0 0 0 0 0 0 0 0]10x1,'Ioff',[0 0 0 0 0 0 0 0 0 0]10x1,"
       "'Idac',[0 0 0 0]4x1,'Output',[0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]18x1,'save'"},
      {"setwindow", [&] { QuarloSetWindow(1, coef); }, "0:'SetWindow',1,[1 2 3 4 5]5x1"},
      {"playback", [&] { QuarloPlayBack(16, 100, 2, 3); }, "0:'PlayBack',2,'analog',100,3"},
      {"rpmreq", [&] { QuarloRPMreq(1, 2, 60, 0, nullptr); }, "0:'RpmReq',1,2,60"},
      {"rpmreq get", [&] { QuarloRPMreq(1, 2, 60, 5, nullptr); }, "1:'RpmReq',1,2,60,'get'"},
      {"rpmreq option 6", [&] { QuarloRPMreq(1, 2, 60, 6, nullptr); }, "0:'RpmReq',1,2,60,''"},
      {"rawcommand", [&] { QuarloRawCommand(raw, 2); }, "0:'RawCommand',768,2"},
      {"rawcommand 7 words", [&] { QuarloRawCommand(raw, 7); }, "0:'RawCommand',768"},
      {"lattice", [&] { QuarloLattice(p, q, u, y, 2, 4, 1, 0.99, 1e-3); },
       "2:'Lattice',[0 0 0 0]4x1,[0 0 0 0]4x1,2,4,1,0.99,0.001"},
      {"instatus", [&] { QuarloInStatus(); }, "1:'InStatus'"},
      {"instatus2", [&] { QuarloInStatus2(errs, ovlp); }, "4:'InStatus'"},
      {"statuscallback", [&] { QuarloStatusCallback(3, 1024); }, "0:'StatusCallback',3,1024"},
      {"debug", [&] { QuarloDebug(-20, 1, 2, 3, 4, &s1, nullptr, nullptr); },
       "2:'Debug',-20,1,2,3"},
      {"debug all", [&] { QuarloDebug(-20, 1, 2, 3, 4, nullptr, nullptr, &s3); },
       "4:'Debug',-20,1,2,3"},
      {"debug -24", [&] { QuarloDebug(-24, 0, 0, 0, 0, &s1, &s2, &s3); }, "4:'Debug',-24,0,0,0"},
      {"delayms", [&] { QuarloDelayms(20); }, "0:'DelayMs',20"},
  };
  // g_calls is shared by all rows, so it is cleared before each one. ASSERT stops at the first row
  // that dispatches zero or several times, before g_calls[0] is read.
  for (const Case &c : cases) {
    g_calls.clear();
    c.call();
    ASSERT_EQ(g_calls.size(), 1u) << c.name;
    EXPECT_EQ(g_calls[0], c.expected) << c.name;
  }
}

// Null pointers the call would read data through are refused before the dispatcher, with a
// reason; QuarloDataGet's own checks answer -1.
TEST_F(Marshal, RefusedBeforeTheDispatcher) {
  // x stands in for every array the call may read, so each row passes exactly one null pointer,
  // the one its expected text names.
  double x[10] = {};
  float buf[8];
  const Case cases[] = {
      {"ioinit", [] { QuarloIOinit(nullptr, 0, nullptr, nullptr, nullptr); }, "FileName"},
      {"sendarb", [] { QuarloSendArb(nullptr, 1, 4, 0, 0); }, "dData"},
      {"sendcal", [&] { QuarloSendCal(1, x, x, nullptr, x, "save"); }, "diDac"},
      {"setwindow", [] { QuarloSetWindow(1, nullptr); }, "coefficients"},
      {"rawcommand", [] { QuarloRawCommand(nullptr, 2); }, "pRaw"},
      {"lattice", [&] { QuarloLattice(x, x, nullptr, x, 2, 4, 0, 1, 1); }, "du"},
      {"compute", [] { QuarloCompute(0x1, 2, nullptr, nullptr); }, "pResp"},
      {"process", [] { QuarloProcess(0x1, 0, 1, 0, 0, 0, 0, nullptr); }, "WindowCode"},
  };
  // g_calls is not cleared between rows, so a dispatch in one row also fails every row after it;
  // each row must set the last error to "<name> is a null pointer".
  for (const Case &c : cases) {
    c.call();
    EXPECT_TRUE(g_calls.empty()) << c.name;
    EXPECT_NE(lastError().find(std::string(c.expected) + " is a null pointer"), std::string::npos)
        << c.name << ": " << lastError();
  }
  // QuarloDataGet answers QUARLO_DATA_BADARGS for a null buffer, for handle 32, for a third
  // argument of 0 or 29 and for a fourth argument of 0, and none of these reaches the dispatcher.
  EXPECT_EQ(QuarloDataGet(0, nullptr, 1, 8, nullptr, nullptr, nullptr), QUARLO_DATA_BADARGS);
  EXPECT_EQ(QuarloDataGet(32, buf, 1, 8, nullptr, nullptr, nullptr), QUARLO_DATA_BADARGS);
  EXPECT_EQ(QuarloDataGet(0, buf, 0, 8, nullptr, nullptr, nullptr), QUARLO_DATA_BADARGS);
  EXPECT_EQ(QuarloDataGet(0, buf, 29, 8, nullptr, nullptr, nullptr), QUARLO_DATA_BADARGS);
  EXPECT_EQ(QuarloDataGet(0, buf, 1, 0, nullptr, nullptr, nullptr), QUARLO_DATA_BADARGS);
  EXPECT_TRUE(g_calls.empty());
  // DummyCall answers 0 for a null pointer and otherwise the value the pointer points at.
  EXPECT_EQ(DummyCall(1, 2, 3, nullptr), 0);
  const int32_t v = 44;
  EXPECT_EQ(DummyCall(1, 2, 3, &v), 44);
}

// A null result pointer still runs the command, into storage of the call's own.
TEST_F(Marshal, NullResultStillRunsTheCommand) {
  // Each export still declares one output to the dispatcher, "1:", as checked below.
  QuarloInpGain(1, 10, 0, 0, 0, 0, nullptr);
  QuarloInpSet(0x1, 512, 20000, 0, 0, 0, 0, 0, nullptr);
  QuarloOutPulse(1, 50, 0, nullptr);
  ASSERT_EQ(g_calls.size(), 3u);
  for (const std::string &c : g_calls) EXPECT_EQ(c.substr(0, 2), "1:") << c;
}

// Results come back converted to the caller's types; overload lists become bits.
TEST_F(Marshal, ResultsCopiedBack) {
  int16_t in = 0, out = 0, r3 = 0;
  int32_t bw = 0;
  // IOinit's outputs 0, 1 and 2 come back as 4, 5 and 6, each converted to its caller's integer
  // type.
  g_answer = 4;  // outputs 0, 1, 2: 4, 5, 6
  EXPECT_EQ(QuarloIOinit("fw.out", 0, &in, &out, &bw), 1);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(bw, 6);
  EXPECT_EQ(QuarloDebug(-20, 0, 0, 0, 0, nullptr, nullptr, &r3), 4);
  // r3 is filled from the fourth output: 4 + 3 = 7, though the two pointers before it are null.
  EXPECT_EQ(r3, 7);
  g_answer = 2;                    // an overload list 2, 3, ... left as 28 by 1
  EXPECT_EQ(QuarloInStatus(), 0);  // the list was not written as a row: no overloads told
  double three[3];
  // Whether OutBurst's data comes back as one 1x3 output or as three scalars, element n is 2 + n.
  QuarloOutBurst(1, 1, 1, 0, 1, 1, 0, 0, three);
  EXPECT_EQ(three[0], 2);
  EXPECT_EQ(three[2], 4);
}

// "ioinit" that finds no outputs answers 0 and still holds a reference.
TEST_F(Marshal, IoinitWithoutOutputsStillReferences) {
  g_answer = -1;  // outputs -1, 0, 1: no output channels
  EXPECT_EQ(QuarloIOinit("missing.out", 0, nullptr, nullptr, nullptr), 0);
  // Even though IOinit answered 0, the reference count stands at 1.
  EXPECT_EQ(quarlo::g_capi.initcount.load(), 1);
  // Releasing that reference brings the count back to 0.
  EXPECT_EQ(quarlo::Release(), 0);
}

// Calls from two threads run one at a time, from marshalling to return.
std::atomic<int> g_inside{0}, g_overlaps{0};
// Wraps recorder with overlap detection. g_inside counts the callers inside, and an entry that
// finds it nonzero counts one overlap. The 200 µs sleep keeps each call inside long enough for
// calls that are not run one at a time to collide.
void slowRecorder(int nlhs, matrix *plhs[], int nrhs, matrix *prhs[]) {
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  recorder(nlhs, plhs, nrhs, prhs);
  g_inside.fetch_sub(1);
}

// Two clients each make 100 rounds of two calls, so 2 × 100 × 2 = 400 commands must be recorded.
// g_calls is a plain vector, so a correct count also needs pushes that never overlap.
TEST_F(Marshal, TwoThreadsOneCallAtATime) {
  quarlo::g_capi.dispatch = slowRecorder;
  auto client = [](int16_t chan) {
    for (int i = 0; i < 100; ++i) {
      double level = 0;
      QuarloOutPulse(chan, 10 + i, 0, &level);
      // The temporary array lives until the end of the full expression, so the pointer stays valid
      // for the whole call.
      QuarloSetWindow(chan, std::array<double, 5>{1, 2, 3, 4, 5}.data());
    }
  };
  std::thread a(client, 1), b(client, 2);
  a.join();
  b.join();
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(g_calls.size(), 400u);
}

// Runs without the fixture, so it resets the C API state itself. Release with no references
// answers -1 and leaves the count at 0: the following AddRef answers 1, not 0. AddRef and Release
// answer the count after the change.
TEST(CapiReferences, ReleaseBelowZeroAnswersMinusOne) {
  quarlo::capiResetForTests();
  EXPECT_EQ(quarlo::Release(), -1);
  EXPECT_EQ(quarlo::AddRef(), 1);
  EXPECT_EQ(quarlo::AddRef(), 2);
  EXPECT_EQ(quarlo::Release(), 1);
  EXPECT_EQ(quarlo::Release(), 0);
  EXPECT_EQ(quarlo::Release(), -1);
  EXPECT_STREQ(GetQuarloDLLver(), "3.26");
}

}  // namespace
