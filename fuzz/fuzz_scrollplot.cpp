// Sequences of scrollplot calls with any arguments: commands (known and not), property names and
// values of every class and shape, handles that exist and that do not, on a host with one figure
// and one small axes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fuzz_input.h"
#include "module.h"
#include "scrollplot.h"

namespace {

using scrollplot::Value;

// The first eleven words are the ones a call may start with by default; the rest are property
// names, values and the empty string, which reach a call only through value().
const char *const kWords[] = {
    "add",      "addq",  "scroll",  "getrec", "redraw",  "close",    "set",       "init",
    "ver",      "debug", "bits",    "Parent", "XVec",    "Channels", "AllocSize", "Solid",
    "Hidden",   "Zop",   "View",    "XCurs",  "CurEdge", "Column",   "MinMax",    "ScrollDir",
    "Colormap", "Data",  "Visible", "XAxis",  "YAxis",   "XUnit",    "YUnit",     "on",
    "off",      "+x",    "-x",      "+y",     "-y",      "",         "jet",       "gray"};

// Keeps the fake host for one input, the axes made at its start, and every scalar that calls
// returned, so later arguments can name objects that exist.
struct Session {
  scrollplot::FakeHost host;
  double ax = 0;
  std::vector<double> handles;

  // The low three bits pick the kind; for example b = 21 (21 % 8 = 5, bit 16 set) with a next byte
  // of 0xFE gives -2 / 4 = -0.5.
  double number(FuzzInput &in) {
    const uint8_t b = in.byte();
    switch (b % 8) {
      case 0:
        return NAN;
      case 1:
        return b & 8 ? INFINITY : -INFINITY;
      case 2:
        return ax;
      case 3:
        // Before any call has returned a scalar, this gives 1.
        return handles.empty() ? 1 : handles[in.byte() % handles.size()];
      case 4:
        return (int8_t)in.byte() * 1e6;
      default:
        return (int8_t)in.byte() / (b & 16 ? 4.0 : 1.0);
    }
  }

  // Depth bounds cell nesting at two levels: at depth 2 a cell choice becomes a real scalar, so
  // the recursion ends.
  Value value(FuzzInput &in, int depth = 0) {
    const uint8_t b = in.byte();
    switch (b % 7) {
      case 0:
        return Value::str(kWords[in.byte() % (sizeof kWords / sizeof *kWords)]);
      case 1: {
        std::string s;
        for (int n = in.byte() % 12; n > 0; --n) s += char(in.byte());
        return Value::str(s);
      }
      case 2:
        return Value::empty();
      case 3:
        if (depth < 2) {
          Value c;
          c.kind = Value::Kind::Cell;
          const size_t n = in.byte() % 3;
          c.dims = {1, n};
          for (size_t i = 0; i < n; ++i) c.cells.push_back(value(in, depth + 1));
          return c;
        }
        return Value::real(number(in));
      case 4: {
        const size_t r = in.byte() % 6, c = in.byte() % 6;
        std::vector<double> v(r * c);
        for (double &x : v) x = number(in);
        Value m = Value::matrix(r, c, std::move(v));
        // The values stay doubles; only the class tag and the complex flag change, so a call sees
        // a mismatch between class and data.
        if (b & 0x40) m.kind = b & 0x80 ? Value::Kind::Int : Value::Kind::Logical;
        m.complex = b & 0x20;
        return m;
      }
      default:
        return Value::real(number(in));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in{data, size};
  scrollplot::resetModuleForTests();
  Session s;
  const double fig = s.host.newFigure();
  s.ax = s.host.newAxes(fig, {0, 0, 12, 10});
  for (int calls = 0; in.left && calls < 32; ++calls) {
    std::vector<Value> args;
    const uint8_t c = in.byte();
    // One first byte in 16 makes a valid init, so later calls have a display to act on.
    if (c % 16 == 0) {
      // A well-formed start, so later calls find a display.
      std::vector<double> x(1 + in.byte() % 6);
      for (size_t i = 0; i < x.size(); ++i) x[i] = double(i);
      args = {Value::str("init"), Value::str("Parent"), Value::real(s.ax), Value::str("XVec"),
              Value::row(x)};
    } else {
      args.push_back(c % 16 == 1 ? s.value(in) : Value::str(kWords[c % 11]));
    }
    for (int n = in.byte() % 7; n > 0; --n) args.push_back(s.value(in));
    const int nlhs = in.byte() % 3;
    // A failed call must come with an error text.
    const scrollplot::CallResult r = scrollplot::dispatch(s.host, args, nlhs);
    if (r.failed && r.error.empty()) __builtin_trap();
    // Any scalar output is kept, handle or not, and may be passed as a handle later.
    for (const Value &v : r.outputs)
      if (v.isScalar()) s.handles.push_back(v.scalar());
    s.host.clock += in.byte();
  }
  // Closing at the end and resetting the module keeps one input's displays out of the next.
  scrollplot::atExit(s.host);
  scrollplot::resetModuleForTests();
  return 0;
}
