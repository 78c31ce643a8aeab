// Starting programs without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qp {

struct SpawnResult {
  bool started = false;   // the program could be started
  bool finished = false;  // it ended within the time limit
  int exit_status = -1;   // its exit status when finished normally, else -1
  std::string error;      // why it could not be started
  int error_number = 0;   // and its errno (0 when it started)
};

// Runs argv[0] (an absolute path, or a name looked up on PATH) with argv, no shell involved.
// timeout_ms: 0 = do not wait; kInfinite (see event.h) = wait for the end; otherwise wait at most
// that long and leave the program running when it takes longer.
SpawnResult spawn_program(const std::vector<std::string> &argv, uint32_t timeout_ms);

}  // namespace qp
