// Lattice numerics: a two-channel normalised prewindowed least-squares lattice over an input and an
// output record, and its conversion to the numerator and denominator of a transversal model.
#include "lattice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quarlo {

namespace {

// Several time steps of the lattice run side by side in the lanes of one vector (16 bytes: 4
// floats or 2 doubles). Every lane does what the scalar code does, in the same order, so both give
// the same bits.
template <typename T>
struct Lanes {
  typedef T V __attribute__((vector_size(16)));
  static constexpr int W = 16 / sizeof(T);
};

template <typename X>
constexpr bool kScalar = std::is_floating_point_v<X>;

// 1 / sqrt|x|, and 1.0e35 for 0 (the lattice's only guard against a zero sum).
template <typename T>
requires kScalar<T>
inline T isr(T x) {
  return x == 0 ? T(1.0e35) : T(1) / std::sqrt(std::fabs(x));
}

// sqrt|x|: small negative residues from rounding do not stop the computation.
template <typename T>
requires kScalar<T>
inline T fsr(T x) {
  return std::sqrt(std::fabs(x));
}

// The same, lane by lane.
template <typename V>
requires(!kScalar<V>) inline V fsr(V x) {
  using T = std::remove_cvref_t<decltype(x[0])>;
  V r;
  for (int i = 0; i < Lanes<T>::W; ++i) r[i] = std::sqrt(std::fabs(x[i]));
  return r;
}

template <typename V>
requires(!kScalar<V>) inline V isr(V x) {
  using T = std::remove_cvref_t<decltype(x[0])>;
  V r = T(1) / fsr(x);
  for (int i = 0; i < Lanes<T>::W; ++i) r[i] = x[i] == 0 ? T(1.0e35) : r[i];
  return r;
}

// One stage of one time step. In: the stage's forward errors ep, the backward errors rpm that
// entered it at the previous time step, its reflection coefficients k, and rn, the backward errors
// it passed on at the previous time step. Out: ep the next stage's forward errors, rpm = the old
// rn (what enters the next stage from the previous time), k updated, rn the new backward errors.
// X is the scalar type or a vector of lanes; T is the scalar type.
template <typename T, typename X>
inline void stage(X &ep1, X &ep2, X &rpm1, X &rpm2, X &k11, X &k12, X &k21, X &k22, X &rn1,
                  X &rn2) {
  X f = T(1) - ep1 * ep1;
  X gi = isr(f);
  X g = gi * f;
  X f1 = T(1) - rpm1 * rpm1;
  X g1i = isr(f1);
  X g1 = g1i * f1;
  X h = fsr(f - ep2 * ep2);
  X h1 = fsr(f1 - rpm2 * rpm2);

  X r = k21 * h - k11 * ep1 * ep2;
  X n21 = r * g1 * gi + ep2 * rpm1;
  X n22 = ((k22 * h - k12 * ep1 * ep2) * h1 - r * rpm1 * rpm2) * g1i * gi + ep2 * rpm2;
  X n12 = (k12 * g * h1 - g * k11 * rpm1 * rpm2) * g1i + rpm2 * ep1;
  X n11 = g * g1 * k11 + ep1 * rpm1;
  k11 = n11;
  k12 = n12;
  k21 = n21;
  k22 = n22;

  // Forward errors of the next stage.
  X o = n11 * n21 + n12 * n22;
  X e = T(1) - n11 * n11 - n12 * n12;
  X hh = isr((T(1) - n21 * n21 - n22 * n22) * e - o * o);
  X s = isr((T(1) - rpm1 * rpm1 - rpm2 * rpm2) * e);
  X ff = ep1 - n11 * rpm1 - n12 * rpm2;
  X etmp1 = s * ff;
  X etmp2 = ((ep2 - rpm1 * n21 - rpm2 * n22) * e + ff * o) * s * hh;

  // Backward errors of the next stage.
  o = n11 * n12 + n21 * n22;
  e = T(1) - n11 * n11 - n21 * n21;
  hh = isr((T(1) - n12 * n12 - n22 * n22) * e - o * o);
  s = isr((T(1) - ep1 * ep1 - ep2 * ep2) * e);
  ff = rpm1 - n11 * ep1 - n21 * ep2;
  X rtmp1 = s * ff;
  X rtmp2 = ((rpm2 - ep1 * n12 - ep2 * n22) * e + ff * o) * s * hh;

  ep1 = etmp1;
  ep2 = etmp2;
  rpm1 = rn1;
  rpm2 = rn2;
  rn1 = rtmp1;
  rn2 = rtmp2;
}

// Half-sample interpolator of the imaginary parts, in units of 1/65536 (22 taps, symmetric).
constexpr int kTaps = 22;
constexpr int kPrime = 11;  // imaginary parts that prime the history before the first step
constexpr int kCoef[kTaps] = {-29,   93,    -228,   475,    -890,  1552,  -2580, 4204,
                              -6997, 13058, -41428, -41428, 13058, -6997, 4204,  -2580,
                              1552,  -890,  475,    -228,   93,    -29};

// The sample pairs (ut, yt) of successive time steps: yt is the output one step late. Real
// records lose the mean of their first five samples; complex records are turned into one real
// sequence at twice the rate.
template <typename T>
class SampleFeed {
 public:
  SampleFeed(const LatticeRecord &u, const LatticeRecord &y, bool cmplx)
      : u_(u), y_(y), cmplx_(cmplx) {
    if (!cmplx) {
      for (int i = 0; i < 5; ++i) {
        dcu_ += T(u.re[i]);
        dcy_ += T(y.re[i]);
      }
      dcu_ *= T(0.2);
      dcy_ *= T(0.2);
      return;
    }
    for (int k = 0; k < kTaps; ++k) coef_[k] = T(kCoef[k]) / T(65536);
    for (int i = 0; i < kPrime; ++i) {
      uf_[kTaps - 1 - i] = T(u.im[i]);
      yf_[kTaps - 1 - i] = T(y.im[i]);
    }
    pos_ = kPrime;
    imIndex_ = kPrime;
  }

  void next(T &ut, T &yt) {
    if (!cmplx_) {
      ut = T(u_.re[t_]) - dcu_;
      yt = yt1_;
      yt1_ = T(y_.re[t_]) - dcy_;
      ++t_;
      return;
    }
    switch (++phase_) {
      case 0:
        ut = T(u_.re[uIndex_++]);
        yt = yt1_;
        return;
      case 2:
        ut = -T(u_.re[uIndex_++]);
        yt = -yt1_;
        return;
      default:  // 1 and 3: interpolate the imaginary parts half a sample on
        pos_ = pos_ == 0 ? kTaps - 1 : pos_ - 1;
        uf_[pos_] = T(u_.im[imIndex_]);
        yf_[pos_] = T(y_.im[imIndex_]);
        ++imIndex_;
        T su = 0, sy = 0;
        int p = pos_;
        for (int k = 0; k < kTaps; ++k) {
          p = p == 0 ? kTaps - 1 : p - 1;
          su += coef_[k] * uf_[p];
          sy += coef_[k] * yf_[p];
        }
        yt1_ = sy;
        if (phase_ == 1) {
          ut = -su;
          yt = T(y_.re[yIndex_++]);
        } else {
          ut = su;
          yt = -T(y_.re[yIndex_++]);
          phase_ = -1;
        }
        return;
    }
  }

 private:
  const LatticeRecord &u_, &y_;
  bool cmplx_;
  T yt1_ = 0;
  // real records
  T dcu_ = 0, dcy_ = 0;
  int t_ = 0;
  // complex records
  T coef_[kTaps] = {};
  T uf_[kTaps] = {}, yf_[kTaps] = {};
  int pos_ = 0, phase_ = -1;
  int uIndex_ = 0, yIndex_ = 0, imIndex_ = 0;
};

// A 2 x 2 matrix of the model passes.
template <typename T>
struct M2 {
  T m11 = 0, m12 = 0, m21 = 0, m22 = 0;
};

// The lattice's working arrays and sums. The per-stage arrays hold stage k at index at(k): in
// reverse, with W - 1 spare entries at each end, so that W time steps that run one stage apart
// (time t + i at stage j - i) find their stages side by side.
template <typename T>
struct Lattice {
  static constexpr int W = Lanes<T>::W;
  using V = typename Lanes<T>::V;

  Lattice(int ord, T epsilon)
      : ord(ord),
        k11(ord + 2 * W - 2),
        k12(ord + 2 * W - 2),
        k21(ord + 2 * W - 2),
        k22(ord + 2 * W - 2),
        rn1(ord + 2 * W - 2),
        rn2(ord + 2 * W - 2),
        R11(epsilon),
        R22(epsilon) {}

  int ord;
  std::vector<T> k11, k12, k21, k22;  // reflection coefficients per stage
  std::vector<T> rn1, rn2;            // backward errors each stage passes on
  T r01 = 0, r02 = 0;                 // backward errors entering stage 0
  T R11, R22, R12 = 0;                // correlation sums of the stage-0 pair
  T x11 = 0, x21 = 0, x22 = 0, AT11 = 0;

  int at(int k) const { return ord - 1 - k + W - 1; }
  // The backward errors entering stage k (rp1s[k], rp2s[k]).
  T rp1(int k) const { return k == 0 ? r01 : rn1[at(k - 1)]; }
  T rp2(int k) const { return k == 0 ? r02 : rn2[at(k - 1)]; }

  // Stage 0 of a time step: the pair is normalised, y made orthogonal to u at the same time.
  // Gives the forward errors and the backward errors that entered stage 0 one step before.
  void normalise(T ut, T yt, T lambda, T &ep1, T &ep2, T &rpm1, T &rpm2) {
    if (lambda < 1) {
      R11 *= lambda;
      R22 *= lambda;
      R12 *= lambda;
    }
    R11 += ut * ut;
    R22 += yt * yt;
    R12 += ut * yt;
    x11 = isr(R11);
    x21 = x11 * R12;
    x11 = R11 * x11;
    x22 = fsr(R22 - x21 * x21);
    AT11 = T(1) / (x11 * x22);
    ep1 = AT11 * ut * x22;
    ep2 = (yt * x11 - ut * x21) * AT11;
    rpm1 = r01;
    rpm2 = r02;
    r01 = ep1;
    r02 = ep2;
  }

  // Time step t: stages 0 .. min(ord, t) - 1.
  void step(int t, T ut, T yt, T lambda) {
    T ep1, ep2, rpm1, rpm2;
    normalise(ut, yt, lambda, ep1, ep2, rpm1, rpm2);
    const int stages = std::min(ord, t);
    for (int k = 0; k < stages; ++k) {
      const int i = at(k);
      stage<T>(ep1, ep2, rpm1, rpm2, k11[i], k12[i], k21[i], k22[i], rn1[i], rn2[i]);
    }
  }

  static V load(const T *p) {
    V v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(T *p, V v) { memcpy(p, &v, sizeof v); }

  // W time steps that each run all ord stages, side by side: in round j, lane i runs stage j - i
  // of time step i. A stage reads what the lane before wrote in the round before (the same stage
  // one time step earlier). Lanes outside 0 .. ord - 1 work on the spare entries and are not
  // used.
  void stepLanes(const T *ut, const T *yt, T lambda) {
    T e1[W], e2[W], p1[W], p2[W];
    for (int i = 0; i < W; ++i) normalise(ut[i], yt[i], lambda, e1[i], e2[i], p1[i], p2[i]);
    V ep1 = {}, ep2 = {}, rpm1 = {}, rpm2 = {};
    for (int j = 0; j < ord + W - 1; ++j) {
      if (j < W) {  // time step j enters stage 0
        ep1[j] = e1[j];
        ep2[j] = e2[j];
        rpm1[j] = p1[j];
        rpm2[j] = p2[j];
      }
      const int i = at(j);
      V a11 = load(&k11[i]), a12 = load(&k12[i]), a21 = load(&k21[i]), a22 = load(&k22[i]);
      V b1 = load(&rn1[i]), b2 = load(&rn2[i]);
      stage<T>(ep1, ep2, rpm1, rpm2, a11, a12, a21, a22, b1, b2);
      store(&k11[i], a11);
      store(&k12[i], a12);
      store(&k21[i], a21);
      store(&k22[i], a22);
      store(&rn1[i], b1);
      store(&rn2[i], b2);
    }
  }

  // The forward model matrices AC[0..ord]: ord + 1 passes of one impulse through the final
  // lattice, each pass seeing the delayed backward matrices of the pass before.
  std::vector<M2<T>> modelMatrices() const {
    std::vector<M2<T>> AC(ord + 1);
    std::vector<M2<T>> BS(ord);  // delayed backward matrices per stage
    for (int u = 0; u <= ord; ++u) {
      T C1 = 0, C2 = 0;
      M2<T> A, B;
      if (u == 0) {
        A.m11 = x22 * AT11;
        A.m21 = -x21 * AT11;
        A.m22 = x11 * AT11;
        B = A;
      }
      for (int k = 0; k < ord; ++k) {
        const M2<T> BM = BS[k];
        const T p1 = rp1(k), p2 = rp2(k);
        const int i = at(k);
        const T a11 = k11[i], a12 = k12[i], a21 = k21[i], a22 = k22[i];

        T f = 1 - p1 * p1;
        T gi = isr(f);
        T g = gi * f;
        T h = isr(f - p2 * p2);
        T f1 = B.m11 - p1 * C1;
        BS[k].m11 = f1 * gi;
        T g1 = B.m12 - p1 * C2;
        BS[k].m12 = g1 * gi;
        g = h * g;
        T s = p1 * p2 * gi * h;
        BS[k].m21 = (B.m21 - p2 * C1) * g + s * f1;
        BS[k].m22 = (B.m22 - p2 * C2) * g + s * g1;

        T q = isr(1 - p1 * p1 - p2 * p2);
        C1 = (C1 - p1 * B.m11 - p2 * B.m21) * q;
        C2 = (C2 - p1 * B.m12 - p2 * B.m22) * q;

        M2<T> nA;
        T r = a11 * a21 + a12 * a22;
        T e = 1 - a11 * a11 - a12 * a12;
        h = isr((1 - a21 * a21 - a22 * a22) * e - r * r);
        T x = isr(e);
        f1 = A.m11 - a11 * BM.m11 - a12 * BM.m21;
        g1 = A.m12 - a11 * BM.m12 - a12 * BM.m22;
        nA.m11 = f1 * x;
        nA.m12 = g1 * x;
        T d = e * x * h;
        T c = r * h * x;
        nA.m21 = (A.m21 - a21 * BM.m11 - a22 * BM.m21) * d + c * f1;
        nA.m22 = (A.m22 - a21 * BM.m12 - a22 * BM.m22) * d + c * g1;

        r = a11 * a12 + a21 * a22;
        e = 1 - a11 * a11 - a21 * a21;
        h = isr((1 - a12 * a12 - a22 * a22) * e - r * r);
        x = isr(e);
        f1 = BM.m11 - a11 * A.m11 - a21 * A.m21;
        g1 = BM.m12 - a11 * A.m12 - a21 * A.m22;
        B.m11 = f1 * x;
        B.m12 = g1 * x;
        d = e * x * h;
        c = r * h * x;
        B.m21 = (BM.m21 - a12 * A.m11 - a22 * A.m21) * d + c * f1;
        B.m22 = (BM.m22 - a12 * A.m12 - a22 * A.m22) * d + c * g1;

        A = nA;
      }
      AC[u] = A;
    }
    return AC;
  }
};

}  // namespace

int latticeSteps(const LatticeRecord &u, const LatticeRecord &y, int n, bool cmplx) {
  if (!cmplx) return std::min({n, u.length, y.length});
  return std::min({2 * n, 2 * (u.length - kPrime), 2 * (y.length - kPrime)});
}

template <typename T>
void latticeFit(const LatticeRecord &u, const LatticeRecord &y, int ord, int steps, bool cmplx,
                T lambda, T epsilon, double *b, double *a) {
  Lattice<T> lat(ord, epsilon);
  SampleFeed<T> feed(u, y, cmplx);
  constexpr int W = Lattice<T>::W;
  // Time steps run side by side once each of them runs every stage.
  for (int t = 0; t < steps;) {
    if (t >= ord && t + W <= steps) {
      T ut[W], yt[W];
      for (int i = 0; i < W; ++i) feed.next(ut[i], yt[i]);
      lat.stepLanes(ut, yt, lambda);
      t += W;
    } else {
      T ut, yt;
      feed.next(ut, yt);
      lat.step(t, ut, yt, lambda);
      ++t;
    }
  }
  const std::vector<M2<T>> AC = lat.modelMatrices();

  // The second row of the inverse of the first matrix turns the forward model into the output's
  // predictor from the past of both records.
  T g = T(1) / (AC[0].m11 * AC[0].m22 - AC[0].m12 * AC[0].m21);
  T f = -g * AC[0].m21;
  g = g * AC[0].m11;
  a[0] = 1.0;
  T z = 0;
  for (int k = 1; k <= ord; ++k) {
    T bk = -(f * AC[k].m11 + g * AC[k].m21);
    b[k - 1] = bk;
    a[k] = f * AC[k].m12 + g * AC[k].m22;
    z = std::max(z, std::fabs(bk));
  }
  // Trailing numerator coefficients below 1e-4 of the largest are taken as zero.
  z *= T(0.0001);
  for (int k = ord - 1; k >= 0 && std::fabs(b[k]) < z; --k) b[k] = 0;

  // Forgetting leaves coefficient k scaled by Lambda^(-k/2).
  if (lambda < 1) {
    const double q = std::sqrt(double(lambda));
    double qk = 1;
    for (int k = 1; k <= ord; ++k) {
      qk *= q;
      b[k - 1] *= qk;
      a[k] *= qk;
    }
  }
}

template void latticeFit<float>(const LatticeRecord &, const LatticeRecord &, int, int, bool, float,
                                float, double *, double *);
template void latticeFit<double>(const LatticeRecord &, const LatticeRecord &, int, int, bool,
                                 double, double, double *, double *);

// ---- the command -----------------------------------------------------------------------------

// A record at argument position k: false, with the message, when it is shorter than min samples.
static bool recordLongEnough(int k, int length, int min) {
  if (length >= min) return true;
  errf("Quarlo(%s,...) %s argument needs at least %d samples\n", g_args.lastcmdarg, th(k), min);
  g_args.badarg = k + 1;
  return false;
}

void lattice(int nlhs, matrix *plhs[], int n, Args prhs, double *) {
  LatticeRecord u, y;
  u.re = ArgV(prhs, 1, n, &u.length);
  y.re = ArgV(prhs, 2, n, &y.length);
  const int ord = ArgI(prhs, 3, n, 2, 200);
  const int npts = ArgI(prhs, 4, n, 2, 32768);
  const bool cmplx = ArgI(prhs, 5, n, 0, 1) == 1;
  // Both are held in single precision. epsilon 0 would make the first step divide zero by zero.
  const float lambda = (float)ArgD(prhs, 6, n, 0.1, 1.0);
  const float epsilon = (float)ArgD(prhs, 7, n, FLT_MIN, 1.0);
  if (g_args.badarg) return;
  // A C client's matrix may give a size without data: no samples then.
  if (!u.re) u.length = 0;
  if (!y.re) y.length = 0;

  if (cmplx) {
    u.im = mxGetPi(prhs[1]);
    y.im = mxGetPi(prhs[2]);
    if (!u.im || !y.im) {
      err("If Dytpe=1, both u & y must be complex\n");
      return;
    }
  }
  const int min = cmplx ? kLatticeMinComplex : kLatticeMinReal;
  const bool uLongEnough = recordLongEnough(1, u.length, min);  // both are reported
  if (!recordLongEnough(2, y.length, min) || !uLongEnough) return;

  if (nlhs < 2) {
    err("Need 2 lhs arguments");
    return;
  }
  double *b = outNumeric(nlhs, plhs, 0, 1, ord);
  double *a = outNumeric(nlhs, plhs, 1, 1, ord + 1);
  if (!b || !a) {
    errf("Quarlo(%s,...) outputs need room for %d and %d values\n", g_args.lastcmdarg, ord,
         ord + 1);
    return;
  }
  latticeFit<float>(u, y, ord, latticeSteps(u, y, npts, cmplx), cmplx, lambda, epsilon, b, a);
}

}  // namespace quarlo
