/*
 * Builds the fixed-length SCSI inquiry answer for one box from its config and whether its
 * application is running. inquiry_state_letter picks the state byte, and that letter decides
 * whether the PROM or code version and time are shown. The long form also adds the code version
 * and time after the common fields.
 */
#include "boxsim/inquiry.h"

#include <cstring>
#include <string>

namespace boxsim {

// 'B' whenever the application is not running, whatever the form; otherwise the form chooses the
// letter.
char inquiry_state_letter(const BoxConfig &c, bool app_running) {
  if (!app_running) return 'B';
  switch (c.form) {
    case InquiryForm::plain:
      return ' ';
    case InquiryForm::long_form:
      return '_';
    case InquiryForm::short_form:
      return '*';
  }
  return ' ';
}

std::array<uint8_t, kInquiryLength> inquiry_answer(const BoxConfig &c, bool app_running) {
  std::array<uint8_t, kInquiryLength> a{};
  a[0] = 0x03;  // processor device
  a[2] = 0x02;  // version
  a[3] = 0x02;  // response data format
  a[4] = uint8_t(kInquiryLength - 5);
  std::memcpy(&a[8], "ORVN    ", 8);
  std::memcpy(&a[16], "Quarlo DSA", 10);
  // Model designator: [hundred-thousands] ten-thousands thousands "-" inputs outputs suffix.
  const uint32_t bw = c.bandwidth_hz;
  auto digit = [](uint32_t v) { return uint8_t('0' + v % 10); };
  const char letter = inquiry_state_letter(c, app_running);
  // In the PROM state and in the long form, bytes 32..35 and 50..53 carry the PROM version and
  // time.
  const bool shows_prom = letter == 'B' || letter == '_';
  const std::array<char, 4> &rev = shows_prom ? c.prom_version : c.code_version;
  std::memcpy(&a[32], rev.data(), 4);
  // A six-digit bandwidth shifts the designator one byte right, e.g. 150000 Hz with 2 in and 1 out
  // gives "150-21", while 20000 Hz on a QA4 gives "20-42 ".
  if (bw >= 100000) {
    a[26] = digit(bw / 100000);
    a[27] = digit(bw / 10000);
    a[28] = digit(bw / 1000);
    a[29] = '-';
    a[30] = digit(c.inputs);
    a[31] = digit(c.outputs);
    // The suffix would fall on byte 32, the first revision character.
  } else {
    a[26] = digit(bw / 10000);
    a[27] = digit(bw / 1000);
    a[28] = '-';
    a[29] = digit(c.inputs);
    a[30] = digit(c.outputs);
    a[31] = uint8_t(c.suffix);
  }
  std::string sn = std::to_string(c.serial);
  std::memset(&a[36], ' ', 7);
  std::memcpy(&a[36], sn.data(), sn.size());  // at most 5 digits
  a[43] = c.tagged ? ',' : ' ';
  a[44] = c.no_disconnect ? '!' : ' ';
  a[45] = uint8_t(letter);
  // Memory sizes and times are stored low byte first.
  a[46] = uint8_t(c.sram_kw), a[47] = uint8_t(c.sram_kw >> 8);
  a[48] = uint8_t(c.dram_kw), a[49] = uint8_t(c.dram_kw >> 8);
  const uint32_t t = shows_prom ? c.prom_time : c.code_time;
  for (int i = 0; i < 4; ++i) a[50 + i] = uint8_t(t >> (8 * i));
  // The long form also carries the code version and time, so both versions are visible at once.
  if (letter == '_') {
    std::memcpy(&a[54], c.code_version.data(), 4);
    for (int i = 0; i < 4; ++i) a[58 + i] = uint8_t(c.code_time >> (8 * i));
  }
  return a;
}

}  // namespace boxsim
