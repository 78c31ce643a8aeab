// Decoding of the box command packets (32-bit little-endian words; header byte 0 = words that
// follow, byte 1 = command code) and of the sample data blocks sent on LUN 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boxsim {

struct DecodedPacket {
  bool valid = false;  // false: too short, or shorter than its header says
  std::string error;   // why not valid
  uint8_t code = 0;    // cmnd
  uint8_t cmd2 = 0;    // auxiliary packets (0x04): the selector in byte 2
  std::string name;    // e.g. "qInpGain", "user window", "unknown"
  std::vector<std::pair<std::string, int64_t>> fields;
  std::vector<uint32_t> words;  // the packet's words, header included

  std::optional<int64_t> field(const std::string &n) const;
  // The key under which the box keeps the packet in its settings: the name, and for packets that
  // address one channel "[chan]" (e.g. "qInpGain[2]").
  std::string settings_key() const;
};

// Decodes a command packet of n bytes. Never reads past n.
DecodedPacket decode_packet(const uint8_t *bytes, size_t n);

// Decodes a sample data block (16-bit words: 1 | code << 8, chan | page << 8, N, repeat, samples).
DecodedPacket decode_sample_block(const uint8_t *bytes, size_t n);

inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace boxsim
