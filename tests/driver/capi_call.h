// Builds C API argument matrices for a dispatcher call and captures what the print hook shows.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "qrlinit.h"
#include "qrlscsi.h"
#include "quarlo.h"
#include "reqstat.h"

namespace test {

// Everything the print hook was given since the last reset, as a printf-like routine shows it.
inline std::string &printed() {
  static std::string text;
  return text;
}

inline int capturePrintf(const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  printed() += buf;
  return n;
}

// Each test process serialises its commands on a command mutex of its own, so test processes that
// run at once never wait for each other; its shared memory goes when the process ends.
inline void useOwnCommandMutex() {
  static std::string name;
  if (!name.empty()) return;
  name = "/QuarloDLL-test-" + std::to_string(getpid());
  // A process of an earlier run that had this pid and was killed inside a command left its mutex
  // behind, owned by a dead thread: the first command here would be refused as abandoned.
  shm_unlink(name.c_str());
  setenv("QUARLO_MUTEX_NAME", name.c_str(), 1);
  atexit([] { shm_unlink(name.c_str()); });
}

// Returns every module of the driver core to its state at load, with the capturing hook set.
inline void resetDriver() {
  useOwnCommandMutex();
  quarlo::resetForTests();
  quarlo::g_args.Printfar = capturePrintf;
  printed().clear();
}

// One argument list: the keyword (or any first value) followed by numbers, vectors and strings.
class Call {
 public:
  Call &str(const std::string &s) {
    Arg &a = add();
    a.text = s;
    a.m.dmode = 1;
    a.m.dim[0] = 1;
    a.m.dim[1] = (int)s.size();
    a.m.pr = a.text.data();
    return *this;
  }
  Call &num(double v) { return mat({v}, 1, 1); }
  Call &mat(std::vector<double> values, int rows, int cols) {
    Arg &a = add();
    a.values = std::move(values);
    a.m.dim[0] = rows;
    a.m.dim[1] = cols;
    a.m.pr = a.values.empty() ? nullptr : a.values.data();
    return *this;
  }
  Call &row(std::vector<double> values) {
    int n = (int)values.size();
    return mat(std::move(values), 1, n);
  }

  // Runs mexFunction's dispatcher with nlhs numeric 1x1 outputs; returns the first.
  double run(int nlhs = 1) {
    std::vector<matrix *> prhs;
    for (Arg &a : args_) prhs.push_back(&a.m);
    outs_.assign(4, 0.0);
    for (int k = 0; k < 4; ++k) {
      outm_[k] = matrix{};
      outm_[k].dim[0] = outm_[k].dim[1] = 1;
      outm_[k].pr = &outs_[k];
    }
    outs_[0] = -12345;  // shows whether the command touched its result
    matrix *plhs[4] = {&outm_[0], &outm_[1], &outm_[2], &outm_[3]};
    quarlo::dispatch(nlhs, plhs, (int)prhs.size(), prhs.data());
    return outs_[0];
  }
  double out(int k) const { return outs_[k]; }

  // The argument list as the decoders see it.
  std::vector<const matrix *> prhs() {
    std::vector<const matrix *> p;
    for (Arg &a : args_) p.push_back(&a.m);
    return p;
  }

 private:
  struct Arg {
    matrix m{};
    std::string text;
    std::vector<double> values;
  };
  Arg &add() { return args_.emplace_back(); }
  std::deque<Arg> args_;  // stable addresses
  std::vector<double> outs_;
  matrix outm_[4]{};
};

}  // namespace test
