// The round trip of a small waited receive through the transport against the simulated bus:
// client thread -> bus library -> the bus's thread -> completion event -> the transport's worker
// -> done flag -> client thread. Beside it, the baseline: a bare two-thread ping-pong on the
// platform's events, the least any round trip between two threads on this machine costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "boxsim/boxsim.h"
#include "platform/event.h"
#include "qrlscsi_thread.h"
#include "qrlscsi_xfer.h"

static void pingpong(benchmark::State &state) {
  qp::Event *ping = qp::event_create(false, false);
  qp::Event *pong = qp::event_create(false, false);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      qp::wait_one(ping, qp::kInfinite);
      if (stop) break;
      qp::event_set(pong);
    }
  });
  for (auto _ : state) {
    qp::event_set(ping);
    qp::wait_one(pong, qp::kInfinite);
  }
  stop = true;
  qp::event_set(ping);
  echo.join();
  qp::event_destroy(ping);
  qp::event_destroy(pong);
  state.SetLabel("baseline");
}

// A receive on LUN 0 that asks for nothing in particular: a running box answers at once with
// its link block.
static void receive(benchmark::State &state) {
  setenv("QUARLO_BUS", "sim:QA4@1/state=app", 1);  // read when the transport loads the library
  if (quarlo::initASPI() != 1) {
    state.SkipWithError("no simulated bus");
    return;
  }
  static uint8_t buf[4096];
  const auto bytes = uint32_t(state.range(0));
  for (auto _ : state) {
    if (quarlo::recrec(1, 0, buf, bytes, nullptr, 1) != 1) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  quarlo::qrlmexAtExit();
  boxsim::reset_for_tests();
}

BENCHMARK(pingpong)->Name("roundtrip/events-pingpong");
BENCHMARK(receive)->Name("roundtrip/receive")->Arg(4)->Arg(1024);

BENCHMARK_MAIN();
