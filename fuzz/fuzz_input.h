// The fuzz input read front to back; past its end every read gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzInput {
  const uint8_t *p;
  size_t left;

  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  int16_t i16() { return int16_t(u16()); }
  double number() {
    uint8_t b[sizeof(double)];
    for (uint8_t &x : b) x = byte();
    double v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
};
