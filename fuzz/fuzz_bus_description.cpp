// Any text as the body of a "sim:" bus description: parsed or refused with a reason, never more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "boxsim/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  boxsim::BusConfig config;
  std::string why;
  std::string_view body(reinterpret_cast<const char *>(data), size);
  if (!boxsim::parse_sim_description(body, &config, &why) && why.empty()) __builtin_trap();
  return 0;
}
