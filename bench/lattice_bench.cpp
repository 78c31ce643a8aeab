// The lattice command's fit against the obvious alternatives for the same weighted least-squares
// problem: LAPACK's QR solve (dgels, the baseline; filling the weighted regression matrix is timed,
// its storage is kept) and a classical exponentially weighted RLS. The alternatives start from the
// records with their mean removed; the lattice from the records themselves. Args: model order,
// record length (samples, real records).
//
//   fit/dgels/ORD/LEN           baseline
//   fit/lattice-float/ORD/LEN   what the command runs
//   fit/lattice-double/ORD/LEN  the double-precision reference of the same lattice
//   fit/rls/ORD/LEN             classical RLS, O(ord^2) per sample
//   length/4k/ORD               the float lattice over 4096 samples (baseline), 16k, 64k: the
//                               ratios show how its cost grows with the record length
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "lattice.h"
#include "lattice_reference.h"

namespace {

constexpr double kLambda = 0.999;

struct Records {
  std::vector<double> u, y;
};

// Records of a fifth-order system with noise, one set per length.
const Records &records(int length) {
  static std::map<int, Records> cache;
  auto it = cache.find(length);
  if (it != cache.end()) return it->second;
  Records r;
  std::mt19937 gen(8);
  std::normal_distribution<double> normal;
  const double b[] = {0.4, -0.3, 0.25, 0.1, -0.05}, a[] = {1, -0.5, 0.3, -0.2, 0.1, 0.05};
  r.u.resize(length);
  r.y.assign(length, 0.0);
  for (double &v : r.u) v = normal(gen);
  for (int t = 0; t < length; ++t) {
    double v = 0.3 * normal(gen);
    for (int k = 0; k < 5; ++k) {
      if (t >= k) v += b[k] * r.u[t - k];
    }
    for (int k = 1; k < 6; ++k) {
      if (t >= k) v -= a[k] * r.y[t - k];
    }
    r.y[t] = v;
  }
  return cache.emplace(length, std::move(r)).first->second;
}

void samplesPerSecond(benchmark::State &state, int length) {
  state.SetItemsProcessed(state.iterations() * length);
}

template <typename T>
void latticeFit(benchmark::State &state) {
  const int ord = (int)state.range(0), length = (int)state.range(1);
  const Records &r = records(length);
  quarlo::LatticeRecord u{r.u.data(), nullptr, length}, y{r.y.data(), nullptr, length};
  std::vector<double> b(ord), a(ord + 1);
  for (auto _ : state) {
    quarlo::latticeFit<T>(u, y, ord, length, false, T(kLambda), T(1e-6), b.data(), a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(a.data());
  }
  samplesPerSecond(state, length);
}

void dgelsFit(benchmark::State &state) {
  const int ord = (int)state.range(0), length = (int)state.range(1);
  const Records &r = records(length);
  const ref::Sequences s = ref::realSequences(r.u, r.y, length);
  ref::Problem p;
  std::vector<double> work;
  for (auto _ : state) {
    ref::weightedProblem(s, ord, kLambda, p);
    std::vector<double> theta = ref::solve(p, work);
    benchmark::DoNotOptimize(theta.data());
  }
  samplesPerSecond(state, length);
  state.SetLabel("baseline");
}

// Exponentially weighted RLS on the same regressors: theta = [b, -a(1..ord)], P = inverse of the
// weighted information matrix, started at 1e6 I.
void rlsFit(benchmark::State &state) {
  const int ord = (int)state.range(0), length = (int)state.range(1);
  const Records &r = records(length);
  const int p = 2 * ord;
  const ref::Sequences s = ref::realSequences(r.u, r.y, length);
  for (auto _ : state) {
    std::vector<double> P((size_t)p * p, 0.0), theta(p, 0.0), phi(p), g(p);
    for (int i = 0; i < p; ++i) P[(size_t)i * p + i] = 1e6;
    for (int t = 0; t + 1 < length; ++t) {
      for (int k = 1; k <= ord; ++k) {
        phi[k - 1] = t - k + 1 >= 0 ? s.U[t - k + 1] : 0;
        phi[ord + k - 1] = t - k >= 0 ? s.Y[t - k] : 0;
      }
      double denom = kLambda, pred = 0;
      for (int i = 0; i < p; ++i) {
        const double *row = &P[(size_t)i * p];
        double acc = 0;
        for (int j = 0; j < p; ++j) acc += row[j] * phi[j];
        g[i] = acc;
        denom += phi[i] * acc;
        pred += phi[i] * theta[i];
      }
      const double err = s.Y[t] - pred, inv = 1 / denom;
      for (int i = 0; i < p; ++i) {
        theta[i] += g[i] * inv * err;
        double *row = &P[(size_t)i * p];
        const double gi = g[i] * inv;
        for (int j = 0; j < p; ++j) row[j] = (row[j] - gi * g[j]) / kLambda;
      }
    }
    benchmark::DoNotOptimize(theta.data());
  }
  samplesPerSecond(state, length);
}

void orderAndLength(benchmark::internal::Benchmark *b) {
  for (int ord : {2, 10, 50, 200}) {
    for (int length : {4096, 16384, 65536}) b->Args({ord, length});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(dgelsFit)->Name("fit/dgels")->Apply(orderAndLength);
BENCHMARK(latticeFit<float>)->Name("fit/lattice-float")->Apply(orderAndLength);
BENCHMARK(latticeFit<double>)->Name("fit/lattice-double")->Apply(orderAndLength);
BENCHMARK(rlsFit)->Name("fit/rls")->Apply(orderAndLength);

// The float lattice at one order over growing records; the baseline is the 4096-sample run.
template <int kLength>
void latticeLength(benchmark::State &state) {
  const int ord = (int)state.range(0);
  const Records &r = records(kLength);
  quarlo::LatticeRecord u{r.u.data(), nullptr, kLength}, y{r.y.data(), nullptr, kLength};
  std::vector<double> b(ord), a(ord + 1);
  for (auto _ : state) {
    quarlo::latticeFit<float>(u, y, ord, kLength, false, float(kLambda), 1e-6f, b.data(), a.data());
    benchmark::DoNotOptimize(b.data());
  }
  samplesPerSecond(state, kLength);
  if (kLength == 4096) state.SetLabel("baseline");
}

void orders(benchmark::internal::Benchmark *b) {
  for (int ord : {2, 10, 50, 200}) b->Arg(ord);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(latticeLength<4096>)->Name("length/4k")->Apply(orders);
BENCHMARK(latticeLength<16384>)->Name("length/16k")->Apply(orders);
BENCHMARK(latticeLength<65536>)->Name("length/64k")->Apply(orders);

}  // namespace

BENCHMARK_MAIN();
