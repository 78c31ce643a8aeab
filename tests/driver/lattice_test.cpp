// The "lattice" command and its numerical core against an independent weighted least-squares fit
// (LAPACK), its refusals, and the shape of its outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "capi_call.h"
#include "lattice.h"
#include "lattice_reference.h"

namespace {

// Input and output records of a system y = filter(b, a, u) + noise; complex records filter their
// real and imaginary parts alike. The input carries an offset, which the real mode removes (as the
// mean of the first five samples); an input that is silent at first leaves no offset to remove.
struct Records {
  std::vector<double> ure, uim, yre, yim;
};

Records arx(int length, const std::vector<double> &b, const std::vector<double> &a, double noise,
            bool cmplx, unsigned seed, int silentLead = 0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  auto run = [&](std::vector<double> &u, std::vector<double> &y) {
    u.resize(length);
    y.assign(length, 0.0);
    for (double &v : u) v = normal(gen) + 0.7;
    std::fill_n(u.begin(), silentLead, 0.0);
    for (int t = 0; t < length; ++t) {
      double v = 0;
      for (size_t k = 0; k < b.size(); ++k) {
        if (t >= (int)k) v += b[k] * u[t - k];
      }
      for (size_t k = 1; k < a.size(); ++k) {
        if (t >= (int)k) v -= a[k] * y[t - k];
      }
      y[t] = v;
    }
    for (double &v : y) v += noise * normal(gen);
  };
  Records r;
  run(r.ure, r.yre);
  if (cmplx) run(r.uim, r.yim);
  return r;
}

quarlo::LatticeRecord record(const std::vector<double> &re, const std::vector<double> &im) {
  return {re.data(), im.empty() ? nullptr : im.data(), (int)re.size()};
}

ref::Sequences sequences(const Records &r, int n, bool cmplx) {
  return cmplx ? ref::complexSequences(r.ure, r.uim, r.yre, r.yim, n)
               : ref::realSequences(r.ure, r.yre, n);
}

// Largest difference between two models, relative to the larger of 1 and their largest value.
double modelDistance(const ref::Model &m, const std::vector<double> &b,
                     const std::vector<double> &a) {
  double diff = 0, scale = 1;
  for (size_t k = 0; k < b.size(); ++k) {
    diff = std::max(diff, std::fabs(m.b[k] - b[k]));
    scale = std::max(scale, std::fabs(m.b[k]));
  }
  for (size_t k = 0; k < a.size(); ++k) {
    diff = std::max(diff, std::fabs(m.a[k] - a[k]));
    scale = std::max(scale, std::fabs(m.a[k]));
  }
  return diff / scale;
}

// One call of the dispatcher with C API matrices: the arguments, and output storage (columns) of
// a chosen size filled with a mark, so that what the command wrote can be told from what it left.
class LatticeCall {
 public:
  static constexpr double kMark = -7777;

  LatticeCall() { str("lattice"); }
  LatticeCall &str(const std::string &s) {
    Arg &a = add();
    a.text = s;
    a.m.dmode = 1;
    a.m.dim[0] = 1;
    a.m.dim[1] = (int)s.size();
    a.m.pr = a.text.data();
    return *this;
  }
  LatticeCall &mat(std::vector<double> re, int rows, int cols, std::vector<double> im = {}) {
    Arg &a = add();
    a.re = std::move(re);
    a.im = std::move(im);
    a.m.dim[0] = rows;
    a.m.dim[1] = cols;
    a.m.pr = a.re.empty() ? nullptr : a.re.data();
    a.m.pi = a.im.empty() ? nullptr : a.im.data();
    return *this;
  }
  LatticeCall &vec(std::vector<double> re, std::vector<double> im = {}) {
    int n = (int)re.size();
    return mat(std::move(re), n, 1, std::move(im));
  }
  LatticeCall &num(double v) { return mat({v}, 1, 1); }
  // The whole argument list of a model fit.
  LatticeCall &fit(const Records &r, int ord, int n, int cmplx, double lambda, double epsilon) {
    vec(r.ure, r.uim).vec(r.yre, r.yim);
    return num(ord).num(n).num(cmplx).num(lambda).num(epsilon);
  }

  void run(int nlhs = 2, int bRoom = 256, int aRoom = 257) {
    std::vector<matrix *> prhs;
    for (Arg &a : args_) prhs.push_back(&a.m);
    int room[2] = {bRoom, aRoom};
    matrix *plhs[2];
    for (int k = 0; k < 2; ++k) {
      store_[k].assign(room[k], kMark);
      out_[k] = matrix{};
      out_[k].dim[0] = room[k];
      out_[k].dim[1] = 1;
      out_[k].pr = store_[k].data();
      plhs[k] = &out_[k];
    }
    quarlo::dispatch(nlhs, plhs, (int)prhs.size(), prhs.data());
  }
  // How many values output k reports holding (its rows times its columns).
  int count(int k) const { return out_[k].dim[0] * out_[k].dim[1]; }
  std::vector<double> values(int k) const {
    return std::vector<double>(store_[k].begin(), store_[k].begin() + count(k));
  }
  bool untouched(int k) const {
    return std::all_of(store_[k].begin(), store_[k].end(), [](double v) { return v == kMark; });
  }

 private:
  struct Arg {
    matrix m{};
    std::string text;
    std::vector<double> re, im;
  };
  Arg &add() { return args_.emplace_back(); }
  std::deque<Arg> args_;  // stable addresses
  std::vector<double> store_[2];
  matrix out_[2]{};
};

class Lattice : public ::testing::Test {
 protected:
  void SetUp() override { test::resetDriver(); }
  std::string &printed() { return test::printed(); }
};

// A system whose model order matches the fit's, so every coefficient is well determined.
struct Case {
  const char *name;
  bool cmplx;
  int ord, length, n;
  double lambda;
  std::vector<double> b, a;
  double noise;
};

const std::vector<double> kB2 = {0.5, 0.2}, kA2 = {1, -0.6, 0.2};
const std::vector<double> kB5 = {0.4, -0.3, 0.25, 0.1, -0.05};
const std::vector<double> kA5 = {1, -0.5, 0.3, -0.2, 0.1, 0.05};
const std::vector<double> kB10 = {0.4, -0.3, 0.25, 0.1, -0.05, 0.2, -0.1, 0.05, 0.08, -0.02};
const std::vector<double> kA10 = {1, 0.3, -0.2, 0.1, 0.1, -0.05, 0.05, 0.04, -0.03, 0.02, 0.02};

const Case kCases[] = {
    {"real order 2", false, 2, 2000, 2000, 1.0, kB2, kA2, 0.3},
    {"real order 5", false, 5, 4000, 4000, 1.0, kB5, kA5, 0.3},
    {"real, n below the records", false, 5, 3000, 1700, 1.0, kB5, kA5, 0.3},
    {"real, forgetting 0.98", false, 5, 3000, 3000, 0.98, kB5, kA5, 0.3},
    {"real, forgetting 0.5", false, 2, 300, 300, 0.5, kB2, kA2, 0.3},
    {"complex order 2", true, 2, 1000, 1000, 1.0, kB2, kA2, 0.3},
    {"complex order 5, forgetting 0.99", true, 5, 2000, 2000, 0.99, kB5, kA5, 0.3},
    {"complex, n below the records", true, 5, 1500, 600, 1.0, kB5, kA5, 0.3},
    {"real order 10", false, 10, 4003, 4003, 1.0, kB10, kA10, 0.3},
    {"complex order 10, forgetting 0.995", true, 10, 1500, 1500, 0.995, kB10, kA10, 0.3},
    {"real, longest n", false, 5, 40000, 32768, 1.0, kB5, kA5, 0.3},
    {"complex, longest n", true, 5, 32779, 32768, 1.0, kB5, kA5, 0.3},
    {"complex, longest n, forgetting 0.999", true, 5, 32779, 32768, 0.999, kB5, kA5, 0.3},
};

TEST_F(Lattice, DoubleCoreAgreesWithLeastSquares) {
  for (const Case &c : kCases) {
    Records r = arx(c.length, c.b, c.a, c.noise, c.cmplx, 1);
    quarlo::LatticeRecord u = record(r.ure, r.uim), y = record(r.yre, r.yim);
    std::vector<double> b(c.ord), a(c.ord + 1);
    quarlo::latticeFit<double>(u, y, c.ord, quarlo::latticeSteps(u, y, c.n, c.cmplx), c.cmplx,
                               c.lambda, 1e-12, b.data(), a.data());
    ref::Model m = ref::fit(sequences(r, c.n, c.cmplx), c.ord, c.lambda);
    EXPECT_LT(modelDistance(m, b, a), 1e-10) << c.name;
  }
}

// Single precision loses accuracy as the sums grow: the tolerance grows with the steps the fit
// remembers (all of them without forgetting, about 1 / (1 - Lambda) with it).
double singleTolerance(int steps, double lambda) {
  double memory = lambda < 1 ? std::min((double)steps, 1 / (1 - lambda)) : steps;
  return 2e-5 + 5e-8 * memory;
}

TEST_F(Lattice, CommandAgreesWithLeastSquaresInSinglePrecision) {
  for (const Case &c : kCases) {
    test::resetDriver();
    Records r = arx(c.length, c.b, c.a, c.noise, c.cmplx, 2);
    LatticeCall call;
    call.fit(r, c.ord, c.n, c.cmplx, c.lambda, 1e-6);
    call.run();
    ASSERT_EQ(printed(), "") << c.name;  // no initialisation needed
    ASSERT_EQ(call.count(0), c.ord) << c.name;
    ASSERT_EQ(call.count(1), c.ord + 1) << c.name;
    ref::Sequences s = sequences(r, c.n, c.cmplx);
    ref::Model m = ref::fit(s, c.ord, c.lambda);
    EXPECT_LT(modelDistance(m, call.values(0), call.values(1)),
              singleTolerance((int)s.U.size(), c.lambda))
        << c.name;
  }
}

// More coefficients than the system has: the fit is nearly singular, so its coefficients are
// compared through the residual energy that least squares minimises.
TEST_F(Lattice, OverParameterisedFitsReachTheLeastResidual) {
  const struct {
    const char *name;
    bool cmplx;
    int ord, length;
    double lambda, noise;
  } cases[] = {
      {"real 8 for 2", false, 8, 3000, 1.0, 1e-2},
      {"real 12 for 2, forgetting", false, 12, 3000, 0.99, 1e-2},
      {"real 20 for 2, low noise", false, 20, 3000, 1.0, 1e-3},
      {"complex 10 for 2", true, 10, 2000, 1.0, 1e-2},
  };
  for (const auto &c : cases) {
    test::resetDriver();
    Records r = arx(c.length, kB2, kA2, c.noise, c.cmplx, 3);
    ref::Sequences s = sequences(r, c.length, c.cmplx);
    ref::Model m = ref::fit(s, c.ord, c.lambda);
    double least = ref::residualEnergy(s, m.b, m.a, c.lambda);

    quarlo::LatticeRecord u = record(r.ure, r.uim), y = record(r.yre, r.yim);
    std::vector<double> b(c.ord), a(c.ord + 1);
    quarlo::latticeFit<double>(u, y, c.ord, quarlo::latticeSteps(u, y, c.length, c.cmplx), c.cmplx,
                               c.lambda, 1e-12, b.data(), a.data());
    double d = ref::residualEnergy(s, b, a, c.lambda) / least - 1;

    LatticeCall call;
    call.fit(r, c.ord, c.length, c.cmplx, c.lambda, 1e-6);
    call.run();
    double f = ref::residualEnergy(s, call.values(0), call.values(1), c.lambda) / least - 1;
    EXPECT_LT(std::fabs(d), 1e-10) << c.name;
    EXPECT_LT(f, 5e-3) << c.name;
    EXPECT_GT(f, -1e-6) << c.name;  // nothing beats least squares
  }
}

TEST_F(Lattice, StepsAreCutToTheRecords) {
  const struct {
    int n, ulength, ylength;
    bool cmplx;
    int steps;
  } cases[] = {
      {32768, 100, 80, false, 80},  {50, 100, 100, false, 50}, {32768, 5, 5, false, 5},
      {32768, 100, 100, true, 178}, {20, 100, 100, true, 40},  {32768, 100, 60, true, 98},
      {32768, 12, 12, true, 2},
  };
  for (const auto &c : cases) {
    quarlo::LatticeRecord u{nullptr, nullptr, c.ulength}, y{nullptr, nullptr, c.ylength};
    EXPECT_EQ(quarlo::latticeSteps(u, y, c.n, c.cmplx), c.steps)
        << c.n << " " << c.ulength << " " << c.ylength << " " << c.cmplx;
  }
}

// Trailing numerator coefficients below 1e-4 of the largest become 0, from the last backwards up
// to the first that is not small; the least-squares fit still has them. (Nearly noiseless records
// of a system of the full denominator order, silent over the five samples of the mean.)
TEST_F(Lattice, TrailingSmallNumeratorCoefficientsAreTrimmed) {
  const struct {
    std::vector<double> b, a;
    std::vector<bool> zero;
  } cases[] = {
      {{0.5, 0.2, 1e-5}, {1, -0.5, 0.3, -0.2}, {false, false, true}},
      {{0.5, 1e-6, 0.2, 1e-6}, {1, -0.5, 0.3, -0.2, 0.1}, {false, false, false, true}},
      {{0.5, 0.2, 1e-5, 2e-6}, {1, -0.5, 0.3, -0.2, 0.1}, {false, false, true, true}},
  };
  for (const auto &c : cases) {
    const int ord = (int)c.b.size();
    Records r = arx(3000, c.b, c.a, 1e-8, false, 5, 5);
    quarlo::LatticeRecord u = record(r.ure, r.uim), y = record(r.yre, r.yim);
    std::vector<double> b(ord), a(ord + 1);
    quarlo::latticeFit<double>(u, y, ord, 3000, false, 1.0, 1e-12, b.data(), a.data());
    ref::Model m = ref::fit(sequences(r, 3000, false), ord, 1.0);
    for (int k = 0; k < ord; ++k) {
      EXPECT_NEAR(m.b[k], c.b[k], 1e-7) << k;
      if (c.zero[k]) {
        EXPECT_EQ(b[k], 0.0) << k;
      } else {
        EXPECT_NEAR(b[k], m.b[k], 1e-9) << k;
      }
    }
  }
}

}  // namespace

namespace {

// Every refusal prints its message and writes no value into either output.
TEST_F(Lattice, RefusalsWriteNoOutput) {
  const Records r = arx(100, kB2, kA2, 0.3, false, 6);
  const Records rc = arx(100, kB2, kA2, 0.3, true, 6);
  const std::vector<double> four(4, 1.0), eleven(11, 1.0);
  const struct {
    const char *message;
    std::function<void(LatticeCall &)> args;
    int nlhs = 2, bRoom = 256, aRoom = 257;
  } cases[] = {
      {"Quarlo(lattice,...) Too few arguments!\n",
       [&](LatticeCall &c) { c.vec(r.ure).vec(r.yre).num(2).num(100).num(0).num(1); }},
      {"Quarlo(lattice,...) Expect vector at 2nd argument\n",
       [&](LatticeCall &c) { c.str("u").vec(r.yre).num(2).num(100).num(0).num(1).num(1e-3); }},
      {"Quarlo(lattice,...) 3rd argument must be row or col vector\n",
       [&](LatticeCall &c) {
         c.vec(r.ure).mat(std::vector<double>(6), 2, 3).num(2).num(100).num(0).num(1).num(1e-3);
       }},
      {"Quarlo(lattice,... 1) 4th argument must be between 2 and 200\n",
       [&](LatticeCall &c) { c.fit(r, 1, 100, 0, 1, 1e-3); }},
      {"Quarlo(lattice,... 201) 4th argument must be between 2 and 200\n",
       [&](LatticeCall &c) { c.fit(r, 201, 100, 0, 1, 1e-3); }},
      {"Quarlo(lattice,... 1) 5th argument must be between 2 and 32768\n",
       [&](LatticeCall &c) { c.fit(r, 2, 1, 0, 1, 1e-3); }},
      {"Quarlo(lattice,... 2) 6th argument must be between 0 and 1\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 2, 1, 1e-3); }},
      {"Quarlo(lattice,...) 7th argument is out of range\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 0.05, 1e-3); }},
      {"Quarlo(lattice,...) 7th argument is out of range\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1.01, 1e-3); }},
      // epsilon 0 would make every coefficient NaN; a value that is 0 in single precision too.
      {"Quarlo(lattice,...) 8th argument is out of range\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1, 0); }},
      {"Quarlo(lattice,...) 8th argument is out of range\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1, 1e-45); }},
      {"Quarlo(lattice,...) 8th argument is out of range\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1, NAN); }},
      // Records too short for the mean of five samples, or for priming the interpolator.
      {"Quarlo(lattice,...) 2nd argument needs at least 5 samples\n",
       [&](LatticeCall &c) { c.mat({}, 1, 0).vec(r.yre).num(2).num(100).num(0).num(1).num(1e-3); }},
      {"Quarlo(lattice,...) 3rd argument needs at least 5 samples\n",
       [&](LatticeCall &c) { c.vec(r.ure).vec(four).num(2).num(100).num(0).num(1).num(1e-3); }},
      // A size without data: refused (by the decoder or as an empty record), never read.
      {"",
       [&](LatticeCall &c) {
         c.vec(r.ure).mat({}, 100, 1).num(2).num(100).num(0).num(1).num(1e-3);
       }},
      {"Quarlo(lattice,...) 2nd argument needs at least 12 samples\n",
       [&](LatticeCall &c) {
         c.vec(eleven, eleven).vec(rc.yre, rc.yim).num(2).num(100).num(1).num(1).num(1e-3);
       }},
      {"If Dytpe=1, both u & y must be complex\n",
       [&](LatticeCall &c) { c.fit(r, 2, 100, 1, 1, 1e-3); }},
      {"If Dytpe=1, both u & y must be complex\n",
       [&](LatticeCall &c) {
         c.vec(rc.ure, rc.uim).vec(rc.yre).num(2).num(100).num(1).num(1).num(1e-3);
       }},
      {"Need 2 lhs arguments", [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1, 1e-3); }, 1},
      {"Need 2 lhs arguments", [&](LatticeCall &c) { c.fit(r, 2, 100, 0, 1, 1e-3); }, 0},
      // Caller storage that cannot take ord and ord + 1 values.
      {"Quarlo(lattice,...) outputs need room for 10 and 11 values\n",
       [&](LatticeCall &c) { c.fit(r, 10, 100, 0, 1, 1e-3); }, 2, 9, 11},
      {"Quarlo(lattice,...) outputs need room for 10 and 11 values\n",
       [&](LatticeCall &c) { c.fit(r, 10, 100, 0, 1, 1e-3); }, 2, 10, 10},
  };
  for (const auto &k : cases) {
    test::resetDriver();
    LatticeCall c;
    k.args(c);
    c.run(k.nlhs, k.bRoom, k.aRoom);
    if (*k.message) {
      EXPECT_EQ(printed(), k.message);
    } else {
      EXPECT_EQ(printed().rfind("Quarlo(lattice,...) ", 0), 0u) << printed();
    }
    EXPECT_TRUE(c.untouched(0)) << k.message;
    EXPECT_TRUE(c.untouched(1)) << k.message;
  }
}

// A model fills exactly ord and ord + 1 values and reports them in the outputs' sizes, a(0) = 1;
// the shortest records the set-up accepts are read to their last sample and not beyond.
TEST_F(Lattice, OutputsHoldOrderAndOrderPlusOneValues) {
  const Records longer = arx(400, kB5, kA5, 0.3, true, 7);
  const Records shortest = {std::vector<double>(longer.ure.begin(), longer.ure.begin() + 12),
                            std::vector<double>(longer.uim.begin(), longer.uim.begin() + 12),
                            std::vector<double>(longer.yre.begin(), longer.yre.begin() + 12),
                            std::vector<double>(longer.yim.begin(), longer.yim.begin() + 12)};
  const Records five = {std::vector<double>(longer.ure.begin(), longer.ure.begin() + 5),
                        {},
                        std::vector<double>(longer.yre.begin(), longer.yre.begin() + 5),
                        {}};
  const struct {
    const Records &r;
    int cmplx, ord, bRoom, aRoom;
  } cases[] = {
      {longer, 0, 5, 256, 257}, {longer, 1, 5, 5, 6},   {longer, 0, 200, 200, 201},
      {five, 0, 3, 256, 257},   {shortest, 1, 2, 2, 3},
  };
  for (const auto &k : cases) {
    test::resetDriver();
    LatticeCall c;
    c.fit(k.r, k.ord, 32768, k.cmplx, 1, 1e-3);
    c.run(2, k.bRoom, k.aRoom);
    EXPECT_EQ(printed(), "");
    ASSERT_EQ(c.count(0), k.ord);
    ASSERT_EQ(c.count(1), k.ord + 1);
    EXPECT_EQ(c.values(1)[0], 1.0);
    for (double v : c.values(0)) EXPECT_NE(v, LatticeCall::kMark);
    for (double v : c.values(1)) EXPECT_NE(v, LatticeCall::kMark);
  }
}

}  // namespace
