// The choice of the bus backend: the description for tests, QUARLO_BUS or the default; opening a
// description; and the cached current bus.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "select.h"
#include "wnaspi32/bus_select.h"

namespace qaspi {

namespace {

constexpr size_t kMaxDescription = 4096;

const BackendDescriptor *const kBackends[] = {&kSimDescriptor, &kSgDescriptor};

// Every process-wide state of the backend choice.
struct State {
  std::mutex mu;
  std::optional<std::string> test_description;
  uint64_t test_generation = 1;  // moves whenever the description for tests changes
  uint64_t opened_generation = 0;
  std::shared_ptr<Backend> backend;
  std::string description;
  std::string error;

  ~State() {
    std::shared_ptr<Backend> b;
    {
      std::lock_guard<std::mutex> lk(mu);
      b = std::move(backend);
    }
  }
};

State &state() {
  make_in_flight();
  static State s;
  return s;
}

std::string resolve_description(const State &s) {
  if (s.test_description) return *s.test_description;
  const char *env = std::getenv("QUARLO_BUS");
  if (env && *env) return env;
  return kDefaultBusDescription;
}

// Text of a description as it may be shown: bytes other than printable ASCII as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
      out += char(ch);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", ch);
      out += esc;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<Backend> open_backend(const std::string &d, std::string *why) {
  if (d.size() > kMaxDescription) {
    *why = "bus description longer than 4096 characters";
    return nullptr;
  }
  const size_t colon = d.find(':');
  if (colon == std::string::npos) {
    *why = "bus description \"" + printable(d) + "\" has no scheme (e.g. sim:QA4@1,QA4@2)";
    return nullptr;
  }
  const std::string_view scheme(d.data(), colon);
  const BackendDescriptor *found = nullptr;
  std::string known;
  for (const BackendDescriptor *b : kBackends) {
    if (scheme == b->scheme) found = b;
    known += std::string(known.empty() ? "" : ", ") + b->scheme;
  }
  if (!found) {
    *why = "unknown bus scheme \"" + printable(scheme) + "\" (this build knows: " + known + ")";
    return nullptr;
  }
  std::string reason;
  Backend *b = found->ops->open(std::string_view(d).substr(colon + 1), &reason);
  if (!b) {
    *why = "bus description \"" + printable(d) + "\": " + reason;
    return nullptr;
  }
  return std::shared_ptr<Backend>(b, [](Backend *x) { x->ops->close(x); });
}

std::shared_ptr<Backend> current_backend() {
  State &s = state();
  // Declared before the lock, so released after it: closing a backend ends its commands, whose
  // completion routines may call back into the library.
  std::shared_ptr<Backend> old;
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.opened_generation == s.test_generation) return s.backend;
  old = std::move(s.backend);
  s.opened_generation = s.test_generation;
  s.description = resolve_description(s);
  s.error.clear();
  s.backend = open_backend(s.description, &s.error);
  if (!s.backend) std::fprintf(stderr, "libwnaspi32: %s; no host adapter\n", s.error.c_str());
  return s.backend;
}

QUARLO_API void set_bus_description_for_tests(const std::string &description) {
  State &s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.test_description = description;
  ++s.test_generation;
}

QUARLO_API std::string bus_description() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().description;
}

QUARLO_API std::string bus_error() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().error;
}

QUARLO_API void reset_for_tests() {
  State &s = state();
  std::shared_ptr<Backend> old;
  std::lock_guard<std::mutex> lk(s.mu);
  old = std::move(s.backend);
  s.test_description.reset();
  ++s.test_generation;
  s.description.clear();
  s.error.clear();
}

}  // namespace qaspi
