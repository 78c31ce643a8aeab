// Process-wide state of the simulator: the active bus (the one libwnaspi32.so's sim backend
// opened), the bus description tests set without the environment, and the data source factory of
// the measurement engine. All of it is kept in one place and reset by reset_for_tests().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boxsim/bus.h"
#include "boxsim/config.h"

namespace boxsim {

// Creates a bus from a "sim:" description body and makes it the active bus. Null with a reason
// in *why when the description is malformed.
std::shared_ptr<Bus> open_bus(std::string_view body, std::string *why);
// Shuts the bus down; it stops being the active bus.
void close_bus(const std::shared_ptr<Bus> &bus);
// The bus libwnaspi32.so created in this process, or null.
std::shared_ptr<Bus> active_bus();

// A full bus description ("sim:...") that libwnaspi32.so uses in place of QUARLO_BUS. Changing
// it makes the library open its backend again on its next call.
void set_bus_description_for_tests(const std::string &description);
std::optional<std::string> bus_description_for_tests();
// Moves whenever the description for tests changes or reset_for_tests() runs.
uint64_t description_generation();

// The factory of data sources for the boxes of every bus opened from now on (the measurement
// engine installs one). Without it boxes use the default DataSource.
using DataSourceFactory =
    std::function<std::shared_ptr<DataSource>(uint8_t target, const BoxConfig &)>;
void set_data_source_factory(DataSourceFactory factory);

// Shuts the active bus down and forgets the description for tests and the factory.
void reset_for_tests();

}  // namespace boxsim
