// Lattice numerics: the "lattice" command fits a discrete-time model y = filter(b, a, u) to an
// input record u and an output record y with a two-channel normalised least-squares lattice.
//
// quarlo('lattice', u, y, ord, n, cmplx, Lambda, epsilon) -> [b, a]
//   u, y     input and output records (vectors; complex zoom records when cmplx is 1)
//   ord      model order, 2..200
//   n        number of points to use, 2..32768; cut to the shorter record
//   cmplx    0: real records; 1: complex records, turned into one real sequence at twice the rate
//   Lambda   forgetting factor, 0.1..1 (1: no forgetting)
//   epsilon  start of the two auto-correlation sums, 1.18e-38 (the smallest normal float) .. 1;
//            0 is refused: the first step would divide zero by zero and every coefficient would
//            be NaN
//   b        1-by-ord: b(k) multiplies the input delayed k - 1 samples
//   a        1-by-(ord + 1): a(1) = 1, a(k + 1) multiplies the output delayed k samples
//
// What it solves. For real records, with u~ = u - mean(u(1:5)) and y~ = y - mean(y(1:5)), samples
// before the first taken as 0 and N = min(n, length(u), length(y)), b and a minimise
//   sum_{s=0}^{N-2} Lambda^(N-2-s) (y~[s] + sum_k a(k+1) y~[s-k] - sum_k b(k) u~[s-k+1])^2
// (k = 1..ord; the last samples u[N-1], y[N-1] do not enter), up to a small bias proportional to
// epsilon / signal power. Complex records run the same regression, without the mean removal, on
// U(2m) = (-1)^m Re u[m], U(2m+1) = -(-1)^m sum_k c_k Im u[m+k-10] (c: the 22-tap half-sample
// interpolator) and Y likewise, over 2 * min(n, length - 11) steps. Trailing b(k) below 1e-4 of
// the largest |b| are set to 0.
//
// Precision. The command works in single precision. Against an independent least-squares fit its
// coefficients agree to 1e-5 .. 5e-5 over a few thousand points; without forgetting the difference
// grows by about 5e-8 per point (7e-4 at 32768 real points, 2e-3 over the 65536 steps of 32768
// complex points); with forgetting it stays near 1e-5. In single precision epsilon should be at
// least about 1e-6 of the signal power: below that (the more so below 1e-8 of it), or with
// noiseless records and an order above the system's, the coefficients can come out meaningless or
// NaN. They are returned as computed, never replaced.
//
// Refusals (a message, and no value written into either output): bad arguments; fewer than two
// outputs ("Need 2 lhs arguments"); real records shorter than the 5 samples of the mean; complex
// records shorter than 12 samples (the 11 that prime the interpolator and one more); cmplx 1
// without imaginary parts in both records; caller storage (C API) too small for ord and ord + 1
// values.
#pragma once

#include "quarlo.h"

namespace quarlo {

// One record: real parts, and for a complex record its imaginary parts (null for a real one).
struct LatticeRecord {
  const double *re = nullptr;
  const double *im = nullptr;
  int length = 0;
};

// Fewest samples a record needs: the 5 of the mean, or the 11 that prime the interpolator and one
// more, so that at least the 2 steps the smallest n asks for run.
constexpr int kLatticeMinReal = 5;
constexpr int kLatticeMinComplex = 12;

// Number of time steps the lattice runs: n cut to the records (complex: twice the samples after
// the 11 that prime the interpolator). The records must be at least the minimum length.
int latticeSteps(const LatticeRecord &u, const LatticeRecord &y, int n, bool cmplx);

// Runs the lattice over `steps` time steps and converts it to the transversal model: b (ord
// values) and a (ord + 1 values, a[0] = 1), trimmed and scaled by Lambda^(k/2). T is the working
// precision: the command uses float; double serves as the reference.
template <typename T>
void latticeFit(const LatticeRecord &u, const LatticeRecord &y, int ord, int steps, bool cmplx,
                T lambda, T epsilon, double *b, double *a);

extern template void latticeFit<float>(const LatticeRecord &, const LatticeRecord &, int, int, bool,
                                       float, float, double *, double *);
extern template void latticeFit<double>(const LatticeRecord &, const LatticeRecord &, int, int,
                                        bool, double, double, double *, double *);

// The "lattice" command. It needs no initialised instrument and writes both of its outputs itself
// (never through result).
void lattice(int nlhs, matrix *plhs[], int n, Args prhs, double *result);

}  // namespace quarlo
