// An independent least-squares fit of the model the lattice command computes: the weighted
// regression of each output sample on the input samples and the earlier output samples, solved
// with LAPACK's QR least squares (dgels), in double precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

extern "C" void dgels_(const char *trans, const int *m, const int *n, const int *nrhs, double *a,
                       const int *lda, double *b, const int *ldb, double *work, const int *lwork,
                       int *info);

namespace ref {

// The two sequences the regression runs on: input U and output Y, equally long.
struct Sequences {
  std::vector<double> U, Y;
};

// Real records: the mean of the first five samples removed, the first n samples kept.
inline Sequences realSequences(const std::vector<double> &u, const std::vector<double> &y, int n) {
  Sequences s;
  size_t N = std::min({(size_t)n, u.size(), y.size()});
  double dcu = 0, dcy = 0;
  for (int i = 0; i < 5; ++i) {
    dcu += u[i] / 5;
    dcy += y[i] / 5;
  }
  for (size_t i = 0; i < N; ++i) {
    s.U.push_back(u[i] - dcu);
    s.Y.push_back(y[i] - dcy);
  }
  return s;
}

// The 22-tap half-sample interpolator, in units of 1/65536.
inline const int kHalfSample[22] = {-29,   93,    -228,   475,    -890,  1552,  -2580, 4204,
                                    -6997, 13058, -41428, -41428, 13058, -6997, 4204,  -2580,
                                    1552,  -890,  475,    -228,   93,    -29};

// Complex records as one real sequence at twice the rate: X(2m) = (-1)^m Re x[m] and
// X(2m+1) = -(-1)^m sum_k c_k Im x[m+k-10], imaginary parts before the record taken as 0;
// 2 * min(n, length - 11) samples.
inline std::vector<double> twiceRate(const std::vector<double> &re, const std::vector<double> &im,
                                     int count) {
  std::vector<double> X(count);
  for (int t = 0; t < count; ++t) {
    int m = t / 2;
    double sign = (m % 2) ? -1.0 : 1.0;
    if (t % 2 == 0) {
      X[t] = sign * re[m];
    } else {
      double acc = 0;
      for (int k = 0; k < 22; ++k) {
        int i = m + k - 10;
        if (i >= 0) acc += kHalfSample[k] / 65536.0 * im[i];
      }
      X[t] = -sign * acc;
    }
  }
  return X;
}

inline Sequences complexSequences(const std::vector<double> &ure, const std::vector<double> &uim,
                                  const std::vector<double> &yre, const std::vector<double> &yim,
                                  int n) {
  int count = 2 * std::min({(int)n, (int)ure.size() - 11, (int)yre.size() - 11});
  return {twiceRate(ure, uim, count), twiceRate(yre, yim, count)};
}

// The weighted regression: row s (0..N-2) has weight sqrt(lambda^(N-2-s)), target Y[s] and
// regressors U[s], U[s-1], ..., U[s-ord+1], Y[s-1], ..., Y[s-ord] (zero before the start).
// Column-major, rows x (2 ord), as dgels takes it.
struct Problem {
  int rows = 0, cols = 0;
  std::vector<double> X, target;
};

// Fills p, keeping its storage.
inline void weightedProblem(const Sequences &s, int ord, double lambda, Problem &p) {
  const int N = (int)s.U.size();
  p.rows = N - 1;
  p.cols = 2 * ord;
  p.X.assign((size_t)p.rows * p.cols, 0.0);
  p.target.resize(p.rows);
  const double q = std::sqrt(lambda);
  double w = 1;
  for (int r = p.rows - 1; r >= 0; --r, w *= q) {
    p.target[r] = w * s.Y[r];
    for (int k = 1; k <= ord; ++k) {
      if (r - k + 1 >= 0) p.X[(size_t)(k - 1) * p.rows + r] = w * s.U[r - k + 1];
      if (r - k >= 0) p.X[(size_t)(ord + k - 1) * p.rows + r] = w * s.Y[r - k];
    }
  }
}

// Solves the problem in place with dgels (work is its workspace, kept between calls); theta =
// [b(1..ord), -a(1..ord)].
inline std::vector<double> solve(Problem &p, std::vector<double> &work) {
  const int nrhs = 1;
  int info = 0, lwork = -1;
  double query = 0;
  dgels_("N", &p.rows, &p.cols, &nrhs, p.X.data(), &p.rows, p.target.data(), &p.rows, &query,
         &lwork, &info);
  work.resize(std::max(1, (int)query));
  lwork = (int)work.size();
  dgels_("N", &p.rows, &p.cols, &nrhs, p.X.data(), &p.rows, p.target.data(), &p.rows, work.data(),
         &lwork, &info);
  if (info != 0) throw std::runtime_error("dgels failed");
  return std::vector<double>(p.target.begin(), p.target.begin() + p.cols);
}

// The model of the lattice command as least squares gives it: b (ord) and a (ord + 1, a[0] = 1).
struct Model {
  std::vector<double> b, a;
};

inline Model fit(const Sequences &s, int ord, double lambda) {
  Problem p;
  std::vector<double> work;
  weightedProblem(s, ord, lambda, p);
  std::vector<double> theta = solve(p, work);
  Model m;
  m.b.assign(theta.begin(), theta.begin() + ord);
  m.a.push_back(1.0);
  for (int k = 0; k < ord; ++k) m.a.push_back(-theta[ord + k]);
  return m;
}

// Weighted residual energy of a model on the sequences (the quantity least squares minimises).
inline double residualEnergy(const Sequences &s, const std::vector<double> &b,
                             const std::vector<double> &a, double lambda) {
  const int N = (int)s.U.size();
  const int ord = (int)b.size();
  double energy = 0;
  for (int r = 0; r <= N - 2; ++r) {
    double e = s.Y[r];
    for (int k = 1; k <= ord; ++k) {
      if (r - k >= 0) e += a[k] * s.Y[r - k];
      if (r - k + 1 >= 0) e -= b[k - 1] * s.U[r - k + 1];
    }
    energy += std::pow(lambda, N - 2 - r) * e * e;
  }
  return energy;
}

}  // namespace ref
