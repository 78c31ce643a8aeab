// Which bus libwnaspi32.so offers, for tests and tools that link the library directly.
//
// The bus description comes, in this order, from set_bus_description_for_tests(), the
// environment variable QUARLO_BUS, or kDefaultBusDescription. It is read on the first call of the
// library and again whenever the description for tests changes or reset_for_tests() ran.
#pragma once

#include <string>

#include "wnaspi32.h"

namespace qaspi {

// Two 4-input boxes at SCSI ids 1 and 2, in their PROMs.
inline constexpr const char *kDefaultBusDescription = "sim:QA4@1,QA4@2";

// A full bus description ("sim:...") used in place of QUARLO_BUS; the library opens its backend
// again on its next call.
QUARLO_API void set_bus_description_for_tests(const std::string &description);
// The description in force (after the first call of the library).
QUARLO_API std::string bus_description();
// Why no adapter is offered, or empty when the backend opened. Bytes of the description that are
// not printable ASCII show as \xNN.
QUARLO_API std::string bus_error();
// Closes the backend (every command still pending ends) and forgets the description for tests;
// the next call of the library opens the backend again.
QUARLO_API void reset_for_tests();

}  // namespace qaspi
