// Settings structures and the device-control string.

#include "settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace serialmex {

// Builds a Field entry named after member m of struct s, with its kind and byte offset. SM_BITS
// names a bit range inside Dcb::flags; every such entry shares the offset of flags and differs
// only by bit and width.
#define SM_FIELD(s, m, k)            \
  Field {                            \
#m, FieldKind::k, offsetof(s, m) \
  }
#define SM_BITS(name, bit, width)                           \
  Field {                                                   \
    name, FieldKind::bits, offsetof(Dcb, flags), bit, width \
  }

// Lets Dcb members be read and written by name through field_get and field_set.
const Field kDcbFields[24] = {
    SM_FIELD(Dcb, BaudRate, u32),
    SM_BITS("fBinary", kBinary, 1),
    SM_BITS("fParity", kParity, 1),
    SM_BITS("fOutxCtsFlow", kOutxCtsFlow, 1),
    SM_BITS("fOutxDsrFlow", kOutxDsrFlow, 1),
    SM_BITS("fDtrControl", kDtrControl, 2),
    SM_BITS("fDsrSensitivity", kDsrSensitivity, 1),
    SM_BITS("fTXContinueOnXoff", kTXContinueOnXoff, 1),
    SM_BITS("fOutX", kOutX, 1),
    SM_BITS("fInX", kInX, 1),
    SM_BITS("fErrorChar", kErrorChar, 1),
    SM_BITS("fNull", kNull, 1),
    SM_BITS("fRtsControl", kRtsControl, 2),
    SM_BITS("fAbortOnError", kAbortOnError, 1),
    SM_FIELD(Dcb, XonLim, u16),
    SM_FIELD(Dcb, XoffLim, u16),
    SM_FIELD(Dcb, ByteSize, u8),
    SM_FIELD(Dcb, Parity, u8),
    SM_FIELD(Dcb, StopBits, u8),
    SM_FIELD(Dcb, XonChar, s8),
    SM_FIELD(Dcb, XoffChar, s8),
    SM_FIELD(Dcb, ErrorChar, s8),
    SM_FIELD(Dcb, EofChar, s8),
    SM_FIELD(Dcb, EvtChar, s8),
};

const Field kTimeoutFields[5] = {
    SM_FIELD(Timeouts, ReadIntervalTimeout, u32),
    SM_FIELD(Timeouts, ReadTotalTimeoutMultiplier, u32),
    SM_FIELD(Timeouts, ReadTotalTimeoutConstant, u32),
    SM_FIELD(Timeouts, WriteTotalTimeoutMultiplier, u32),
    SM_FIELD(Timeouts, WriteTotalTimeoutConstant, u32),
};

#undef SM_FIELD
#undef SM_BITS

// memcpy reads the member at its byte offset without alignment concerns. A bits field reads the
// whole flags word and then extracts its range. s8 is sign-extended, so a stored 0xFF comes back
// as -1. An unhandled kind yields 0.
double field_get(const void *settings, const Field &f) {
  const auto *p = static_cast<const unsigned char *>(settings) + f.offset;
  switch (f.kind) {
    case FieldKind::u32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case FieldKind::bits: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return get_bits(v, f.bit, f.width);
    }
    case FieldKind::u16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case FieldKind::u8:
      return *p;
    case FieldKind::s8:
      return static_cast<int8_t>(*p);
  }
  return 0;
}

// Stores only the low bits of value: 70000 into a u16 becomes 4464, and -1 into a u32 becomes
// 4294967295. A bits field is read, changed and written back, so the other flag bits stay.
void field_set(void *settings, const Field &f, int64_t value) {
  auto *p = static_cast<unsigned char *>(settings) + f.offset;
  const auto low = static_cast<uint64_t>(value);  // two's complement: the low bits of value
  switch (f.kind) {
    case FieldKind::u32: {
      const auto v = static_cast<uint32_t>(low);
      std::memcpy(p, &v, 4);
      break;
    }
    case FieldKind::bits: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      set_bits(&v, f.bit, f.width, static_cast<uint32_t>(low));
      std::memcpy(p, &v, 4);
      break;
    }
    case FieldKind::u16: {
      const auto v = static_cast<uint16_t>(low);
      std::memcpy(p, &v, 2);
      break;
    }
    case FieldKind::u8:
    case FieldKind::s8:
      *p = static_cast<unsigned char>(low);
      break;
  }
}

namespace {

std::string lower(std::string s) {
  // Casting to unsigned char first keeps tolower defined for bytes above 127.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A decimal number of 1 to 9 digits.
bool parse_uint(const std::string &s, uint32_t *out) {
  // At most 9 digits keeps v at or below 999999999, so it fits in uint32 without an overflow
  // check. Empty text and signs fail.
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// Speeds as the mode command writes them: two-digit abbreviations stand for the common rates.
bool parse_baud(const std::string &s, uint32_t *baud) {
  // Only two-digit text expands: "96" becomes 9600 and "19" becomes 19200, while "096" stays 96.
  // Zero is refused.
  uint32_t v;
  if (!parse_uint(s, &v) || v == 0) return false;
  static const struct {
    uint32_t abbrev, rate;
  } kAbbrev[] = {{11, 110},  {15, 150},  {30, 300},  {60, 600},  {12, 1200},
                 {24, 2400}, {48, 4800}, {96, 9600}, {19, 19200}};
  for (const auto &a : kAbbrev) {
    if (s.size() == 2 && v == a.abbrev) v = a.rate;
  }
  *baud = v;
  return true;
}

// The letter's index is the Parity code, giving n 0, o 1, e 2, m 3 and s 4. strchr also matches
// the array's terminating NUL, hence the extra test.
bool parse_parity(const std::string &s, uint8_t *parity) {
  static const char kLetters[] = "noems";  // in the order of the Parity values
  if (s.size() != 1) return false;
  const char *at = std::strchr(kLetters, s[0]);
  if (at == nullptr || s[0] == '\0') return false;
  *parity = static_cast<uint8_t>(at - kLetters);
  return true;
}

bool parse_data(const std::string &s, uint8_t *bits) {
  if (s.size() != 1 || s[0] < '5' || s[0] > '8') return false;
  *bits = static_cast<uint8_t>(s[0] - '0');
  return true;
}

// Codes 0, 1 and 2 stand for 1, 1.5 and 2 stop bits, as in Dcb::StopBits.
bool parse_stop(const std::string &s, uint8_t *stop) {
  if (s == "1")
    *stop = 0;
  else if (s == "1.5")
    *stop = 1;
  else if (s == "2")
    *stop = 2;
  else
    return false;
  return true;
}

bool parse_on_off(const std::string &s, bool *on) {
  if (s == "on")
    *on = true;
  else if (s == "off")
    *on = false;
  else
    return false;
  return true;
}

// The new form: key=value pairs separated by blanks.
bool apply_keys(const std::string &text, Dcb *dcb, Timeouts *to) {
  // The appended blank flushes the last word. Each word must be key=value with a non-empty key; an
  // unknown key or a value its parser refuses fails the whole string. "to=on" sets a flat 60000 ms
  // write limit, and "to=off" removes the write limit. For dtr and rts: off 0, on 1, hs 2, and tg
  // 3 for rts only.
  bool stop_given = false;
  std::vector<std::string> words;
  std::string w;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  for (const std::string &word : words) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    bool on = false;
    if (key == "baud") {
      if (!parse_baud(value, &dcb->BaudRate)) return false;
    } else if (key == "parity") {
      if (!parse_parity(value, &dcb->Parity)) return false;
    } else if (key == "data") {
      if (!parse_data(value, &dcb->ByteSize)) return false;
    } else if (key == "stop") {
      if (!parse_stop(value, &dcb->StopBits)) return false;
      stop_given = true;
    } else if (key == "to") {
      if (!parse_on_off(value, &on)) return false;
      to->WriteTotalTimeoutMultiplier = 0;
      to->WriteTotalTimeoutConstant = on ? 60000 : 0;
    } else if (key == "xon") {
      if (!parse_on_off(value, &on)) return false;
      set_bits(&dcb->flags, kOutX, 1, on);
      set_bits(&dcb->flags, kInX, 1, on);
    } else if (key == "odsr" || key == "octs" || key == "idsr") {
      if (!parse_on_off(value, &on)) return false;
      const int bit = key == "odsr" ? kOutxDsrFlow : key == "octs" ? kOutxCtsFlow : kDsrSensitivity;
      set_bits(&dcb->flags, bit, 1, on);
    } else if (key == "dtr" || key == "rts") {
      uint32_t mode;
      if (value == "off")
        mode = 0;
      else if (value == "on")
        mode = 1;
      else if (value == "hs")
        mode = 2;
      else if (value == "tg" && key == "rts")
        mode = 3;
      else
        return false;
      set_bits(&dcb->flags, key == "dtr" ? kDtrControl : kRtsControl, 2, mode);
    } else {
      return false;
    }
  }
  // At 110 baud two stop bits are the default, unless a stop key was given: "baud=11" gives 110
  // with StopBits 2.
  if (dcb->BaudRate == 110 && !stop_given) dcb->StopBits = 2;
  return true;
}

// The old form: baud[,parity[,data[,stop[,x|p]]]].
bool apply_list(const std::string &text, Dcb *dcb) {
  // Splits at commas and drops blanks. Empty text gives one empty part, which parse_baud refuses,
  // and an empty middle field such as "96,,8" fails too. Unlike the key form, this always rewrites
  // all six flow-control settings. No letter clears XON/XOFF and CTS/DSR flow and sets DTR and RTS
  // to mode 1, while "p" sets both to handshake (2). Time-outs are never touched.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else if (c != ' ' && c != '\t') {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  if (parts.size() > 5) return false;
  if (!parse_baud(parts[0], &dcb->BaudRate)) return false;
  if (parts.size() > 1 && !parse_parity(parts[1], &dcb->Parity)) return false;
  if (parts.size() > 2 && !parse_data(parts[2], &dcb->ByteSize)) return false;
  if (parts.size() > 3 && !parse_stop(parts[3], &dcb->StopBits)) return false;
  if (parts.size() <= 3 && dcb->BaudRate == 110) dcb->StopBits = 2;
  // The handshake letter: x for XON/XOFF, p for the modem lines, none for no flow control.
  const std::string hs = parts.size() > 4 ? parts[4] : "";
  if (hs != "" && hs != "x" && hs != "p") return false;
  set_bits(&dcb->flags, kOutX, 1, hs == "x");
  set_bits(&dcb->flags, kInX, 1, hs == "x");
  set_bits(&dcb->flags, kOutxCtsFlow, 1, hs == "p");
  set_bits(&dcb->flags, kOutxDsrFlow, 1, hs == "p");
  set_bits(&dcb->flags, kDtrControl, 2, hs == "p" ? 2 : 1);
  set_bits(&dcb->flags, kRtsControl, 2, hs == "p" ? 2 : 1);
  return true;
}

}  // namespace

// Lowercases everything and refuses a NUL. An '=' anywhere selects the key form. Both forms work
// on copies, so a failure leaves *dcb and *to exactly as they were.
bool apply_control_string(const std::string &text, Dcb *dcb, Timeouts *to) {
  const std::string s = lower(text);
  if (s.find('\0') != std::string::npos) return false;
  Dcb d = *dcb;
  Timeouts t = *to;
  const bool ok = s.find('=') != std::string::npos ? apply_keys(s, &d, &t) : apply_list(s, &d);
  if (!ok) return false;
  *dcb = d;
  *to = t;
  return true;
}

}  // namespace serialmex
