// Hooks between the files of platform/ (not part of its public interface).
#pragma once

#include <cstdint>

namespace qp::detail {

// Counts every install and remove of the manual clock. A timed wait that sees it change has had
// its deadline measured on another clock and ends as timed out.
uint64_t clock_epoch();

// Per-module parts of platform_reset_for_tests().
void clock_reset();
void window_reset_calling_thread();
void spawn_reap_finished();

}  // namespace qp::detail
