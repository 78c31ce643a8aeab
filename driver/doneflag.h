// The done flag: the 16-bit word the transport writes when a command it carries ends (0 while the
// command is pending, then its final ASPI status in the low byte). The worker thread stores it
// with release order; readers load it with acquire order.
//
// The transport's done-flag list holds 24 of them; entries 0 to 15 are the ready words of the
// acquisition engine's 16 transfer slots (buflist.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace quarlo {

using DoneFlag = std::atomic<uint16_t>;

}  // namespace quarlo
