// Paced writes ("cwatch"): bytes written to a port one at a time with a pause between them, by
// this process or by the companion program cwatch95.
#pragma once

#include <cstdint>
#include <string>

namespace serialmex {

enum class Paced {
  done,
  open_failed,        // the port could not be opened
  write_failed,       // a byte could not be written
  companion_missing,  // cwatch95 could not be started from any place
  companion_silent,   // cwatch95 was started but cannot be reached
};

// True when the environment asks for the companion (QUARLO_CWATCH95=1).
bool companion_wanted();

// In this process: for every byte, after the pause before each but the first, the port is opened
// (exclusive, as for open), the byte written and sent out, and the port closed.
Paced paced_write_local(const std::string &port, const std::string &bytes, uint32_t pause_ms);

// Through cwatch95, started when none serves yet. Blocks until the companion has written every
// byte, or for no longer than the request can take.
Paced paced_write_companion(const std::string &port, const std::string &bytes, uint32_t pause_ms);

// Ends the companion that this module used, and collects the one it started.
void companion_stop();

}  // namespace serialmex
