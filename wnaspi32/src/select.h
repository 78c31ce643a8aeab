// Private to wnaspi32/src: choosing and opening the bus backend.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace qaspi {

// Opens the backend a description names (scheme matched exactly against kBackends). Null with a
// reason when the description is malformed or the backend refuses it. The last copy closes it.
std::shared_ptr<Backend> open_backend(const std::string &description, std::string *why);

// The bus of this process: opened on first use from the description in force, and again when
// the description for tests changed. Null when no adapter is offered (the reason went to
// standard error and to bus_error()).
std::shared_ptr<Backend> current_backend();

// Makes the table of blocks in flight (aspi.cpp). The bus state calls it before it is made
// itself: statics are destroyed in reverse order, so the table outlives the backend, whose
// closing still ends blocks, and goes with the library when it is unloaded.
void make_in_flight();

}  // namespace qaspi
