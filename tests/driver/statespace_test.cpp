// "statespace" against two simulated boxes: what each input becomes, read back from the boxes'
// packet log as the box decodes it (piece, row, N, m, p, float values), or the message and
// nothing sent.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "boxsim/boxsim.h"
#include "capi_call.h"
#include "platform/reset.h"
#include "qrlscsi_thread.h"
#include "quarlo_statespace.h"

namespace {

using quarlo::g_inst;

// One matrix argument, column-major as Octave holds it, or a text.
struct M {
  // The values are written row by row so the tests read like the matrix; run transposes them into
  // the column-major order the call receives. For text arguments, rows and cols stay 0 and only
  // text and isText count.
  int rows = 0, cols = 0;
  std::vector<double> rowMajor;
  std::string text;
  bool isText = false;
};
M mat(int rows, int cols, std::vector<double> rowMajor) {
  return {rows, cols, std::move(rowMajor), "", false};
}
M txt(std::string s) {
  return {0, 0, {}, std::move(s), true};
}
// A 1 by 1 matrix, used for scalars such as D in the single-input cases or a count after "go".
M num(double v) {
  return mat(1, 1, {v});
}

// A box's reading of one state-space packet.
struct Piece {
  // Each of part, row, N, m and p is -1 when the decoded packet lacks that field, so a missing
  // field fails the comparison instead of reading as 0.
  int target, part, row, N, m, p;
  std::vector<float> values;
  // The defaulted equality compares every field, and the values exactly as floats. The expected
  // values are therefore ones that survive conversion from double to float, such as 0.25 and 0.5.
  bool operator==(const Piece &) const = default;
};
// gtest calls this to print a Piece when an EXPECT_EQ on piece vectors fails.
void PrintTo(const Piece &s, std::ostream *os) {
  *os << "id " << s.target << " part " << s.part << " row " << s.row << " N" << s.N << " m" << s.m
      << " p" << s.p << " [";
  for (float v : s.values) *os << v << " ";
  *os << "]";
}

class StateSpaceCommand : public ::testing::Test {
 protected:
  // The driver, the simulator and the transport are reset before each test. Then the bus is set to
  // two simulated boxes, with ids 1 and 2, before initASPI must report 1.
  void SetUp() override {
    test::resetDriver();
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    setenv("QUARLO_BUS", "sim:QA4@1/state=app,QA4@2/state=app", 1);
    ASSERT_EQ(quarlo::initASPI(), 1) << test::printed();
    quarlo::InstrumentState &s = g_inst;
    // The instrument state is filled in by hand so that both boxes, ids 1 and 2, are in the
    // first-to-last box range the command sends to.
    s.nBoxes = 2;
    s.IOinitDone[0] = 2;
    s.ID4box[0] = 1;
    s.ID4box[1] = 2;
    s.iFirstBox = 0;
    s.iLastBox = 1;
    // Output and packets from initialisation are cleared here, so each test sees only what the
    // command itself prints and sends.
    test::printed().clear();
    boxsim::active_bus()->clear_packet_log();
  }
  void TearDown() override {
    boxsim::reset_for_tests();
    quarlo::transportResetForTests();
    quarlo::resetForTests();
    qp::platform_reset_for_tests();
  }

  // Argument 0 is always the command name "statespace", and the count passed leaves it out. For
  // the SISO case, prhs holds 6 entries and 5 is passed. result starts at -1, so a command that
  // never writes it returns -1.
  static double run(const std::vector<M> &args) {
    test::Call c;
    c.str("statespace");
    for (const M &a : args) {
      if (a.isText) {
        c.str(a.text);
        continue;
      }
      std::vector<double> colMajor(a.rowMajor.size());
      for (int r = 0; r < a.rows; ++r)
        for (int k = 0; k < a.cols; ++k) colMajor[k * a.rows + r] = a.rowMajor[r * a.cols + k];
      c.mat(colMajor, a.rows, a.cols);
    }
    std::vector<const matrix *> prhs = c.prhs();
    double result = -1;
    quarlo::StateSpace(int(prhs.size()) - 1, prhs.data(), &result);
    return result;
  }

  // The state-space pieces the boxes took, in order.
  static std::vector<Piece> pieces() {
    std::vector<Piece> out;
    auto bus = boxsim::active_bus();
    // Waits until the bus is idle so every packet the command queued is in the log before it is
    // read.
    bus->wait_idle();
    for (const boxsim::PacketLogEntry &e : bus->packet_log()) {
      const boxsim::DecodedPacket &d = e.decoded;
      if (d.code != boxsim::code::kStateSpace) continue;
      EXPECT_TRUE(d.valid) << d.error;
      Piece s{e.target,
              int(d.get(boxsim::field::kSsPart).value_or(-1)),
              int(d.get(boxsim::field::kSsRow).value_or(-1)),
              int(d.get(boxsim::field::kSsN).value_or(-1)),
              int(d.get(boxsim::field::kSsM).value_or(-1)),
              int(d.get(boxsim::field::kSsP).value_or(-1)),
              {}};
      // Words before index 4 carry the packet's fields, and each later word is the bit pattern of
      // one float value.
      for (size_t i = 4; i < d.words.size(); ++i)
        s.values.push_back(std::bit_cast<float>(d.words[i]));
      out.push_back(s);
    }
    return out;
  }

  // Other packets the boxes took (the start and stop packets), as words.
  static std::vector<std::vector<uint32_t>> others() {
    std::vector<std::vector<uint32_t>> out;
    for (const boxsim::PacketLogEntry &e : boxsim::active_bus()->packet_log()) {
      // Only LUN 0 packets are kept, and the state-space pieces are left out because pieces()
      // checks them. This function does not wait for the bus, so its caller must call wait_idle
      // first.
      if (e.lun != 0 || e.decoded.code == boxsim::code::kStateSpace) continue;
      if (e.decoded.code >= 0x50 && e.decoded.code <= 0x53) continue;  // the status channel's
      out.push_back(e.decoded.words);
    }
    return out;
  }
};

// Every piece goes to both boxes (id 2 first, as SendIt2All sends); p1 lists the pieces once.
std::vector<Piece> toBoth(const std::vector<Piece> &once) {
  // The output is twice the input's length: each piece appears for target 2 and then target 1,
  // back to back.
  std::vector<Piece> v;
  for (Piece p : once) {
    p.target = 2;
    v.push_back(p);
    p.target = 1;
    v.push_back(p);
  }
  return v;
}

// kA is the 3 by 3 matrix with rows {8,1,6}, {3,5,7} and {4,9,2}. kX0 is a 3-element column, so N
// is 3 wherever both are used.
const M kA = mat(3, 3, {8, 1, 6, 3, 5, 7, 4, 9, 2});
const M kX0 = mat(3, 1, {0.5, -1, 2});

TEST_F(StateSpaceCommand, ModelsBecomePiecesInTheTableOrder) {
  struct Case {
    const char *name;
    std::vector<M> args;
    std::vector<Piece> once;  // target filled in by toBoth
  } cases[] = {
      // SISO: the first row of A only (row 255), no B piece, C, D, x0.
      {"siso",
       {kA, mat(3, 1, {1, 2, 3}), mat(1, 3, {4, 5, 6}), num(0.25), kX0},
       {{0, 0, 255, 3, 1, 1, {8, 1, 6}},
        {0, 2, 0, 3, 1, 1, {4, 5, 6}},
        {0, 3, 0, 3, 1, 1, {0.25f, 0, 0, 0, 0, 0, 0, 0}},
        {0, 4, 0, 3, 1, 1, {0.5f, -1, 2}}}},
      // Two inputs: every row of A, B in row-major runs of N, D's row at places 0 and 1.
      {"two inputs",
       {kA, mat(3, 2, {1, 2, 3, 4, 5, 6}), mat(1, 3, {4, 5, 6}), mat(1, 2, {7, 8}), kX0},
       {{0, 0, 0, 3, 2, 1, {8, 1, 6}},
        {0, 0, 1, 3, 2, 1, {3, 5, 7}},
        {0, 0, 2, 3, 2, 1, {4, 9, 2}},
        {0, 1, 0, 3, 2, 1, {1, 2, 3}},
        {0, 1, 1, 3, 2, 1, {4, 5, 6}},
        {0, 2, 0, 3, 2, 1, {4, 5, 6}},
        {0, 3, 0, 3, 2, 1, {7, 8, 0, 0, 0, 0, 0, 0}},
        {0, 4, 0, 3, 2, 1, {0.5f, -1, 2}}}},
      // Two outputs and four inputs, the largest D: element (r, c) at place 4r + c.
      {"largest D",
       {mat(1, 1, {0.5}), mat(1, 4, {1, 2, 3, 4}), mat(2, 1, {5, 6}),
        mat(2, 4, {11, 12, 13, 14, 21, 22, 23, 24}), mat(1, 1, {9})},
       {{0, 0, 0, 1, 4, 2, {0.5f}},
        {0, 1, 0, 1, 4, 2, {1}},
        {0, 1, 1, 1, 4, 2, {2}},
        {0, 1, 2, 1, 4, 2, {3}},
        {0, 1, 3, 1, 4, 2, {4}},
        {0, 2, 0, 1, 4, 2, {5}},
        {0, 2, 1, 1, 4, 2, {6}},
        {0, 3, 0, 1, 4, 2, {11, 12, 13, 14, 21, 22, 23, 24}},
        {0, 4, 0, 1, 4, 2, {9}}}},
  };
  // The result counts the pieces sent to one box, not to both: 4 for "siso", 8 for "two inputs"
  // and 9 for "largest D". The packet log holds twice that many.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boxsim::active_bus()->clear_packet_log();
    test::printed().clear();
    EXPECT_EQ(run(c.args), double(c.once.size()));
    EXPECT_EQ(pieces(), toBoth(c.once));
    // A model that is accepted prints nothing at all.
    EXPECT_EQ(test::printed(), "");
  }
}

TEST_F(StateSpaceCommand, RefusedModelsSendNothing) {
  const M b = mat(3, 1, {1, 2, 3}), c = mat(1, 3, {4, 5, 6}), d = num(0);
  struct Case {
    const char *name;
    std::vector<M> args;
    const char *message;
  } cases[] = {
      {"five inputs", {kA, b, c, d}, "6 input parameters required:'statespace',A,B,C,D,x0"},
      {"seven inputs",
       {kA, b, c, d, kX0, num(1)},
       "6 input parameters required:'statespace',A,B,C,D,x0"},
      {"x0 empty", {kA, b, c, d, mat(0, 0, {})}, "x0 must be a column vector."},
      {"A not square",
       {mat(2, 3, {1, 2, 3, 4, 5, 6}), b, c, d, kX0},
       "A is dimensioned incorrectly."},
      {"A empty",
       {mat(0, 0, {}), mat(0, 1, {}), mat(1, 0, {}), d, mat(0, 1, {})},
       "A is dimensioned incorrectly."},
      {"B rows", {kA, mat(2, 1, {1, 2}), c, d, kX0}, "B is dimensioned incorrectly."},
      {"C columns", {kA, b, mat(1, 2, {1, 2}), d, kX0}, "C is dimensioned incorrectly."},
      {"D columns", {kA, b, c, mat(1, 2, {1, 2}), kX0}, "D is dimensioned incorrectly."},
      {"D over two rows",
       {kA, b, mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), mat(3, 1, {1, 2, 3}), kX0},
       "D is dimensioned incorrectly."},
      {"D over four columns",
       {kA, mat(3, 5, std::vector<double>(15, 1)), c, mat(1, 5, {1, 2, 3, 4, 5}), kX0},
       "D is dimensioned incorrectly."},
      {"x0 a row", {kA, b, c, d, mat(1, 3, {1, 2, 3})}, "x0 must be a column vector."},
      {"x0 rows", {kA, b, c, d, mat(2, 1, {1, 2})}, "x0 is dimensioned incorrectly."},
  };
  // Each refused model must return 0, print exactly its message and put no state-space packet on
  // the bus.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    boxsim::active_bus()->clear_packet_log();
    test::printed().clear();
    EXPECT_EQ(run(k.args), 0);
    EXPECT_EQ(test::printed(), k.message);
    EXPECT_TRUE(pieces().empty());
  }
  // A text in place of a matrix.
  test::printed().clear();
  // The fifth argument is a text where x0 should be a matrix. This message ends in a newline,
  // unlike the dimension messages above.
  test::Call t;
  t.str("statespace").num(1).num(1).num(1).num(1).str("x0");
  std::vector<const matrix *> prhs = t.prhs();
  double result = -1;
  quarlo::StateSpace(5, prhs.data(), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::printed(), "All input params must be numbers\n");
  // An order above 250 ends without a message.
  test::printed().clear();
  // The order is 251, one above the 250 limit. A is all zeros and the other arguments have
  // matching sizes. The command returns 0 with no message and sends no piece.
  const int n = 251;
  std::vector<double> eye(size_t(n) * n, 0);
  EXPECT_EQ(
      run({mat(n, n, eye), mat(n, 1, std::vector<double>(n, 1)),
           mat(1, n, std::vector<double>(n, 1)), num(0), mat(n, 1, std::vector<double>(n, 0))}),
      0);
  EXPECT_EQ(test::printed(), "");
  EXPECT_TRUE(pieces().empty());
}

// Text commands leave the numeric result untouched. Each accepted one sends one packet to every
// box, and a refused one prints a message and sends nothing.
TEST_F(StateSpaceCommand, GoAndStop) {
  struct Case {
    const char *name;
    std::vector<M> args;
    std::vector<std::vector<uint32_t>> once;  // to each box
    const char *message;
  } cases[] = {
      {"go", {txt("go")}, {{0x000A0400}}, ""},
      {"go with options", {txt("Go"), txt("Nowait"), num(5)}, {{0x050A0401, 1}}, ""},
      {"go with other text", {txt("go"), txt("fast")}, {{0x000A0400}}, ""},
      {"go with a count out of range",
       {txt("go"), num(65)},
       {},
       "Quarlo(,... 65) 3rd argument must be between 1 and 64\n"},
      {"stop", {txt("stop")}, {{0x00083200}}, ""},
      {"a misspelt stop", {txt("stpo")}, {}, "Illegal string at 2nd argument\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boxsim::active_bus()->clear_packet_log();
    test::printed().clear();
    EXPECT_EQ(run(c.args), -1);  // the result is left as it was
    std::vector<std::vector<uint32_t>> both;
    // Each expected packet is listed twice in a row, once for each of the two boxes, to match the
    // log order.
    for (const auto &w : c.once) {
      both.push_back(w);
      both.push_back(w);
    }
    // This wait is needed because others() reads the log without waiting for the bus.
    boxsim::active_bus()->wait_idle();
    EXPECT_EQ(others(), both);
    EXPECT_EQ(test::printed(), c.message);
  }
}

}  // namespace
