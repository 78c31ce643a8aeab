// Keeps the ratio script honest: two identical memcpy figures must come out near 1.0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

// Copies the same 'x' bytes on every pass; ClobberMemory keeps each copy from being optimised
// away.
static void copy_bytes(benchmark::State &state) {
  std::vector<char> from(static_cast<size_t>(state.range(0)), 'x');
  std::vector<char> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Runs exactly the same body as copy_bytes and only adds the label, so the two figures should
// differ by noise alone.
static void baseline(benchmark::State &state) {
  copy_bytes(state);
  state.SetLabel("baseline");
}

// Both use 1 << 16 = 65,536 bytes.
BENCHMARK(baseline)->Name("selfcheck/memcpy")->Arg(1 << 16);
BENCHMARK(copy_bytes)->Name("selfcheck/memcpy-again")->Arg(1 << 16);

BENCHMARK_MAIN();
