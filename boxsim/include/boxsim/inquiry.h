// The 62-byte INQUIRY answer of a box.
#pragma once

#include <array>
#include <cstdint>

#include "boxsim/config.h"

namespace boxsim {

constexpr size_t kInquiryLength = 62;

// The state letter at byte 45: 'B' boot PROM only, ' ' application, '_' application long form,
// '*' application, short inquiry.
char inquiry_state_letter(const BoxConfig &c, bool app_running);

std::array<uint8_t, kInquiryLength> inquiry_answer(const BoxConfig &c, bool app_running);

}  // namespace boxsim
