// The argument decoders and the error record, as every handler sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "capi_call.h"

using quarlo::g_args;

namespace {

// Each test starts from a reset driver with lastcmdarg set to "inpset". This is why messages begin
// "Quarlo(inpset,...)" even when the call's own keyword is "x" or "compute": the prefix comes from
// lastcmdarg, not from the first argument.
class Decoders : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetDriver();
    snprintf(g_args.lastcmdarg, sizeof g_args.lastcmdarg, "inpset");
  }
};

// Index 0 is the keyword, so th(k) names argument k+1, and handlers call argument index 1 the
// "2nd". Only the first three ordinals get st, nd and rd; every later one ends in th, so k 20
// gives "21th".
TEST_F(Decoders, OrdinalsCountTheKeywordAsFirst) {
  const struct {
    int k;
    const char *text;
  } cases[] = {{0, "1st"},  {1, "2nd"},   {2, "3rd"},   {3, "4th"},
               {9, "10th"}, {10, "11th"}, {19, "20th"}, {20, "21th"}};
  for (const auto &c : cases) EXPECT_STREQ(quarlo::th(c.k), c.text) << c.k;
}

TEST_F(Decoders, ArgIRoundsHalfUpAndRefusesWhatIsOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int32_t expected;
    const char *message;  // empty: no error
  } cases[] = {
      {2.5, 3, ""},
      {-2.5, -2, ""},
      {2.4999, 2, ""},
      {-10, -10, ""},
      {10.49, 10, ""},
      {10.5, -10, "Quarlo(inpset,... 11) 2nd argument must be between -10 and 10\n"},
      {NAN, -10, "Quarlo(inpset,... nan) 2nd argument must be between -10 and 10\n"},
      {inf, -10, "Quarlo(inpset,... inf) 2nd argument must be between -10 and 10\n"},
      {-inf, -10, "Quarlo(inpset,... -inf) 2nd argument must be between -10 and 10\n"},
      // Refused before any conversion; the message keeps its whole form however large the value.
      {1e300, -10, "Quarlo(inpset,... 1e+300) 2nd argument must be between -10 and 10\n"},
      {-1.7976931348623157e308, -10,
       "Quarlo(inpset,... -1.79769e+308) 2nd argument must be between -10 and 10\n"},
      {-3e9, -10, "Quarlo(inpset,... -3000000000) 2nd argument must be between -10 and 10\n"},
  };
  for (const auto &c : cases) {
    test::resetDriver();
    // The reset is followed by naming the command again, so each case's badarg and printed text
    // are its own and the prefix stays "inpset".
    snprintf(g_args.lastcmdarg, sizeof g_args.lastcmdarg, "inpset");
    test::Call call;
    call.str("inpset").num(c.value);
    auto p = call.prhs();
    // The third parameter is the last index the call has. An index past it is reported as "Too few
    // arguments!", as at the ArgD call with index 4 of 3 below.
    EXPECT_EQ(quarlo::ArgI(p.data(), 1, 1, -10, 10), c.expected) << c.value;
    EXPECT_EQ(g_args.badarg, *c.message ? 2 : 0) << c.value;
    EXPECT_EQ(test::printed(), c.message) << c.value;
  }
}

// The call holds "abc" at index 1, the number 1 at index 2 and a row vector at index 3.
TEST_F(Decoders, WrongKindsAndMissingArgumentsReportAndFallBack) {
  test::Call call;
  call.str("inpset").str("abc").num(1).row({1, 2});
  auto p = call.prhs();

  // A string where a number is expected is reported by kind. ArgI then returns the low bound, 5,
  // and badarg becomes the ordinal, 2.
  EXPECT_EQ(quarlo::ArgI(p.data(), 1, 3, 5, 9), 5);
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) Expect number at 2nd argument\n");
  EXPECT_EQ(g_args.badarg, 2);

  test::printed().clear();
  // A missing argument returns 0 rather than the low bound 1, and it sets badarg to 1, not to an
  // ordinal.
  EXPECT_EQ(quarlo::ArgD(p.data(), 4, 3, 1, 2), 0);
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) Too few arguments!\n");
  EXPECT_EQ(g_args.badarg, 1);

  test::printed().clear();
  EXPECT_FALSE(quarlo::ArgString(p.data(), 2, 3));
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) Expect string at 3rd argument\n");

  test::printed().clear();
  int len = 0;
  // On a string, ArgV still returns a readable one-element vector holding 1.0, with len set to 1,
  // so a caller can go on without checking first.
  const double *v = quarlo::ArgV(p.data(), 1, 3, &len);
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) Expect vector at 2nd argument\n");
  EXPECT_EQ(len, 1);
  EXPECT_EQ(*v, 1.0);  // the one-element stand-in

  // Several bad arguments in one call are all reported; the last decides badarg.
  EXPECT_EQ(g_args.badarg, 2);
}

// Unlike ArgI's, ArgD's refusal message does not show the value. NaN at index 2 returns the low
// bound -1 and sets badarg to 3.
TEST_F(Decoders, ArgDTakesTheRangeAndRefusesNaN) {
  test::Call call;
  call.str("x").num(0.25).num(NAN).mat({}, 0, 0);
  auto p = call.prhs();
  EXPECT_EQ(quarlo::ArgD(p.data(), 1, 3, 0, 1), 0.25);
  EXPECT_EQ(g_args.badarg, 0);
  EXPECT_EQ(quarlo::ArgD(p.data(), 2, 3, -1, 1), -1);
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) 3rd argument is out of range\n");
  EXPECT_EQ(g_args.badarg, 3);
  // An empty matrix has no first element to read: out of range, not a read past its data.
  EXPECT_EQ(quarlo::ArgD(p.data(), 3, 3, 2, 3), 2);
  EXPECT_EQ(g_args.badarg, 4);
}

// A 1-by-N or N-by-1 matrix gives length N, so 1-by-0 gives 0. Every other shape, including
// 2-by-2, gives len 1 and sets badarg.
TEST_F(Decoders, ArgVGivesLengthsOfRowsAndColumns) {
  // A C caller's matrix may claim any sizes: negative ones are refused, never passed on.
  const struct {
    int rows, cols, length;
    bool ok;
  } cases[] = {{1, 3, 3, true},    {3, 1, 3, true},  {1, 0, 0, true},   {1, 1, 1, true},
               {0, 0, 1, false},   {2, 2, 1, false}, {1, -5, 1, false}, {-5, 1, 1, false},
               {-1, -1, 1, false}, {-2, 0, 1, false}};
  for (const auto &c : cases) {
    test::resetDriver();
    snprintf(g_args.lastcmdarg, sizeof g_args.lastcmdarg, "compute");
    test::Call call;
    // The element count is taken only from positive sizes, so a negative size never sizes the
    // vector. At least one element is always supplied.
    int count = c.rows > 0 && c.cols > 0 ? c.rows * c.cols : 0;
    call.str("compute").mat(std::vector<double>(count ? count : 1, 7.0), c.rows, c.cols);
    auto p = call.prhs();
    int len = -1;
    quarlo::ArgV(p.data(), 1, 1, &len);
    EXPECT_EQ(len, c.length) << c.rows << "x" << c.cols;
    EXPECT_EQ(g_args.badarg == 0, c.ok) << c.rows << "x" << c.cols;
    if (!c.ok) {
      EXPECT_EQ(test::printed(), "Quarlo(compute,...) 2nd argument must be row or col vector\n");
    }
  }
}

// With no data, the 1-by-4 matrix is reported as a missing vector, not as a wrong shape. It gets
// the same 1.0 of length 1.
TEST_F(Decoders, AVectorWithoutDataIsRefused) {
  test::Call call;
  call.str("compute").mat({}, 1, 4);  // a C caller's 1-by-4 matrix with no data pointer
  auto p = call.prhs();
  int len = -1;
  EXPECT_EQ(*quarlo::ArgV(p.data(), 1, 1, &len), 1.0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(test::printed(), "Quarlo(inpset,...) Expect vector at 2nd argument\n");
}

// The table ends with an empty entry. A word matches only a whole entry in any letter case:
// "inpse" and "inpsetx" both return -1.
TEST_F(Decoders, ArgDecodeMatchesWholeWordsInAnyCase) {
  static const char *const table[] = {"ioinit", "inpset", "trigger", ""};
  const struct {
    const char *word;
    int index;
  } cases[] = {{"InpSet", 1}, {"TRIGGER", 2},  {"ioinit", 0},
               {"inpse", -1}, {"inpsetx", -1}, {"", -1}};
  for (const auto &c : cases) {
    test::resetDriver();
    test::Call call;
    call.str("x").str("y").str("z").str(c.word);
    auto p = call.prhs();
    EXPECT_EQ(quarlo::ArgDecode(p.data(), 3, 3, table), c.index) << c.word;
    if (c.index < 0) {
      // This message has no "Quarlo(...)" prefix, and it sets badarg to 1, not to the ordinal 4.
      EXPECT_EQ(test::printed(), "Illegal string at 4th argument\n") << c.word;
      EXPECT_EQ(g_args.badarg, 1);
    }
  }
}

// Text left in the buffer by an earlier successful read must not be matched again. A number or a
// missing argument gives -1 before any comparison.
TEST_F(Decoders, ArgDecodeAfterAFailedReadComparesNothing) {
  static const char *const table[] = {"abc", ""};
  test::Call first;
  first.str("x").str("abc");
  auto p1 = first.prhs();
  ASSERT_EQ(quarlo::ArgDecode(p1.data(), 1, 1, table), 0);  // leaves "abc" in the text buffer

  test::printed().clear();
  test::Call second;
  second.str("x").num(3);
  auto p2 = second.prhs();
  EXPECT_EQ(quarlo::ArgDecode(p2.data(), 1, 1, table), -1);
  EXPECT_EQ(quarlo::ArgDecode(p2.data(), 2, 1, table), -1);
  EXPECT_EQ(test::printed(),
            "Quarlo(inpset,...) Expect string at 2nd argument\n"
            "Quarlo(inpset,...) Too few arguments!\n");
}

// ArgString and err both keep only the first 119 characters of a 200-character text.
TEST_F(Decoders, LongTextIsCutTo119Characters) {
  test::Call call;
  call.str("x").str(std::string(200, 'a'));
  auto p = call.prhs();
  ASSERT_TRUE(quarlo::ArgString(p.data(), 1, 1));
  EXPECT_EQ(std::string(g_args.str), std::string(119, 'a'));

  quarlo::err(std::string(200, 'e').c_str());
  EXPECT_EQ(std::string(g_args.errmsgmem), std::string(119, 'e'));
}

// CheckVi rounds first, so 3.5 gives 4, which is within 1 to 4. NaN and 5e20 return the low bound
// 1 and print the given text after the prefix. Each text ends in its own newline, and a second one
// follows it.
TEST_F(Decoders, CheckViRoundsAndReportsTheGivenText) {
  EXPECT_EQ(quarlo::CheckVi(3.5, 1, 4, quarlo::BadChan), 4);
  EXPECT_EQ(g_args.badarg, 0);
  EXPECT_EQ(quarlo::CheckVi(NAN, 1, 4, quarlo::BadChan), 1);
  EXPECT_EQ(quarlo::CheckVi(5e20, 1, 4, quarlo::BadCal), 1);
  EXPECT_EQ(test::printed(),
            "Quarlo(inpset,...) Invalid channel number\n\n"
            "Quarlo(inpset,...) Incorrect calizbration vector length\n\n");
  EXPECT_EQ(g_args.badarg, 1);
}

// With these maps, box 0 holds inputs 1-4 and outputs 1-2, and box 1 holds inputs 5-6 and output
// 3. Channel 5 becomes 5 minus BaseInChan4box[1] (4), which is input 1 of box 1. Channels 0 and 7
// are in no box and give 0 with box 0.
TEST_F(Decoders, ChannelsMapToTheirBox) {
  auto &s = quarlo::g_inst;
  s.iFirstBox = 0;
  s.iLastBox = 1;
  s.BaseInChan4box[0] = 0, s.MaxInChan4box[0] = 4;
  s.BaseInChan4box[1] = 4, s.MaxInChan4box[1] = 6;
  s.BaseOutChan4box[0] = 0, s.MaxOutChan4box[0] = 2;
  s.BaseOutChan4box[1] = 2, s.MaxOutChan4box[1] = 3;
  const struct {
    int chan, inChan, inBox, outChan, outBox;
  } cases[] = {{1, 1, 0, 1, 0}, {4, 4, 0, 0, 0}, {5, 1, 1, 0, 0}, {6, 2, 1, 0, 0},
               {3, 3, 0, 1, 1}, {7, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  for (const auto &c : cases) {
    // The box starts at -1 in each case, so a 0 for an unmapped channel shows the call writes it.
    int box = -1;
    EXPECT_EQ(quarlo::getIchan(c.chan, &box), c.inChan) << c.chan;
    EXPECT_EQ(box, c.inBox) << c.chan;
    EXPECT_EQ(quarlo::getOchan(c.chan, &box), c.outChan) << c.chan;
    EXPECT_EQ(box, c.outBox) << c.chan;
  }
}

// A caller's text in a message is shown as it reads and kept as it reads: the hook gets it as a
// format with every '%' doubled, the record keeps it raw.
TEST_F(Decoders, CallerTextIsNeverAFormat) {
  // Each text holds '%' sequences that printf would take as conversions; the output must show
  // every one of them literally.
  const char *texts[] = {"50%.pdf", "%s%s%s%n", "%%", "100%"};
  for (const char *t : texts) {
    test::printed().clear();
    // errf both prints through the hook and keeps the same text in errmsgmem.
    quarlo::errf("cannot open %s\n", t);
    std::string expected = std::string("cannot open ") + t + "\n";
    EXPECT_EQ(test::printed(), expected) << t;
    EXPECT_EQ(std::string(g_args.errmsgmem), expected) << t;

    test::printed().clear();
    quarlo::Printf("[%s]", t);
    EXPECT_EQ(test::printed(), std::string("[") + t + "]") << t;
  }
}

TEST_F(Decoders, WithoutAHookNothingIsPrintedButTheErrorIsKept) {
  // With no hook, err still keeps its message, but neither it nor Printstr prints anything.
  g_args.Printfar = nullptr;
  quarlo::err("Invalid channel number\n");
  quarlo::Printstr("anything");
  EXPECT_EQ(test::printed(), "");
  EXPECT_STREQ(g_args.errmsgmem, "Invalid channel number\n");

  // The hook of a shut-down driver prints nothing either.
  g_args.Printfar = test::capturePrintf;
  // After resetPrintf, setting the hook again is not enough for Printf to print.
  quarlo::resetPrintf();
  quarlo::Printf("%s", "after shut-down");
  EXPECT_EQ(test::printed(), "");
}

}  // namespace

namespace {

// The text read into g_args.str must be unchanged after errf builds a message from it and after a
// 300-character Printf.
TEST(ArgumentText, MessagesNeverOverwriteIt) {
  test::resetDriver();
  test::Call call;
  call.str("ioinit").str("c:\\quarlo\\vbin\\quarlo.out");
  auto p = call.prhs();
  ASSERT_TRUE(quarlo::ArgString(p.data(), 1, 1));
  quarlo::errf("Download File Not Found [%s]\n", g_args.str);
  quarlo::Printf("%s", std::string(300, 'x').c_str());
  EXPECT_STREQ(g_args.str, "c:\\quarlo\\vbin\\quarlo.out");
  // The backslashes of the path reach the printed text as they were read. errf adds no
  // "Quarlo(...)" prefix.
  EXPECT_EQ(test::printed().substr(0, 50), "Download File Not Found [c:\\quarlo\\vbin\\quarlo.out");
}

}  // namespace
