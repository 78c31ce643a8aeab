// Returns every process-wide state of platform/ to its state at load (tests only): removes the
// manual clock, destroys the calling thread's windows and drops queued messages.
#pragma once

namespace qp {
void platform_reset_for_tests();
}  // namespace qp
