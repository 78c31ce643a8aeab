// The port settings that scripts see: the device control block (state command) and the time-outs
// (timeout command), with the field tables that name their members for Octave structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace serialmex {

// Device control block. The bit fields live in `flags` at the bits of the field table.
struct Dcb {
  uint32_t BaudRate = 9600;
  uint32_t flags = 0;
  uint16_t XonLim = 2048;
  uint16_t XoffLim = 512;
  uint8_t ByteSize = 8;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint8_t XonChar = 0x11;
  uint8_t XoffChar = 0x13;
  uint8_t ErrorChar = 0;
  uint8_t EofChar = 0;
  uint8_t EvtChar = 0;
  bool operator==(const Dcb &) const = default;
};

// Bit positions and widths in Dcb::flags.
enum DcbBit : int {
  kBinary = 0,
  kParity = 1,
  kOutxCtsFlow = 2,
  kOutxDsrFlow = 3,
  kDtrControl = 4,  // 2 bits: 0 disable, 1 enable, 2 handshake
  kDsrSensitivity = 6,
  kTXContinueOnXoff = 7,
  kOutX = 8,
  kInX = 9,
  kErrorChar = 10,
  kNull = 11,
  kRtsControl = 12,  // 2 bits: 0 disable, 1 enable, 2 handshake, 3 toggle
  kAbortOnError = 14,
};

inline uint32_t get_bits(uint32_t flags, int bit, int width) {
  return (flags >> bit) & ((1u << width) - 1);
}
inline void set_bits(uint32_t *flags, int bit, int width, uint32_t value) {
  const uint32_t mask = ((1u << width) - 1) << bit;
  *flags = (*flags & ~mask) | ((value << bit) & mask);
}

// All in milliseconds; 0xFFFFFFFF is the "no limit / return at once" marker of the read rules.
struct Timeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
  bool operator==(const Timeouts &) const = default;
};
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

// The time-outs every port gets when it is opened.
constexpr Timeouts kOpenTimeouts{2000, 1000, 5000, 1000, 5000};

// One member of a settings structure, as an Octave structure field.
enum class FieldKind { u32, bits, u16, u8, s8 };
struct Field {
  const char *name;
  FieldKind kind;
  size_t offset;  // in the structure (bits: of the flags word)
  int bit = 0;    // bits only
  int width = 0;  // bits only
};

extern const Field kDcbFields[24];
extern const Field kTimeoutFields[5];

// The member's value as a script sees it (8-bit characters read back signed).
double field_get(const void *settings, const Field &f);
// Stores the low bits of value that the member holds.
void field_set(void *settings, const Field &f, int64_t value);

// Applies a device-control string over dcb and to (which hold the current settings), in either
// form: "baud=19200 parity=N data=8 stop=1 [to=on|off] [xon=on|off] [odsr=on|off] [octs=on|off]
// [dtr=on|off|hs] [rts=on|off|hs|tg] [idsr=on|off]" or "19200,n,8,1[,x|p]". False, leaving both
// unchanged, when the string is malformed.
bool apply_control_string(const std::string &text, Dcb *dcb, Timeouts *to);

}  // namespace serialmex
