// Returns the process-wide state of platform/ to its state at load.

#include "platform/reset.h"

#include "internal.h"

namespace qp {

void platform_reset_for_tests() {
  detail::clock_reset();
  detail::window_reset_calling_thread();
  detail::spawn_reap_finished();
}

}  // namespace qp
