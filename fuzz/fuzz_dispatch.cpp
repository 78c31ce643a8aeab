// Any list of arguments through the C API build's dispatcher: keywords, strings, numbers and
// matrices of any shape, with outputs of any size.
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qrlinit.h"
#include "quarlo.h"
#include "reqstat.h"

namespace {

// Reads the input front to back; past its end every read gives zeros.
struct Reader {
  const uint8_t *p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  double number() {
    double v = 0;
    uint8_t b[sizeof v] = {};
    for (uint8_t &x : b) x = byte();
    memcpy(&v, b, sizeof v);
    return v;
  }
};

int silent(const char *, ...) {
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const std::string mutexName = "/QuarloDLL-fuzz-" + std::to_string(getpid());
  setenv("QUARLO_MUTEX_NAME", mutexName.c_str(), 1);
  atexit([] { shm_unlink(mutexName.c_str()); });
  setenv("QUARLO_BUS", "none:", 1);   // no adapter: "ioinit" falls back to no hardware
  setenv("PATH", "/nonexistent", 1);  // "help" finds no opener to start
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  quarlo::g_args.Printfar = silent;
  if (in.byte() & 1) quarlo::g_dispatch.debug |= quarlo::kDbgNoHardware | quarlo::kDbgEcho;

  std::deque<std::string> texts;
  std::deque<std::vector<double>> values;
  std::vector<matrix> args(in.byte() % 8);
  std::vector<matrix *> prhs;
  for (size_t i = 0; i < args.size(); ++i) {
    matrix &m = args[i];
    m = matrix{};
    uint8_t kind = in.byte();
    if (i == 0 || kind % 3 == 0) {  // a string: a keyword or any text
      std::string &s = texts.emplace_back();
      uint8_t len = in.byte() % 40;
      if (i == 0 && kind % 2) s = quarlo::zMatFuncs[in.byte() % quarlo::kCommandCount];
      for (uint8_t k = 0; k < len && !(i == 0 && kind % 2); ++k) s += char(in.byte());
      m.dmode = 1;
      m.dim[0] = 1;
      m.dim[1] = (int32_t)s.size();
      m.pr = s.data();
    } else {  // a real matrix of up to 4 x 4
      int rows = in.byte() % 5, cols = in.byte() % 5;
      std::vector<double> &v = values.emplace_back(rows * cols);
      for (double &x : v) x = kind % 3 == 1 ? in.byte() - 8 : in.number();
      m.dim[0] = rows;
      m.dim[1] = cols;
      m.pr = v.empty() ? nullptr : v.data();
    }
    prhs.push_back(&m);
  }

  int nlhs = in.byte() % 6;
  std::vector<double> storage(5 * 28);
  matrix outs[5] = {};
  matrix *plhs[5];
  for (int k = 0; k < 5; ++k) {
    outs[k].dim[0] = 1 + in.byte() % 28;
    outs[k].dim[1] = 1;
    outs[k].pr = &storage[28 * k];
    plhs[k] = &outs[k];
  }
  quarlo::dispatch(nlhs, plhs, (int)prhs.size(), prhs.data());

  quarlo::dispatchResetForTests();
  quarlo::instResetForTests();
  quarlo::statusResetForTests();
  return 0;
}
