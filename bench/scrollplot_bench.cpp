// Records per second into a scrolling map: addq (store only) and add (store, scroll, draw) of
// 1,024-point records on a 560 x 420 map, beside memcpy of the same bytes. Waterfall frames per
// second: 256 records of 1,024 points in the default 3-D view on a 560 x 420 drawing area, in
// each style, beside clearing the frame; hidden-line also with the renderer's box scan (every
// centre of each triangle's box tested) in place of its column spans.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "fake_host.h"
#include "module.h"
#include "scrollplot.h"
#include "sview.h"

namespace {

using scrollplot::Value;

// The fake graphics tree on the real clock, so uploads come at their real rate.
class ClockedHost : public scrollplot::FakeHost {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
  }
};

static void baseline(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<double> from(n, 0.5), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n * sizeof(double));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("baseline");
}

// One display of 560 x 420 pixels whose window holds 420 records, so every add scrolls.
static void addRecords(benchmark::State &state, const char *command, const char *solid) {
  size_t n = static_cast<size_t>(state.range(0));
  scrollplot::resetModuleForTests();
  ClockedHost host;
  double fig = host.newFigure();
  double ax = host.newAxes(fig, {0, 0, 562, 422});
  host.prop(ax, "YLim") = Value::row({0, 420});
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i);
  auto init = scrollplot::dispatch(
      host,
      {Value::str("init"), Value::str("Parent"), Value::real(ax), Value::str("XVec"), Value::row(x),
       Value::str("Solid"), Value::str(solid), Value::str("AllocSize"), Value::real(4096)},
      1);
  if (init.failed) state.SkipWithError(init.error.c_str());
  std::vector<double> z(n);
  double y = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i)
      z[i] = static_cast<double>((i * 7 + static_cast<size_t>(y)) % 100) / 100;
    y += 1;
    auto r = scrollplot::dispatch(
        host, {Value::str(command), Value::real(ax), Value::matrix(n, 1, z), Value::real(y)}, 0);
    if (r.failed) state.SkipWithError(r.error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  scrollplot::atExit(host);
  scrollplot::resetModuleForTests();
}

static void addq(benchmark::State &state) {
  addRecords(state, "addq", "on");
}
static void addBands(benchmark::State &state) {
  addRecords(state, "add", "on");
}
static void addLines(benchmark::State &state) {
  addRecords(state, "add", "off");
}

// A waterfall of 256 chirp-like records of 1,024 points, viewed at [-37.5 30]; each iteration
// renders one whole frame. Items per second are frames per second.
static void waterfall(benchmark::State &state, const char *solid, const char *hidden, int style,
                      bool clearOnly, bool boxScan = false) {
  const size_t n = 1024;
  const int records = 256;
  scrollplot::resetModuleForTests();
  ClockedHost host;
  double fig = host.newFigure();
  double ax = host.newAxes(fig, {0, 0, 562, 422});
  host.prop(ax, "YLim") = Value::row({0, records + 1.0});
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i);
  auto init = scrollplot::dispatch(
      host,
      {Value::str("init"), Value::str("Parent"), Value::real(ax), Value::str("XVec"), Value::row(x),
       Value::str("Solid"), Value::str(solid), Value::str("Hidden"), Value::str(hidden),
       Value::str("View"), Value::row({-37.5, 30}), Value::str("MinMax"), Value::row({-1, 1})},
      1);
  if (init.failed) state.SkipWithError(init.error.c_str());
  scrollplot::dispatch(host, {Value::str("debug"), Value::real(style == 0 ? -5 : -6)}, 0);
  std::vector<double> z(n);
  for (int r = 0; r < records; ++r) {
    double peak = 100 + 3.5 * r;
    for (size_t i = 0; i < n; ++i)
      z[i] = std::exp(-(i - peak) * (i - peak) / 200.0) + 0.1 * std::sin(i * 0.05 + r);
    scrollplot::dispatch(
        host, {Value::str("addq"), Value::real(ax), Value::matrix(n, 1, z), Value::real(r + 1)}, 0);
  }
  scrollplot::Sview &view = *scrollplot::mod().list.at(0);
  view.frame.spanFill(!boxScan);
  for (auto _ : state) {
    if (clearOnly)
      view.frame.clear();
    else
      view.renderFrame();
    benchmark::DoNotOptimize(view.frame.at(0, 0));
  }
  state.SetItemsProcessed(state.iterations());
  if (clearOnly) state.SetLabel("baseline");
  scrollplot::atExit(host);
  scrollplot::resetModuleForTests();
}

static void frameClear(benchmark::State &state) {
  waterfall(state, "off", "off", 1, true);
}
static void frameCurves(benchmark::State &state) {
  waterfall(state, "off", "off", 1, false);
}
static void frameHidden(benchmark::State &state) {
  waterfall(state, "off", "on", 1, false);
}
static void frameHiddenBoxScan(benchmark::State &state) {
  waterfall(state, "off", "on", 1, false, true);
}
static void frameSurface(benchmark::State &state) {
  waterfall(state, "on", "on", 1, false);
}
static void frameSurfaceFlat(benchmark::State &state) {
  waterfall(state, "on", "on", 0, false);
}

BENCHMARK(frameClear)->Name("waterfall/clear/256x1024")->Unit(benchmark::kMillisecond);
BENCHMARK(frameCurves)->Name("waterfall/curves/256x1024")->Unit(benchmark::kMillisecond);
BENCHMARK(frameHidden)->Name("waterfall/hidden-line/256x1024")->Unit(benchmark::kMillisecond);
BENCHMARK(frameHiddenBoxScan)
    ->Name("waterfall/hidden-line-boxscan/256x1024")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(frameSurface)->Name("waterfall/surface/256x1024")->Unit(benchmark::kMillisecond);
BENCHMARK(frameSurfaceFlat)->Name("waterfall/surface-flat/256x1024")->Unit(benchmark::kMillisecond);

// The store grows with every record: a fixed count keeps memory bounded.
BENCHMARK(baseline)->Name("scrollplot/memcpy")->Arg(1024);
BENCHMARK(addq)->Name("scrollplot/addq")->Arg(1024)->Iterations(20000);
BENCHMARK(addBands)->Name("scrollplot/add-bands")->Arg(1024)->Iterations(20000);
BENCHMARK(addLines)->Name("scrollplot/add-lines")->Arg(1024)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
