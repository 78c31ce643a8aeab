// Any list of arguments through the Octave build's dispatcher, with values as Octave hands them to
// a module (octave/mex.h): full, complex and sparse doubles, other classes, strings of any length
// (mxGetString refusing those that do not fit). Besides the sanitizers, it checks what a script
// relies on: the keyword decides the command whatever came before, every output asked for is
// made, and an Octave error in a handler leaves the command mutex free.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "octave/mex.h"
#include "platform/named_mutex.h"
#include "quarlo.h"

namespace {

mxArray *makeValue(FuzzInput &in, bool first, std::string *text) {
  const uint8_t kind = in.byte();
  if (first || kind % 5 == 0) {  // a string: a keyword, or any text up to 511 characters
    if (first && kind % 2) {
      *text = quarlo::zMatFuncs[in.byte() % quarlo::kCommandCount];
    } else {
      size_t len = in.byte() | (size_t)(in.byte() & 1) << 8;
      for (size_t k = 0; k < len; ++k) *text += char(in.byte());
    }
    return octave_model::makeString(*text);
  }
  const size_t m = in.byte() % 5, n = in.byte() % 40;
  std::vector<double> values(std::min<size_t>(m * n, in.byte() % 8 + 1));
  for (double &v : values) v = kind % 2 ? in.byte() - 8 : in.number();
  switch (kind % 5) {
    case 1:
      return octave_model::makeFull(mxDOUBLE_CLASS, m, n, values, in.byte() & 1);
    case 2:
      return octave_model::makeSparse(m, n, values);
    case 3: {
      static const mxClassID others[] = {mxCELL_CLASS, mxLOGICAL_CLASS, mxSINGLE_CLASS,
                                         mxINT8_CLASS, mxUINT16_CLASS,  mxINT32_CLASS};
      return octave_model::makeFull(others[in.byte() % 6], m, n, values, false);
    }
    default:
      return octave_model::makeFull(mxDOUBLE_CLASS, 1, 1, values, false);
  }
}

// The command the keyword names: its whole text, lower case, as far as the decoders read it.
int expectedCommand(const std::string &keyword) {
  std::string word = keyword.substr(0, 119);
  word = word.substr(0, word.find('\0'));
  for (char &c : word) c = (char)tolower((unsigned char)c);
  for (int i = 0; i < quarlo::kCommandCount; ++i) {
    if (word == quarlo::zMatFuncs[i]) return i;
  }
  return -1;
}

qp::NamedMutex *ownView = nullptr;  // the command mutex, as another process would see it

bool mutexIsFree() {
  bool free = false;
  std::thread other([&] {
    qp::LockResult r = qp::named_mutex_try_lock(ownView);
    free = r == qp::LockResult::acquired;
    if (free) qp::named_mutex_unlock(ownView);
  });
  other.join();
  return free;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static const std::string mutexName = "/QuarloDLL-fuzz-" + std::to_string(getpid());
  setenv("QUARLO_MUTEX_NAME", mutexName.c_str(), 1);
  atexit([] { shm_unlink(mutexName.c_str()); });
  setenv("QUARLO_BUS", "none:", 1);   // no adapter: "ioinit" falls back to no hardware
  setenv("PATH", "/nonexistent", 1);  // "help" finds no opener to start
  ownView = qp::named_mutex_open("QuarloDLL");
  return ownView ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in{data, size};
  quarlo::resetForTests();
  quarlo::g_args.Printfar = mexPrintf;
  const uint8_t flags = in.byte();
  if (flags & 2) quarlo::g_args.DBmsgs = true;
  octave_model::setCallsFail(flags & 4);

  // A command first whose text may be left in the decoders' buffers; it sets the debug flags.
  const double debug = (flags & 1) ? quarlo::kDbgNoHardware | quarlo::kDbgEcho : 0;
  std::vector<mxArray *> prior = {octave_model::makeString("debug"),
                                  octave_model::makeFull(mxDOUBLE_CLASS, 1, 1, {debug}, false)};
  mxArray *priorOut[1] = {nullptr};
  quarlo::dispatch(1, priorOut, 2, prior.data());
  octave_model::endCall();

  std::string keyword;
  std::vector<mxArray *> prhs(1 + in.byte() % 7);
  for (size_t i = 0; i < prhs.size(); ++i) {
    std::string text;
    prhs[i] = makeValue(in, i == 0, &text);
    if (i == 0) keyword = text;
  }
  // "delayms" waits as long as it is told (up to 1000 s): not a command to fuzz.
  if (expectedCommand(keyword) == quarlo::kDelayms) {
    for (mxArray *a : prhs) octave_model::destroyInput(a);
    for (mxArray *a : prior) octave_model::destroyInput(a);
    return 0;
  }
  const int nlhs = in.byte() % 6;
  mxArray *plhs[6] = {};
  bool octaveError = false;
  try {
    quarlo::dispatch(nlhs, plhs, (int)prhs.size(), prhs.data());
  } catch (const octave_model::Error &) {
    octaveError = true;
  }

  // The keyword alone decides the command.
  const int expected = expectedCommand(keyword);
  if (strcmp(quarlo::g_args.lastcmdarg, expected < 0 ? "" : quarlo::zMatFuncs[expected]) != 0) {
    __builtin_trap();
  }
  // Every output asked for exists (Octave ends the script otherwise).
  for (int k = 0; k < nlhs && !octaveError; ++k) {
    if (!plhs[k]) __builtin_trap();
  }
  // However the command ended, no other process waits for it.
  if (octaveError && !mutexIsFree()) __builtin_trap();

  octave_model::endCall();
  for (mxArray *a : prhs) octave_model::destroyInput(a);
  for (mxArray *a : prior) octave_model::destroyInput(a);
  return 0;
}
