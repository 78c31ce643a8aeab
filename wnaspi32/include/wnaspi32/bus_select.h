// What libwnaspi32.so chose for its bus, for tests and tools that link the library directly.
//
// The bus description comes, in this order, from boxsim::set_bus_description_for_tests(), the
// environment variable QUARLO_BUS, or the default "sim:QA4@1,QA4@2". It is read on the first call
// of the library and again whenever the description for tests changes.
#pragma once

#include <string>

namespace qaspi {

// The description in force (after the first call of the library).
__attribute__((visibility("default"))) std::string bus_description();
// Why no adapter is offered, or empty when the backend opened.
__attribute__((visibility("default"))) std::string bus_error();
// Closes the backend; the next call of the library opens it again.
__attribute__((visibility("default"))) void reset_for_tests();

}  // namespace qaspi
