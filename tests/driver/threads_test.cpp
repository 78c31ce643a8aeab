// Two threads of one C client calling the dispatcher at once, each with matrices of its own: the
// command mutex serialises them, and nothing of a command (keyword, bad-argument state, error
// record, outputs) is touched outside it, so neither thread sees the other's command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "capi_call.h"

namespace {

// What the print hook showed on this thread.
thread_local std::string printedHere;

int threadHook(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  printedHere += buf;
  return n;
}

struct Counts {
  long rounds = 0;
  long wrongText = 0;  // a message or result that belongs to no command of this thread
  long ranOn = 0;      // a command that went on past its bad argument
};

// Runs one thread's command until the time is up; check() judges each round.
template <typename Check>
void repeat(Counts &counts, std::chrono::steady_clock::time_point end, const char *keyword,
            double code, std::vector<double> vector, Check check) {
  const double sentinel = -7;
  double storage[4];
  matrix out{};
  matrix *plhs[1] = {&out};
  test::Call call;
  call.str(keyword);
  if (vector.empty()) {
    call.num(code);
  } else {
    call.str("inpgain").row(vector);
  }
  auto prhs = call.prhs();
  while (std::chrono::steady_clock::now() < end) {
    for (double &v : storage) v = sentinel;
    out.dmode = 0;
    out.dim[0] = 4;
    out.dim[1] = 1;
    out.pr = storage;
    printedHere.clear();
    quarlo::dispatch(1, plhs, (int)prhs.size(), prhs.data());
    check(counts, storage, sentinel);
    ++counts.rounds;
  }
}

TEST(TwoClientThreads, EachCommandKeepsItsOwnState) {
  test::resetDriver();
  quarlo::g_args.Printfar = threadHook;
  quarlo::g_dispatch.debug = quarlo::kDbgNoHardware;  // 16 inputs, no initialisation needed

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  Counts get, debug;
  std::thread a([&] {
    repeat(get, end, "get", 0, {99, 1}, [](Counts &c, const double *storage, double sentinel) {
      if (printedHere != "Quarlo(get,...) Invalid channel number\n\n") ++c.wrongText;
      if (storage[0] != sentinel || storage[1] != sentinel) ++c.ranOn;
    });
  });
  std::thread b([&] {
    repeat(debug, end, "debug", -91, {}, [](Counts &c, const double *storage, double) {
      if (!printedHere.empty() || storage[0] != (double)quarlo::kDbgNoHardware) ++c.wrongText;
    });
  });
  a.join();
  b.join();

  printf("get inpgain [99 1]: %ld rounds, %ld wrong texts, %ld ran on\n", get.rounds, get.wrongText,
         get.ranOn);
  printf("debug -91: %ld rounds, %ld wrong texts\n", debug.rounds, debug.wrongText);
  EXPECT_GE(get.rounds, 1000);  // enough rounds to have met the other thread often
  EXPECT_GE(debug.rounds, 1000);
  EXPECT_EQ(get.wrongText, 0);
  EXPECT_EQ(get.ranOn, 0);
  EXPECT_EQ(debug.wrongText, 0);
}

}  // namespace
