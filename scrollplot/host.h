// What the display core needs from its host (Octave, or a fake in tests). Every call is trapped:
// a failure in the host comes back as nullopt or false, never as a jump out of the core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "value.h"

namespace scrollplot {

class Host {
 public:
  virtual ~Host() = default;
  // Text for the user's console, printed as is (never used as a format).
  virtual void print(const std::string &text) = 0;
  // A property of a graphics object.
  virtual std::optional<Value> get(double handle, const std::string &prop) = 0;
  virtual bool set(double handle, const std::string &prop, const Value &value) = 0;
  // A host function by name with nout results.
  virtual std::optional<std::vector<Value>> call(const std::string &fn,
                                                 const std::vector<Value> &args, int nout) = 0;
  // Host code as text; the exit path uses only this.
  virtual bool eval(const std::string &code) = 0;
  // Milliseconds on a monotonic clock.
  virtual double now() = 0;
};

}  // namespace scrollplot
