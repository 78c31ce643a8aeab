// Part of the bus library built for the sg runs of the driver's tests (tests/sgbus/libwnaspi32.so):
// when the library is loaded with a "sim:" description in QUARLO_BUS and QUARLO_TEST_BACKEND=sg,
// those simulated boxes become the devices of a fake SCSI generic driver and the library offers
// them through the sg backend. Every load reads QUARLO_BUS afresh, as the real library does.
#include <cstdlib>
#include <string>

#include "fake_sg.h"
#include "wnaspi32/bus_select.h"

namespace {

struct Boot {
  Boot() {
    const char *description = std::getenv("QUARLO_BUS");
    if (!description) return;
    const std::string sg = fake_sg::bus_for_tests(description);
    if (sg != description) qaspi::set_bus_description_for_tests(sg);
  }
  // The fake kernel goes with the library, not after it.
  ~Boot() { qaspi::set_sg_sys_for_tests(nullptr); }
} boot;

}  // namespace
