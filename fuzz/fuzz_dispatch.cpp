// Any list of arguments through the C API build's dispatcher: keywords, strings of any length,
// numbers and matrices of any shape (negative sizes and missing data too), outputs of any size.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "quarlo.h"

namespace {

// Prints nothing, but formats like any client's printf-like hook: a caller's text that reached
// the hook as a format would be read as one here.
int silent(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return n;
}

// Whether the keyword names "delayms", as far as the decoders read it (119 characters, up to a
// zero, any case).
bool isDelay(const std::string &keyword) {
  std::string word = keyword.substr(0, 119);
  word = word.substr(0, word.find('\0'));
  for (char &c : word) c = (char)tolower((unsigned char)c);
  return word == "delayms";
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
  FuzzInput in{data, size};
  quarlo::resetForTests();
  quarlo::g_args.Printfar = silent;
  uint8_t flags = in.byte();
  if (flags & 1) quarlo::g_dispatch.debug = quarlo::kDbgNoHardware | quarlo::kDbgEcho;
  if (flags & 2) quarlo::g_args.DBmsgs = true;

  std::deque<std::string> texts;
  std::deque<std::vector<double>> values;
  std::vector<matrix> args(in.byte() % 8);
  std::vector<matrix *> prhs;
  for (size_t i = 0; i < args.size(); ++i) {
    matrix &m = args[i];
    m = matrix{};
    uint8_t kind = in.byte();
    if (i == 0 || kind % 4 == 0) {  // a string: a keyword or any text, up to 511 characters
      std::string &s = texts.emplace_back();
      if (i == 0 && kind % 2) {
        s = quarlo::zMatFuncs[in.byte() % quarlo::kCommandCount];
      } else {
        size_t len = in.byte() | (size_t)(in.byte() & 1) << 8;
        for (size_t k = 0; k < len; ++k) s += char(in.byte());
      }
      m.dmode = 1;
      m.dim[0] = 1;
      m.dim[1] = (int32_t)s.size();
      m.pr = s.data();
    } else if (kind % 4 == 3) {  // sizes as a careless C caller may give them, with no data
      m.dmode = (int16_t)(in.byte() % 3);
      m.dim[0] = (int8_t)in.byte();
      m.dim[1] = (int8_t)in.byte();
    } else {  // a real matrix of up to 4 x 4
      int rows = in.byte() % 5, cols = in.byte() % 5;
      std::vector<double> &v = values.emplace_back(rows * cols);
      for (double &x : v) x = kind % 4 == 1 ? in.byte() - 8 : in.number();
      m.dim[0] = rows;
      m.dim[1] = cols;
      m.pr = v.empty() ? nullptr : v.data();
    }
    prhs.push_back(&m);
  }

  // "delayms" waits as long as it is told (up to 1000 s): not a command to fuzz.
  if (!texts.empty() && isDelay(texts.front())) return 0;

  int nlhs = in.byte() % 6;
  std::vector<double> storage(5 * 28);
  matrix outs[5] = {};
  matrix *plhs[5];
  for (int k = 0; k < 5; ++k) {
    outs[k].dim[0] = in.byte() % 29;
    outs[k].dim[1] = 1;
    outs[k].pr = &storage[28 * k];
    plhs[k] = &outs[k];
  }
  quarlo::dispatch(nlhs, plhs, (int)prhs.size(), prhs.data());
  return 0;
}
