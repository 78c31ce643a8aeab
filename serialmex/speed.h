// Line speeds in bits per second, any rate the device takes (not only the standard ones).
#pragma once

#include <cstdint>

namespace serialmex {

bool speed_get(int fd, uint32_t *baud);
bool speed_set(int fd, uint32_t baud);

}  // namespace serialmex
