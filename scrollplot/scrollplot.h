// The scrollplot command interface: scrollplot(command, ...) on a host.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "value.h"

namespace scrollplot {

struct CallResult {
  std::vector<Value> outputs;
  bool failed = false;
  std::string error;  // the complete message when failed
};

// One call. args[0] is the command; nlhs is the number of outputs asked for.
CallResult dispatch(Host &host, const std::vector<Value> &args, int nlhs);

// The module is cleared or the host ends: remove every display. Uses only Host::eval.
void atExit(Host &host);

// The command echo line for these arguments (debug bit 2), without the new line.
std::string echoLine(const std::vector<Value> &args);

}  // namespace scrollplot
