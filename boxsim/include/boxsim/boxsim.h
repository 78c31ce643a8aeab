// Process-wide state of the simulator: the active bus (the one libwnaspi32.so's sim backend
// opened) and the data source factory of the measurement engine. All of it is kept in one place
// and reset by reset_for_tests(). Which bus description is in force is the bus library's choice
// (wnaspi32/bus_select.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The factory of data sources for the boxes of every bus opened from now on (the measurement
// engine installs one). Without it boxes use the default DataSource.
using DataSourceFactory =
    std::function<std::shared_ptr<DataSource>(uint8_t target, const BoxConfig &)>;
void set_data_source_factory(DataSourceFactory factory);

// Shuts the active bus down and forgets the factory.
void reset_for_tests();

}  // namespace boxsim
