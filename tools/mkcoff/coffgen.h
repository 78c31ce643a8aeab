// Writes TMS320C3x/C4x COFF images (target id 0x0093) from a small text description: the firmware
// image of the simulated boxes, test images and fuzz seeds. The grammar is in README.md here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coffgen {

enum class Order : uint8_t { little, big };

// Section flags of the format.
constexpr uint16_t kDummy = 0x0001, kNoLoad = 0x0002, kCopy = 0x0010, kText = 0x0020,
                   kData = 0x0040, kBss = 0x0080;
// File flags: relocation stripped, executable, big-endian target.
constexpr uint16_t kRelocStripped = 0x0001, kExecutable = 0x0002, kBigTarget = 0x0200;

constexpr uint32_t kAddressSpace = 1u << 24;  // word addresses are 24 bits
constexpr uint16_t kAoutSize = 28;            // the optional header the loader reads

// One autoinitialisation record of a .cinit table: n words for word address addr.
struct Record {
  uint32_t addr = 0;
  std::vector<uint32_t> words;
};

struct Section {
  std::string name;  // at most 8 characters
  uint8_t page = 0;
  uint32_t addr = 0;  // word address
  uint16_t flags = kData;
  std::vector<uint32_t> words;  // raw data; empty: the section has none
  std::vector<Record> records;  // a .cinit table: written as raw data after `words`, 0-terminated
  uint32_t size = 0;            // words, for a section without raw data (such as .bss)
  // The words the file carries for this section: `words`, then each record (count, address,
  // data), then the terminating 0 when there are records.
  std::vector<uint32_t> raw() const;
  uint32_t sizeWords() const;
};

struct Description {
  Order header_order = Order::little;  // byte order of the headers (of the machine that wrote it)
  Order target_order = Order::little;  // byte order of the data words; big sets file flag 0x200
  uint16_t opthdr = kAoutSize;         // 28: the a.out header; other sizes are written as zeros
  std::optional<uint32_t> entry;       // default: address of .text, else 0
  uint32_t timestamp = 0;
  uint16_t extra_flags = 0;  // or-ed into the file flags
  std::vector<Section> sections;
};

// Parses a description. False with "line N: reason" in *why.
bool parse(std::string_view text, Description *out, std::string *why);

// Checks what parse checks, for descriptions built in code. False with a reason.
bool check(const Description &d, std::string *why);

// The image bytes: file header, optional header, section headers, then each section's raw data in
// section order.
std::vector<uint8_t> write(const Description &d);

}  // namespace coffgen
