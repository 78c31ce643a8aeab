// serialmex(command, ...): the Octave module's entry.
//
// Every error ends the call through mexErrMsgTxt, raised last, outside any try and with nothing of
// ours left to unwind. Callbacks of notified ports run here, on Octave's thread: at the start of
// every call and when Octave's input-event hook calls the module with no arguments.

#include <mex.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "paced.h"
#include "port.h"
#include "settings.h"

namespace serialmex {
namespace {

// The message that ends the current call, if any.
char g_error[256];

void fail(const char *text) {
  std::snprintf(g_error, sizeof g_error, "%s", text);
}

bool is_numeric_scalar(const mxArray *a) {
  return mxIsNumeric(a) && mxGetNumberOfElements(a) == 1;
}

// Every byte of a character array, in Octave's element order (no end at a zero byte).
std::string chars_of(const mxArray *a) {
  const mxChar *c = mxGetChars(a);
  return c == nullptr ? std::string() : std::string(c, mxGetNumberOfElements(a));
}

// Data to write: a character array as a zero-terminated string (up to its first zero byte), or
// the raw bytes of an int8 or uint8 array. False for any other class.
bool bytes_of(const mxArray *a, std::string *out) {
  if (mxIsChar(a)) {
    const std::string s = chars_of(a);
    *out = s.substr(0, s.find('\0'));
    return true;
  }
  if (mxIsInt8(a) || mxIsUint8(a)) {
    const auto *p = static_cast<const char *>(mxGetData(a));
    *out = p == nullptr ? std::string() : std::string(p, mxGetNumberOfElements(a));
    return true;
  }
  return false;
}

mxArray *make_bytes(const std::string &bytes) {
  const mwSize dims[2] = {1, static_cast<mwSize>(bytes.size())};
  mxArray *a = mxCreateCharArray(2, dims);
  if (!bytes.empty()) std::memcpy(mxGetChars(a), bytes.data(), bytes.size());
  return a;
}

// A count, size or pause given as a double: truncated, and refused outside 0..2^32-1 or as NaN.
enum class Count { ok, not_positive, too_large };
Count to_count(double v, uint32_t minimum, uint32_t *out) {
  if (std::isnan(v) || std::trunc(v) < minimum) return Count::not_positive;
  if (v >= 4294967296.0) return Count::too_large;
  *out = static_cast<uint32_t>(v);
  return Count::ok;
}

// A structure field's value: a finite real scalar from -2^31 to 2^32-1, truncated.
bool field_value(const mxArray *v, int64_t *out) {
  if (v == nullptr || !(mxIsNumeric(v) || mxIsLogical(v)) || mxGetNumberOfElements(v) != 1) {
    return false;
  }
  const double d = mxGetScalar(v);
  if (!std::isfinite(d) || d < -2147483648.0 || d >= 4294967296.0) return false;
  *out = static_cast<int64_t>(std::trunc(d));
  return true;
}

mxArray *make_struct(const void *settings, const Field *fields, int n) {
  std::vector<const char *> names;
  for (int i = 0; i < n; ++i) names.push_back(fields[i].name);
  mxArray *s = mxCreateStructMatrix(1, 1, n, names.data());
  for (int i = 0; i < n; ++i) {
    mxSetField(s, 0, fields[i].name, mxCreateDoubleScalar(field_get(settings, fields[i])));
  }
  return s;
}

// Copies the fields the structure has onto settings; false (with the error set) for a bad value.
bool apply_struct(const mxArray *s, void *settings, const Field *fields, int n) {
  for (int i = 0; i < n; ++i) {
    const mxArray *v = mxGetField(s, 0, fields[i].name);
    if (v == nullptr) continue;
    int64_t value;
    if (!field_value(v, &value)) {
      std::snprintf(g_error, sizeof g_error, "Bad value for field %s.", fields[i].name);
      return false;
    }
    field_set(settings, fields[i], value);
  }
  return true;
}

void cmd_open(mxArray *plhs[], int nargs, const mxArray *a[]) {
  if (nargs < 1 || nargs > 3) return fail("Wrong number of input arguments.");
  if (!mxIsChar(a[0])) return fail("Comport must be a string.");
  uint32_t queues[2] = {0, kDefaultOutQueue};
  for (int i = 1; i < nargs; ++i) {
    if (!is_numeric_scalar(a[i])) return fail("Queuesize must be scalar.");
    // Positive, then truncated: a size below 1 becomes 0, which the port refuses.
    const double v = mxGetScalar(a[i]);
    if (!(v > 0)) {
      return fail(i == 1 ? "Queuesize must be positive." : "Queuesize argument must be positive.");
    }
    if (to_count(v, 0, &queues[i - 1]) != Count::ok) return fail("Queuesize too large.");
  }
  const std::string text = chars_of(a[0]);
  if (text.size() > 260) return fail("Couln't open comm device");
  OpenFail why;
  const Handle h = port_open_text(text, &why);
  switch (why) {
    case OpenFail::none:
      break;
    case OpenFail::open:
      return fail("Couln't open comm device");
    case OpenFail::get_state:
      return fail("Could not get comm state.");
    case OpenFail::control:
      return fail("Error in device control string.");
    case OpenFail::set_state:
      return fail("Failed to set comm state.");
  }
  plhs[0] = mxCreateDoubleScalar(h);
  Port *p = port_find(h);
  if (nargs >= 2 && !port_set_queues(*p, queues[0], queues[1])) {
    port_close(h);
    fail("Failed to set queue sizes.");
  }
}

void cmd_close(int nargs, const mxArray *a[]) {
  if (nargs != 1) return fail("Too few input arguments.");
  if (!is_numeric_scalar(a[0])) return fail("Handle should be scalar.");
  if (!port_close(mxGetScalar(a[0]))) fail("Could not close handle");
}

void cmd_read(mxArray *plhs[], int nargs, const mxArray *a[]) {
  if (nargs < 1 || nargs > 2) return fail("Wrong number of input arguments.");
  if (!is_numeric_scalar(a[0])) return fail("Handle must be scalar");
  bool counted = false;
  uint32_t n = 0;
  uint8_t terminator = 13;
  if (nargs == 2 && is_numeric_scalar(a[1])) {
    counted = true;
    switch (to_count(mxGetScalar(a[1]), 1, &n)) {
      case Count::ok:
        break;
      case Count::not_positive:
        return fail("Number of characters must be positive");
      case Count::too_large:
        return fail("Number of characters too large.");
    }
  } else if (nargs == 2) {
    if (!mxIsChar(a[1]) || mxGetNumberOfElements(a[1]) != 1) {
      return fail("Argument must be a character or a scalar");
    }
    terminator = static_cast<uint8_t>(chars_of(a[1])[0]);
  }
  Port *p = port_find(mxGetScalar(a[0]));
  std::string bytes;
  const bool ok = p != nullptr &&
                  (counted ? port_read(*p, n, &bytes) : port_read_until(*p, terminator, &bytes));
  if (!ok) return fail("ReadFile failed");
  plhs[0] = make_bytes(bytes);
}

void cmd_write(mxArray *plhs[], int nargs, const mxArray *a[]) {
  if (nargs != 2) return fail("Wrong number of input arguments");
  if (!is_numeric_scalar(a[0])) return fail("Handle must be scalar");
  std::string bytes;
  if (!bytes_of(a[1], &bytes)) return fail("data must be a characters or bytes");
  Port *p = port_find(mxGetScalar(a[0]));
  uint32_t written = 0;
  if (p == nullptr || !port_write(*p, bytes, &written)) return fail("Failed to write to device.");
  plhs[0] = mxCreateDoubleScalar(written);
}

void cmd_state(mxArray *plhs[], int nargs, const mxArray *a[]) {
  if (nargs < 1 || nargs > 2) return fail("Wrong number of input arguments.");
  if (!is_numeric_scalar(a[0])) return fail("filehandle must be scalar.");
  if (nargs == 2 && (!mxIsStruct(a[1]) || mxGetNumberOfElements(a[1]) != 1)) {
    return fail("dcb must be a struct.");
  }
  Port *p = port_find(mxGetScalar(a[0]));
  Dcb dcb;
  if (p == nullptr || !port_get_state(*p, &dcb)) return fail("Could not get comm state.");
  if (nargs == 1) {
    plhs[0] = make_struct(&dcb, kDcbFields, 24);
    return;
  }
  if (!apply_struct(a[1], &dcb, kDcbFields, 24)) return;
  if (!port_set_state(*p, dcb)) fail("Failed to set comm state.");
}

void cmd_timeout(mxArray *plhs[], int nargs, const mxArray *a[]) {
  if (nargs < 1 || nargs > 2) return fail("Wrong number of input arguments.");
  if (!is_numeric_scalar(a[0])) return fail("filehandle must be scalar.");
  if (nargs == 2 && (!mxIsStruct(a[1]) || mxGetNumberOfElements(a[1]) != 1)) {
    return fail("cto must be a struct.");
  }
  Port *p = port_find(mxGetScalar(a[0]));
  if (p == nullptr) return fail("Could not get comm timeouts.");
  if (nargs == 1) {
    plhs[0] = make_struct(&p->timeouts, kTimeoutFields, 5);
    return;
  }
  Timeouts to = p->timeouts;
  if (apply_struct(a[1], &to, kTimeoutFields, 5)) p->timeouts = to;
}

void cmd_notify(int nargs, const mxArray *a[]) {
  if (nargs < 1 || nargs > 3) return fail("Wrong number of input arguments.");
  if (!is_numeric_scalar(a[0])) return fail("Handle must be scalar");
  Port *p = port_find(mxGetScalar(a[0]));
  if (p != nullptr) notify_stop(*p);
  if (nargs == 1) return;
  if (!mxIsChar(a[1])) return fail("Callback must be a string.");
  uint8_t terminator = 13;
  if (nargs == 3) {
    if (!mxIsChar(a[2]) || mxGetNumberOfElements(a[2]) != 1) {
      return fail("TermChar must be a character.");
    }
    terminator = static_cast<uint8_t>(chars_of(a[2])[0]);
  }
  const std::string callback = chars_of(a[1]);
  if (callback.size() > 64) return fail("Callback function's name too long.");
  if (p == nullptr) return fail("Could not get comm state.");
  std::string why;
  if (!notify_start(*p, callback, terminator, &why)) fail("Could not start notification thread.");
}

void cmd_cwatch(int nargs, const mxArray *a[]) {
  if (nargs < 2 || nargs > 3) return fail("Wrong number of input arguments.");
  if (!mxIsChar(a[0])) return fail("Comport must be a string.");
  std::string bytes;
  if (!bytes_of(a[1], &bytes)) return fail("data must be a characters or bytes");
  uint32_t pause = 0;
  if (nargs == 3) {
    if (!is_numeric_scalar(a[2])) return fail("time must be scalar.");
    switch (to_count(mxGetScalar(a[2]), 0, &pause)) {
      case Count::ok:
        break;
      case Count::not_positive:
        return fail("time must be positive.");
      case Count::too_large:
        return fail("time too large.");
    }
  }
  const std::string port = chars_of(a[0]);
  if (port.size() > 260) return fail("Couln't open comm device");
  const Paced r = companion_wanted() ? paced_write_companion(port, bytes, pause)
                                     : paced_write_local(port, bytes, pause);
  switch (r) {
    case Paced::done:
      break;
    case Paced::open_failed:
      return fail("Couln't open comm device");
    case Paced::write_failed:
      return fail("Failed to write to device.");
    case Paced::companion_missing:
      return fail("Could not find cwatch95.exe");
    case Paced::companion_silent:
      return fail("Could not start cwatch95.exe");
  }
}

void run(mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  if (!mxIsChar(prhs[0])) return fail("First argument must be a string.");
  const std::string command = chars_of(prhs[0]);
  if (command.size() > 15) return fail("Invalid command.");
  const int nargs = nrhs - 1;
  const mxArray **a = prhs + 1;
  auto is = [&](const char *name) { return strcasecmp(command.c_str(), name) == 0; };
  if (is("open")) return cmd_open(plhs, nargs, a);
  if (is("close")) return cmd_close(nargs, a);
  if (is("read")) return cmd_read(plhs, nargs, a);
  if (is("write")) return cmd_write(plhs, nargs, a);
  if (is("state")) return cmd_state(plhs, nargs, a);
  if (is("timeout")) return cmd_timeout(plhs, nargs, a);
  if (is("notify")) return cmd_notify(nargs, a);
  if (is("cwatch")) return cmd_cwatch(nargs, a);
  fail("Invalid command.");
}

// Calls the script's callback with the port handle and the bytes; an error in the callback is
// shown and goes no further.
void call_back(const std::string &name, Handle h, const std::string &bytes) {
  mxArray *args[2] = {mxCreateDoubleScalar(h), make_bytes(bytes)};
  mxArray *trouble = mexCallMATLABWithTrap(0, nullptr, 2, args, name.c_str());
  mxDestroyArray(args[0]);
  mxDestroyArray(args[1]);
  if (trouble != nullptr) {
    // Octave's trapped call keeps no text of the callback's own error.
    mexPrintf("serialmex: callback %s failed\n", name.c_str());
    mxDestroyArray(trouble);
  }
}

// Runs the callbacks that the readers have made ready, as many as were ready on entry, so that a
// port that never falls silent cannot hold the caller here. Not re-entered from a callback.
void deliver() {
  SerialState &s = serial_state();
  if (s.delivering) return;
  std::vector<std::pair<Handle, size_t>> ready;
  for (auto &[h, p] : s.ports) {
    if (const size_t n = notify_ready(*p); n > 0) ready.emplace_back(h, n);
  }
  if (ready.empty()) return;
  s.delivering = true;
  struct Reset {
    ~Reset() { serial_state().delivering = false; }
  } reset;
  std::string bytes;
  for (const auto &[h, n] : ready) {
    for (size_t i = 0; i < n; ++i) {
      Port *p = port_find(h);  // a callback may have closed it or ended its notification
      if (p == nullptr) break;
      const Delivery d = notify_next(*p, &bytes);
      if (d == Delivery::none) break;
      const std::string callback = p->callback;
      if (d == Delivery::failure) {
        mexWarnMsgIdAndTxt("serialmex:notify",
                           "waiting for data on port %u failed; it is no longer watched", h);
      }
      call_back(callback, h, bytes);
    }
  }
}

// The module stays loaded while a port is open, so that a `clear` cannot close ports a script
// still uses; Octave's input-event hook calls it while any port is notified.
void keep_state() {
  SerialState &s = serial_state();
  const bool any_port = !s.ports.empty();
  if (any_port && !s.module_locked) mexLock();
  if (!any_port && s.module_locked) mexUnlock();
  s.module_locked = any_port;

  bool any_notified = false;
  for (auto &[h, p] : s.ports) any_notified = any_notified || p->notified;
  if (any_notified && s.hook_id.empty()) {
    mxArray *in = mxCreateString(mexFunctionName());  // the hook calls us with no arguments
    mxArray *out = nullptr;
    mxArray *trouble = mexCallMATLABWithTrap(1, &out, 1, &in, "add_input_event_hook");
    mxDestroyArray(in);
    if (trouble == nullptr && out != nullptr && mxIsChar(out)) s.hook_id = chars_of(out);
    if (trouble != nullptr) mxDestroyArray(trouble);
    if (out != nullptr) mxDestroyArray(out);
  } else if (!any_notified && !s.hook_id.empty()) {
    mxArray *in = mxCreateString(s.hook_id.c_str());
    mxArray *trouble = mexCallMATLABWithTrap(0, nullptr, 1, &in, "remove_input_event_hook");
    mxDestroyArray(in);
    if (trouble != nullptr) mxDestroyArray(trouble);
    s.hook_id.clear();
  }
}

// When the module goes: every reader stopped and joined, every port closed, the companion ended.
void at_exit() {
  ports_shutdown();
  companion_stop();
}

}  // namespace
}  // namespace serialmex

__attribute__((visibility("default"))) void mexFunction(int, mxArray *plhs[], int nrhs,
                                                        const mxArray *prhs[]) {
  using namespace serialmex;
  SerialState &s = serial_state();
  if (!s.banner_shown) {
    mexPrintf("\t\tOrvane Serialmex V1.4\n");
    s.banner_shown = true;
    mexAtExit(at_exit);
  }
  g_error[0] = '\0';
  try {
    deliver();
    if (nrhs > 0) run(plhs, nrhs, prhs);
  } catch (const std::bad_alloc &) {
    fail("Out of memory");
  }
  keep_state();
  if (g_error[0] != '\0') mexErrMsgTxt(g_error);
}
